// restapi_frontend/server/InProcessExchange.cpp - a request of this process's
// reverse proxy served without HTTP bytes: the steps of a connection's
// request (HttpSession.cpp) from the head the proxy parsed to the answer
// the writers leave, on the proxy's thread.
#include <restapi_frontend/server/InProcessExchange.hpp>

#include <restapi_frontend/parsing/HttpRequestParsers.hpp>
#include <restapi_frontend/server/HttpRequestIntake.hpp>
#include <restapi_frontend/server/HttpServerPrivate.hpp>

namespace restapi_frontend
{
  using namespace http_server;

  class InProcessExchange::D
  {
  public:
    explicit D(std::shared_ptr<InProcessHub> inProcessHub) : hub(std::move(inProcessHub)) {}

    ~D()
    {
      if (x.waker)
        x.waker->disarm();
      if (x.checkWaker)
        x.checkWaker->disarm();
      if (x.queue)
        x.queue->setNotify(nullptr);
      // Ended already (most): nothing of the server is touched.
      if (!counted && !registered)
        return;
      std::shared_lock use(hub->use);
      if (counted && hub->server && !x.ended)
      {
        // Dropped by the proxy before its end (the proxy stopped): ended
        // as a connection that left.
        endRequest(std::nullopt, false);
      }
      withdraw();
    }

    // The steps below run under a shared hold of hub->use, with
    // hub->server set.
    Step begin(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
               uint64_t contentLength, std::function<void()> wakeUp);
    Step body(std::string bytes);
    /// An upload: its limit, room and check, then its body in pieces.
    Step beginUpload();
    Step takeUploadCheck();
    Step readUpload();
    Step piece(std::string_view bytes);
    /// A step with the body under a shared hold of the hub: Gone once the
    /// server went or its stop ended the exchange.
    template <class Take>
    Step bodyStep(Take take)
    {
      std::shared_lock use(hub->use);
      if (!hub->server)
        return Step::Gone;
      if (aborted && !x.ended)
        return endForStop();
      const Step taken = take();
      if (taken == Step::Waiting)
        enlist();
      return taken;
    }
    Step expire();
    Step bodyDone();
    /// The server's stop ended the wait: a request still waiting for its
    /// answer is answered 503, a stream that has begun ends; one whose body
    /// is still arriving ends without answer.
    Step endForStop()
    {
      if (!x.writer || !x.bodyRead)
      {
        endRequest(std::nullopt, false);
        return step = Step::Gone;
      }
      if (x.reported)
        return step = endRequest(std::nullopt);
      return step = endRequest(makeError(ErrorKind::ServiceUnavailable, "The server is stopping"));
    }
    Step handleRequest();
    Step callApi(const std::string& client);
    Step processAnswers();
    Step endRequest(std::optional<Error> error, bool answer = true);
    Step ended();
    /// An exchange that waits (for its body or its answer) is one the
    /// server's stop ends; one answered at once ends within the step that
    /// began it, which the stop waits for.
    void enlist();
    void withdraw();

    const interop::ClientLogger& logger() const { return hub->server->logger; }

    std::shared_ptr<InProcessHub> hub;
    Exchange x;
    InProcessAnswer answer;
    std::function<void()> wake;
    BodyKind kind = BodyKind::None;
    uint64_t declared = 0;
    uint64_t uploadLimit = 0;
    // The request counts among the server's active ones.
    bool counted = false;
    bool registered = false;
    bool closeAfterRequest = false;
    // Set by the server's stop (any thread).
    std::atomic<bool> aborted = false;
    Step step = Step::UsePair;
  };

  InProcessExchange::Step InProcessExchange::D::begin(std::string method, std::string target,
                                                      std::vector<std::pair<std::string, std::string>> headers,
                                                      uint64_t contentLength, std::function<void()> wakeUp)
  {
    HttpServer::D& server = *hub->server;
    declared = contentLength;
    x.settings = currentSettings();
    x.request.method = std::move(method);
    x.request.target = std::move(target);
    x.request.protocol = "HTTP/1.1";
    // The peer of an in-process pair: the proxy as it stood at the loopback
    // address, without port (HttpSession.cpp's peerText).
    x.request.remoteAddr = "127.0.0.1:0";
    x.request.headers = std::move(headers);
    const std::string_view fullTarget = x.request.target;
    const size_t question = fullTarget.find('?');
    const std::string_view rawPath = fullTarget.substr(0, question);
    if (question != std::string_view::npos)
      x.request.rawQuery = std::string(fullTarget.substr(question + 1));

    // A head beyond the server's bound, as it would have gone over the
    // connection, is refused as the connection refuses it (rejectHead):
    // the bound holds for the request line and for the fields with the
    // empty line after them, each on its own, as the connection's parser
    // applies it to a head that arrives whole (one that arrives in pieces
    // may pass it by a few bytes).
    const size_t lineSize = x.request.method.size() + 1 + x.request.target.size() + 11;
    size_t fieldsSize = 2;
    for (const auto& [name, value] : x.request.headers)
      fieldsSize += name.size() + 2 + value.size() + 2;
    if (lineSize > HeadLimit || fieldsSize > HeadLimit)
    {
      constexpr std::string_view refusal = "431 Request Header Fields Too Large";
      answer.status = 431;
      answer.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                        {"Connection", "close"},
                        {"Content-Length", std::to_string(refusal.size())}};
      answer.body = refusal;
      answer.closeAfter = true;
      return Step::Answered;
    }
    // Which requests stay on a connection is decided before anything of the
    // request happens (no count, no line of the server's own), so that the
    // connection then serves it as its first and only time.
    auto path = percentDecode(rawPath);
    const std::string& verb = x.request.method;
    const bool knownMethod = verb == "GET" || verb == "POST" || verb == "PATCH" || verb == "DELETE";
    std::expected<std::unique_ptr<Handler>, Error> routed = std::unexpected(Error{});
    if (path && knownMethod)
    {
      x.request.path = *path;
      routed = server.router(x.request);
      if (routed)
      {
        HttpRequestParser* parser = (*routed)->parser();
        kind = parser ? parser->bodyKind() : BodyKind::None;
        // An upload is taken here only by a parser that stores it as it
        // comes; one kept whole in a file goes over the connection.
        if ((kind == BodyKind::Multipart && !parser->takesBodyPieces()) || (*routed)->maySubscribe(x.request))
          return Step::UsePair;
      }
    }
    {
      std::lock_guard lock(server.mutex);
      if (server.stopping)
        return Step::UsePair;
      ++server.activeRequests;
    }
    counted = true;
    wake = std::move(wakeUp);
    x.writer = std::make_unique<ServerResponseWriter>(answer, logger());
    x.bodyRead = contentLength == 0;

    logger().logDebug("Protocol: %v Method: %v Path: %v Query: %v", x.request.protocol, x.request.method, rawPath,
                      blankSecrets(x.request.rawQuery));
    if (!path)
      return endRequest(makeError(ErrorKind::BadRequest, "Invalid escape in the path %q", rawPath));
    if (!knownMethod)
      return endRequest(makeError(ErrorKind::MethodNotAllowed, "Method %v is not supported", verb));
    if (!routed)
      return endRequest(routed.error());
    x.handler = std::move(*routed);
    if (kind == BodyKind::Multipart)
      return beginUpload();

    uint64_t limit = x.settings->MaxBodyBytes;
    // Anyone may send a body to a route without a token: such a body is
    // read up to a bound that fits the route's purpose, not up to what a
    // signed-in caller may send.
    if (kind == BodyKind::Text && !getAuthToken(x.request))
    {
      const HttpRequestParser* parser = x.handler->parser();
      const uint64_t own = parser ? parser->bodyLimitWithoutToken() : 0;
      limit = std::min(limit, own > 0 ? own : x.settings->MaxBodyBytesWithoutToken);
    }
    if (contentLength > limit)
    {
      // The body is not read: the connection closes.
      closeAfterRequest = true;
      return endRequest(makeError(ErrorKind::PayloadTooLarge, "The request body is larger than %v bytes", limit));
    }
    if (contentLength > 0)
      return step = Step::NeedBody;
    x.request.bodySize = 0;
    return handleRequest();
  }

  InProcessExchange::Step InProcessExchange::D::body(std::string bytes)
  {
    if (step != Step::NeedBody)
      return step;
    x.bodyBytes = bytes.size();
    x.bodyRead = true;
    x.request.bodySize = x.bodyBytes;
    // A route that reads nothing of the body drops it, as a connection
    // does.
    if (kind == BodyKind::Text)
      x.request.body = std::move(bytes);
    return handleRequest();
  }

  InProcessExchange::Step InProcessExchange::D::beginUpload()
  {
    uploadLimit = x.settings->MaxUploadBytes;
    // Refused before the body is read, which the connection would then not
    // read on: it closes.
    if (declared > uploadLimit)
    {
      closeAfterRequest = true;
      return endRequest(uploadTooLarge(BodyKind::Multipart, uploadLimit));
    }
    if (auto refusal = reserveUploadRoom(x, declared))
    {
      closeAfterRequest = true;
      return endRequest(std::move(*refusal));
    }
    auto started = callUploadCheck(*hub->server, x);
    if (!started)
      return readUpload();
    if (!*started)
      return endRequest(std::move(started->error()));
    x.checkQueue = std::move(**started);
    x.checkWaker = std::make_shared<Waker>(wake);
    x.checkQueue->setNotify([waker = x.checkWaker] { (*waker)(); });
    step = Step::Waiting;
    // The answer may be there already.
    return takeUploadCheck();
  }

  InProcessExchange::Step InProcessExchange::D::takeUploadCheck()
  {
    std::optional<interop::Answer> checked = x.checkQueue->tryPop();
    if (!checked && !x.checkQueue->finished())
      return step;
    endUploadCheck(x);
    // A refused upload is answered without its body, which is never read.
    if (auto refusal = uploadCheckRefusal(checked, x, logger()))
    {
      closeAfterRequest = true;
      return endRequest(std::move(*refusal));
    }
    return readUpload();
  }

  InProcessExchange::Step InProcessExchange::D::readUpload()
  {
    x.spoolCaller = spoolCallerOf(x.request, x.request.remoteAddr);
    x.handler->parser()->beginBody(x.request);
    if (declared == 0)
      return bodyDone();
    return step = Step::NeedPieces;
  }

  InProcessExchange::Step InProcessExchange::D::piece(std::string_view bytes)
  {
    if (step != Step::NeedPieces)
      return step;
    // The proxy hands over the declared length, not a byte more.
    if (bytes.size() > declared - x.bodyBytes)
    {
      closeAfterRequest = true;
      return endRequest(makeError(ErrorKind::BadRequest, "The request body is longer than its declared length"));
    }
    if (auto error = takeUploadPiece(*hub->server, x, uploadLimit, bytes.data(), bytes.size()))
    {
      closeAfterRequest = true;
      return endRequest(std::move(*error));
    }
    if (x.bodyBytes < declared)
      return step;
    return bodyDone();
  }

  InProcessExchange::Step InProcessExchange::D::expire()
  {
    if (x.ended)
      return step;
    if (x.checkQueue)
    {
      endUploadCheck(x);
      closeAfterRequest = true;
      return endRequest(uploadCheckTimeout(x, logger()));
    }
    if (step != Step::NeedPieces)
      return step;
    // The body stopped coming: the server leaves the request as it leaves
    // a connection whose body read ran out.
    logger().logDebug("Client %v gone", x.request.remoteAddr);
    endRequest(std::nullopt, false);
    return step = Step::Gone;
  }

  InProcessExchange::Step InProcessExchange::D::bodyDone()
  {
    x.bodyRead = true;
    x.request.bodySize = x.bodyBytes;
    return handleRequest();
  }

  InProcessExchange::Step InProcessExchange::D::handleRequest()
  {
    const auto resolved = requestClientAddress(x.request, *x.settings, logger());
    if (!resolved)
      return endRequest(resolved.error());
    const std::string& client = *resolved;
    const auto forwarded = x.request.header("X-Forwarded-For");
    logger().logDebug("Start serving client. Raw addr: %v, X-Forwarded-For: %v, Real IP: %v", x.request.remoteAddr,
                      forwarded ? std::string(*forwarded) : std::string(), client);
    x.served = true;
    if (HttpRequestParser* parser = x.handler->parser())
      if (auto error = parser->parseHttpRequest(x.request))
        return endRequest(std::move(*error));
    return callApi(client);
  }

  InProcessExchange::Step InProcessExchange::D::callApi(const std::string& client)
  {
    HttpServer::D& server = *hub->server;
    const interop::ApiCall call = x.handler->apiCall();
    if (callHoldsZero(call))
      return endRequest(makeError(ErrorKind::BadRequest, "The request holds a zero byte"));
    // maySubscribe said no before: a stream here would be a route table
    // that contradicts itself.
    if (x.handler->subscribe())
    {
      logger().logError("HttpServer::callApi # a stream was asked for a request served in process");
      return endRequest(makeError(ErrorKind::InternalServerError, "The request cannot be served"));
    }
    auto result = x.handler->callApi(server.intf, client);
    // No queue: the dispatcher has no callback table (the REST side is not
    // there, or the front end is stopping).
    if (!result.queue)
      return endRequest(makeError(ErrorKind::ServiceUnavailable, "The REST API is not running"));
    x.requestId = result.requestId;
    x.queue = std::move(result.queue);
    x.waker = std::make_shared<Waker>(wake);
    x.queue->setNotify([waker = x.waker] { (*waker)(); });
    step = Step::Waiting;
    return processAnswers();
  }

  InProcessExchange::Step InProcessExchange::D::processAnswers()
  {
    if (x.ended || !x.queue)
      return step;
    // A single-shot request: its first answer is the whole answer.
    auto next = x.queue->tryPop();
    if (!next)
      return x.queue->finished() ? endRequest(std::nullopt) : step;
    ProcessResult result = x.handler->processApiResponse(*next, *x.writer, x.request);
    if (result.error)
      return endRequest(std::move(result.error));
    x.reported = true;
    return endRequest(std::nullopt);
  }

  InProcessExchange::Step InProcessExchange::D::endRequest(std::optional<Error> error, bool answerIt)
  {
    if (x.ended)
      return step;
    x.ended = true;
    if (x.waker)
      x.waker->disarm();
    if (x.queue)
      x.queue->setNotify(nullptr);
    if (x.checkQueue)
      endUploadCheck(x);
    if (!x.bodyRead)
      closeAfterRequest = true;
    // The spooled bytes no longer count for the caller; an upload the REST
    // side refused was not taken over and goes now.
    releaseSpooled(*hub->server, x);
    x.room.reset();
    if (error && x.handler)
    {
      if (HttpRequestParser* parser = x.handler->parser())
        parser->discardStored();
    }
    if (answerIt)
    {
      if (error && error->kind != ErrorKind::ObjectGone)
      {
        logRefusal(logger(), x.request.method, x.request.target, *error);
        x.writer->writeError(*error);
      }
      x.writer->finish(closeAfterRequest);
    }
    return this->ended();
  }

  InProcessExchange::Step InProcessExchange::D::ended()
  {
    HttpServer::D& server = *hub->server;
    if (x.served)
      logger().logDebug("Done serving client %v", x.request.remoteAddr);
    {
      std::lock_guard lock(server.mutex);
      --server.activeRequests;
    }
    counted = false;
    server.changed.notify_all();
    withdraw();
    return step = x.writer && answer.status != 0 ? Step::Answered : Step::Gone;
  }

  void InProcessExchange::D::enlist()
  {
    if (registered || x.ended)
      return;
    std::lock_guard lock(hub->mutex);
    registered = true;
    if (hub->ending)
    {
      // The server's stop ended the others already.
      aborted = true;
      if (wake)
        wake();
      return;
    }
    hub->exchanges.emplace(this, [this] {
      aborted = true;
      if (wake)
        wake();
    });
  }

  void InProcessExchange::D::withdraw()
  {
    if (!registered)
      return;
    registered = false;
    {
      std::lock_guard lock(hub->mutex);
      hub->exchanges.erase(this);
    }
    hub->changed.notify_all();
  }

  std::unique_ptr<InProcessExchange> InProcessExchange::open(std::string_view host, uint16_t port)
  {
    auto hub = findInProcessHub(host, port);
    if (!hub)
      return nullptr;
    return std::unique_ptr<InProcessExchange>(new InProcessExchange(std::make_unique<D>(std::move(hub))));
  }

  InProcessExchange::InProcessExchange(std::unique_ptr<D> d) : m_d(std::move(d)) {}

  InProcessExchange::~InProcessExchange() = default;

  InProcessExchange::Step InProcessExchange::begin(std::string method, std::string target,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   uint64_t contentLength, std::function<void()> wake)
  {
    D& d = *m_d;
    std::shared_lock use(d.hub->use);
    if (!d.hub->server || d.counted || d.x.ended)
      return Step::UsePair;
    d.step = d.begin(std::move(method), std::move(target), std::move(headers), contentLength, std::move(wake));
    if (d.step == Step::NeedBody || d.step == Step::NeedPieces || d.step == Step::Waiting)
      d.enlist();
    return d.step;
  }

  InProcessExchange::Step InProcessExchange::body(std::string bytes)
  {
    D& d = *m_d;
    return d.step = d.bodyStep([&] { return d.body(std::move(bytes)); });
  }

  InProcessExchange::Step InProcessExchange::piece(std::string_view bytes)
  {
    D& d = *m_d;
    return d.step = d.bodyStep([&] { return d.piece(bytes); });
  }

  std::chrono::seconds InProcessExchange::transferTimeout() { return TransferTimeout; }

  InProcessExchange::Step InProcessExchange::expire()
  {
    D& d = *m_d;
    std::shared_lock use(d.hub->use);
    if (!d.hub->server)
      return d.step == Step::Answered ? d.step : d.step = Step::Gone;
    return d.step = d.expire();
  }

  InProcessExchange::Step InProcessExchange::poll()
  {
    D& d = *m_d;
    std::shared_lock use(d.hub->use);
    if (!d.hub->server)
      return d.step == Step::Answered ? d.step : d.step = Step::Gone;
    if (d.aborted && !d.x.ended)
      return d.endForStop();
    if (d.step != Step::Waiting)
      return d.step;
    // Before an upload's body: its check.
    if (d.x.checkQueue)
      return d.step = d.takeUploadCheck();
    if (d.x.queue && d.x.queue->overflowed())
    {
      d.logger().logWarning("HttpServer::processAnswers # the client %v does not read its answers; its stream ends",
                            d.x.request.remoteAddr);
      d.endRequest(std::nullopt, false);
      return d.step = Step::Gone;
    }
    return d.step = d.processAnswers();
  }

  void InProcessExchange::cancel()
  {
    D& d = *m_d;
    std::shared_lock use(d.hub->use);
    if (!d.hub->server || !d.counted || d.x.ended)
      return;
    d.logger().logDebug("Client %v gone", d.x.request.remoteAddr);
    d.endRequest(std::nullopt, false);
    d.step = Step::Gone;
  }

  InProcessAnswer& InProcessExchange::answer() { return m_d->answer; }
}
