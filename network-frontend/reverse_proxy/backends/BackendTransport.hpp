// reverse_proxy/backends/BackendTransport.hpp - the connection pool that the backend
// proxies share (not a public header): dialling a backend directly or
// through an outgoing proxy of the environment, TLS towards "https"
// backends, and the idle connections kept for the next request.
#pragma once

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/tls/BackendTls.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace reverse_proxy
{
  // An outgoing proxy from the environment: where to dial, and the
  // "Proxy-Authorization" value of its address's user part.
  struct OutgoingProxy
  {
    BackendTarget address;
    std::string authorization;
  };

  class BackendTransport
  {
  public:
    explicit BackendTransport(const backendTimeouts& timeouts);

    // The outgoing proxy of `target`, or null to dial it directly: never
    // for a loopback host or one NO_PROXY names.
    [[nodiscard]] const OutgoingProxy* proxyFor(const BackendTarget& target) const;

    // A pooled connection to `target`, or a new one (nullptr and the reason
    // when it cannot be made). `pooled` false skips the idle connections.
    // A plain target reached through an outgoing proxy takes requests in
    // absolute form with the proxy's authorization (`viaProxy` set).
    boost::asio::awaitable<std::shared_ptr<BackendStream>> connect(const BackendTarget& target, std::string& failure,
                                                                   bool& reused, bool pooled = true,
                                                                   const OutgoingProxy** viaProxy = nullptr,
                                                                   BackendAlpn alpn = BackendAlpn::Http11);

    void release(const BackendTarget& target, std::shared_ptr<BackendStream> socket);

    const backendTimeouts timeouts;

  private:
    // Backends' certificates are checked against the system's trusted
    // roots, or the file and folder the standard SSL_CERT_FILE and
    // SSL_CERT_DIR name; made at the first TLS backend.
    boost::asio::ssl::context& tlsContext();

    struct Idle
    {
      std::shared_ptr<BackendStream> socket;
      std::chrono::steady_clock::time_point since;
    };
    std::mutex m_mutex;
    // Keyed by PoolKey's text, found by a view of it.
    std::map<std::string, std::deque<Idle>, std::less<>> m_idle;
    size_t m_idleCount = 0;
    std::unique_ptr<boost::asio::ssl::context> m_tlsContext;
    std::optional<OutgoingProxy> m_httpProxy;
    std::optional<OutgoingProxy> m_httpsProxy;
    std::vector<std::string> m_noProxy;
  };
}
