// reverse_proxy/gateway/DashboardProxy.cpp - the dashboard API bridge: the web
// client's "/api/dashboard" calls forwarded to the REST API's "/api/v1"
// with the browser session's access token attached.
#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/gateway/AuthGateway.hpp>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  namespace
  {
    constexpr std::string_view kDashboardPrefix = "/api/dashboard";
  }

  asio::awaitable<void> authGateway::handleDashboardProxy(Exchange& exchange)
  {
    if (!apiTarget || !ctx || !transport)
    {
      co_await writeGatewayMsg(exchange, 502, "bad upstream url");
      co_return;
    }
    ProxyRequest& request = exchange.request;
    std::string token(request.headers["Private-Token"]);
    if (token.empty())
      if (const auto session = sessionFromRequest(*sessions, request.headers))
        token = session->Token;

    // "/api/dashboard<rest>" becomes "/api/v1<rest>", the query unchanged.
    std::string path(request.rawPath());
    if (path.starts_with(kDashboardPrefix))
      path = "/api/v1" + path.substr(kDashboardPrefix.size());
    const std::string_view query = request.rawQuery();
    request.target = query.empty() ? path : path + "?" + std::string(query);
    request.headers.set(http::field::host, apiTarget->host + apiTarget->portSuffix());
    if (!token.empty())
      request.headers.set("Private-Token", token);
    // The backend proxy sets X-Forwarded-For to the browser's address alone,
    // drops hop-by-hop headers, streams both bodies and answers its
    // failures 502 {"msg":"Proxy error"}.
    const BackendProxy proxy(std::string(kDashboardApiProxyName), *apiTarget, ctx, transport);
    co_await proxy.serve(exchange);
  }
}
