// reverse_proxy/gateway/AuthGateway.hpp - the auth gateway of the public port: its
// construction from the settings, its router and CSRF wrapper, and what
// every sign-in route shares (the session a sign-in makes, reading bodies,
// writing answers).
//
// The gateway exists only when the proxy serves the web client from a
// folder. The public handler passes it every request under "/auth/" and
// "/users/login/saml" (ServeHTTP) and calls handleDashboardProxy for
// "/api/dashboard". The gateway checks no password or token itself: it asks
// the REST API and keeps the access token it returns in a server-side
// session named by the "tessary.sid" cookie.
#pragma once

#include <reverse_proxy/backends/ProxyBackend.hpp>
#include <reverse_proxy/core/ProxyExchange.hpp>
#include <reverse_proxy/core/RunContext.hpp>
#include <reverse_proxy/gateway/MobileId.hpp>
#include <reverse_proxy/gateway/Session.hpp>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reverse_proxy
{
  class BackendTransport;

  /// The construction parameters of a gateway.
  struct authGatewayConfig
  {
    std::shared_ptr<SessionStore> sessions;
    std::string secret;
    bool secure = false;
    std::string apiBaseURL;
    std::string externalURL;
    bool samlEnabled = false;
    std::string idpTargetURL;
    std::string spEntityID;
    std::string acsURL;
    /// The run and the backend connection pool the dashboard bridge
    /// forwards over; a gateway without them answers the bridge 502.
    std::shared_ptr<RunContext> ctx;
    std::shared_ptr<BackendTransport> transport;
    /// Limit of one call of the REST API when the browser's request has no
    /// deadline of its own.
    std::chrono::steady_clock::duration upstreamTimeout = std::chrono::seconds(30);
  };

  /// The REST API's sign-in answer as the gateway reads it.
  struct upstreamLoginResponse
  {
    std::string Token;
    sessionUser User;
  };

  /// The sign-in answer in `body`: nullopt when it is no JSON object, a
  /// present "token" or "user" has another type, or the token is empty.
  [[nodiscard]] std::optional<upstreamLoginResponse> parseUpstreamLoginResponse(std::string_view body);

  /// A route's handler: answers the exchange through its writer.
  using GatewayHandler = std::function<boost::asio::awaitable<void>(Exchange&)>;

  /// The gateway's router: a pattern ending in "/" matches every path that
  /// begins with it, any other pattern only itself; the longest match wins.
  class gatewayRouter
  {
  public:
    /// Registers `handler` for `pattern`, replacing one registered there.
    void handle(std::string pattern, GatewayHandler handler);
    /// The handler of `path` (a decoded path), or null.
    [[nodiscard]] const GatewayHandler* match(std::string_view path) const;

  private:
    std::vector<std::pair<std::string, GatewayHandler>> m_routes;
  };

  /// The canonical form of a path: repeated "/" joined, "." and ".."
  /// segments resolved, a trailing "/" kept.
  [[nodiscard]] std::string canonicalPath(std::string_view path);

  class authGateway : public std::enable_shared_from_this<authGateway>
  {
  public:
    static constexpr size_t kMobileMaxEntries = 10000;
    static constexpr std::chrono::minutes kMobileLifetime{10};

    /// The gateway with its mobile registry and every route registered.
    [[nodiscard]] static std::shared_ptr<authGateway> newAuthGateway(authGatewayConfig config);

    /// Dispatches a request through the router: a path that is not in
    /// canonical form is redirected (301) to it; one no route matches is
    /// answered 404 "404 page not found".
    boost::asio::awaitable<void> ServeHTTP(Exchange& exchange);

    /// Forwards one dashboard API request to the REST API (DashboardProxy.cpp).
    /// A session whose token the REST API refuses there ("Invalid token")
    /// is dropped.
    boost::asio::awaitable<void> handleDashboardProxy(Exchange& exchange);

    /// How long the REST API's answer about a session's token stands
    /// before the session query asks again.
    static constexpr std::chrono::seconds kTokenRecheck{5};
    /// The time one such question may take.
    static constexpr std::chrono::seconds kTokenCheckTimeout{5};

    /// Whether the signed-in `session` still holds for the session query:
    /// its token is shown to the REST API (a GET of its own user record
    /// over the dashboard bridge's pool) at most once every kTokenRecheck.
    /// False only when the REST API refused the token ("Invalid token"; a
    /// sign-out, a password change or its age ended it), which drops the
    /// session; any other answer or failure leaves the session standing.
    /// True without a question where the gateway has no backend pool.
    boost::asio::awaitable<bool> sessionTokenHolds(const Exchange& exchange, const SessionPtr& session);

    /// The CSRF wrapper of a route (withCsrfCheck): refusals answer 403
    /// {"msg"}; a fresh "tessary.csrf" cookie goes out with every answer of
    /// the route, refusals included.
    [[nodiscard]] GatewayHandler withCsrf(GatewayHandler next) const;

    /// The browser signed in: its current session (if any) is replaced by a
    /// new one holding the token and the user, whose cookies "tessary.sid"
    /// and "TessarySession" are added to `response`. The new session.
    SessionPtr establishSession(http::fields& response, const ProxyRequest& request, bool remember,
                                const upstreamLoginResponse& login);

    /// POSTs `body` (JSON) to `path` of the REST API for the browser request
    /// of `exchange`: X-Forwarded-For is the browser's address alone,
    /// "Private-Token" is set when given. The answer, or the failure text
    /// (the REST base address unusable, no connection, a broken answer).
    [[nodiscard]] boost::asio::awaitable<std::expected<UpstreamAnswer, std::string>>
    callUpstream(const Exchange& exchange, std::string path, std::string body, std::string privateToken = {}) const;

    /// The fields of the gateway, fixed at construction.
    std::shared_ptr<SessionStore> sessions;
    std::string secret;
    bool secure = false;
    std::string apiBase;
    /// apiBase as a backend address, or why it is not one.
    std::expected<BackendTarget, std::string> apiTarget;
    std::string extURL;
    bool samlEnabled = false;
    std::string idpTargetURL;
    std::string spEntityID;
    std::string acsURL;
    std::unique_ptr<MobileRegistry> mobile;
    gatewayRouter mux;
    std::shared_ptr<RunContext> ctx;
    std::shared_ptr<BackendTransport> transport;
    std::chrono::steady_clock::duration upstreamTimeout = std::chrono::seconds(30);

  private:
    explicit authGateway(authGatewayConfig config);
    /// Makes the router and registers the plain, SAML and mobile routes.
    void routes();
  };

  /// The route groups, registered in this order by the gateway's router.
  /// Plain sign-in, sign-out, session query and "/auth/saml/enabled"
  /// (AuthRoutes.cpp).
  void registerAuthRoutes(authGateway& gateway);
  /// The SAML sign-in routes (SamlSP.cpp).
  void registerSamlRoutes(authGateway& gateway);
  /// The mobile sign-in routes over the gateway's registry (AuthRoutes.cpp).
  void registerMobileRoutes(authGateway& gateway);

  /// The request's context, from now on ended when the browser leaves
  /// before its answer: a call of the REST API bound to it is let go then
  /// (a connection learns of its client
  /// leaving once it has read the body).
  [[nodiscard]] std::shared_ptr<RequestContext> boundToBrowser(const Exchange& exchange);

  /// The whole request body, at most `limit` bytes; nullopt when it is
  /// longer or the client's bytes fail.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> readGatewayBody(Exchange& exchange, size_t limit);
  inline constexpr size_t kGatewayBodyLimit = size_t(1) << 20;

  /// A JSON answer as every gateway route writes it (gatewayJSONText), with
  /// the "Set-Cookie" values given and the extra headers.
  boost::asio::awaitable<void> writeGatewayJSON(Exchange& exchange, unsigned status,
                                                const nlohmann::ordered_json& value,
                                                const std::vector<std::string>& setCookies = {},
                                                const http::fields* extra = nullptr);
  /// {"msg": message}.
  boost::asio::awaitable<void> writeGatewayMsg(Exchange& exchange, unsigned status, std::string_view message);
  /// A GatewayAnswer (an empty body is written without Content-Type).
  boost::asio::awaitable<void> writeGatewayAnswer(Exchange& exchange, const GatewayAnswer& answer);
  /// A redirect with `status` (301, 302, ...) to `location` and the
  /// "Set-Cookie" values given.
  boost::asio::awaitable<void> writeGatewayRedirect(Exchange& exchange, unsigned status, std::string_view location,
                                                    const std::vector<std::string>& setCookies = {});
}
