// reverse_proxy/http2/ProxyHTTP2Private.hpp - the HTTP/2 side of a connection of the
// proxy's HTTP server (private to the folder): one class template over the
// plain socket and the TLS stream, whose members two sources define
// (ProxyHTTP2.cpp: the session's reading and writing, the handlers, the
// time-outs; ProxyHTTP2Callbacks.cpp: the nghttp2 callbacks).
#pragma once

#include <reverse_proxy/admission/ConnectionAdmission.hpp>
#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace reverse_proxy::http2
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  inline constexpr size_t h2ReadBlock = 64 * 1024;
  // The read block while the client's bytes keep coming faster than they
  // are read (an upload): every read of the TLS session then takes the
  // records of several of the small block's reads, and the handler's
  // body reads get larger pieces.
  inline constexpr size_t h2BurstReadBlock = 256 * 1024;
  inline constexpr size_t h2PendingOut = 256 * 1024;
  inline constexpr size_t h2HeaderBytes = 1024 * 1024;
  inline constexpr uint32_t h2MaxStreams = 250;
  // The request body bytes a client may send ahead of the handler's reads:
  // per stream, and for all the connection's streams together (what a
  // connection holds unread at most). The protocol's default of 64 KiB
  // lets an upload send one such window per round trip to the backend;
  // 1 MiB keeps a loopback upload at the speed of the disk.
  inline constexpr int32_t h2BodyWindow = 1024 * 1024;
  // Streams the client may reset: a bucket of this many that fills again
  // at h2ResetsPerSecond. A client past it (a rapid-reset flood) is sent
  // GOAWAY and closed.
  inline constexpr double h2ResetBudget = 64;
  inline constexpr double h2ResetsPerSecond = 8;

  inline bool connectionSpecific(std::string_view name)
  {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade";
  }

  template <class Stream>
  class H2Connection : public std::enable_shared_from_this<H2Connection<Stream>>
  {
  public:
    struct H2Stream
    {
      explicit H2Stream(const asio::any_io_executor& executor) : signal(executor), bodyTimer(executor) {}
      int32_t id = 0;
      ProxyRequest request;
      size_t headerBytes = 0;
      // The body bytes that arrived and the handler has not read yet:
      // [inAt, in.size()) of `in`. A read moves inAt on; the bytes before
      // it are dropped once they are half of `in` or more, so that each
      // byte is moved at most once however the reads cut the body.
      std::string in;
      size_t inAt = 0;
      // While the handler waits for body bytes with nothing unread: its
      // buffer, which the bytes that arrive fill straight from the session's
      // input (one copy less than through `in`), and how much they filled.
      char* readInto = nullptr;
      size_t readRoom = 0;
      size_t readFilled = 0;
      bool inEnded = false;
      // The handler gave the rest of the body up: what still arrives is
      // dropped, and the stream's window stays shut (the answer still
      // ends the stream; a reset would cost some clients the answer).
      bool abandoned = false;
      bool closed = false;
      std::string out;
      size_t outOffset = 0;
      bool outEnded = false;
      bool deferred = false;
      bool started = false;
      bool handled = false;
      // Runs when the stream closes while its handler still runs.
      std::function<void()> goneHook;
      asio::steady_timer signal;
      // The handler waits for body bytes since bodyWaitSince; a wait
      // longer than the body time-out resets the stream (bodyWaitStarts).
      bool bodyWaiting = false;
      std::chrono::steady_clock::time_point bodyWaitSince;
      bool bodyTimerPending = false;
      asio::steady_timer bodyTimer;
      // The pace the body must keep (none: no body); a body that falls
      // behind it is reset as one past the body time-out.
      std::optional<bodyRateWatch> pace;

      [[nodiscard]] size_t unread() const { return in.size() - inAt; }
      void put(const char* data, size_t size)
      {
        if (inAt > 0 && inAt >= in.size() / 2)
        {
          in.erase(0, inAt);
          inAt = 0;
        }
        in.append(data, size);
      }
      void take(size_t size)
      {
        inAt += size;
        if (inAt == in.size())
        {
          in.clear();
          inAt = 0;
        }
      }
      void dropIn()
      {
        std::string().swap(in);
        inAt = 0;
      }

      void wake() { signal.cancel(); }
      asio::awaitable<void> wait()
      {
        signal.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ignored;
        co_await signal.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
    };

    H2Connection(std::shared_ptr<ProxyHttpServer> server, Stream& stream, asio::any_io_executor executor, bool tls,
                 std::string remote)
      : m_server(std::move(server)),
        m_stream(stream),
        m_executor(executor),
        m_writeWake(executor),
        m_idle(executor),
        m_tls(tls),
        m_remote(std::move(remote))
    {
    }

    ~H2Connection()
    {
      if (m_session)
        nghttp2_session_del(m_session);
    }

    asio::awaitable<void> run(std::string buffered, std::optional<H2Upgrade> upgrade, std::function<void()>* stopHook);

  private:
    class Body : public RequestBody
    {
    public:
      Body(H2Connection& connection, std::shared_ptr<H2Stream> stream)
        : m_connection(connection), m_stream(std::move(stream))
      {
      }
      asio::awaitable<size_t> read(asio::mutable_buffer buffer) override
      {
        auto& s = *m_stream;
        size_t direct = 0;
        if (s.unread() == 0 && !s.inEnded && !s.closed && !s.abandoned)
        {
          m_connection.bodyWaitStarts(m_stream);
          s.readInto = static_cast<char*>(buffer.data());
          s.readRoom = buffer.size();
          s.readFilled = 0;
          while (s.readFilled == 0 && s.unread() == 0 && !s.inEnded && !s.closed && !s.abandoned)
            co_await s.wait();
          direct = s.readFilled;
          s.readInto = nullptr;
          s.readRoom = 0;
          s.readFilled = 0;
          s.bodyWaiting = false;
        }
        if (s.abandoned)
          throw boost::system::system_error(asio::error::operation_aborted);
        size_t n = direct;
        if (n == 0 && s.unread() > 0)
        {
          n = std::min(buffer.size(), s.unread());
          std::memcpy(buffer.data(), s.in.data() + s.inAt, n);
          s.take(n);
          // The whole body is read: its buffer goes.
          if (s.inEnded && s.unread() == 0)
            s.dropIn();
        }
        if (n > 0)
        {
          if (s.pace)
          {
            const auto now = std::chrono::steady_clock::now();
            s.pace->readStarts(now);
            s.pace->readEnds(now, n);
          }
          if (!m_connection.m_closed)
          {
            // The writer runs only for the window updates this queues
            // (one for every half window read), not for every read.
            nghttp2_session_consume(m_connection.m_session, s.id, n);
            if (nghttp2_session_want_write(m_connection.m_session))
              m_connection.wakeWriter();
          }
          co_return n;
        }
        if (s.inEnded)
          co_return 0;
        throw boost::system::system_error(asio::error::connection_reset);
      }

      void abandon() override
      {
        auto& s = *m_stream;
        if (s.abandoned || s.inEnded || s.closed)
          return;
        s.abandoned = true;
        // The connection's window gets back what is held unread (also
        // what a waiting read was given); the stream's own window stays
        // shut, so the client stops sending.
        if (const size_t held = s.unread() + s.readFilled; !m_connection.m_closed && held > 0)
        {
          nghttp2_session_consume_connection(m_connection.m_session, held);
          m_connection.wakeWriter();
        }
        s.readFilled = 0;
        s.dropIn();
        s.wake();
      }

    private:
      H2Connection& m_connection;
      std::shared_ptr<H2Stream> m_stream;
    };

    class Writer : public ResponseWriter
    {
    public:
      Writer(H2Connection& connection, std::shared_ptr<H2Stream> stream)
        : m_connection(connection), m_stream(std::move(stream))
      {
      }

      asio::awaitable<void> writeHead(unsigned status, const http::fields& headers) override
      {
        if (m_headDone)
          co_return;
        check();
        m_headDone = true;
        m_status = status;
        std::vector<std::pair<std::string, std::string>> pairs;
        pairs.emplace_back(":status", std::to_string(status));
        for (const auto& field : headers)
        {
          std::string name(field.name_string());
          for (auto& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
          if (connectionSpecific(name))
            continue;
          pairs.emplace_back(std::move(name), std::string(field.value()));
        }
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : pairs)
          nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                         value.size(), NGHTTP2_NV_FLAG_NONE});
        m_bodyless = m_stream->request.method == "HEAD" || status == 204 || status == 304 || status < 200;
        nghttp2_data_provider provider{};
        provider.source.ptr = m_stream.get();
        provider.read_callback = &H2Connection::readOut;
        if (nghttp2_submit_response(m_connection.m_session, m_stream->id, nva.data(), nva.size(),
                                    m_bodyless ? nullptr : &provider) != 0)
          throw boost::system::system_error(asio::error::connection_reset);
        // A head with a body goes out with the body's first bytes (its
        // writeBody or finish wakes the writer): a client that reacts to
        // an early answer's head still gets its body in the same read.
        if (m_bodyless)
          m_connection.wakeWriter();
      }

      asio::awaitable<void> writeBody(asio::const_buffer bytes) override
      {
        if (!m_headDone)
        {
          http::fields none;
          co_await writeHead(200, none);
        }
        if (m_bodyless || bytes.size() == 0)
          co_return;
        check();
        auto& s = *m_stream;
        s.out.append(static_cast<const char*>(bytes.data()), bytes.size());
        resume();
        while (s.out.size() - s.outOffset > h2PendingOut && !s.closed)
          co_await s.wait();
        check();
      }

      asio::awaitable<void> finish() override
      {
        if (!m_headDone)
        {
          http::fields none;
          none.set(http::field::content_length, "0");
          co_await writeHead(200, none);
        }
        if (m_bodyless)
          co_return;
        m_stream->outEnded = true;
        if (!m_stream->closed && !m_connection.m_closed)
          resume();
      }

      [[nodiscard]] bool headWritten() const override { return m_headDone; }
      [[nodiscard]] bool clientGone() const override { return m_gone; }
      void onClientGone(std::function<void()> hook) override { m_stream->goneHook = std::move(hook); }
      void closeAfter() override
      {
        // Asked before the head (an early answer that follows): the
        // answer ends the stream; a handler that then writes nothing has
        // its stream reset.
        if (!m_headDone)
        {
          m_closeAsked = true;
          return;
        }
        reset();
      }
      [[nodiscard]] bool closeAsked() const { return m_closeAsked; }
      void reset()
      {
        // Ends this stream (not the connection) when the answer is not
        // whole.
        if (!m_stream->closed && !m_connection.m_closed && !m_stream->outEnded)
        {
          nghttp2_submit_rst_stream(m_connection.m_session, NGHTTP2_FLAG_NONE, m_stream->id, NGHTTP2_INTERNAL_ERROR);
          m_connection.wakeWriter();
        }
      }

    private:
      void check()
      {
        if (m_stream->closed || m_connection.m_closed)
        {
          m_gone = true;
          throw boost::system::system_error(asio::error::connection_reset);
        }
      }
      void resume()
      {
        if (m_stream->deferred)
        {
          m_stream->deferred = false;
          nghttp2_session_resume_data(m_connection.m_session, m_stream->id);
        }
        m_connection.wakeWriter();
      }

      H2Connection& m_connection;
      std::shared_ptr<H2Stream> m_stream;
      unsigned m_status = 0;
      bool m_headDone = false;
      bool m_bodyless = false;
      bool m_gone = false;
      bool m_closeAsked = false;
    };

    // The session's reading and writing, the handlers and the time-outs
    // (ProxyHTTP2.cpp).
    bool open(const std::optional<H2Upgrade>& upgrade);
    void wakeWriter() { m_writeWake.cancel(); }
    void bodyWaitStarts(const std::shared_ptr<H2Stream>& stream);
    void waitBody(const std::shared_ptr<H2Stream>& stream, std::chrono::steady_clock::time_point at);
    void armIdle();
    // Tells the client to go away while no stream is open (the idle
    // time-out, or descriptors run short).
    void goAwayIdle();
    void closeSocket();
    static tcp::socket& lowestOf(tcp::socket& socket) { return socket; }
    static tcp::socket& lowestOf(TlsStream& stream) { return stream.next_layer(); }
    bool readableNow();
    // The stream whose handler waits for body bytes with nothing unread
    // and room for at least a read block left in its buffer, if any.
    H2Stream* directReadTarget() const;
    // Reads what the connection holds now into `buffer`, never waiting: 0
    // when nothing whole is there yet.
    size_t readNow(char* buffer, size_t size, boost::system::error_code& error);
    [[nodiscard]] bool bodyArriving() const;
    bool receive(const char* data, size_t size);
    asio::awaitable<void> reader();
    asio::awaitable<void> writer();
    void startHandler(const std::shared_ptr<H2Stream>& stream);
    void handlerEnded();
    asio::awaitable<void> handle(std::shared_ptr<H2Stream> stream);

    // The nghttp2 callbacks (ProxyHTTP2Callbacks.cpp).
    static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }
    static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                        const uint8_t* value, size_t valuelen, uint8_t, void*);
    bool takeReset();
    void refuseResetFlood();
    static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user);
    static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*);
    static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user);
    static ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                           nghttp2_data_source* source, void*);

    std::shared_ptr<ProxyHttpServer> m_server;
    Stream& m_stream;
    asio::any_io_executor m_executor;
    asio::steady_timer m_writeWake;
    asio::steady_timer m_idle;
    // Set while no stream is open: the connection may be closed to make
    // room for new ones while descriptors run short.
    std::unique_ptr<IdleMark> m_idleMark;
    bool m_tls;
    std::string m_remote;
    nghttp2_session* m_session = nullptr;
    std::map<int32_t, std::shared_ptr<H2Stream>> m_streams;
    int m_handlers = 0;
    bool m_closed = false;
    bool m_failed = false;
    bool m_goaway = false;
    bool m_resetFlood = false;
    double m_resetTokens = h2ResetBudget;
    std::chrono::steady_clock::time_point m_resetsCounted{};
  };
} // namespace reverse_proxy::http2
