// reverse_proxy/backends/ProxyBackend.cpp - the backend proxies: one request's
// exchange with its backend (head, body, answer, tunnel) over a connection
// of the shared pool (BackendTransport.cpp).
#include <reverse_proxy/backends/ProxyBackend.hpp>

#include <reverse_proxy/backends/BackendHttp2.hpp>
#include <reverse_proxy/backends/BackendTransport.hpp>
#include <reverse_proxy/tls/BackendTls.hpp>

#include <interop/ProxyCredential.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  namespace
  {
    constexpr size_t backendBlock = 64 * 1024;
    // A request body of declared length crosses to the backend in pieces
    // of up to this size (one write for what several reads of the client's
    // connection brought), its own size when it is smaller.
    constexpr size_t backendBodyBlock = 256 * 1024;
    constexpr uint32_t backendHeaderLimit = 1024 * 1024;
    // How long a body announced with "Expect: 100-continue" waits for the
    // backend's "100 Continue" before it is sent anyway.
    constexpr auto backendContinueWait = std::chrono::seconds(1);

    // Hop-by-hop headers, never passed on in either direction.
    constexpr std::array<http::field, 8> hopByHop = {http::field::connection,
                                                     http::field::proxy_connection,
                                                     http::field::keep_alive,
                                                     http::field::proxy_authenticate,
                                                     http::field::proxy_authorization,
                                                     http::field::te,
                                                     http::field::trailer,
                                                     http::field::transfer_encoding};

    // The headers of `in` without the hop-by-hop ones (and those the
    // Connection header names).
    http::fields endToEnd(const http::fields& in)
    {
      http::fields out;
      std::vector<std::string> named;
      for (auto it = in.find(http::field::connection); it != in.end() && it->name() == http::field::connection; ++it)
      {
        std::string_view value(it->value().data(), it->value().size());
        while (!value.empty())
        {
          const size_t comma = value.find(',');
          std::string_view token = value.substr(0, comma);
          while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
            token.remove_prefix(1);
          while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
            token.remove_suffix(1);
          if (!token.empty())
            named.emplace_back(token);
          if (comma == std::string_view::npos)
            break;
          value.remove_prefix(comma + 1);
        }
      }
      for (const auto& field : in)
      {
        if (std::find(hopByHop.begin(), hopByHop.end(), field.name()) != hopByHop.end() ||
            field.name() == http::field::upgrade)
          continue;
        const std::string_view name(field.name_string().data(), field.name_string().size());
        const bool isNamed = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
          return n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                 });
        });
        if (!isNamed)
          out.insert(field.name_string(), field.value());
      }
      return out;
    }

    // The bytes of `fields` as head lines, and their count.
    size_t headTextSize(const http::fields& fields)
    {
      size_t size = 0;
      for (const auto& field : fields)
        size += field.name_string().size() + field.value().size() + 4;
      return size;
    }

    void appendHeadText(std::string& out, const http::fields& fields)
    {
      for (const auto& field : fields)
      {
        out.append(field.name_string().data(), field.name_string().size());
        out += ": ";
        out.append(field.value().data(), field.value().size());
        out += "\r\n";
      }
    }

    std::string headText(const http::fields& fields)
    {
      std::string out;
      out.reserve(headTextSize(fields));
      appendHeadText(out, fields);
      return out;
    }

    // The backend closed the connection (before any byte of an answer).
    bool closedByPeer(const boost::system::error_code& ec)
    {
      return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
             ec == asio::error::broken_pipe;
    }
  }

  namespace
  {
    // The connection to a backend's tunnel or answer, as RawStream.
    class BackendRawStream : public RawStream
    {
    public:
      BackendRawStream(std::shared_ptr<BackendStream> socket, std::string pending)
        : m_socket(std::move(socket)), m_pending(std::move(pending))
      {
      }
      asio::awaitable<size_t> readSome(asio::mutable_buffer buffer) override
      {
        if (!m_pending.empty())
        {
          const size_t n = std::min(buffer.size(), m_pending.size());
          std::memcpy(buffer.data(), m_pending.data(), n);
          m_pending.erase(0, n);
          co_return n;
        }
        boost::system::error_code ec;
        const size_t n = co_await m_socket->async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return 0;
        if (ec)
          throw boost::system::system_error(ec);
        co_return n;
      }
      asio::awaitable<void> write(asio::const_buffer buffer) override
      {
        co_await asio::async_write(*m_socket, buffer, use_awaitable);
      }
      void close() override
      {
        boost::system::error_code ignored;
        m_socket->close(ignored);
      }

    private:
      std::shared_ptr<BackendStream> m_socket;
      std::string m_pending;
    };

    // Copies one direction of a tunnel until its end, then closes both.
    asio::awaitable<void> pump(RawStream& from, RawStream& to)
    {
      // Not zeroed: every byte is written before it is read.
      Block block(backendBlock);
      try
      {
        while (true)
        {
          const size_t n = co_await from.readSome(asio::buffer(block.data(), block.size()));
          if (n == 0)
            break;
          co_await to.write(asio::buffer(block.data(), n));
        }
      }
      catch (const std::exception&)
      {
      }
      from.close();
      to.close();
    }
  }

  BackendProxy::BackendProxy(std::string name, BackendTarget target, std::shared_ptr<RunContext> ctx,
                             std::shared_ptr<BackendTransport> transport)
    : m_name(std::move(name)), m_target(std::move(target)), m_ctx(std::move(ctx)), m_transport(std::move(transport))
  {
    m_mayBeInProcess = m_name == kRestApiProxyName && !m_target.tls && !m_transport->proxyFor(m_target);
  }

  BackendError requestFailure(const RequestContext& context, BackendError::Kind kind, std::string text)
  {
    switch (context.ended())
    {
    case RequestContext::End::Deadline:
      return BackendError{BackendError::Kind::Deadline, "context deadline exceeded"};
    case RequestContext::End::Shutdown:
    case RequestContext::End::ClientGone:
      return BackendError{BackendError::Kind::Cancelled, "context canceled"};
    case RequestContext::End::None:
      break;
    }
    return BackendError{kind, std::move(text)};
  }

  asio::awaitable<void> BackendProxy::serve(Exchange& exchange) const
  {
    ProxyRequest& request = exchange.request;
    auto& context = *exchange.context;
    auto executor = co_await asio::this_coro::executor;

    // The request as the error lines name it, made only for a failure.
    auto logTarget = [&request] { return request.method + " " + request.target; };
    std::optional<BackendError> failure;
    auto failed = [&](BackendError::Kind kind, std::string text) {
      failure = requestFailure(context, kind, std::move(text));
    };

    // The request for the backend.
    const bool upgrade = !request.headers[http::field::upgrade].empty() &&
                         headerHasToken(request.headers, "Connection", "upgrade") && request.version != 20;
    http::fields headers = endToEnd(request.headers);
    headers.erase(http::field::content_length);
    headers.erase("X-Forwarded-For");
    headers.erase(interop::kProxyCredentialHeader);
    headers.erase(interop::kGatewayCredentialHeader);
    if (!request.remoteIp.empty())
      headers.set("X-Forwarded-For", request.remoteIp);
    // The REST front end takes the address above only from this proxy; no
    // other backend is given the credential.
    if (m_name == kRestApiProxyName || m_name == kDashboardApiProxyName)
      headers.set(interop::kProxyCredentialHeader, interop::proxyCredential());
    if (headers[http::field::host].empty())
      headers.set(http::field::host, m_target.host + m_target.portSuffix());
    if (upgrade)
    {
      headers.set(http::field::connection, "Upgrade");
      headers.set(http::field::upgrade, request.headers[http::field::upgrade]);
    }
    const bool hasBody = !request.contentLength || *request.contentLength > 0;
    const bool chunkedBody = hasBody && !request.contentLength;
    if (request.contentLength && (*request.contentLength > 0 || request.headers.count(http::field::content_length)))
      headers.set(http::field::content_length, std::to_string(*request.contentLength));
    if (chunkedBody)
      headers.set(http::field::transfer_encoding, "chunked");
    const std::string backendPath = joinBackendTarget(m_target, request.rawPath(), request.rawQuery());
    // The REST front end of this process takes a request of known length
    // that no tunnel or stream follows without HTTP bytes.
    if (m_mayBeInProcess && !upgrade && !exchange.streaming && request.contentLength &&
        co_await serveInProcess(exchange, headers, backendPath))
      co_return;
    // Through an outgoing proxy a plain backend is named in full, with the
    // proxy's authorization.
    auto headFor = [&](const OutgoingProxy* viaProxy) {
      if (!viaProxy)
      {
        // One allocation for the whole head.
        std::string head;
        head.reserve(request.method.size() + backendPath.size() + 16 + headTextSize(headers));
        head.append(request.method).append(" ").append(backendPath).append(" HTTP/1.1\r\n");
        appendHeadText(head, headers);
        head.append("\r\n");
        return head;
      }
      std::string extra;
      if (!viaProxy->authorization.empty())
        extra = "Proxy-Authorization: " + viaProxy->authorization + "\r\n";
      return request.method + " http://" + m_target.host + m_target.portSuffix() + backendPath + " HTTP/1.1\r\n" +
             headText(headers) + extra + "\r\n";
    };

    std::shared_ptr<BackendStream> socket;
    bool reused = false;
    bool headTimedOut = false;
    bool keep = false;
    asio::steady_timer deadline(executor);
    asio::steady_timer headTimer(executor);
    try
    {
      std::string dialFailure;
      const OutgoingProxy* viaProxy = nullptr;
      // HTTP/2 is offered to a TLS backend, except for upgrades (which
      // tunnel over HTTP/1.1).
      const BackendAlpn alpn = upgrade ? BackendAlpn::Http11 : BackendAlpn::Http2OrHttp11;
      socket = co_await m_transport->connect(m_target, dialFailure, reused, true, &viaProxy, alpn);
      if (!socket)
        failed(BackendError::Kind::Other, dialFailure);
      else if (socket->http2())
      {
        if (exchange.deadline)
        {
          deadline.expires_at(*exchange.deadline);
          deadline.async_wait([ctx = exchange.context](boost::system::error_code waited) {
            if (!waited)
              ctx->end(RequestContext::End::Deadline);
          });
        }
        BackendHttp2Request h2;
        h2.method = request.method;
        h2.authority = headers[http::field::host];
        h2.path = backendPath;
        h2.headers = headers;
        h2.headers.erase(http::field::host);
        h2.headers.erase(http::field::transfer_encoding);
        h2.hasBody = hasBody;
        h2.expectContinue = hasBody && headerHasToken(request.headers, "Expect", "100-continue");
        h2.responseHeader = m_transport->timeouts.responseHeader;
        // A stream the backend refused unprocessed (GOAWAY, REFUSED_STREAM)
        // is sent once more on a new connection when the request may be
        // seen twice.
        const bool replayable =
          !hasBody && (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS" ||
                       request.method == "TRACE" || request.headers.count("Idempotency-Key") > 0 ||
                       request.headers.count("X-Idempotency-Key") > 0);
        BackendHttp2Result result;
        for (bool retried = false;; retried = true)
        {
          result = co_await exchangeHttp2(socket, h2, exchange);
          if (!result.refused || retried || !replayable || context.ended() != RequestContext::End::None)
            break;
          auto again = co_await m_transport->connect(m_target, dialFailure, reused, false, &viaProxy, alpn);
          if (!again)
          {
            result.failure = dialFailure;
            break;
          }
          socket = again;
          if (!socket->http2())
            break;
        }
        // An HTTP/2 connection ends by itself (after its drain); a
        // connection of the retry that chose HTTP/1.1 is closed below.
        if (socket->http2())
          socket.reset();
        if (result.bodyFailed)
          context.end(RequestContext::End::ClientGone);
        if (result.early)
          exchange.writer.closeAfter();
        if (!result.failure.empty())
          failed(result.headTimedOut ? BackendError::Kind::Timeout : BackendError::Kind::Other, result.failure);
      }
      else
      {
        // An early end of the request closes the backend connection on
        // this strand, which fails whatever waits on it.
        context.setHook([socket, executor] {
          asio::post(executor, [socket] {
            boost::system::error_code ignored;
            socket->close(ignored);
          });
        });
        if (exchange.deadline)
        {
          deadline.expires_at(*exchange.deadline);
          deadline.async_wait([ctx = exchange.context](boost::system::error_code waited) {
            if (!waited)
              ctx->end(RequestContext::End::Deadline);
          });
        }
        boost::beast::flat_buffer buffer;
        std::optional<http::response_parser<http::buffer_body>> parser;
        auto freshParser = [&] {
          parser.emplace();
          parser->header_limit(backendHeaderLimit);
          parser->body_limit(boost::none);
          if (request.method == "HEAD")
            parser->skip(true);
        };
        auto armHeadTimer = [&] {
          if (!m_transport->timeouts.responseHeader)
            return;
          headTimer.expires_after(*m_transport->timeouts.responseHeader);
          headTimer.async_wait([&headTimedOut, socket](boost::system::error_code waited) {
            if (waited)
              return;
            headTimedOut = true;
            boost::system::error_code ignored;
            socket->close(ignored);
          });
        };
        boost::system::error_code ec;
        // The answer head is read while the body is sent, so that an
        // answer the backend gives before it took the whole body (413,
        // 401, 404) reaches the client at once; the rest of the body is
        // then given up and the client's connection closed after the
        // answer.
        bool headRead = false;
        bool bodySent = !hasBody;
        bool early = false;
        bool stopBody = false;
        bool bodyFailed = false;
        boost::system::error_code bodyWriteFailure;
        asio::steady_timer continueWait(executor);
        const bool expectContinue = hasBody && headerHasToken(request.headers, "Expect", "100-continue");
        auto readHead = [&]() -> asio::awaitable<void> {
          // Interim answers (100 Continue and the like) are skipped, except
          // the 101 of an upgrade; each one lets the body go.
          while (true)
          {
            freshParser();
            co_await http::async_read_header(*socket, buffer, *parser, asio::redirect_error(use_awaitable, ec));
            continueWait.cancel();
            if (ec)
              break;
            const unsigned status = parser->get().result_int();
            if (status >= 200 || status == 101)
              break;
          }
          headRead = true;
          // The exchange ended, or answered for good, before the body was
          // all sent: the rest of the body is given up (the client's read
          // and a write the backend no longer takes end now).
          if (!bodySent && (ec || parser->get().result_int() >= 300))
          {
            stopBody = true;
            early = !ec;
            exchange.body.abandon();
            boost::system::error_code ignored;
            socket->cancel(ignored);
          }
        };
        auto sendBody = [&]() -> asio::awaitable<void> {
          if (expectContinue)
          {
            // The client's body waits for the backend's 100 Continue, or a
            // second at most.
            continueWait.expires_after(backendContinueWait);
            boost::system::error_code ignored;
            co_await continueWait.async_wait(asio::redirect_error(use_awaitable, ignored));
          }
          // Not zeroed: every byte is written before it is read.
          Block block(request.contentLength
                        ? size_t(std::clamp<uint64_t>(*request.contentLength, 1, uint64_t(backendBodyBlock)))
                        : backendBlock);
          while (!stopBody)
          {
            size_t n = 0;
            try
            {
              n = co_await exchange.body.read(asio::buffer(block.data(), block.size()));
            }
            catch (const boost::system::system_error&)
            {
              if (stopBody)
                break;
              // The client's body failed: the client is gone (or sent a
              // body the server refuses); the backend exchange ends.
              bodyFailed = true;
              context.end(RequestContext::End::ClientGone);
              co_return;
            }
            if (n == 0)
              break;
            if (chunkedBody)
            {
              char size[32];
              const auto end = std::to_chars(size, size + sizeof size, n, 16).ptr;
              std::string frame(size, end);
              frame += "\r\n";
              const std::array<asio::const_buffer, 3> parts = {asio::buffer(frame), asio::buffer(block.data(), n),
                                                               asio::buffer("\r\n", 2)};
              co_await asio::async_write(*socket, parts, asio::redirect_error(use_awaitable, bodyWriteFailure));
            }
            else
              co_await asio::async_write(*socket, asio::buffer(block.data(), n),
                                         asio::redirect_error(use_awaitable, bodyWriteFailure));
            // A backend that stopped taking the body may still answer.
            if (bodyWriteFailure)
              co_return;
          }
          if (stopBody)
            co_return;
          if (chunkedBody)
          {
            co_await asio::async_write(*socket, asio::buffer("0\r\n\r\n", 5),
                                       asio::redirect_error(use_awaitable, bodyWriteFailure));
            if (bodyWriteFailure)
              co_return;
          }
          bodySent = true;
          if (!headRead)
            armHeadTimer();
        };
        // Sent again, once, on a new connection: a request without body
        // that the backend may see twice (GET, HEAD, OPTIONS, TRACE or one
        // with an idempotency key), when a pooled connection the backend
        // closed in the instant after its check fails before any byte of
        // an answer.
        const bool replayable = !hasBody && !upgrade &&
                                (request.method == "GET" || request.method == "HEAD" || request.method == "OPTIONS" ||
                                 request.method == "TRACE" || request.headers.count("Idempotency-Key") > 0 ||
                                 request.headers.count("X-Idempotency-Key") > 0);
        for (bool retried = false;; retried = true)
        {
          boost::system::error_code wrote;
          const std::string head = headFor(viaProxy);
          co_await asio::async_write(*socket, asio::buffer(head), asio::redirect_error(use_awaitable, wrote));
          if (wrote)
            ec = wrote;
          else if (hasBody)
          {
            using namespace asio::experimental::awaitable_operators;
            co_await (readHead() && sendBody());
          }
          else
          {
            armHeadTimer();
            co_await readHead();
          }
          if (!ec || retried || !reused || !replayable || buffer.size() > 0 || headTimedOut ||
              context.ended() != RequestContext::End::None || !closedByPeer(ec))
            break;
          headTimer.cancel();
          boost::system::error_code ignored;
          socket->close(ignored);
          ec = {};
          headRead = false;
          socket = co_await m_transport->connect(m_target, dialFailure, reused, false, &viaProxy);
          if (!socket)
            throw std::runtime_error(dialFailure);
          context.setHook([socket, executor] {
            asio::post(executor, [socket] {
              boost::system::error_code ignored;
              socket->close(ignored);
            });
          });
        }
        if (bodyFailed)
          throw boost::system::system_error(asio::error::connection_aborted);
        if (early)
          exchange.writer.closeAfter();
        headTimer.cancel();
        if (ec)
        {
          if (headTimedOut)
            failed(BackendError::Kind::Timeout, "timeout awaiting response headers");
          else if (ec == asio::error::eof || ec == http::error::end_of_stream)
            failed(BackendError::Kind::Other, "EOF");
          else
            failed(BackendError::Kind::Other, ec.message());
        }
        else
        {
          const auto& response = parser->get();
          http::fields answer = endToEnd(response.base());
          const unsigned status = response.result_int();
          if (status == 101 && upgrade)
          {
            answer.set(http::field::connection, "Upgrade");
            answer.set(http::field::upgrade, response.base()[http::field::upgrade]);
            // The tunnel has no deadline; the end of the run still closes
            // it through the hook (the backend side, then both).
            deadline.cancel();
            co_await exchange.writer.writeHead(101, answer);
            auto client = exchange.writer.takeOver();
            if (!client)
            {
              context.clearHook();
              boost::system::error_code ignored;
              socket->close(ignored);
              co_return;
            }
            const auto bytes = buffer.data();
            BackendRawStream backend(socket, std::string(static_cast<const char*>(bytes.data()), bytes.size()));
            // Both directions at once; each ends the tunnel when its side
            // closes.
            using namespace asio::experimental::awaitable_operators;
            co_await (pump(*client, backend) && pump(backend, *client));
            context.clearHook();
            co_return;
          }
          if (const auto length = response.base()[http::field::content_length]; !length.empty())
            answer.set(http::field::content_length, length);
          const bool bodyless = request.method == "HEAD" || status == 204 || status == 304;
          co_await exchange.writer.writeHead(status, answer);
          if (!bodyless)
          {
            // Not zeroed: every byte is written before it is read. An
            // answer of declared length takes a block of its own size up
            // to the piece size, so that a short answer (most of them)
            // costs no 64 KiB buffers.
            const auto declared = parser->content_length();
            const size_t piece =
              declared ? size_t(std::clamp<uint64_t>(*declared, 1, uint64_t(backendBlock))) : backendBlock;
            Block block(piece);
            // Room for a whole piece: the parser reads into `buffer` only
            // as far as its room goes.
            buffer.reserve(piece);
            while (!parser->is_done() && !ec)
            {
              // A piece is filled from what the backend has sent so far,
              // up to the block: large answers cross in 64 KiB pieces,
              // while a stream's event leaves as soon as it came (bytes
              // left in `buffer` may be the start of a line whose rest is
              // not sent yet: only bytes in the socket count).
              size_t n = 0;
              while (!parser->is_done() && n < block.size())
              {
                if (n > 0 && !socket->readableNow())
                  break;
                parser->get().body().data = block.data() + n;
                parser->get().body().size = block.size() - n;
                co_await http::async_read_some(*socket, buffer, *parser, asio::redirect_error(use_awaitable, ec));
                if (ec == http::error::need_buffer)
                  ec = {};
                n = block.size() - parser->get().body().size;
                if (ec)
                  break;
              }
              if (n > 0 && !ec)
                co_await exchange.writer.writeBody(asio::buffer(block.data(), n));
            }
            if (ec)
              failed(BackendError::Kind::Other, ec.message());
          }
          if (!failure)
          {
            co_await exchange.writer.finish();
            keep = parser->keep_alive() && parser->is_done() && !early;
          }
        }
      }
    }
    catch (const boost::system::system_error& error)
    {
      if (exchange.writer.clientGone())
        context.end(RequestContext::End::ClientGone);
      failed(BackendError::Kind::Other, error.code().message());
    }
    catch (const std::exception& error)
    {
      failed(BackendError::Kind::Other, error.what());
    }
    deadline.cancel();
    headTimer.cancel();
    context.clearHook();
    if (socket)
    {
      if (keep && !failure && context.ended() == RequestContext::End::None)
        m_transport->release(m_target, socket);
      else
      {
        boost::system::error_code ignored;
        socket->close(ignored);
      }
    }
    if (failure)
      co_await answerFailure(exchange, *failure, logTarget());
  }

  asio::awaitable<void> BackendProxy::answerFailure(Exchange& exchange, const BackendError& failure,
                                                    const std::string& logTarget) const
  {
    if (exchange.writer.headWritten())
    {
      // Too late for an error answer: the client sees the connection end.
      (void)backendErrorAnswer(m_name, logTarget, failure, m_ctx->cancelled());
      exchange.writer.closeAfter();
      co_return;
    }
    const auto answer = backendErrorAnswer(m_name, logTarget, failure, m_ctx->cancelled());
    if (answer.status == 0)
    {
      exchange.writer.closeAfter();
      co_return;
    }
    try
    {
      co_await writeSimple(exchange.writer, unsigned(answer.status), "application/json", answer.body);
    }
    catch (const std::exception&)
    {
      exchange.writer.closeAfter();
    }
  }
}
