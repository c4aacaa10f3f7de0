// restapi_frontend/server/HttpSession.cpp - one connection of the HTTP server.
//
// Every connection is a Session on a strand of the server's io_context.
// Beast reads request heads and bodies; answers are written by our own
// writer (Content-Length when the whole answer is known, chunked for
// streams), so that each flush goes to the socket at once and a stream can
// be cut off cleanly. A request's answers come from the dispatcher's bounded
// queue: the dispatcher only wakes the session (through a Waker that the
// session disarms when the request ends), and the session takes the next
// answer only when the previous one has gone to the socket, so a client
// that does not read fills its own queue, never the caller's thread.
#include <restapi_frontend/server/HttpServerPrivate.hpp>

#include <interop/ProxyCredential.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <restapi_frontend/parsing/HttpRequestParsers.hpp>
#include <restapi_frontend/server/ClientAddress.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace restapi_frontend::http_server
{
  namespace
  {
    // The peer's address text, "ip:port" (IPv6 in brackets). The peer of an
    // in-process pair is this process's reverse proxy, which reached the
    // front end from the loopback address before: it stands as 127.0.0.1
    // without port, so that the client address, the trusted networks and
    // the upload accounting see what they saw over the loopback hop.
    std::string peerText(const StreamSocket& socket)
    {
      boost::system::error_code error;
      const auto peer = socket.remote_endpoint(error);
      if (error)
        return {};
      const int family = peer.data()->sa_family;
      if (family == AF_UNIX)
        return "127.0.0.1:0";
      asio::ip::tcp::endpoint ip;
      if ((family != AF_INET && family != AF_INET6) || peer.size() > ip.capacity())
        return {};
      std::memcpy(ip.data(), peer.data(), peer.size());
      ip.resize(peer.size());
      return ip.address().is_v6() ? "[" + ip.address().to_string() + "]:" + std::to_string(ip.port())
                                  : ip.address().to_string() + ":" + std::to_string(ip.port());
    }
  }

  Session::Session(HttpServer::D* server, StreamSocket socket)
    : m_server(server),
      m_strand(asio::make_strand(m_server->ioc)),
      m_socket(std::move(socket)),
      m_readTimer(m_strand),
      m_writeTimer(m_strand),
      m_keepAliveTimer(m_strand),
      m_bodyTimer(m_strand)
  {
    m_peer = peerText(m_socket);
  }

  Session::~Session()
  {
    if (m_exchange && m_exchange->waker)
      m_exchange->waker->disarm();
    if (m_exchange && m_exchange->checkWaker)
      m_exchange->checkWaker->disarm();
  }

  void Session::start()
  {
    asio::dispatch(m_strand, [self = shared_from_this()] { self->readHead(true); });
  }

  void Session::closeWhenIdle()
  {
    asio::dispatch(m_strand, [self = shared_from_this()] {
      self->m_closeAfterRequest = true;
      if (!self->m_exchange)
        self->abort();
    });
  }

  void Session::endForStop()
  {
    asio::dispatch(m_strand, [self = shared_from_this()] {
      self->m_closeAfterRequest = true;
      Exchange* x = self->m_exchange.get();
      // A body still arriving (an upload) has its read under way: the
      // connection is closed under it, as before.
      if (!x || x->ended || !x->writer || !x->bodyRead || !self->m_socket.is_open())
        return self->abort();
      // A request still waiting for its answer is told that the server
      // stops; a stream that has begun ends. The connection closes after.
      if (x->reported)
        return self->endRequest(std::nullopt);
      self->endRequest(makeError(ErrorKind::ServiceUnavailable, "The server is stopping"));
    });
  }

  void Session::abort()
  {
    asio::dispatch(m_strand, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->m_socket.shutdown(asio::socket_base::shutdown_both, ignored);
      self->m_socket.close(ignored);
      self->m_readTimer.cancel();
      self->m_writeTimer.cancel();
      self->m_keepAliveTimer.cancel();
      self->stopBodyTimer();
    });
  }

  void Session::queueSend(SendItem item)
  {
    m_sendQueue.push_back(std::move(item));
    if (m_pumpPosted)
      return;
    m_pumpPosted = true;
    asio::post(m_strand, [self = shared_from_this()] {
      self->m_pumpPosted = false;
      self->pumpSend();
    });
  }

  void Session::readHead(bool first)
  {
    if (m_closeAfterRequest || !m_socket.is_open())
      return close();
    m_parser.emplace();
    m_parser->header_limit(HeadLimit);
    m_parser->body_limit(boost::none);
    if (!first && m_buffer.size() == 0)
    {
      // Between requests: wait for the next one's first bytes.
      armReadTimer(IdleTimeout);
      m_socket.async_wait(asio::socket_base::wait_read,
                          asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
                            if (ec)
                              return self->close();
                            self->readHeadNow();
                          }));
      return;
    }
    readHeadNow();
  }

  void Session::readHeadNow()
  {
    armReadTimer(HeaderTimeout);
    m_headScanned = 0;
    readHeadPart();
  }

  void Session::readHeadPart()
  {
    // Parsed from the buffer, read by hand, so that a head whose lines end
    // in a bare LF is seen: the parser looks for its end as CR LF CR LF and
    // would wait for it until the time-out.
    if (m_buffer.size() > 0)
    {
      boost::system::error_code ec;
      const size_t used = m_parser->put(m_buffer.data(), ec);
      m_buffer.consume(used);
      if (used > 0)
        m_headScanned = 0;
      if (ec == http::error::need_more)
      {
        ec = {};
        const auto data = m_buffer.data();
        const std::string_view have(static_cast<const char*>(data.data()), data.size());
        for (size_t i = std::min(m_headScanned, have.size()); i < have.size() && !ec; ++i)
          if (have[i] == '\n' && (i == 0 || have[i - 1] != '\r'))
            ec = http::error::bad_line_ending;
        m_headScanned = have.size();
      }
      if (ec || m_parser->is_header_done())
        return headRead(ec);
    }
    m_socket.async_read_some(
      m_buffer.prepare(8192),
      asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec, size_t got) {
        if (ec == asio::error::eof)
        {
          // Cut off by the client: after some of a head, partial_message.
          if (self->m_parser->got_some())
            self->m_parser->put_eof(ec);
          else
            ec = http::error::end_of_stream;
          return self->headRead(ec ? ec : http::make_error_code(http::error::partial_message));
        }
        if (ec)
          return self->headRead(ec);
        self->m_buffer.commit(got);
        self->readHeadPart();
      }));
  }

  void Session::headRead(boost::system::error_code ec)
  {
    m_readTimer.cancel();
    if (ec == http::error::header_limit)
      return rejectHead(431, "Request Header Fields Too Large");
    // A head that does not parse (not one cut off by the client).
    if (ec && ec.category() == http::make_error_code(http::error::header_limit).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
      return rejectHead(400, "Bad Request");
    if (ec)
      return close();
    onHead();
  }

  void Session::rejectHead(int status, std::string_view reason)
  {
    const std::string body = interop::format("%v %v", status, reason);
    queueSend(bytesItem(interop::format("HTTP/1.1 %v %v\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                        "Connection: close\r\nContent-Length: %v\r\n\r\n%v",
                                        status, reason, body.size(), body)));
    m_closeAfterSend = true;
    // What the client still sends of the head is read and dropped before
    // the close (close() lingers), so that it reads the answer.
    m_closeAfterRequest = true;
  }

  void Session::armReadTimer(std::chrono::seconds timeout)
  {
    m_readTimer.expires_after(timeout);
    m_readTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec)
      {
        boost::system::error_code ignored;
        self->m_socket.close(ignored);
      }
    });
  }

  void Session::onHead()
  {
    {
      std::lock_guard lock(m_server->mutex);
      ++m_server->activeRequests;
    }
    m_exchange = std::make_unique<Exchange>();
    Exchange& x = *m_exchange;
    const auto& head = m_parser->get();
    x.settings = currentSettings();
    x.request.method = str(head.method_string());
    x.request.target = str(head.target());
    x.request.protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    x.request.remoteAddr = m_peer;
    for (const auto& field : head)
      x.request.headers.emplace_back(str(field.name_string()), str(field.value()));
    const std::string_view target = x.request.target;
    const size_t question = target.find('?');
    const std::string_view rawPath = target.substr(0, question);
    if (question != std::string_view::npos)
      x.request.rawQuery = std::string(target.substr(question + 1));
    x.writer = std::make_unique<ServerResponseWriter>([this](SendItem item) { queueSend(std::move(item)); }, log(),
                                                      head.version() == 10);
    x.bodyRead = m_parser->is_done();
    if (!head.keep_alive())
      m_closeAfterRequest = true;

    logger().logDebug("Protocol: %v Method: %v Path: %v Query: %v", x.request.protocol, x.request.method, rawPath,
                      blankSecrets(x.request.rawQuery));
    const auto path = percentDecode(rawPath);
    if (!path)
      return endRequest(makeError(ErrorKind::BadRequest, "Invalid escape in the path %q", rawPath));
    x.request.path = *path;

    const std::string& method = x.request.method;
    if (method != "GET" && method != "POST" && method != "PATCH" && method != "DELETE")
      return endRequest(makeError(ErrorKind::MethodNotAllowed, "Method %v is not supported", method));

    auto routed = m_server->router(x.request);
    if (!routed)
      return endRequest(routed.error());
    x.handler = std::move(*routed);
    HttpRequestParser* parser = x.handler->parser();
    readBody(parser ? parser->bodyKind() : BodyKind::None);
  }

  void Session::readBody(BodyKind kind)
  {
    Exchange& x = *m_exchange;
    uint64_t limit = kind == BodyKind::Multipart ? x.settings->MaxUploadBytes : x.settings->MaxBodyBytes;
    // Anyone may send a body to a route without a token: such a body is
    // read up to a bound that fits the route's purpose, not up to what a
    // signed-in caller may send.
    if (kind == BodyKind::Text && !getAuthToken(x.request))
    {
      const HttpRequestParser* parser = x.handler->parser();
      const uint64_t own = parser ? parser->bodyLimitWithoutToken() : 0;
      limit = std::min(limit, own > 0 ? own : x.settings->MaxBodyBytesWithoutToken);
    }
    if (const auto length = m_parser->content_length(); length && *length > limit)
      return tooLarge(kind, limit);
    if (kind == BodyKind::Multipart)
    {
      const auto length = m_parser->content_length();
      if (auto refusal = reserveUploadRoom(x, length ? std::optional<uint64_t>(*length) : std::nullopt))
      {
        m_closeAfterRequest = true;
        return endRequest(std::move(*refusal));
      }
      if (startUploadCheck(kind, limit))
        return;
    }
    readCheckedBody(kind, limit);
  }

  void Session::readCheckedBody(BodyKind kind, uint64_t limit)
  {
    Exchange& x = *m_exchange;
    // A client that waits for leave to send its body gets it now.
    if (const auto expect = x.request.header("Expect");
        expect && !m_parser->is_done() && m_parser->get().version() == 11 && equalsNoCase(*expect, "100-continue"))
      queueSend(bytesItem("HTTP/1.1 100 Continue\r\n\r\n"));
    if (kind == BodyKind::Multipart)
    {
      x.spoolCaller = spoolCallerOf(x.request, m_peer);
      // A parser that takes the body as it arrives stores what it keeps
      // itself: nothing of the body waits for it in a file.
      if (HttpRequestParser* parser = x.handler->parser(); parser && parser->takesBodyPieces())
      {
        parser->beginBody(x.request);
        return readBodyBlock(kind, limit);
      }
      x.bodyFile = std::make_unique<BodyFile>();
      const auto fd = x.bodyFile->open();
      if (!fd)
      {
        logger().logError("HttpServer::readBody # can't create the upload file: %v", fd.error());
        return endRequest(makeError(ErrorKind::InternalServerError, "Can't store the upload"));
      }
      x.request.bodyFd = *fd;
    }
    readBodyBlock(kind, limit);
  }

  void Session::tooLarge(BodyKind kind, uint64_t limit)
  {
    // The rest of the body is not read: the connection closes.
    m_closeAfterRequest = true;
    endRequest(uploadTooLarge(kind, limit));
  }

  void Session::readBodyBlock(BodyKind kind, uint64_t limit)
  {
    if (m_parser->is_done())
      return bodyDone(kind);
    // An upload of declared length needs no parser for its body: it is read
    // straight from the socket in large pieces.
    if (const auto length = m_parser->content_length(); kind == BodyKind::Multipart && length && !m_parser->chunked())
      return readUploadBlock(kind, limit, *length);
    m_parser->get().body().data = m_block.data();
    m_parser->get().body().size = m_block.size();
    armBodyTimer();
    http::async_read(
      m_socket, m_buffer, *m_parser,
      asio::bind_executor(m_strand, [self = shared_from_this(), kind, limit](boost::system::error_code ec, size_t) {
        if (ec == http::error::need_buffer)
          ec = {};
        if (ec)
        {
          self->stopBodyTimer();
          if (self->m_bodyStalled)
            return self->bodyStalled();
          return self->clientGone();
        }
        const size_t got = self->m_block.size() - self->m_parser->get().body().size;
        if (!self->takeBodyBytes(kind, limit, self->m_block.data(), got))
          return self->stopBodyTimer();
        self->readBodyBlock(kind, limit);
      }));
  }

  void Session::readUploadBlock(BodyKind kind, uint64_t limit, uint64_t length)
  {
    Exchange& x = *m_exchange;
    // The bytes that came with the head (or with an earlier piece) first;
    // what lies past the declared length is the next request's.
    if (const size_t buffered = std::min<uint64_t>(m_buffer.size(), length - x.bodyBytes); buffered > 0)
    {
      const auto* data = static_cast<const char*>(m_buffer.data().data());
      if (!takeBodyBytes(kind, limit, data, buffered))
        return stopBodyTimer();
      m_buffer.consume(buffered);
    }
    if (x.bodyBytes >= length)
    {
      stopBodyTimer();
      m_uploadBlock.reset();
      return bodyDone(kind);
    }
    if (!m_uploadBlock)
      m_uploadBlock = std::make_unique<char[]>(UploadBlock);
    armBodyTimer();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(UploadBlock, length - x.bodyBytes));
    // At least a body block a piece (or the rest), so that a peer that
    // sends in small pieces costs no more hand-overs than the parser's
    // reads; as much as the socket holds, up to the whole block.
    asio::async_read(m_socket, asio::buffer(m_uploadBlock.get(), want),
                     asio::transfer_at_least(std::min(want, BodyBlock)),
                     asio::bind_executor(m_strand, [self = shared_from_this(), kind, limit,
                                                    length](boost::system::error_code ec, size_t got) {
                       if (ec)
                       {
                         self->stopBodyTimer();
                         self->m_uploadBlock.reset();
                         if (self->m_bodyStalled)
                           return self->bodyStalled();
                         return self->clientGone();
                       }
                       if (!self->takeBodyBytes(kind, limit, self->m_uploadBlock.get(), got))
                       {
                         self->stopBodyTimer();
                         self->m_uploadBlock.reset();
                         return;
                       }
                       self->readUploadBlock(kind, limit, length);
                     }));
  }

  bool Session::takeBodyBytes(BodyKind kind, uint64_t limit, const char* data, size_t size)
  {
    Exchange& x = *m_exchange;
    if (kind == BodyKind::Multipart)
    {
      if (auto error = takeUploadPiece(*m_server, x, limit, data, size))
      {
        m_closeAfterRequest = true;
        endRequest(std::move(*error));
        return false;
      }
      return true;
    }
    x.bodyBytes += size;
    if (x.bodyBytes > limit)
    {
      tooLarge(kind, limit);
      return false;
    }
    if (kind == BodyKind::Text)
      x.request.body.append(data, size);
    return true;
  }

  void Session::bodyDone(BodyKind kind)
  {
    m_exchange->bodyRead = true;
    m_exchange->request.bodySize = m_exchange->bodyBytes;
    handleRequest(kind);
  }

  void Session::armBodyTimer()
  {
    m_pieceSince = std::chrono::steady_clock::now();
    m_bodyReading = true;
    if (!m_bodyWaitPending)
      waitBodyTimer(m_pieceSince + TransferTimeout);
  }

  void Session::waitBodyTimer(std::chrono::steady_clock::time_point at)
  {
    m_bodyWaitPending = true;
    m_bodyTimer.expires_at(at);
    m_bodyTimer.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->m_bodyWaitPending = false;
      // Ended, or cancelled because the body is in: nothing to watch (a
      // body started since has its own piece time, waited for below).
      if (!self->m_bodyReading || !self->m_socket.is_open())
        return;
      const auto due = self->m_pieceSince + TransferTimeout;
      if (std::chrono::steady_clock::now() < due)
        return self->waitBodyTimer(due);
      // The current piece took longer than TransferTimeout: the read ends
      // (operation_aborted), and the request is answered 408.
      self->m_bodyReading = false;
      self->m_bodyStalled = true;
      boost::system::error_code ignored;
      self->m_socket.cancel(ignored);
    });
  }

  void Session::bodyStalled()
  {
    m_bodyStalled = false;
    logger().logDebug("HttpServer::bodyStalled # the request body of %v stopped coming; answered 408", m_peer);
    // The rest of the body is not read: the connection closes (after the
    // linger that drops what still comes).
    m_closeAfterRequest = true;
    endRequest(makeError(ErrorKind::RequestTimeout, "The request body did not arrive in time"));
  }

  void Session::stopBodyTimer()
  {
    m_bodyReading = false;
    if (m_bodyWaitPending)
      m_bodyTimer.cancel();
  }

  std::expected<std::string, Error> requestClientAddress(const Request& request,
                                                         const RestapiFrontendSettings& settings,
                                                         const interop::ClientLogger& logger)
  {
    const auto hostPort = splitHostPort(request.remoteAddr);
    if (!hostPort)
      return std::unexpected(otherError(interop::format("address %v: missing port in address", request.remoteAddr)));
    std::string client = hostPort->first;
    const auto forwarded = request.header("X-Forwarded-For");
    const std::string forwardedText = forwarded ? std::string(*forwarded) : std::string();
    // A client address is taken from the reverse proxy or the gateway of
    // this process (their credentials show them), or from a proxy the
    // settings name, never from any process that merely reaches the
    // loopback port.
    const std::string& configured = settings.ProxyCredential;
    const bool fromProxy =
      interop::isProxyCredential(request.header(interop::kProxyCredentialHeader).value_or(""), configured) ||
      interop::isGatewayCredential(request.header(interop::kGatewayCredentialHeader).value_or(""), configured);
    if (!forwardedText.empty() && (fromProxy || isInNetworks(hostPort->first, settings.TrustedProxyNetworks)))
      client =
        resolveXForwarded(hostPort->first, forwardedText, logger, settings.TrustedProxyNetworks, machineInterfaces);
    return client;
  }

  std::expected<std::string, Error> Session::clientAddress() const
  {
    return requestClientAddress(m_exchange->request, *m_exchange->settings, logger());
  }

  void Session::handleRequest(BodyKind kind)
  {
    Exchange& x = *m_exchange;
    const auto resolved = clientAddress();
    if (!resolved)
      return endRequest(resolved.error());
    const std::string& client = *resolved;
    const auto forwarded = x.request.header("X-Forwarded-For");
    logger().logDebug("Start serving client. Raw addr: %v, X-Forwarded-For: %v, Real IP: %v", x.request.remoteAddr,
                      forwarded ? std::string(*forwarded) : std::string(), client);
    x.served = true;

    HttpRequestParser* parser = x.handler->parser();
    if (!parser)
      return callApi(client);
    if (kind != BodyKind::Multipart)
    {
      if (auto error = parser->parseHttpRequest(x.request))
        return endRequest(std::move(*error));
      return callApi(client);
    }
    // Multipart bodies are parsed off the I/O threads.
    asio::post(m_server->parsePool, [self = shared_from_this(), parser, client] {
      auto error = parser->parseHttpRequest(self->m_exchange->request);
      asio::dispatch(self->m_strand, [self, error = std::move(error), client]() mutable {
        if (error)
          return self->endRequest(std::move(*error));
        self->callApi(client);
      });
    });
  }

  void Session::callApi(const std::string& client)
  {
    Exchange& x = *m_exchange;
    if (!m_socket.is_open())
      return clientGone();
    const interop::ApiCall call = x.handler->apiCall();
    if (callHoldsZero(call))
      return endRequest(makeError(ErrorKind::BadRequest, "The request holds a zero byte"));
    x.subscribe = x.handler->subscribe();
    auto result = x.handler->callApi(m_server->intf, client);
    // No queue: the dispatcher has no callback table (the REST side is
    // not there, or the front end is stopping). Answered at once rather
    // than left waiting for the client to give up.
    if (!result.queue)
      return endRequest(makeError(ErrorKind::ServiceUnavailable, "The REST API is not running"));
    x.requestId = result.requestId;
    x.queue = std::move(result.queue);
    x.waker = std::make_shared<Waker>([weak = weak_from_this(), strand = m_strand] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock())
          self->processAnswers();
      });
    });
    x.queue->setNotify([waker = x.waker] { (*waker)(); });
    if (x.subscribe)
      armKeepAlive(std::chrono::seconds(x.settings->KeepAlive));
    watchClient();
    processAnswers();
  }

  void Session::watchClient()
  {
    if (m_buffer.size() > 0 || m_watching)
      return; // a pipelined request is waiting already
    m_watching = true;
    m_socket.async_read_some(
      m_buffer.prepare(4096),
      asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec, size_t got) {
        self->m_watching = false;
        if (ec || got == 0)
        {
          self->m_closeAfterRequest = true;
          if (self->m_exchange && !self->m_exchange->ended)
            return self->clientGone();
          if (self->m_nextAfterWatch)
            self->close();
          return;
        }
        // The client sent its next request already: keep it, and stop
        // watching (a write failure still ends the request).
        self->m_buffer.commit(got);
        if (self->m_nextAfterWatch)
        {
          self->m_nextAfterWatch = false;
          self->m_readTimer.cancel();
          self->readHead(false);
        }
      }));
  }

  void Session::armKeepAlive(std::chrono::seconds period)
  {
    m_keepAliveTimer.expires_after(period);
    m_keepAliveTimer.async_wait(
      asio::bind_executor(m_strand, [self = shared_from_this(), period](boost::system::error_code ec) {
        Exchange* x = self->m_exchange.get();
        if (ec || !x || x->ended)
          return;
        if (x->reported && !self->sending())
        {
          x->writer->write("\n");
          x->writer->flush();
        }
        self->armKeepAlive(period);
      }));
  }

  void Session::processAnswers()
  {
    Exchange* x = m_exchange.get();
    if (!x || x->ended || !x->queue)
      return;
    if (x->queue->overflowed())
    {
      // Its answers pile up unread: the stream is cut off.
      logger().logWarning("HttpServer::processAnswers # the client %v does not read its answers; its stream ends",
                          x->request.remoteAddr);
      m_closeAfterRequest = true;
      return clientGone();
    }
    while (!sending())
    {
      auto answer = x->queue->tryPop();
      if (!answer)
      {
        if (x->queue->finished())
          endRequest(std::nullopt);
        return;
      }
      ProcessResult result = x->handler->processApiResponse(*answer, *x->writer, x->request);
      // A single-shot answer is whole at its end: it goes with its
      // Content-Length then.
      if (result.flush && x->subscribe)
        x->writer->flush();
      if (result.error)
      {
        if (x->reported && result.error->kind == ErrorKind::NotFound)
          return endRequest(Error{ErrorKind::ObjectGone, {}});
        return endRequest(std::move(result.error));
      }
      x->reported = true;
      if (!x->subscribe)
        return endRequest(std::nullopt);
    }
  }

  void Session::clientGone()
  {
    Exchange* x = m_exchange.get();
    m_closeAfterRequest = true;
    if (!x || x->ended)
      return close();
    logger().logDebug("Client %v gone", x->request.remoteAddr);
    abort();
    endRequest(std::nullopt, false);
  }

  void Session::endRequest(std::optional<Error> error, bool answer)
  {
    Exchange& x = *m_exchange;
    if (x.ended)
      return;
    x.ended = true;
    m_keepAliveTimer.cancel();
    if (x.waker)
      x.waker->disarm();
    if (x.queue)
      x.queue->setNotify(nullptr);
    if (x.checkQueue)
      endUploadCheck();
    // Every subscription is released, also one whose first answer was an
    // error or whose client left before it.
    if (x.subscribe && x.requestId > 0)
      m_server->intf.unsubscribe(x.requestId);
    if (!x.bodyRead)
      m_closeAfterRequest = true;
    // The spooled bytes no longer count for the caller (the file goes with
    // the exchange); an upload the REST side refused was not taken over and
    // goes now.
    releaseSpooled(*m_server, x);
    x.room.reset();
    if (error && x.handler)
    {
      if (HttpRequestParser* parser = x.handler->parser())
        parser->discardStored();
    }
    if (answer && m_socket.is_open())
    {
      if (error && error->kind != ErrorKind::ObjectGone)
      {
        logRefusal(logger(), x.request.method, x.request.target, *error);
        x.writer->writeError(*error);
      }
      x.writer->finish(m_closeAfterRequest);
    }
    m_finishing = true;
    pumpSend();
  }

  void Session::requestDone()
  {
    m_finishing = false;
    std::unique_ptr<Exchange> done = std::move(m_exchange);
    if (done->served)
      logger().logDebug("Done serving client %v", done->request.remoteAddr);
    const bool keep = !m_closeAfterRequest && done->writer->keepsConnection() && m_socket.is_open();
    done.reset();
    m_parser.reset();
    {
      std::lock_guard lock(m_server->mutex);
      --m_server->activeRequests;
      if (m_server->stopping)
        m_closeAfterRequest = true;
    }
    m_server->changed.notify_all();
    if (!keep || m_closeAfterRequest)
      return close();
    if (m_watching)
    {
      // The watching read is the wait for the next request.
      m_nextAfterWatch = true;
      armReadTimer(IdleTimeout);
      return;
    }
    readHead(false);
  }

  void Session::close()
  {
    boost::system::error_code ignored;
    m_socket.shutdown(asio::socket_base::shutdown_send, ignored);
    if (m_closeAfterRequest && !m_lingering && m_socket.is_open())
      lingerThenClose();
    else
      m_socket.close(ignored);
    m_readTimer.cancel();
    m_writeTimer.cancel();
    m_keepAliveTimer.cancel();
    stopBodyTimer();
    if (m_exchange)
    {
      // The request's end comes back here once its writes are done.
      if (!m_exchange->ended)
        endRequest(std::nullopt, false);
      return;
    }
    if (m_closed)
      return;
    m_closed = true;
    m_server->sessionEnded(this);
  }

}
