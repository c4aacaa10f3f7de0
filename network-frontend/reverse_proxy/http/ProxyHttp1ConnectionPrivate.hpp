// reverse_proxy/http/ProxyHttp1ConnectionPrivate.hpp - the HTTP server's HTTP/1.x
// connection (private to the folder): one class template over the plain
// socket and the TLS stream, whose members two sources define and
// instantiate for both (ProxyHttp1Connection.cpp: the request loop, the
// answers, the hand-overs; ProxyHttp1Body.cpp: body reading, the watch for a
// client that leaves, the deadlines).
#pragma once

#include <reverse_proxy/admission/ConnectionAdmission.hpp>
#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy::http1
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  // The Date of an answer: the text changes once a second, so each
  // thread keeps the one it made last.
  std::string_view nowHttpDate();

  inline tcp::socket& lowest(tcp::socket& socket) { return socket; }
  inline tcp::socket& lowest(TlsStream& stream) { return stream.next_layer(); }

  inline void closeLowest(tcp::socket& socket)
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
        Abandoned,
        // The body's bytes stopped for longer than the body time-out, fell
        // below the minimum rate, or took longer than a body without token
        // may: answered 408.
        Stalled
      };

      Body(Http1Connection& connection, http::request_parser<http::buffer_body>& parser, bool expectContinue)
        : m_connection(connection), m_parser(parser), m_expectContinue(expectContinue)
      {
        if (!parser.chunked() && parser.content_length())
          m_left = parser.content_length_remaining().value_or(0);
      }

      asio::awaitable<size_t> read(asio::mutable_buffer buffer) override;

      void abandon() override;
      void stall() override;

      [[nodiscard]] Failure failure() const { return m_failure; }
      /// Every byte of the body was read.
      [[nodiscard]] bool complete() const { return m_left ? *m_left == 0 : m_parser.is_done(); }

    private:
      asio::awaitable<size_t> readDeclared(asio::mutable_buffer buffer);
      /// The end of the body: its time-out stops, the watch may start.
      void reachedEnd();

      Http1Connection& m_connection;
      http::request_parser<http::buffer_body>& m_parser;
      bool m_expectContinue;
      /// The bytes of a body of declared length still to come; none for a
      /// chunked body, which the parser reads.
      std::optional<uint64_t> m_left;
      Failure m_failure = Failure::None;
    };

    // Body reading, the watch and the deadlines (ProxyHttp1Body.cpp).
    void startWatch();
    asio::awaitable<void> watch();
    bool readableNow();
    asio::awaitable<void> waitReadable(boost::system::error_code& ec);
    void arm(std::chrono::milliseconds limit);
    void disarm();
    void waitDeadline(std::chrono::steady_clock::time_point at);
    void bodyReadStarts(std::chrono::milliseconds limit);
    /// A body read ended with `bytes` of the body.
    void bodyReadEnds(size_t bytes);
    /// Ends the body read in progress: the body stalled (answered 408).
    void stallBody(const char* why);
    void waitBodyRead(std::chrono::steady_clock::time_point at);
    void stopBodyTimer();

    // The request loop, its answers and hand-overs (ProxyHttp1Connection.cpp).
    void closeNow();
    void ended();
    // Between requests: the connection may be closed to make room for new
    // ones while descriptors run short (until its next bytes come).
    void markIdle();
    asio::awaitable<void> answerAndClose(unsigned status, std::string_view text);
    /// Before the close after an answer that left the client's bytes
    /// unread: reads and drops what it still sends, bounded in bytes and
    /// time, so that the answer is read rather than lost to a reset.
    asio::awaitable<void> lingerBeforeClose();
    /// The head read so far has a line end without its carriage return.
    bool bareLineFeedAhead();
    asio::awaitable<void> handToBridge(std::shared_ptr<wsBridge> bridge, http::request<http::string_body> request);
    asio::awaitable<bool> isPrefaceAhead();
    std::string bufferedText();
    asio::awaitable<void> run();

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
    // The pace of the body being read (none: no body, or no pace asked).
    std::optional<bodyRateWatch> m_pace;
    // The body read in progress was ended by its time-out or its pace.
    bool m_bodyStalled = false;
    // The close follows an answer that left bytes of the client unread.
    bool m_linger = false;
    // How much of the buffered head the test for bare line ends has seen.
    size_t m_headScanned = 0;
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
    // Set while the connection idles between requests.
    std::unique_ptr<IdleMark> m_idleMark;
  };
} // namespace reverse_proxy::http1
