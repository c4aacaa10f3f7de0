// reverse_proxy/backends/ProxyBackend.hpp - the backend proxies: the REST API and the
// dashboard backend, over one shared pool of HTTP/1.1 connections (plain
// or TLS).
//
// A backend proxy rewrites a request to its target (scheme and host, the
// target's path in front, the queries joined), passes the client's Host on,
// drops hop-by-hop headers, sets X-Forwarded-For to the client's real
// address alone (what a client sent there is never passed on, so no client
// chooses the address the backend records), streams both bodies through
// as they come and tunnels upgrades. Failures answer 502, 503 or 504
// (ProxyLimits.hpp).
#pragma once

#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/core/RunContext.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// A backend base URL, "http[s]://host[:port][/path][?query]".
  struct BackendTarget
  {
    std::string host;
    uint16_t port = 80;
    /// An "https" backend: TLS over the connection, its certificate checked
    /// against the trusted roots (the system's, or SSL_CERT_FILE and
    /// SSL_CERT_DIR) for the host name.
    bool tls = false;
    [[nodiscard]] std::string scheme() const { return tls ? "https" : "http"; }
    std::string path;
    std::string query;
    /// ":" and the port, as the dashboard header rewrite uses it.
    [[nodiscard]] std::string portSuffix() const { return ":" + std::to_string(port); }
  };

  /// Parses a backend URL, "http" or "https" (every caller speaks TLS to an
  /// "https" one, the peer's certificate checked; BackendTls.hpp).
  [[nodiscard]] std::expected<BackendTarget, std::string> parseBackendURL(std::string_view url);

  /// The connection pool both backend proxies share: dial time-out 10 s,
  /// TCP keep-alive 30 s, TLS handshake time-out 10 s, at most 256 idle
  /// connections (64 per backend), idle ones closed after 90 s, a wait of
  /// 1 s for "100 Continue", and the response-head time-out. Outgoing
  /// proxies come from HTTP_PROXY (plain backends, requests in absolute
  /// form) and HTTPS_PROXY (TLS backends, through a CONNECT tunnel), read
  /// when the transport is made; NO_PROXY's hosts and domains and every
  /// loopback host are dialled directly.
  class BackendTransport;
  [[nodiscard]] std::shared_ptr<BackendTransport> newBackendTransport(const backendTimeouts& timeouts);

  /// The names of the proxies of the REST API (from the public port, and
  /// the dashboard bridge's), the backends that are given this process's
  /// proxy credential.
  inline constexpr std::string_view kRestApiProxyName = "apiProxy";
  inline constexpr std::string_view kDashboardApiProxyName = "dashboardApiProxy";

  /// The failure of an exchange as the error handler sees it: an early end
  /// of the request (its deadline, the end of the run, the client gone) wins
  /// over the error it caused.
  [[nodiscard]] BackendError requestFailure(const RequestContext& context, BackendError::Kind kind, std::string text);

  class BackendProxy
  {
  public:
    /// `flushEveryWrite` is kept for the REST proxy's contract; every proxy
    /// here sends each piece of an answer as it arrives.
    BackendProxy(std::string name, BackendTarget target, std::shared_ptr<RunContext> ctx,
                 std::shared_ptr<BackendTransport> transport);

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] const BackendTarget& target() const { return m_target; }

    /// Serves one request through the backend.
    boost::asio::awaitable<void> serve(Exchange& exchange) const;

  private:
    /// Serves the request through the REST front end of this process
    /// without HTTP bytes, where that is the backend and the request is one
    /// it takes so (restapi_frontend/server/InProcessExchange.hpp), with the head
    /// `headers` and `backendPath` that would go over the connection. False
    /// when nothing of it happened and it goes over a connection.
    boost::asio::awaitable<bool> serveInProcess(Exchange& exchange, const http::fields& headers,
                                                const std::string& backendPath) const;
    /// The answer to a failed exchange (502, 503, 504; nothing after a head
    /// went out), logged with `logTarget` ("METHOD target").
    boost::asio::awaitable<void> answerFailure(Exchange& exchange, const BackendError& failure,
                                               const std::string& logTarget) const;

    std::string m_name;
    BackendTarget m_target;
    std::shared_ptr<RunContext> m_ctx;
    std::shared_ptr<BackendTransport> m_transport;
    /// The REST API's proxy to a plain loopback backend, which may be the
    /// front end of this process.
    bool m_mayBeInProcess = false;
  };

  /// The request's target on the backend: path joined behind the target's,
  /// queries joined with "&".
  [[nodiscard]] std::string joinBackendTarget(const BackendTarget& target, std::string_view rawPath,
                                              std::string_view rawQuery);
}
