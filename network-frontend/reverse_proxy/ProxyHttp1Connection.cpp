// reverse_proxy/ProxyHttp1Connection.cpp - the HTTP server's HTTP/1.x
// connections: request heads and bodies read within their bounds, handed to
// the handler, answers written back, websocket upgrades handed to the bridge.
#include <reverse_proxy/ProxyHttp1Connection.hpp>

#include <reverse_proxy/ProxyHTTPServer.hpp>

#include <reverse_proxy/ProxyLimits.hpp>
#include <reverse_proxy/ProxyRouter.hpp>
#include <reverse_proxy/Settings.hpp>
#include <reverse_proxy/WsBridge.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
#include <chrono>
#include <cstring>
#include <ctime>
#include <type_traits>

#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>


namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  namespace
  {
    // A request head beyond either bound is answered 431: 64 KiB holds the
    // heads of every browser and client (their cookies included), and 100
    // fields are several times what any of them sends.
    constexpr uint32_t requestHeaderLimit = 64 * 1024;
    constexpr size_t requestFieldLimit = 100;
    // A body piece handed to the handler is filled from whatever is already
    // readable up to this size, so that a TLS upload crosses in pieces of
    // many records (one write to the backend each) instead of one per
    // 16 KiB record.
    constexpr size_t bodyPieceGoal = 256 * 1024;

    // Errors of the request parser are the client's bytes, answered 400;
    // the socket's own errors mean the client left.
    // A body cut short by the end of the client's bytes counts as broken: a
    // client that only closed its sending side still reads the 400.
    bool isParseError(const boost::system::error_code& ec)
    {
      if (ec == http::error::end_of_stream)
        return false;
      return ec.category() == http::make_error_code(http::error::bad_chunk).category();
    }

    // The Date of an answer: the text changes once a second, so each
    // thread keeps the one it made last.
    std::string_view nowHttpDate()
    {
      static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
      static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      struct Made
      {
        time_t second = -1;
        char text[40] = {};
        size_t size = 0;
      };
      thread_local Made made;
      const time_t now = ::time(nullptr);
      if (now != made.second)
      {
        tm parts{};
        gmtime_r(&now, &parts);
        const int n = std::snprintf(made.text, sizeof made.text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                    days[size_t(parts.tm_wday) % 7], parts.tm_mday, months[size_t(parts.tm_mon) % 12],
                                    parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
        made.size = n > 0 ? std::min(size_t(n), sizeof made.text - 1) : 0;
        made.second = now;
      }
      return std::string_view(made.text, made.size);
    }

    tcp::socket& lowest(tcp::socket& socket) { return socket; }
    tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }

    // What may be served on a connection: a plain one may open with the
    // HTTP/2 preface (prior knowledge); inside TLS, HTTP/2 is served only
    // where the handshake negotiated "h2", and then nothing else.
    enum class Http2Allowed
    {
      May,
      Must,
      Never
    };
    Http2Allowed http2Allowed(tcp::socket&) { return Http2Allowed::May; }
    Http2Allowed http2Allowed(TlsStream& stream)
    {
      const unsigned char* protocol = nullptr;
      unsigned int length = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &protocol, &length);
      const bool h2 = length == 2 && protocol[0] == 'h' && protocol[1] == '2';
      return h2 ? Http2Allowed::Must : Http2Allowed::Never;
    }

    void closeLowest(tcp::socket& socket)
    {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }

    // The connection's bytes after a 101: what was read ahead first.
    template <class Stream>
    class Http1RawStream : public RawStream
    {
    public:
      Http1RawStream(Stream& stream, boost::beast::flat_buffer& buffer) : m_stream(stream), m_buffer(buffer) {}
      asio::awaitable<size_t> readSome(asio::mutable_buffer buffer) override
      {
        if (m_buffer.size() > 0)
        {
          const size_t n = asio::buffer_copy(buffer, m_buffer.data());
          m_buffer.consume(n);
          co_return n;
        }
        boost::system::error_code ec;
        const size_t n = co_await m_stream.async_read_some(buffer, asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
          co_return 0;
        if (ec)
          throw boost::system::system_error(ec);
        co_return n;
      }
      asio::awaitable<void> write(asio::const_buffer buffer) override
      {
        co_await asio::async_write(m_stream, buffer, use_awaitable);
      }
      void close() override { closeLowest(lowest(m_stream)); }

    private:
      Stream& m_stream;
      boost::beast::flat_buffer& m_buffer;
    };

    // The I/O context a stream's socket lives on: the connection's strand
    // and its backend connections take it too.
    template <class Stream>
    asio::io_context& contextOf(Stream& stream)
    {
      return static_cast<asio::io_context&>(asio::query(stream.get_executor(), asio::execution::context));
    }

    template <class Stream>
    class Http1Connection : public ProxyHttpServer::Connection,
                            public std::enable_shared_from_this<Http1Connection<Stream>>
    {
    public:
      using Strand = asio::strand<asio::io_context::executor_type>;

      Http1Connection(std::shared_ptr<ProxyHttpServer> server, std::unique_ptr<Stream> stream, std::string head,
                      std::string remote, bool tls)
        : m_server(std::move(server)),
          m_strand(asio::make_strand(contextOf(*stream))),
          m_stream(std::move(stream)),
          m_timer(m_strand),
          m_bodyTimer(m_strand),
          m_remote(std::move(remote)),
          m_tls(tls),
          m_watchSignal(m_strand)
      {
        // A connection handed over without first bytes (the redirect port's)
        // has an empty head, whose data pointer may be null.
        if (!head.empty())
        {
          const auto into = m_buffer.prepare(head.size());
          std::memcpy(into.data(), head.data(), head.size());
          m_buffer.commit(head.size());
        }
      }

      void start()
      {
        auto self = this->shared_from_this();
        asio::co_spawn(m_strand, run(), [self](std::exception_ptr) { self->ended(); });
      }

      void closeWhenIdle() override
      {
        asio::post(m_strand, [self = this->shared_from_this()] {
          if (self->m_h2Stop)
            self->m_h2Stop();
          else if (self->m_busy)
            self->m_closeAfter = true;
          else
            self->closeNow();
        });
      }

      void abort() override
      {
        asio::post(m_strand, [self = this->shared_from_this()] { self->closeNow(); });
      }

    private:
      class Writer : public ResponseWriter
      {
      public:
        Writer(Http1Connection& connection, bool headRequest, unsigned version)
          : m_connection(connection), m_headRequest(headRequest), m_version(version)
        {
        }

        asio::awaitable<void> writeHead(unsigned status, const http::fields& headers) override
        {
          if (m_headDone)
            co_return;
          m_headDone = true;
          m_status = status;
          std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
          const auto reason = http::obsolete_reason(http::int_to_status(status));
          head.append(reason.data(), reason.size());
          head += "\r\n";
          bool hasLength = false, hasDate = false;
          for (const auto& field : headers)
          {
            if (field.name() == http::field::content_length)
              hasLength = true;
            if (field.name() == http::field::date)
              hasDate = true;
            head.append(field.name_string().data(), field.name_string().size());
            head += ": ";
            head.append(field.value().data(), field.value().size());
            head += "\r\n";
          }
          if (!hasDate)
            head.append("Date: ").append(nowHttpDate()).append("\r\n");
          const bool bodyless = status < 200 || status == 204 || status == 304;
          if (status != 101)
          {
            if (!bodyless && !hasLength && !m_headRequest)
            {
              if (m_version >= 11)
              {
                m_chunked = true;
                head += "Transfer-Encoding: chunked\r\n";
              }
              else
                m_connection.m_closeAfter = true;
            }
            if (m_connection.m_closeAfter || m_connection.m_server->stopping())
            {
              m_connection.m_closeAfter = true;
              head += "Connection: close\r\n";
            }
          }
          head += "\r\n";
          // The head leaves with the first piece of the body (one send per
          // answer on loopback instead of two); a 101 and an answer
          // without body leave at once.
          m_pendingHead = std::move(head);
          if (status == 101)
            co_await sendPendingHead();
        }

        asio::awaitable<void> writeBody(asio::const_buffer bytes) override
        {
          if (!m_headDone)
          {
            http::fields none;
            co_await writeHead(200, none);
          }
          if (m_headRequest || bytes.size() == 0 || m_status == 204 || m_status == 304)
            co_return;
          if (m_chunked)
          {
            char size[32];
            const auto end = std::to_chars(size, size + sizeof size, bytes.size(), 16).ptr;
            std::string frame(size, end);
            frame += "\r\n";
            const std::array<asio::const_buffer, 4> parts = {asio::buffer(m_pendingHead), asio::buffer(frame), bytes,
                                                             asio::buffer("\r\n", 2)};
            co_await send(parts);
          }
          else
          {
            const std::array<asio::const_buffer, 2> parts = {asio::buffer(m_pendingHead), bytes};
            co_await send(parts);
          }
          m_pendingHead.clear();
        }

        asio::awaitable<void> finish() override
        {
          if (!m_headDone)
          {
            http::fields none;
            none.set(http::field::content_length, "0");
            co_await writeHead(200, none);
          }
          if (m_finished)
            co_return;
          m_finished = true;
          if (m_chunked)
          {
            const std::array<asio::const_buffer, 2> parts = {asio::buffer(m_pendingHead), asio::buffer("0\r\n\r\n", 5)};
            co_await send(parts);
            m_pendingHead.clear();
          }
          else
            co_await sendPendingHead();
        }

        [[nodiscard]] bool headWritten() const override { return m_headDone; }
        [[nodiscard]] bool clientGone() const override { return m_gone; }

        std::unique_ptr<RawStream> takeOver() override
        {
          if (m_status != 101)
            return nullptr;
          m_connection.m_closeAfter = true;
          return std::make_unique<Http1RawStream<Stream>>(*m_connection.m_stream, m_connection.m_buffer);
        }

        void closeAfter() override
        {
          m_closeAsked = true;
          m_connection.m_closeAfter = true;
        }
        /// The handler asked to close the connection (an answer it leaves
        /// out on purpose).
        [[nodiscard]] bool closeAsked() const { return m_closeAsked; }

        void onClientGone(std::function<void()> hook) override
        {
          m_connection.m_goneHook = std::move(hook);
          m_connection.startWatch();
        }

        [[nodiscard]] bool complete() const { return m_headDone && (m_finished || !m_chunked); }

      private:
        asio::awaitable<void> sendPendingHead()
        {
          if (m_pendingHead.empty())
            co_return;
          const std::string head = std::move(m_pendingHead);
          m_pendingHead.clear();
          co_await send(asio::buffer(head));
        }

        template <class Buffers>
        asio::awaitable<void> send(const Buffers& buffers)
        {
          boost::system::error_code ec;
          co_await asio::async_write(*m_connection.m_stream, buffers, asio::redirect_error(use_awaitable, ec));
          if (ec)
          {
            m_gone = true;
            m_connection.m_closeAfter = true;
            throw boost::system::system_error(ec);
          }
        }

        Http1Connection& m_connection;
        bool m_headRequest;
        unsigned m_version;
        unsigned m_status = 0;
        std::string m_pendingHead;
        bool m_headDone = false;
        bool m_chunked = false;
        bool m_finished = false;
        bool m_gone = false;
        bool m_closeAsked = false;
      };

      class Body : public RequestBody
      {
      public:
        enum class Failure
        {
          None,
          // The client's bytes broke the framing (a bad chunk, a stray
          // length): answered 400.
          Malformed,
          // The connection failed, or the body's bytes stopped for longer
          // than the body time-out.
          Transport,
          // The handler gave the body up (abandon).
          Abandoned
        };

        Body(Http1Connection& connection, http::request_parser<http::buffer_body>& parser, bool expectContinue)
          : m_connection(connection), m_parser(parser), m_expectContinue(expectContinue)
        {
        }

        asio::awaitable<size_t> read(asio::mutable_buffer buffer) override
        {
          if (m_failure != Failure::None)
            throw boost::system::system_error(m_failure == Failure::Abandoned ? asio::error::operation_aborted
                                                                              : asio::error::connection_aborted);
          if (m_expectContinue)
          {
            m_expectContinue = false;
            co_await asio::async_write(*m_connection.m_stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                                       use_awaitable);
          }
          // The parser reads into the connection's buffer as far as its
          // room goes: room for a whole piece, so that a read takes what
          // the socket holds instead of the few KiB the head needed.
          if (m_connection.m_buffer.capacity() < bodyPieceGoal)
            m_connection.m_buffer.reserve(bodyPieceGoal);
          size_t filled = 0;
          const size_t goal = std::min(buffer.size(), bodyPieceGoal);
          while (!m_parser.is_done() && filled < buffer.size())
          {
            // Past the first bytes, only what is readable without waiting
            // joins this piece.
            if (filled >= goal || (filled > 0 && !m_connection.readableNow()))
              break;
            m_parser.get().body().data = static_cast<char*>(buffer.data()) + filled;
            m_parser.get().body().size = buffer.size() - filled;
            // The body's bytes must keep coming: the time-out runs per read.
            m_connection.bodyReadStarts(m_connection.m_server->limits().bodyRead);
            boost::system::error_code ec;
            co_await http::async_read_some(*m_connection.m_stream, m_connection.m_buffer, m_parser,
                                           asio::redirect_error(use_awaitable, ec));
            m_connection.m_bodyReadOpen = false;
            if (ec == http::error::need_buffer)
              ec = {};
            filled = buffer.size() - m_parser.get().body().size;
            if (ec)
            {
              m_connection.stopBodyTimer();
              m_connection.m_closeAfter = true;
              if (m_failure != Failure::Abandoned)
                m_failure = isParseError(ec) ? Failure::Malformed : Failure::Transport;
              throw boost::system::system_error(ec);
            }
          }
          if (filled > 0)
            co_return filled;
          m_connection.stopBodyTimer();
          // A kept connection holds no body-sized buffer while it idles.
          m_connection.m_buffer.shrink_to_fit();
          m_connection.m_bodyDone = true;
          m_connection.startWatch();
          co_return 0;
        }

        void abandon() override
        {
          if (m_parser.is_done() || m_failure != Failure::None)
            return;
          m_failure = Failure::Abandoned;
          m_connection.m_closeAfter = true;
          m_connection.stopBodyTimer();
          // A read in progress ends now (operation_aborted); nothing else
          // waits on the socket while the body is read.
          boost::system::error_code ignored;
          lowest(*m_connection.m_stream).cancel(ignored);
        }

        [[nodiscard]] Failure failure() const { return m_failure; }

      private:
        Http1Connection& m_connection;
        http::request_parser<http::buffer_body>& m_parser;
        bool m_expectContinue;
        Failure m_failure = Failure::None;
      };

      // For a request that asks to learn of its client leaving (streams,
      // whose backend may stay silent for long), a read on the connection
      // once the body is in notices the client leave; bytes it reads (a
      // pipelined request) stay for the next request. Other requests learn
      // it from their next write: the watch costs a fifth of the
      // throughput of short requests.
      void startWatch()
      {
        // Bytes already ahead are the next request: the client is still
        // there, and a read would wait for more than it sends.
        if (m_watching || m_closed || m_noWatch || m_buffer.size() > 0 || !m_goneHook || !m_bodyDone)
          return;
        m_watching = true;
        asio::co_spawn(m_strand, watch(), [self = this->shared_from_this()](std::exception_ptr) {});
      }

      asio::awaitable<void> watch()
      {
        boost::system::error_code ec;
        const size_t got =
          co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
        if (!ec)
          m_buffer.commit(got);
        m_watching = false;
        if (ec)
        {
          m_watchFailed = true;
          m_closeAfter = true;
          if (m_goneHook)
            m_goneHook();
        }
        m_watchSignal.cancel();
      }

      // Bytes of the client are readable without waiting: in the socket
      // (for TLS, decrypted or at least part of the next record). Bytes
      // read ahead do not count: they may be the start of a chunk line
      // whose rest is not sent yet.
      bool readableNow()
      {
        if constexpr (!std::is_same_v<Stream, tcp::socket>)
          if (m_stream->hasPending())
            return true;
        boost::system::error_code ec;
        return lowest(*m_stream).available(ec) > 0 && !ec;
      }

      // Waits until the client's bytes (or its end) can be read, without
      // a buffer; bytes a TLS session already took from the socket count.
      asio::awaitable<void> waitReadable(boost::system::error_code& ec)
      {
        // Bytes already there (a client sending its next request at once)
        // need no trip through the reactor.
        if (readableNow())
          co_return;
        // An idle connection holds no read buffer: it is taken once the
        // client's next bytes are there.
        m_buffer.shrink_to_fit();
        co_await lowest(*m_stream).async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      }

      void closeNow()
      {
        // A connection the bridge serves ends its websocket: a shutdown of
        // the socket fails the bridge's reads and writes.
        if (m_handedFd >= 0)
          ::shutdown(m_handedFd, SHUT_RDWR);
        if (m_closed)
          return;
        m_closed = true;
        m_timer.cancel();
        stopBodyTimer();
        closeLowest(lowest(*m_stream));
      }

      void ended()
      {
        closeNow();
        if (m_handedFd >= 0)
        {
          ::close(m_handedFd);
          m_handedFd = -1;
        }
        m_server->listener().forgotConn(m_remote);
        m_server->removed(this);
      }

      // Closes the connection when `limit` passes before the deadline is
      // set again or lifted (disarm). One timer wait serves the deadlines
      // one after another: a later deadline leaves the wait as it is (when
      // it ends it waits again for the rest), only an earlier one sets the
      // timer anew, so that a busy keep-alive connection sets no timer per
      // request (each set and cancel cost a handler run and a system call).
      void arm(std::chrono::milliseconds limit)
      {
        const auto at = std::chrono::steady_clock::now() + limit;
        m_deadline = at;
        if (!m_timerPending || at < m_timerAt)
          waitDeadline(at);
      }

      void disarm() { m_deadline = std::chrono::steady_clock::time_point::max(); }

      void waitDeadline(std::chrono::steady_clock::time_point at)
      {
        m_timerPending = true;
        m_timerAt = at;
        const uint64_t wait = ++m_timerWait;
        m_timer.expires_at(at);
        m_timer.async_wait([self = this->shared_from_this(), wait](boost::system::error_code) {
          // A wait replaced by an earlier one ends here.
          if (wait != self->m_timerWait)
            return;
          self->m_timerPending = false;
          if (self->m_closed || self->m_deadline == std::chrono::steady_clock::time_point::max())
            return;
          if (std::chrono::steady_clock::now() < self->m_deadline)
            return self->waitDeadline(self->m_deadline);
          self->closeNow();
        });
      }

      // A body read must end within `limit` of its start. One timer wait
      // watches all the reads of a body: each read notes when it started
      // (a timer set and cancelled per read cost a thread wake-up per TLS
      // record), and the wait, when it ends, waits again for the rest of
      // the open read's time. Between reads (while the backend takes the
      // bytes) nothing runs out.
      void bodyReadStarts(std::chrono::milliseconds limit)
      {
        m_bodyReadSince = std::chrono::steady_clock::now();
        m_bodyReadLimit = limit;
        m_bodyReadOpen = true;
        if (!m_bodyWaitPending)
          waitBodyRead(m_bodyReadSince + limit);
      }

      void waitBodyRead(std::chrono::steady_clock::time_point at)
      {
        m_bodyWaitPending = true;
        m_bodyTimer.expires_at(at);
        m_bodyTimer.async_wait([self = this->shared_from_this()](boost::system::error_code) {
          self->m_bodyWaitPending = false;
          if (!self->m_bodyReadOpen || self->m_closed)
            return;
          const auto due = self->m_bodyReadSince + self->m_bodyReadLimit;
          if (std::chrono::steady_clock::now() < due)
            return self->waitBodyRead(due);
          self->closeNow();
        });
      }

      void stopBodyTimer()
      {
        m_bodyReadOpen = false;
        if (m_bodyWaitPending)
          m_bodyTimer.cancel();
      }

      asio::awaitable<void> answerAndClose(unsigned status, std::string_view text)
      {
        disarm();
        std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
        const auto reason = http::obsolete_reason(http::int_to_status(status));
        out.append(reason.data(), reason.size());
        const std::string body = std::to_string(status) + " " + std::string(text);
        out += "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n";
        out += body;
        boost::system::error_code ignored;
        co_await asio::async_write(*m_stream, asio::buffer(out), asio::redirect_error(use_awaitable, ignored));
      }

      asio::awaitable<void> handToBridge(std::shared_ptr<wsBridge> bridge, http::request<http::string_body> request)
      {
        tcp::socket& socket = lowest(*m_stream);
        m_handedFd = ::dup(socket.native_handle());
        // Idle from the server's view: its shutdown closes it at once.
        m_busy = false;
        if (m_closed || m_server->stopping())
          co_return;
        if constexpr (std::is_same_v<Stream, tcp::socket>)
        {
          boost::system::error_code ec;
          const auto protocol = socket.local_endpoint(ec).protocol();
          if (ec)
            co_return;
          const auto handle = socket.release(ec);
          if (ec)
            co_return;
          tcp::socket handed(m_strand, protocol, handle);
          co_await bridge->serveUpgrade(std::move(handed), std::move(request));
        }
        else
        {
          // The TLS session moves to the bridge; it runs on this strand.
          co_await bridge->serveUpgrade(std::move(*m_stream), m_strand, std::move(request));
        }
      }

      // Reads until the buffer holds `bytes` or no longer starts like the
      // HTTP/2 preface; false when the connection ended.
      asio::awaitable<bool> isPrefaceAhead()
      {
        while (true)
        {
          const auto data = m_buffer.data();
          const std::string_view have(static_cast<const char*>(data.data()), data.size());
          const size_t n = std::min(have.size(), http2Preface.size());
          if (have.substr(0, n) != http2Preface.substr(0, n))
            co_return false;
          if (n == http2Preface.size())
            co_return true;
          boost::system::error_code ec;
          const size_t got =
            co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
          if (ec)
            co_return false;
          m_buffer.commit(got);
        }
      }

      std::string bufferedText()
      {
        const auto data = m_buffer.data();
        std::string out(static_cast<const char*>(data.data()), data.size());
        m_buffer.consume(data.size());
        return out;
      }

      asio::awaitable<void> run()
      {
        bool first = true;
        while (!m_closed && !m_closeAfter && !m_server->stopping())
        {
          // Between requests the connection may idle; the head itself has
          // the read-header limit per read and its total bound from its
          // first byte on.
          if (m_watching)
          {
            // The watch of the last request still reads: it brings the
            // next request's first bytes, or the end.
            arm(m_server->limits().idle);
            while (m_watching)
            {
              m_watchSignal.expires_at(asio::steady_timer::time_point::max());
              boost::system::error_code ignored;
              co_await m_watchSignal.async_wait(asio::redirect_error(use_awaitable, ignored));
            }
          }
          if (m_watchFailed)
            break;
          if (m_buffer.size() == 0)
          {
            arm(first ? m_server->limits().readHeader : m_server->limits().idle);
            boost::system::error_code ec;
            co_await waitReadable(ec);
            if (ec)
              break;
            const size_t got =
              co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
            if (ec)
              break;
            m_buffer.commit(got);
            if (!first)
              arm(m_server->limits().readHeader);
          }
          // The head's bytes must keep coming, and the whole head must
          // come within its total bound however steadily they come.
          const auto headEnd = std::chrono::steady_clock::now() + m_server->limits().readHeaderTotal;
          auto armHead = [&] {
            const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(headEnd - std::chrono::steady_clock::now());
            arm(std::max(std::chrono::milliseconds(0), std::min(m_server->limits().readHeader, left)));
          };
          armHead();
          if (first)
          {
            first = false;
            const Http2Allowed http2 = http2Allowed(*m_stream);
            if (http2 != Http2Allowed::Never && co_await isPrefaceAhead())
            {
              disarm();
              co_await serveHttp2(m_server, *m_stream, bufferedText(), std::nullopt, m_tls, m_remote, &m_h2Stop);
              co_return;
            }
            if (m_closed || http2 == Http2Allowed::Must)
              break;
          }

          http::request_parser<http::buffer_body> parser;
          parser.header_limit(requestHeaderLimit);
          parser.body_limit(boost::none);
          boost::system::error_code ec;
          try
          {
            // Parsed from the buffer, read by hand: each read re-arms the
            // deadline.
            while (true)
            {
              if (m_buffer.size() > 0)
              {
                m_buffer.consume(parser.put(m_buffer.data(), ec));
                if (ec == http::error::need_more)
                  ec = {};
                if (ec || parser.is_header_done())
                  break;
              }
              armHead();
              const size_t got =
                co_await m_stream->async_read_some(m_buffer.prepare(4096), asio::redirect_error(use_awaitable, ec));
              if (ec == asio::error::eof)
              {
                if (parser.got_some())
                  parser.put_eof(ec);
                else
                  ec = http::error::end_of_stream;
                break;
              }
              if (ec)
                break;
              m_buffer.commit(got);
            }
          }
          catch (const std::length_error&)
          {
            // A field the parser's fields cannot hold.
            ec = http::error::header_limit;
          }
          catch (const std::exception&)
          {
            ec = http::error::bad_field;
          }
          disarm();
          if (!ec && std::distance(parser.get().begin(), parser.get().end()) > ptrdiff_t(requestFieldLimit))
            ec = http::error::header_limit;
          // A request's transfer codings must end in a single "chunked";
          // any other list leaves its length unknown (400), never read as
          // a request without body whose bytes would follow as the next.
          if (!ec && parser.get().count(http::field::transfer_encoding) > 0 && !parser.chunked())
            ec = http::error::bad_transfer_encoding;
          if (ec)
          {
            if (ec == http::error::header_limit)
              co_await answerAndClose(431, "Request Header Fields Too Large");
            else if (ec != asio::error::eof && ec != http::error::end_of_stream && !m_closed &&
                     ec != asio::error::operation_aborted && ec != asio::error::connection_reset &&
                     ec != asio::ssl::error::stream_truncated)
              co_await answerAndClose(400, "Bad Request");
            break;
          }

          ProxyRequest request;
          const auto& head = parser.get();
          request.method = std::string(head.method_string());
          request.target = std::string(head.target());
          request.version = head.version();
          request.headers = head.base();
          request.remoteAddress = m_remote;
          request.remoteIp = m_remote;
          if (m_remote.starts_with('['))
            request.remoteIp = m_remote.substr(1, m_remote.find(']') - 1);
          else if (const size_t colon = m_remote.rfind(':'); colon != std::string::npos)
            request.remoteIp = m_remote.substr(0, colon);
          request.tls = m_tls;
          if (parser.chunked())
            request.contentLength = std::nullopt;
          else
            request.contentLength = parser.content_length().value_or(0);
          if (!parser.keep_alive())
            m_closeAfter = true;

          if (const auto& bridge = m_server->webSocketBridge();
              bridge && isWsPath(percentDecodePath(request.rawPath()).value_or(std::string())))
          {
            // The bridge answers the upgrade (or refuses a request that is
            // none) on this connection; plain HTTP only where TLS is not
            // required, else the handler redirects as for any request.
            const SettingsPtr current = settingsSnapshot();
            if (m_tls || (current && !current->SSLEnabled))
            {
              co_await handToBridge(bridge, http::request<http::string_body>(head.base()));
              co_return;
            }
          }

          // Cleartext HTTP/2 by upgrade: a request without body asking for
          // "h2c" is answered on stream 1 of the new connection.
          const auto settings = head.base()["HTTP2-Settings"];
          if (!m_tls && request.contentLength == uint64_t(0) && headerHasToken(head.base(), "Upgrade", "h2c") &&
              head.base().count("HTTP2-Settings") == 1 && headerHasToken(head.base(), "Connection", "upgrade") &&
              headerHasToken(head.base(), "Connection", "HTTP2-Settings"))
          {
            H2Upgrade upgrade{request, std::string(settings)};
            upgrade.request.version = 20;
            upgrade.request.headers.erase(http::field::connection);
            upgrade.request.headers.erase(http::field::upgrade);
            upgrade.request.headers.erase("HTTP2-Settings");
            boost::system::error_code wrote;
            static constexpr std::string_view switching =
              "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
            co_await asio::async_write(*m_stream, asio::buffer(switching), asio::redirect_error(use_awaitable, wrote));
            if (wrote)
              break;
            co_await serveHttp2(m_server, *m_stream, bufferedText(), std::move(upgrade), m_tls, m_remote, &m_h2Stop);
            co_return;
          }

          const bool expectContinue = headerHasToken(head.base(), "Expect", "100-continue") &&
                                      request.contentLength != uint64_t(0) && head.version() >= 11;
          Body body(*this, parser, expectContinue);
          Writer writer(*this, request.method == "HEAD", head.version());
          m_busy = true;
          m_server->requestStarted();
          // An upgrade's bytes after its head belong to the tunnel.
          m_noWatch = !head.base()[http::field::upgrade].empty();
          m_bodyDone = parser.is_done();
          bool threw = false;
          try
          {
            co_await m_server->handler().serve(request, body, writer);
          }
          catch (const std::exception&)
          {
            threw = true;
            m_closeAfter = true;
          }
          if (!writer.headWritten() && !m_closed && !writer.clientGone())
          {
            // The handler wrote no answer: a broken body is the client's
            // fault (400); a body that stopped, or an answer left out on
            // purpose, ends the connection; anything else is ours (500).
            // Never a 200 the handler did not write.
            if (body.failure() == Body::Failure::Malformed)
              co_await answerAndClose(400, "Bad Request");
            else if (body.failure() == Body::Failure::None && (threw || !writer.closeAsked()))
              co_await answerAndClose(500, "Internal Server Error");
            m_closeAfter = true;
          }
          m_goneHook = nullptr;
          m_server->requestEnded();
          m_busy = false;
          if (!writer.complete() || !parser.is_done())
            m_closeAfter = true;
        }
      }

      std::shared_ptr<ProxyHttpServer> m_server;
      Strand m_strand;
      std::unique_ptr<Stream> m_stream;
      asio::steady_timer m_timer;
      // The connection's deadline (max: none), and the timer's wait that
      // watches it.
      std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
      std::chrono::steady_clock::time_point m_timerAt;
      uint64_t m_timerWait = 0;
      bool m_timerPending = false;
      // The body read's time-out (bodyReadStarts).
      asio::steady_timer m_bodyTimer;
      std::chrono::steady_clock::time_point m_bodyReadSince;
      std::chrono::milliseconds m_bodyReadLimit{0};
      bool m_bodyReadOpen = false;
      bool m_bodyWaitPending = false;
      boost::beast::flat_buffer m_buffer;
      std::string m_remote;
      bool m_tls;
      bool m_busy = false;
      bool m_closeAfter = false;
      bool m_closed = false;
      // While the connection speaks HTTP/2: tells it the server stops.
      std::function<void()> m_h2Stop;
      std::function<void()> m_goneHook;
      asio::steady_timer m_watchSignal;
      bool m_watching = false;
      bool m_watchFailed = false;
      bool m_noWatch = false;
      bool m_bodyDone = false;
      // A duplicate of the socket handed to the websocket bridge.
      int m_handedFd = -1;
    };
  }

  void closeHanded(HandedConnection& connection)
  {
    if (auto* socket = std::get_if<tcp::socket>(&connection.stream))
      closeLowest(*socket);
    else if (auto* tls = std::get_if<std::unique_ptr<TlsStream>>(&connection.stream); tls && *tls)
      closeLowest((*tls)->next_layer());
  }

  void startHttp1Connection(const std::shared_ptr<ProxyHttpServer>& server, std::unique_ptr<tcp::socket> stream,
                            std::string head, std::string remote)
  {
    auto connection = std::make_shared<Http1Connection<tcp::socket>>(server, std::move(stream), std::move(head),
                                                                     std::move(remote), false);
    server->added(connection);
    connection->start();
  }

  void startHttp1Connection(const std::shared_ptr<ProxyHttpServer>& server, std::unique_ptr<TlsStream> stream,
                            std::string head, std::string remote)
  {
    auto connection =
      std::make_shared<Http1Connection<TlsStream>>(server, std::move(stream), std::move(head), std::move(remote), true);
    server->added(connection);
    connection->start();
  }
} // namespace reverse_proxy
