// reverse_proxy/http/ProxyRouter.hpp - the request router of the proxy's HTTP
// server (reverseProxyHandler) and the tests it routes by.
//
// Each request: HTTPS enforced when TLS is on (a plain request is
// redirected, or refused when no host is known), a context with the right
// deadline that the end of the run cancels, the in-flight gauge, then the
// route: with the web client served from a folder, "/auth/..." and
// "/users/login/saml..." to the auth gateway and "/api/dashboard..." to its
// dashboard API bridge; "/api/v1..." to the REST API backend; everything
// else to the dashboard (a backend proxy, or the built-in web client).
// State-changing requests that would act with a browser's cookies (under
// "/api/dashboard", or under "/api/v1" with "TessarySession" and no
// "Private-Token") must come from this site and echo the CSRF cookie.
#pragma once

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/backends/ProxyWebClient.hpp>
#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/gateway/AuthGateway.hpp>
#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  /// Path tests on the request URI text (escaped path and query), except
  /// isWsPath, which takes the decoded path.
  [[nodiscard]] bool isWsPath(std::string_view decodedPath);
  [[nodiscard]] bool isAuthPath(std::string_view requestURI);
  [[nodiscard]] bool isDashboardApiPath(std::string_view requestURI);
  [[nodiscard]] bool isRestapiURL(std::string_view requestURI);

  /// The host of an HTTPS redirect: RedirectHost when set, else the host
  /// named by the request (its absolute target, else its Host header),
  /// without port. Never the Origin header: a page of another site must
  /// not choose where this server sends its visitors. Empty when no usable
  /// host is known.
  [[nodiscard]] std::string getRedirectHost(const ProxyRequest& request, const std::string& redirectHost);

  class reverseProxyHandler : public RequestHandler, public std::enable_shared_from_this<reverseProxyHandler>
  {
  public:
    reverseProxyHandler(std::shared_ptr<RunContext> ctx, std::shared_ptr<QueueListener> listener);

    boost::asio::awaitable<void> serve(ProxyRequest& request, RequestBody& body, ResponseWriter& writer) override;

    /// A request's context: ended with its deadline, or when the run ends;
    /// the returned function withdraws it from the run.
    std::shared_ptr<RequestContext> proxyRequestContext();
    void withdraw(const std::shared_ptr<RequestContext>& context);
    /// Ends every request in progress (the run ended).
    void abandonAll();

    /// Referer and Origin naming the public port name the dashboard's.
    void modifyDashboardHeaders(http::fields& headers) const;

    std::shared_ptr<BackendProxy> api;
    std::shared_ptr<BackendProxy> dashboardProxy;
    std::shared_ptr<spaHandler> webClient;
    /// The auth gateway and the secret of its CSRF tokens; only with the
    /// web client served from a folder.
    std::shared_ptr<authGateway> gateway;
    std::string csrfSecret;
    bool dashboardIsProxy = true;
    std::shared_ptr<RunContext> ctx;
    backendTimeouts timeouts;
    std::unique_ptr<inflightGauge> inflight;
    /// ":" and the configured public port; ":0" when the port is chosen at
    /// start (read it through publicPortSuffix()).
    std::string proxyPort;
    std::string dashboardPort;

    /// ":" and the public port clients reach: the configured one, or the
    /// port actually bound when the configured one is 0.
    [[nodiscard]] std::string publicPortSuffix() const;

  private:
    boost::asio::awaitable<void> redirectToHTTPS(ProxyRequest& request, ResponseWriter& writer);
    boost::asio::awaitable<void> route(Exchange& exchange);

    std::shared_ptr<QueueListener> m_listener;
    std::mutex m_mutex;
    // The contexts of the requests in progress, listed through their own
    // links (no allocation per request): each stays alive while it is
    // listed, since its request withdraws it before letting it go.
    RequestContext* m_firstActive = nullptr;
    bool m_abandoned = false;
  };

  /// createServer: the handler and its server for a run, or the reason it
  /// cannot be built.
  [[nodiscard]] std::expected<std::shared_ptr<ProxyHttpServer>, std::string>
  createServer(const std::shared_ptr<RunContext>& ctx, const std::shared_ptr<QueueListener>& listener);
}
