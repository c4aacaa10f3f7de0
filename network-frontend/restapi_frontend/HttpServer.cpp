// The HTTP/1.1 server of the REST front end and its request dispatch.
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
#include <restapi_frontend/HttpServer.hpp>

#include <restapi_frontend/ClientAddress.hpp>
#include <restapi_frontend/Handler.hpp>
#include <restapi_frontend/HttpRequestIntake.hpp>
#include <restapi_frontend/HttpResponse.hpp>
#include <restapi_frontend/Request.hpp>
#include <restapi_frontend/ResponseWriter.hpp>
#include <restapi_frontend/Settings.hpp>

#include <interop/ClientIntf.hpp>
#include <interop/ClientLogger.hpp>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace restapi_frontend
{
  namespace
  {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = asio::ip::tcp;
    using Strand = asio::strand<asio::io_context::executor_type>;

    constexpr auto HeaderTimeout = std::chrono::seconds(30);
    constexpr auto IdleTimeout = std::chrono::seconds(120);
    // A body read or an answer write that makes no progress for this long
    // ends the connection.
    constexpr auto TransferTimeout = std::chrono::seconds(30);
    constexpr size_t BodyBlock = 64 * 1024;
    constexpr size_t FileBlock = 256 * 1024;
    constexpr int IoThreads = 4;
    constexpr int ParseThreads = 2;

    template <class View>
    std::string str(const View& view)
    {
      return std::string(view.data(), view.size());
    }

    bool equalsNoCase(std::string_view a, std::string_view b)
    {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    }

    // Wakes a session when its request's queue has news. Disarmed under its
    // lock when the request ends, before the session or the server go away.
    class Waker
    {
    public:
      explicit Waker(std::function<void()> wake) : m_wake(std::move(wake)) {}
      void operator()()
      {
        std::lock_guard lock(m_mutex);
        if (m_wake)
          m_wake();
      }
      void disarm()
      {
        std::lock_guard lock(m_mutex);
        m_wake = nullptr;
      }

    private:
      std::mutex m_mutex;
      std::function<void()> m_wake;
    };
  }

  namespace
  {
    class Session;
  }

  class HttpServer::D
  {
  public:
    D(interop::ClientIntf& clientIntf, const interop::ClientLogger& log, Router route)
      : intf(clientIntf),
        logger(log),
        router(std::move(route)),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        parsePool(ParseThreads)
    {
    }

    void accept();
    void sessionEnded(const void* session);

    interop::ClientIntf& intf;
    const interop::ClientLogger& logger;
    Router router;
    asio::io_context ioc;
    /// Every operation of the acceptor (accepts, the pause after a lasting
    /// failure, the close at shutdown) runs here, so the I/O threads never
    /// start an accept and close the listener at the same time.
    asio::strand<asio::io_context::executor_type> acceptStrand;
    tcp::acceptor acceptor;
    asio::thread_pool parsePool;
    std::vector<std::thread> threads;
    std::function<void(const std::string&)> failed;

    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by `mutex`.
    std::set<std::shared_ptr<Session>> sessions;
    int activeRequests = 0;
    bool stopping = false;
  };

  namespace
  {
    // One request in progress on a session.
    struct Exchange
    {
      Request request;
      std::unique_ptr<Handler> handler;
      std::unique_ptr<ServerResponseWriter> writer;
      std::unique_ptr<BodyFile> bodyFile;
      std::shared_ptr<interop::AnswerQueue> queue;
      std::shared_ptr<Waker> waker;
      std::shared_ptr<const RestapiFrontendSettings> settings;
      int32_t requestId = -1;
      bool subscribe = false;
      bool reported = false;
      bool served = false; // "Done serving client" is due
      bool ended = false;
      bool bodyRead = false;
      uint64_t bodyBytes = 0;
    };

    class Session : public std::enable_shared_from_this<Session>
    {
    public:
      Session(HttpServer::D* server, tcp::socket socket)
        : m_server(server),
          m_strand(asio::make_strand(m_server->ioc)),
          m_socket(std::move(socket)),
          m_readTimer(m_strand),
          m_writeTimer(m_strand),
          m_keepAliveTimer(m_strand)
      {
        boost::system::error_code error;
        const auto peer = m_socket.remote_endpoint(error);
        if (!error)
          m_peer = peer.address().is_v6() ? "[" + peer.address().to_string() + "]:" + std::to_string(peer.port())
                                          : peer.address().to_string() + ":" + std::to_string(peer.port());
      }

      ~Session()
      {
        if (m_exchange && m_exchange->waker)
          m_exchange->waker->disarm();
      }

      void start()
      {
        asio::dispatch(m_strand, [self = shared_from_this()] { self->readHead(true); });
      }

      /// From the server's shutdown: an idle connection closes at once, a
      /// busy one after its request.
      void closeWhenIdle()
      {
        asio::dispatch(m_strand, [self = shared_from_this()] {
          self->m_closeAfterRequest = true;
          if (!self->m_exchange)
            self->abort();
        });
      }

      /// Closes the connection whatever it does.
      void abort()
      {
        asio::dispatch(m_strand, [self = shared_from_this()] {
          boost::system::error_code ignored;
          self->m_socket.shutdown(tcp::socket::shutdown_both, ignored);
          self->m_socket.close(ignored);
          self->m_readTimer.cancel();
          self->m_writeTimer.cancel();
          self->m_keepAliveTimer.cancel();
        });
      }

      // Called by the writer.
      // The send starts from the strand's queue, never inside the writer's
      // call: a send that fails at once ends the request, which must not
      // happen under the handler or the answer loop that is writing.
      void queueSend(SendItem item)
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
      [[nodiscard]] bool sending() const { return m_writing || !m_sendQueue.empty(); }
      Exchange* exchange() { return m_exchange.get(); }
      const interop::ClientLogger& log() const { return m_server->logger; }

    private:
      const interop::ClientLogger& logger() const { return m_server->logger; }

      void readHead(bool first)
      {
        if (m_closeAfterRequest || !m_socket.is_open())
          return close();
        m_parser.emplace();
        m_parser->header_limit(64 * 1024);
        m_parser->body_limit(boost::none);
        if (!first && m_buffer.size() == 0)
        {
          // Between requests: wait for the next one's first bytes.
          armReadTimer(IdleTimeout);
          m_socket.async_wait(tcp::socket::wait_read,
                              asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
                                if (ec)
                                  return self->close();
                                self->readHeadNow();
                              }));
          return;
        }
        readHeadNow();
      }

      void readHeadNow()
      {
        armReadTimer(HeaderTimeout);
        http::async_read_header(
          m_socket, m_buffer, *m_parser,
          asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec, size_t) {
            self->m_readTimer.cancel();
            if (ec == http::error::header_limit)
              return self->rejectHead(431, "Request Header Fields Too Large");
            // A head that does not parse (not one cut off by the client).
            if (ec && ec.category() == http::make_error_code(http::error::header_limit).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message)
              return self->rejectHead(400, "Bad Request");
            if (ec)
              return self->close();
            self->onHead();
          }));
      }

      // Answers a head that cannot be served, then closes.
      void rejectHead(int status, std::string_view reason)
      {
        const std::string body = interop::format("%v %v", status, reason);
        queueSend(bytesItem(interop::format("HTTP/1.1 %v %v\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                            "Connection: close\r\nContent-Length: %v\r\n\r\n%v",
                                            status, reason, body.size(), body)));
        m_closeAfterSend = true;
      }

      void armReadTimer(std::chrono::seconds timeout)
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

      void onHead()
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
                          blankTokens(x.request.rawQuery));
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

      void readBody(BodyKind kind)
      {
        Exchange& x = *m_exchange;
        const uint64_t limit = kind == BodyKind::Multipart ? x.settings->MaxUploadBytes : x.settings->MaxBodyBytes;
        if (const auto length = m_parser->content_length(); length && *length > limit)
          return tooLarge(kind, limit);
        // A client that waits for leave to send its body gets it now.
        if (const auto expect = x.request.header("Expect");
            expect && !m_parser->is_done() && m_parser->get().version() == 11 && equalsNoCase(*expect, "100-continue"))
          queueSend(bytesItem("HTTP/1.1 100 Continue\r\n\r\n"));
        if (kind == BodyKind::Multipart)
        {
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

      void tooLarge(BodyKind kind, uint64_t limit)
      {
        // The rest of the body is not read: the connection closes.
        m_closeAfterRequest = true;
        endRequest(makeError(ErrorKind::PayloadTooLarge, "The request %v is larger than %v bytes",
                             kind == BodyKind::Multipart ? "upload" : "body", limit));
      }

      void readBodyBlock(BodyKind kind, uint64_t limit)
      {
        if (m_parser->is_done())
        {
          m_exchange->bodyRead = true;
          m_exchange->request.bodySize = m_exchange->bodyBytes;
          return handleRequest(kind);
        }
        m_parser->get().body().data = m_block.data();
        m_parser->get().body().size = m_block.size();
        armReadTimer(TransferTimeout);
        http::async_read(
          m_socket, m_buffer, *m_parser,
          asio::bind_executor(m_strand, [self = shared_from_this(), kind, limit](boost::system::error_code ec, size_t) {
            self->m_readTimer.cancel();
            if (ec == http::error::need_buffer)
              ec = {};
            if (ec)
              return self->clientGone();
            Exchange& x = *self->m_exchange;
            const size_t got = self->m_block.size() - self->m_parser->get().body().size;
            x.bodyBytes += got;
            if (x.bodyBytes > limit)
              return self->tooLarge(kind, limit);
            if (kind == BodyKind::Text)
              x.request.body.append(self->m_block.data(), got);
            else if (kind == BodyKind::Multipart && !x.bodyFile->append(self->m_block.data(), got))
            {
              self->logger().logError("HttpServer::readBody # can't write the upload file: %v", std::strerror(errno));
              self->m_closeAfterRequest = true;
              return self->endRequest(makeError(ErrorKind::InternalServerError, "Can't store the upload"));
            }
            self->readBodyBlock(kind, limit);
          }));
      }

      // HandleRequest: client address, parsing, the call, the answers.
      void handleRequest(BodyKind kind)
      {
        Exchange& x = *m_exchange;
        const auto hostPort = splitHostPort(x.request.remoteAddr);
        if (!hostPort)
          return endRequest(otherError(interop::format("address %v: missing port in address", x.request.remoteAddr)));
        std::string client = hostPort->first;
        const auto forwarded = x.request.header("X-Forwarded-For");
        const std::string forwardedText = forwarded ? std::string(*forwarded) : std::string();
        if (!forwardedText.empty())
          client = resolveXForwarded(hostPort->first, forwardedText, logger(), x.settings->TrustedProxyNetworks,
                                     machineInterfaces);
        logger().logDebug("Start serving client. Raw addr: %v, X-Forwarded-For: %v, Real IP: %v", x.request.remoteAddr,
                          forwardedText, client);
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

      void callApi(const std::string& client)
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

      // Notices a client that leaves while its request waits or streams.
      // The read stays pending after the request; the next request's head
      // is read once it completes (m_nextAfterWatch).
      void watchClient()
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

      void armKeepAlive(std::chrono::seconds period)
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

      void processAnswers()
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

      void clientGone()
      {
        Exchange* x = m_exchange.get();
        m_closeAfterRequest = true;
        if (!x || x->ended)
          return close();
        logger().logDebug("Client %v gone", x->request.remoteAddr);
        abort();
        endRequest(std::nullopt, false);
      }

      // Every way out of a request.
      void endRequest(std::optional<Error> error, bool answer = true)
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
        // Every subscription is released, also one whose first answer was an
        // error or whose client left before it.
        if (x.subscribe && x.requestId > 0)
          m_server->intf.unsubscribe(x.requestId);
        if (!x.bodyRead)
          m_closeAfterRequest = true;
        if (answer && m_socket.is_open())
        {
          if (error && error->kind != ErrorKind::ObjectGone)
            x.writer->writeError(*error);
          x.writer->finish(m_closeAfterRequest);
        }
        m_finishing = true;
        pumpSend();
      }

      void requestDone()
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

      void pumpSend()
      {
        if (m_writing)
          return;
        if (m_sendQueue.empty())
        {
          if (m_finishing)
            requestDone();
          else if (m_closeAfterSend && !m_exchange)
            close();
          else if (m_exchange && !m_exchange->ended)
            processAnswers();
          return;
        }
        if (!m_socket.is_open())
        {
          // Closed under the request (a shutdown, a time-out): nothing more
          // reaches the client.
          m_sendQueue.clear();
          m_closeAfterRequest = true;
          if (m_exchange && !m_exchange->ended)
            return clientGone();
          return pumpSend();
        }
        SendItem& item = m_sendQueue.front();
        if (item.bytes.empty() && item.length > 0 && !item.chunked)
          return sendFilePart(item);
        if (item.bytes.empty() && item.length > 0)
        {
          // The next block of a file part.
          const size_t block = size_t(std::min<uint64_t>(item.length, FileBlock));
          m_fileBuffer.resize(block);
          size_t got = 0;
          while (got < block)
          {
            const ssize_t n =
              ::pread(item.file->fd(), m_fileBuffer.data() + got, block - got, off_t(item.offset + got));
            if (n < 0 && errno == EINTR)
              continue;
            if (n <= 0)
              break;
            got += size_t(n);
          }
          if (got < block)
          {
            // The file shrank or failed: the answer's length cannot be kept.
            logger().logError("HttpServer::pumpSend # can't read the file being sent: %v",
                              got == 0 && errno ? std::strerror(errno) : "it is shorter than announced");
            m_closeAfterRequest = true;
            m_sendQueue.clear();
            abort();
            return pumpSend();
          }
          item.offset += got;
          item.length -= got;
          if (item.chunked)
          {
            char size[32];
            const int n = std::snprintf(size, sizeof size, "%zx\r\n", got);
            item.bytes.assign(size, size_t(n));
            item.bytes.append(m_fileBuffer.data(), got);
            item.bytes.append("\r\n");
          }
          else
            item.bytes.assign(m_fileBuffer.data(), got);
          if (item.length > 0)
          {
            // More blocks follow: keep the rest of the part queued after
            // these bytes.
            SendItem rest{{}, item.file, item.offset, item.length, item.chunked};
            item.file.reset();
            item.length = 0;
            m_sendQueue.insert(m_sendQueue.begin() + 1, std::move(rest));
          }
        }
        else if (item.length > 0)
        {
          // The bytes first, then the file part on its own.
          SendItem rest{{}, item.file, item.offset, item.length, item.chunked};
          item.file.reset();
          item.length = 0;
          m_sendQueue.insert(m_sendQueue.begin() + 1, std::move(rest));
        }
        m_writing = true;
        armWriteTimer();
        // In blocks, so that the deadline is about progress, not about the
        // size of an answer.
        SendItem& front = m_sendQueue.front();
        const size_t block = std::min(front.bytes.size() - front.sent, FileBlock);
        asio::async_write(
          m_socket, asio::buffer(front.bytes.data() + front.sent, block),
          asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec, size_t written) {
            self->m_writing = false;
            self->m_writeTimer.cancel();
            SendItem& done = self->m_sendQueue.front();
            done.sent += written;
            if (ec || done.sent >= done.bytes.size())
              self->m_sendQueue.pop_front();
            if (ec)
            {
              self->m_sendQueue.clear();
              if (self->m_exchange && !self->m_exchange->ended)
                return self->clientGone();
              self->m_closeAfterRequest = true;
            }
            self->pumpSend();
          }));
      }

      // The SIGPIPE a failed sendfile left pending at this thread (blocked
      // there, see `start`) is taken, so that none is kept for later.
      static void dropPendingPipeSignal()
      {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE)
        {
        }
      }

      // A file part straight from the file to the socket (sendfile), as far
      // as the socket takes it now; the rest once it is writable again.
      void sendFilePart(SendItem& item)
      {
        boost::system::error_code error;
        m_socket.non_blocking(true, error);
        // A bounded turn, so that other connections on this thread go on.
        uint64_t turn = 0;
        while (item.length > 0 && turn < 4 * FileBlock)
        {
          off_t offset = off_t(item.offset);
          const ssize_t sent = ::sendfile(m_socket.native_handle(), item.file->fd(), &offset,
                                          size_t(std::min<uint64_t>(item.length, FileBlock)));
          if (sent > 0)
          {
            item.offset += uint64_t(sent);
            item.length -= uint64_t(sent);
            turn += uint64_t(sent);
            continue;
          }
          if (sent < 0 && errno == EINTR)
            continue;
          if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return waitWritable();
          if (sent < 0 && errno == EPIPE)
            dropPendingPipeSignal();
          // The file shrank or failed, or the client left: the announced
          // length cannot be kept.
          if (sent == 0)
            logger().logError("HttpServer::sendFilePart # the file being sent is shorter than announced");
          m_sendQueue.clear();
          m_closeAfterRequest = true;
          if (m_exchange && !m_exchange->ended)
            return clientGone();
          abort();
          return pumpSend();
        }
        if (item.length == 0)
          m_sendQueue.pop_front();
        // Yield the thread between turns.
        m_writing = true;
        asio::post(m_strand, [self = shared_from_this()] {
          self->m_writing = false;
          self->pumpSend();
        });
      }

      void waitWritable()
      {
        m_writing = true;
        armWriteTimer();
        m_socket.async_wait(tcp::socket::wait_write,
                            asio::bind_executor(m_strand, [self = shared_from_this()](boost::system::error_code ec) {
                              self->m_writing = false;
                              self->m_writeTimer.cancel();
                              if (ec)
                              {
                                self->m_sendQueue.clear();
                                self->m_closeAfterRequest = true;
                                if (self->m_exchange && !self->m_exchange->ended)
                                  return self->clientGone();
                              }
                              self->pumpSend();
                            }));
      }

      void armWriteTimer()
      {
        m_writeTimer.expires_after(TransferTimeout);
        m_writeTimer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
          if (!ec)
          {
            // The client took nothing for too long.
            boost::system::error_code ignored;
            self->m_socket.close(ignored);
          }
        });
      }

      void close()
      {
        boost::system::error_code ignored;
        m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        m_socket.close(ignored);
        m_readTimer.cancel();
        m_writeTimer.cancel();
        m_keepAliveTimer.cancel();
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

      // The server outlives its sessions' work: it stops its threads before
      // it goes.
      HttpServer::D* m_server;
      Strand m_strand;
      tcp::socket m_socket;
      asio::steady_timer m_readTimer;
      asio::steady_timer m_writeTimer;
      asio::steady_timer m_keepAliveTimer;
      std::string m_peer;
      beast::flat_buffer m_buffer;
      std::optional<http::request_parser<http::buffer_body>> m_parser;
      std::array<char, BodyBlock> m_block{};
      std::unique_ptr<Exchange> m_exchange;
      std::deque<SendItem> m_sendQueue;
      std::vector<char> m_fileBuffer;
      bool m_writing = false;
      bool m_finishing = false;
      bool m_closeAfterRequest = false;
      bool m_closed = false;
      bool m_watching = false;
      bool m_closeAfterSend = false;
      bool m_pumpPosted = false;
      bool m_nextAfterWatch = false;
    };

  }

  void HttpServer::D::accept()
  {
    acceptor.async_accept(asio::make_strand(ioc), [self = this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted)
        return;
      {
        std::lock_guard lock(self->mutex);
        if (self->stopping)
          return;
      }
      if (ec)
      {
        // A lasting failure (such as the descriptor limit) rests a moment
        // instead of spinning; the listener itself failing ends the run.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory)
        {
          self->logger.logError("HttpServer::accept # %v", ec.message());
          auto timer = std::make_shared<asio::steady_timer>(self->acceptStrand, std::chrono::milliseconds(100));
          timer->async_wait([self, timer](boost::system::error_code) { self->accept(); });
          return;
        }
        if (ec == asio::error::connection_aborted)
          return self->accept();
        if (self->failed)
          self->failed(ec.message());
        return;
      }
      socket.set_option(tcp::no_delay(true));
      auto session = std::make_shared<Session>(self, std::move(socket));
      {
        std::lock_guard lock(self->mutex);
        self->sessions.insert(session);
      }
      session->start();
      self->accept();
    });
  }

  void HttpServer::D::sessionEnded(const void* session)
  {
    std::shared_ptr<Session> ended;
    {
      std::lock_guard lock(mutex);
      for (auto it = sessions.begin(); it != sessions.end(); ++it)
        if (it->get() == session)
        {
          ended = *it;
          sessions.erase(it);
          break;
        }
    }
    changed.notify_all();
    // `ended` lets go here, after the lock.
  }

  HttpServer::HttpServer(interop::ClientIntf& intf, const interop::ClientLogger& logger, Router router)
    : m_d(std::make_unique<D>(intf, logger, std::move(router)))
  {
  }

  HttpServer::~HttpServer() { shutdown(std::chrono::seconds(0)); }

  std::expected<void, std::string> HttpServer::listen(const std::string& host, uint16_t port)
  {
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error)
      return std::unexpected(interop::format("listen tcp %v:%v: %v", host, port, error.message()));
    const tcp::endpoint endpoint(address, port);
    auto& acceptor = m_d->acceptor;
    acceptor.open(endpoint.protocol(), error);
    if (!error)
      acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
      acceptor.bind(endpoint, error);
    if (!error)
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
    {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return std::unexpected(interop::format("listen tcp %v:%v: %v", host, port, error.message()));
    }
    return {};
  }

  uint16_t HttpServer::port() const
  {
    boost::system::error_code error;
    const auto endpoint = m_d->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
  }

  void HttpServer::start(std::function<void(const std::string&)> failed)
  {
    m_d->failed = std::move(failed);
    m_d->accept();
    for (int i = 0; i < IoThreads; ++i)
      m_d->threads.emplace_back([d = m_d.get()] {
        // sendfile has no MSG_NOSIGNAL: on a socket whose client left it
        // raises SIGPIPE at the sending thread, which would end the whole
        // process. Blocked here, the call fails with EPIPE instead and only
        // that connection ends.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        auto guard = asio::make_work_guard(d->ioc);
        d->ioc.run();
      });
  }

  bool HttpServer::shutdown(std::chrono::milliseconds deadline)
  {
    D& d = *m_d;
    std::vector<std::shared_ptr<Session>> sessions;
    {
      std::lock_guard lock(d.mutex);
      if (d.stopping && d.threads.empty())
        return true;
      d.stopping = true;
      sessions.assign(d.sessions.begin(), d.sessions.end());
    }
    asio::post(d.acceptStrand, [d = m_d.get()] {
      boost::system::error_code ignored;
      d->acceptor.close(ignored);
    });
    for (const auto& session : sessions)
      session->closeWhenIdle();
    sessions.clear();

    bool inTime;
    {
      std::unique_lock lock(d.mutex);
      inTime = d.changed.wait_for(lock, deadline, [&d] { return d.activeRequests == 0; });
      sessions.assign(d.sessions.begin(), d.sessions.end());
    }
    // Streams still open after the deadline are closed.
    for (const auto& session : sessions)
      session->abort();
    sessions.clear();
    {
      std::unique_lock lock(d.mutex);
      d.changed.wait_for(lock, std::chrono::seconds(5), [&d] { return d.sessions.empty(); });
    }
    d.ioc.stop();
    for (auto& thread : d.threads)
      thread.join();
    d.threads.clear();
    d.parsePool.join();
    {
      std::lock_guard lock(d.mutex);
      d.sessions.clear();
    }
    return inTime;
  }
}
