// reverse_proxy/http/ProxyHTTP.cpp - the hand-over to the HTTP server, the HTTP
// serving task of a run, the server set-up and the request router.
#include <reverse_proxy/core/ProxyHTTP.hpp>

#include <reverse_proxy/admission/Accept.hpp>
#include <reverse_proxy/gateway/Csrf.hpp>
#include <reverse_proxy/http/ProxyRouter.hpp>
#include <reverse_proxy/websocket/WsBridge.hpp>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>

namespace reverse_proxy
{
  namespace asio = boost::asio;

  namespace
  {
    constexpr auto httpShutdownLimit = std::chrono::seconds(5);

    // A host name or address as a URL may carry it (letters, digits, "-",
    // ".", "_" and "~", or an IPv6 literal in brackets).
    bool usableHost(std::string_view host)
    {
      if (host.empty() || host.size() > 255)
        return false;
      if (host.front() == '[')
        return host.back() == ']' && host.size() > 2 &&
               std::all_of(host.begin() + 1, host.end() - 1,
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
      return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
      });
    }

    // "host:port", "[v6]:port" or "host" without its port.
    std::string_view withoutPort(std::string_view hostPort)
    {
      if (hostPort.starts_with('['))
      {
        const size_t close = hostPort.find(']');
        return close == std::string_view::npos ? std::string_view() : hostPort.substr(0, close + 1);
      }
      const size_t colon = hostPort.find(':');
      if (colon != std::string_view::npos && hostPort.find(':', colon + 1) != std::string_view::npos)
        return hostPort; // a bare IPv6 address
      return hostPort.substr(0, colon);
    }
  }

  std::string_view ProxyRequest::rawPath() const
  {
    std::string_view rest = target;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos && !rest.starts_with('/'))
    {
      rest.remove_prefix(scheme + 3);
      const size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find('?'));
    return rest;
  }

  std::string_view ProxyRequest::rawQuery() const
  {
    const std::string_view text = target;
    const size_t question = text.find('?');
    return question == std::string_view::npos ? std::string_view() : text.substr(question + 1);
  }

  std::string_view ProxyRequest::targetHost() const
  {
    std::string_view rest = target;
    if (rest.starts_with('/'))
      return {};
    const size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos)
      return {};
    rest.remove_prefix(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?"));
  }

  void ProxyRequest::setRemote(const std::string& remote)
  {
    remoteAddress = remote;
    remoteIp = remote;
    if (remote.starts_with('['))
      remoteIp = remote.substr(1, remote.find(']') - 1);
    else if (const size_t colon = remote.rfind(':'); colon != std::string::npos)
      remoteIp = remote.substr(0, colon);
  }

  asio::awaitable<void> writeSimple(ResponseWriter& writer, unsigned status, std::string_view contentType,
                                    std::string_view body, const http::fields* extra)
  {
    http::fields headers;
    if (extra)
      for (const auto& field : *extra)
        headers.insert(field.name_string(), field.value());
    headers.set(http::field::content_type, std::string(contentType));
    headers.set("X-Content-Type-Options", "nosniff");
    headers.set(http::field::content_length, std::to_string(body.size()));
    co_await writer.writeHead(status, headers);
    co_await writer.writeBody(asio::buffer(body.data(), body.size()));
    co_await writer.finish();
  }

  bool isWsPath(std::string_view decodedPath) { return decodedPath == "/ws"; }

  bool isAuthPath(std::string_view requestURI)
  {
    return requestURI.starts_with("/auth/") || requestURI.starts_with("/users/login/saml");
  }

  bool isDashboardApiPath(std::string_view requestURI) { return requestURI.starts_with("/api/dashboard"); }

  bool isRestapiURL(std::string_view requestURI) { return requestURI.starts_with("/api/v1"); }

  std::string getRedirectHost(const ProxyRequest& request, const std::string& redirectHost)
  {
    if (!redirectHost.empty())
      return redirectHost;
    std::string_view host = withoutPort(request.targetHost());
    if (host.empty())
    {
      const auto header = request.headers[http::field::host];
      host = withoutPort(std::string_view(header.data(), header.size()));
    }
    if (!host.empty() && host.front() != '[' && host.find(':') != std::string_view::npos)
      return usableHost("[" + std::string(host) + "]") ? "[" + std::string(host) + "]" : std::string();
    return usableHost(host) ? std::string(host) : std::string();
  }

  reverseProxyHandler::reverseProxyHandler(std::shared_ptr<RunContext> runContext,
                                           std::shared_ptr<QueueListener> listener)
    : ctx(std::move(runContext)), m_listener(std::move(listener))
  {
  }

  std::shared_ptr<RequestContext> reverseProxyHandler::proxyRequestContext()
  {
    auto context = std::make_shared<RequestContext>();
    bool abandoned;
    {
      std::lock_guard lock(m_mutex);
      abandoned = m_abandoned;
      if (!abandoned)
      {
        RequestContext& listed = *context;
        listed.m_nextActive = m_firstActive;
        if (m_firstActive)
          m_firstActive->m_previousActive = &listed;
        m_firstActive = &listed;
        listed.m_active = true;
      }
    }
    if (abandoned)
      context->end(RequestContext::End::Shutdown);
    return context;
  }

  void reverseProxyHandler::withdraw(const std::shared_ptr<RequestContext>& context)
  {
    std::lock_guard lock(m_mutex);
    RequestContext& listed = *context;
    if (!listed.m_active)
      return;
    if (listed.m_previousActive)
      listed.m_previousActive->m_nextActive = listed.m_nextActive;
    else
      m_firstActive = listed.m_nextActive;
    if (listed.m_nextActive)
      listed.m_nextActive->m_previousActive = listed.m_previousActive;
    listed.m_previousActive = listed.m_nextActive = nullptr;
    listed.m_active = false;
  }

  void reverseProxyHandler::abandonAll()
  {
    // Ended under the lock, which keeps each listed context alive (its
    // request withdraws it before letting it go); the ends only post to
    // the requests' strands.
    std::lock_guard lock(m_mutex);
    m_abandoned = true;
    for (RequestContext* context = m_firstActive; context;)
    {
      RequestContext* next = context->m_nextActive;
      context->m_previousActive = context->m_nextActive = nullptr;
      context->m_active = false;
      context->end(RequestContext::End::Shutdown);
      context = next;
    }
    m_firstActive = nullptr;
  }

  std::string reverseProxyHandler::publicPortSuffix() const
  {
    if (proxyPort != ":0")
      return proxyPort;
    // Bound once the public accept loop listens; before that the configured
    // text is all there is.
    const uint16_t bound = publicPort();
    return bound != 0 ? ":" + std::to_string(bound) : proxyPort;
  }

  void reverseProxyHandler::modifyDashboardHeaders(http::fields& headers) const
  {
    const std::string ownPort = publicPortSuffix();
    for (const auto field : {http::field::referer, http::field::origin})
    {
      const auto found = headers.find(field);
      if (found == headers.end() || found->value().empty())
        continue;
      std::string value(found->value());
      if (const size_t at = value.find(ownPort); at != std::string::npos && !ownPort.empty())
        value.replace(at, ownPort.size(), dashboardPort);
      headers.set(field, value);
    }
  }

  asio::awaitable<void> reverseProxyHandler::redirectToHTTPS(ProxyRequest& request, ResponseWriter& writer)
  {
    const std::string host = getRedirectHost(request, redirectHost());
    if (host.empty())
    {
      co_await writeSimple(writer, 400, "text/plain; charset=utf-8", "HTTP connection is not supported, use HTTPS\n");
      co_return;
    }
    // The request URI as received; an absolute target contributes its path
    // and query.
    std::string uri = request.target;
    if (!request.targetHost().empty())
    {
      uri = std::string(request.rawPath());
      if (!request.rawQuery().empty())
        uri += "?" + std::string(request.rawQuery());
    }
    const std::string location = interop::format("https://%v%v%v", host, publicPortSuffix(), uri);
    proxyLogger().logDebug("Redirecting %v to %v", request.target, location);
    http::fields headers;
    headers.set(http::field::location, location);
    headers.set(http::field::content_length, "0");
    co_await writer.writeHead(308, headers);
    co_await writer.finish();
  }

  asio::awaitable<void> reverseProxyHandler::serve(ProxyRequest& request, RequestBody& body, ResponseWriter& writer)
  {
    const auto& log = proxyLogger();
    log.logDebug("Proxyfying %v %v", request.remoteAddress, request.target);
    struct DoneLine
    {
      const ProxyRequest& request;
      ~DoneLine() { proxyLogger().logDebug("DONE Proxyfying %v %v", request.remoteAddress, request.target); }
    } done{request};

    const bool isHTTP = m_listener->isTCPConn(request.remoteAddress);
    const SettingsPtr settings = settingsSnapshot();
    if (!settings)
    {
      // The run has ended: this request is abandoned with its connection.
      writer.closeAfter();
      co_return;
    }
    if (isHTTP && settings->SSLEnabled)
    {
      co_await redirectToHTTPS(request, writer);
      co_return;
    }

    const auto decodedPath = percentDecodePath(request.rawPath()).value_or(std::string(request.rawPath()));
    const bool streaming = isStreamingRequest({request.headers, decodedPath, request.rawQuery()});
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (!streaming && request.contentLength == uint64_t(0) && timeouts.request)
      deadline = std::chrono::steady_clock::now() + *timeouts.request;
    const auto context = proxyRequestContext();
    // A stream may wait long for its next backend bytes: it learns at once
    // when its client leaves, so the backend (a subscription) is let go.
    // So does every HTTP/2 request: a reset stream ends its backend request
    // at once (a client that opens and resets streams costs no backend
    // work).
    if (streaming || request.version == 20)
      writer.onClientGone([weak = std::weak_ptr<RequestContext>(context)] {
        if (auto alive = weak.lock())
          alive->end(RequestContext::End::ClientGone);
      });
    Exchange exchange{request, body, writer, context, deadline, streaming};

    inflight->enter(streaming);
    std::exception_ptr failure;
    try
    {
      co_await route(exchange);
    }
    catch (...)
    {
      failure = std::current_exception();
    }
    inflight->leave(streaming);
    withdraw(context);
    if (failure)
      std::rethrow_exception(failure);
  }

  asio::awaitable<void> reverseProxyHandler::route(Exchange& exchange)
  {
    ProxyRequest& request = exchange.request;
    const auto decodedPath = percentDecodePath(request.rawPath()).value_or(std::string());
    const std::string_view uri = request.target;
    if (!dashboardIsProxy && gateway && isAuthPath(uri))
    {
      co_await gateway->ServeHTTP(exchange);
      co_return;
    }
    if (!dashboardIsProxy && (isWsPath(decodedPath) || (!gateway && (isAuthPath(uri) || isDashboardApiPath(uri)))))
    {
      // No gateway or bridge owns these paths in this server.
      co_await writeSimple(exchange.writer, 404, "application/json", msgJson("Not found"));
      co_return;
    }
    if (gateway)
      if (const auto refusal = cookieAuthRefusal(request, csrfSecret))
      {
        // The browser's cookies would act here: only this site's pages,
        // which can read the CSRF cookie, may send it.
        co_await writeSimple(exchange.writer, 403, "application/json", msgJson(*refusal));
        co_return;
      }
    if (gateway && isDashboardApiPath(uri))
    {
      co_await gateway->handleDashboardProxy(exchange);
      co_return;
    }
    if (isRestapiURL(uri))
    {
      co_await api->serve(exchange);
      co_return;
    }
    if (dashboardIsProxy)
    {
      if (!dashboardProxy)
      {
        // Neither a web-client folder nor a dashboard is configured: nothing
        // serves the paths outside the REST API, and no address is dialled.
        co_await writeSimple(exchange.writer, 404, "application/json", msgJson("Not found"));
        co_return;
      }
      modifyDashboardHeaders(request.headers);
      co_await dashboardProxy->serve(exchange);
      co_return;
    }
    co_await webClient->serve(exchange);
  }

  std::expected<std::shared_ptr<ProxyHttpServer>, std::string>
  createServer(const std::shared_ptr<RunContext>& ctx, const std::shared_ptr<QueueListener>& listener)
  {
    const reverseProxySettings& settings = *ctx->settings();
    const std::string restHost =
      settings.RestapiHost.find(':') != std::string::npos && !settings.RestapiHost.starts_with('[')
        ? "[" + settings.RestapiHost + "]"
        : settings.RestapiHost;
    auto restTarget = parseBackendURL(interop::format("http://%v:%v", restHost, settings.RestapiPort));
    if (!restTarget)
      return std::unexpected(restTarget.error());
    auto handler = std::make_shared<reverseProxyHandler>(ctx, listener);
    handler->timeouts = resolveBackendTimeouts(settings);
    auto transport = newBackendTransport(handler->timeouts);
    handler->api = std::make_shared<BackendProxy>(std::string(kRestApiProxyName), *restTarget, ctx, transport);
    if (!settings.StaticPath.empty())
    {
      if (!settings.DashboardURL.empty())
        proxyLogger().logDebug("Both StaticPath (%q) and DashboardURL (%q) set; StaticPath wins", settings.StaticPath,
                               settings.DashboardURL);
      auto webClient = spaHandler::create(settings.StaticPath);
      if (!webClient)
        return std::unexpected("static handler: " + webClient.error());
      handler->webClient = *webClient;
      handler->dashboardIsProxy = false;
      handler->csrfSecret = gatewaySecret(settings.SessionSecret);
      authGatewayConfig config;
      config.sessions = std::make_shared<SessionStore>(size_t(settings.sessionMaxEntries()));
      config.secret = handler->csrfSecret;
      config.secure = settings.SSLEnabled;
      config.apiBaseURL = settings.authApiBaseURL();
      config.externalURL = settings.ExternalURL;
      config.samlEnabled = settings.SamlEnabled;
      config.idpTargetURL = settings.IdpTargetURL;
      config.spEntityID = settings.SpEntityID;
      config.acsURL = settings.AcsURL;
      config.ctx = ctx;
      config.transport = transport;
      handler->gateway = authGateway::newAuthGateway(std::move(config));
    }
    else if (settings.DashboardURL.empty())
    {
      proxyLogger().logInfo("No web-client folder and no dashboard configured: paths outside %v answer 404", "/api/v1");
    }
    else
    {
      auto dashboard = parseBackendURL(settings.DashboardURL);
      if (!dashboard)
        return std::unexpected(dashboard.error());
      handler->dashboardProxy = std::make_shared<BackendProxy>("dashboardProxy", *dashboard, ctx, transport);
      handler->dashboardPort = dashboard->portSuffix();
    }
    handler->proxyPort = ":" + std::to_string(settings.Port);
    handler->inflight = std::make_unique<inflightGauge>(
      settings.InflightWarnThreshold, [] { return std::chrono::steady_clock::now(); },
      [](const std::string& line) { proxyLogger().warning(line); },
      [](const std::string& line) { proxyLogger().info(line); });
    ctx->onCancel([weak = std::weak_ptr<reverseProxyHandler>(handler)] {
      if (auto alive = weak.lock())
        alive->abandonAll();
    });
    ProxyHttpServer::Limits limits;
    limits.readHeader = settings.readHeaderTimeout();
    limits.readHeaderTotal = settings.readHeaderTotal();
    limits.idle = settings.idleTimeout();
    limits.bodyRead = settings.bodyReadTimeout();
    limits.bodyPace.minBytesPerSec = settings.bodyMinBytesPerSec();
    limits.bodyPace.grace = settings.bodyMinRateGrace();
    limits.bodyPace.total = settings.bodyWithoutTokenTotal();
    auto server = std::make_shared<ProxyHttpServer>(handler, listener, limits);
    if (handler->gateway)
      server->setWsBridge(std::make_shared<wsBridge>(std::make_shared<roomManager>(settings.authApiBaseURL()),
                                                     settings.maxRoomsPerConnection(), settings.TessaryMediaURL));
    return server;
  }

  std::shared_ptr<QueueListener> newQueueListener() { return std::make_shared<QueueListener>(); }

  void startHTTPProxy(std::shared_ptr<RunContext> ctx, std::shared_ptr<EndSignal> done)
  {
    const auto& log = proxyLogger();
    log.logDebug("Starting HTTP reverse proxy");
    const auto listener = currentListener();
    std::expected<std::shared_ptr<ProxyHttpServer>, std::string> server = std::unexpected("no queue listener");
    if (listener)
      server = createServer(ctx, listener);
    if (!server)
    {
      log.logError("%v", server.error());
      if (listener)
        listener->Close();
      done->signal();
      return;
    }
    (*server)->start();
    ctx->waitCancelled();
    if (!(*server)->shutdown(httpShutdownLimit))
      log.logError("HTTP server shutdown: %v", "context deadline exceeded");
    done->signal();
  }

  void proxyHTTP(boost::asio::ip::tcp::socket socket, std::string head)
  {
    const auto listener = currentListener();
    if (!listener)
    {
      proxyLogger().logError("HTTP proxy is not running");
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    std::string remote = remoteAddressText(socket);
    listener->rememberTCPConn(remote);
    listener->handOver({std::move(socket), std::move(head), std::move(remote)});
  }

  void proxyHTTPS(std::unique_ptr<TlsStream> stream, std::string head)
  {
    const auto listener = currentListener();
    if (!listener)
    {
      proxyLogger().logError("HTTP proxy is not running");
      boost::system::error_code ignored;
      stream->next_layer().close(ignored);
      return;
    }
    std::string remote = remoteAddressText(stream->next_layer());
    listener->rememberTLSConn(remote);
    listener->handOver({std::move(stream), std::move(head), std::move(remote)});
  }
}
