// reverse_proxy/ProxyBackend.hpp - the backend proxies: the REST API and the
// dashboard backend, over one shared pool of HTTP/1.1 connections.
//
// A backend proxy rewrites a request to its target (scheme and host, the
// target's path in front, the queries joined), passes the client's Host on,
// drops hop-by-hop headers, sets X-Forwarded-For to the client's real
// address alone (what a client sent there is never passed on, so no client
// chooses the address the backend records), streams both bodies through
// as they come and tunnels upgrades. Failures answer 502, 503 or 504
// (ProxyLimits.hpp).
#pragma once

#include <reverse_proxy/ProxyExchange.hpp>
#include <reverse_proxy/ProxyLimits.hpp>
#include <reverse_proxy/RunContext.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// A backend base URL, "http://host[:port][/path][?query]".
  struct BackendTarget
  {
    std::string host;
    uint16_t port = 80;
    std::string path;
    std::string query;
    /// ":" and the port, as the dashboard header rewrite uses it.
    [[nodiscard]] std::string portSuffix() const { return ":" + std::to_string(port); }
  };

  /// Parses a backend URL; only plain "http" backends are served (the REST
  /// front end and the dashboard listen on loopback without TLS).
  [[nodiscard]] std::expected<BackendTarget, std::string> parseBackendURL(std::string_view url);

  /// The connection pool both backend proxies share: dial time-out 10 s,
  /// TCP keep-alive, at most 256 idle connections (64 per backend), idle
  /// ones closed after 90 s, and the response-head time-out.
  class BackendTransport;
  [[nodiscard]] std::shared_ptr<BackendTransport> newBackendTransport(const backendTimeouts& timeouts);

  /// The names of the proxies of the REST API (from the public port, and
  /// the dashboard bridge's), the backends that are given this process's
  /// proxy credential.
  inline constexpr std::string_view kRestApiProxyName = "apiProxy";
  inline constexpr std::string_view kDashboardApiProxyName = "dashboardApiProxy";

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
    std::string m_name;
    BackendTarget m_target;
    std::shared_ptr<RunContext> m_ctx;
    std::shared_ptr<BackendTransport> m_transport;
  };

  /// The request's target on the backend: path joined behind the target's,
  /// queries joined with "&".
  [[nodiscard]] std::string joinBackendTarget(const BackendTarget& target, std::string_view rawPath,
                                              std::string_view rawQuery);
}
