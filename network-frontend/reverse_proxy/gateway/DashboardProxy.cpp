// reverse_proxy/gateway/DashboardProxy.cpp - the dashboard API bridge: the web
// client's "/api/dashboard" calls forwarded to the REST API's "/api/v1"
// with the browser session's access token attached.
#include <reverse_proxy/core/ProxyLimits.hpp>
#include <reverse_proxy/gateway/AuthGateway.hpp>

#include <algorithm>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  namespace
  {
    constexpr std::string_view kDashboardPrefix = "/api/dashboard";
    // Enough of a refusal's body for its {"msg"}.
    constexpr size_t kRefusalBodyLimit = 4096;

    // The REST API's refusal of a token it does not know (any more).
    bool refusesToken(unsigned status, std::string_view body)
    {
      if (status != 401 && status != 403)
        return false;
      const auto value = nlohmann::json::parse(body, nullptr, false);
      if (!value.is_object())
        return false;
      const auto msg = value.find("msg");
      return msg != value.end() && msg->is_string() && msg->get_ref<const std::string&>() == "Invalid token";
    }

    // Passes an answer on to `inner` (when given) as it comes and keeps
    // its status and, for a refusal, the start of its body.
    class RefusalWatch : public ResponseWriter
    {
    public:
      explicit RefusalWatch(ResponseWriter* inner) : m_inner(inner) {}

      asio::awaitable<void> writeHead(unsigned status, const http::fields& headers) override
      {
        m_status = status;
        m_head = true;
        if (m_inner)
          co_await m_inner->writeHead(status, headers);
      }
      asio::awaitable<void> writeBody(asio::const_buffer bytes) override
      {
        if ((m_status == 401 || m_status == 403) && m_body.size() < kRefusalBodyLimit)
          m_body.append(static_cast<const char*>(bytes.data()),
                        std::min(bytes.size(), kRefusalBodyLimit - m_body.size()));
        if (m_inner)
          co_await m_inner->writeBody(bytes);
      }
      asio::awaitable<void> finish() override
      {
        if (m_inner)
          co_await m_inner->finish();
      }
      [[nodiscard]] bool headWritten() const override { return m_inner ? m_inner->headWritten() : m_head; }
      [[nodiscard]] bool clientGone() const override { return m_inner && m_inner->clientGone(); }
      std::unique_ptr<RawStream> takeOver() override { return m_inner ? m_inner->takeOver() : nullptr; }
      void closeAfter() override
      {
        if (m_inner)
          m_inner->closeAfter();
      }
      void onClientGone(std::function<void()> hook) override
      {
        if (m_inner)
          m_inner->onClientGone(std::move(hook));
      }

      [[nodiscard]] bool refusedToken() const { return refusesToken(m_status, m_body); }

    private:
      ResponseWriter* m_inner;
      unsigned m_status = 0;
      bool m_head = false;
      std::string m_body;
    };

    class NoBody : public RequestBody
    {
    public:
      asio::awaitable<size_t> read(asio::mutable_buffer) override { co_return 0; }
    };
  }

  asio::awaitable<bool> authGateway::sessionTokenHolds(const Exchange& exchange, const SessionPtr& session)
  {
    if (!session || session->Token.empty())
      co_return false;
    if (!apiTarget || !ctx || !transport || sessions->tokenCheckedWithin(session, kTokenRecheck))
      co_return true;
    ProxyRequest request;
    request.method = "GET";
    request.target = "/api/v1/users/" + std::to_string(session->UserID);
    request.headers.set(http::field::host, apiTarget->host + apiTarget->portSuffix());
    request.headers.set("Private-Token", session->Token);
    request.remoteAddress = exchange.request.remoteAddress;
    request.remoteIp = exchange.request.remoteIp;
    request.contentLength = 0;
    NoBody body;
    RefusalWatch answer(nullptr);
    // A context of its own: the question's time limit ends it, not the
    // browser's request.
    auto deadline = std::chrono::steady_clock::now() + kTokenCheckTimeout;
    if (exchange.deadline)
      deadline = std::min(deadline, *exchange.deadline);
    Exchange question{request, body, answer, std::make_shared<RequestContext>(), deadline};
    const BackendProxy proxy(std::string(kDashboardApiProxyName), *apiTarget, ctx, transport);
    co_await proxy.serve(question);
    if (answer.refusedToken())
    {
      sessions->destroyRecord(session);
      co_return false;
    }
    // Whatever else it answered (the user record, a failure of the REST
    // API), the session stands until the next question.
    sessions->markTokenChecked(session);
    co_return true;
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
    // The session whose token goes with the request, when one does.
    SessionPtr session;
    if (token.empty())
      if ((session = sessionFromRequest(*sessions, request.headers)))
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
    if (!session || session->Token.empty())
    {
      co_await proxy.serve(exchange);
      co_return;
    }
    // The answer passes through as it comes; a refusal of the session's
    // token ends the session here too.
    RefusalWatch watch(&exchange.writer);
    Exchange watched{exchange.request, exchange.body, watch, exchange.context, exchange.deadline, exchange.streaming};
    co_await proxy.serve(watched);
    if (watch.refusedToken())
      sessions->destroyRecord(session);
  }
}
