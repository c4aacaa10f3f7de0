// reverse_proxy/ProxyHTTP2.cpp - cleartext HTTP/2 on a connection of the
// proxy's HTTP server, by prior knowledge or after an "Upgrade: h2c".
//
// One nghttp2 server session per connection, fed from the socket and
// drained into it by two coroutines on the connection's strand. Every
// stream's request runs the server's handler as a coroutine of its own on
// the same strand, so the session needs no lock. Request bodies are
// flow-controlled: the window opens only as the handler reads, so a slow
// backend holds the client back instead of filling memory, and a wait for
// a body's next bytes longer than the body time-out resets its stream; an
// answer's writer waits while more than a bounded amount of its body is
// unsent.
#include <reverse_proxy/ProxyHTTPServer.hpp>

#include <reverse_proxy/EpisodeLog.hpp>
#include <reverse_proxy/RunContext.hpp>

#include <interop/Format.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using asio::use_awaitable;

  namespace
  {
    constexpr size_t h2ReadBlock = 64 * 1024;
    // The read block while the client's bytes keep coming faster than they
    // are read (an upload): every read of the TLS session then takes the
    // records of several of the small block's reads, and the handler's
    // body reads get larger pieces.
    constexpr size_t h2BurstReadBlock = 256 * 1024;
    constexpr size_t h2PendingOut = 256 * 1024;
    constexpr size_t h2HeaderBytes = 1024 * 1024;
    constexpr uint32_t h2MaxStreams = 250;
    // The request body bytes a client may send ahead of the handler's reads:
    // per stream, and for all the connection's streams together (what a
    // connection holds unread at most). The protocol's default of 64 KiB
    // lets an upload send one such window per round trip to the backend;
    // 1 MiB keeps a loopback upload at the speed of the disk.
    constexpr int32_t h2BodyWindow = 1024 * 1024;
    // Streams the client may reset: a bucket of this many that fills again
    // at h2ResetsPerSecond. A client past it (a rapid-reset flood) is sent
    // GOAWAY and closed.
    constexpr double h2ResetBudget = 64;
    constexpr double h2ResetsPerSecond = 8;

    std::optional<std::string> base64UrlDecode(std::string_view text)
    {
      auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
          return c - 'A';
        if (c >= 'a' && c <= 'z')
          return c - 'a' + 26;
        if (c >= '0' && c <= '9')
          return c - '0' + 52;
        if (c == '-' || c == '+')
          return 62;
        if (c == '_' || c == '/')
          return 63;
        return -1;
      };
      while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
      std::string out;
      uint32_t bits = 0;
      int count = 0;
      for (const char c : text)
      {
        const int v = value(c);
        if (v < 0)
          return std::nullopt;
        bits = (bits << 6) | uint32_t(v);
        count += 6;
        if (count >= 8)
        {
          count -= 8;
          out += char((bits >> count) & 0xff);
        }
      }
      return out;
    }

    EpisodeLog& resetFloodLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("H2Connection::onFrameRecv # Closing HTTP/2 connections that reset streams past their budget");
      return *log;
    }

    bool connectionSpecific(std::string_view name)
    {
      return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
             name == "transfer-encoding" || name == "upgrade";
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

      asio::awaitable<void> run(std::string buffered, std::optional<H2Upgrade> upgrade, std::function<void()>* stopHook)
      {
        if (!open(upgrade))
          co_return;
        auto self = this->shared_from_this();
        if (stopHook)
          *stopHook = [weak = this->weak_from_this()] {
            if (auto alive = weak.lock())
              alive->wakeWriter();
          };
        if (!buffered.empty() && !receive(buffered.data(), buffered.size()))
          m_failed = true;
        armIdle();
        bool readerDone = false;
        if (!m_failed)
          asio::co_spawn(m_executor, reader(), [self, &readerDone](std::exception_ptr) {
            readerDone = true;
            self->m_failed = true;
            self->wakeWriter();
          });
        else
          readerDone = true;
        co_await writer();
        // The socket is done: every handler still running learns it from
        // its next read or write; the session lives until they all ended.
        m_closed = true;
        m_idle.cancel();
        closeSocket();
        for (auto& [id, stream] : m_streams)
        {
          stream->closed = true;
          stream->wake();
          if (!stream->handled && stream->goneHook)
            stream->goneHook();
        }
        while (m_handlers > 0 || !readerDone)
        {
          m_writeWake.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await m_writeWake.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        if (stopHook)
          *stopHook = nullptr;
      }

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
          if (s.unread() == 0 && !s.inEnded && !s.closed && !s.abandoned)
          {
            m_connection.bodyWaitStarts(m_stream);
            while (s.unread() == 0 && !s.inEnded && !s.closed && !s.abandoned)
              co_await s.wait();
            s.bodyWaiting = false;
          }
          if (s.abandoned)
            throw boost::system::system_error(asio::error::operation_aborted);
          if (s.unread() > 0)
          {
            const size_t n = std::min(buffer.size(), s.unread());
            std::memcpy(buffer.data(), s.in.data() + s.inAt, n);
            s.take(n);
            // The whole body is read: its buffer goes.
            if (s.inEnded && s.unread() == 0)
              s.dropIn();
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
          // The connection's window gets back what is held unread; the
          // stream's own window stays shut, so the client stops sending.
          if (!m_connection.m_closed && s.unread() > 0)
          {
            nghttp2_session_consume_connection(m_connection.m_session, s.unread());
            m_connection.wakeWriter();
          }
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
            nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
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

      bool open(const std::optional<H2Upgrade>& upgrade)
      {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0)
          return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &H2Connection::onBeginHeaders);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Connection::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Connection::onFrameRecv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Connection::onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Connection::onStreamClose);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int made = nghttp2_session_server_new2(&m_session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0)
        {
          m_session = nullptr;
          return false;
        }
        if (upgrade)
        {
          const auto settings = base64UrlDecode(upgrade->settings);
          if (!settings || nghttp2_session_upgrade2(m_session, reinterpret_cast<const uint8_t*>(settings->data()),
                                                    settings->size(), upgrade->request.method == "HEAD", nullptr) != 0)
            return false;
          auto stream = std::make_shared<H2Stream>(m_executor);
          stream->id = 1;
          stream->request = upgrade->request;
          stream->inEnded = true;
          m_streams[1] = stream;
          nghttp2_session_set_stream_user_data(m_session, 1, stream.get());
        }
        const nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2MaxStreams},
                                                  {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(h2BodyWindow)}};
        if (nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, entries, std::size(entries)) != 0 ||
            nghttp2_session_set_local_window_size(m_session, NGHTTP2_FLAG_NONE, 0, h2BodyWindow) != 0)
          return false;
        if (upgrade)
          startHandler(m_streams[1]);
        return true;
      }

      void wakeWriter() { m_writeWake.cancel(); }

      // A body read must end within the body time-out of its start. One
      // timer wait per stream watches all its reads (a timer set and
      // cancelled per read would cost a timer update per read of an
      // upload): each read notes when it began to wait, and the wait, when
      // it ends, waits again for the rest of the open read's time. A read
      // past the time-out resets the stream (not the connection), which
      // fails the handler's read.
      void bodyWaitStarts(const std::shared_ptr<H2Stream>& stream)
      {
        stream->bodyWaiting = true;
        stream->bodyWaitSince = std::chrono::steady_clock::now();
        if (!stream->bodyTimerPending)
          waitBody(stream, stream->bodyWaitSince + m_server->limits().bodyRead);
      }

      void waitBody(const std::shared_ptr<H2Stream>& stream, std::chrono::steady_clock::time_point at)
      {
        stream->bodyTimerPending = true;
        stream->bodyTimer.expires_at(at);
        stream->bodyTimer.async_wait(
          [weak = this->weak_from_this(), held = std::weak_ptr<H2Stream>(stream)](boost::system::error_code ec) {
            const auto s = held.lock();
            if (!s)
              return;
            s->bodyTimerPending = false;
            const auto self = weak.lock();
            if (ec || !self || !s->bodyWaiting || s->closed || self->m_closed)
              return;
            const auto due = s->bodyWaitSince + self->m_server->limits().bodyRead;
            if (std::chrono::steady_clock::now() < due)
              return self->waitBody(s, due);
            nghttp2_submit_rst_stream(self->m_session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
            self->wakeWriter();
          });
      }

      // A connection without streams may stay open for the idle time-out;
      // then it is told to go away and closed.
      void armIdle()
      {
        if (m_handlers > 0 || m_closed)
          return;
        m_idle.expires_after(m_server->limits().idle);
        m_idle.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
          auto self = weak.lock();
          if (ec || !self || self->m_handlers > 0 || self->m_closed || self->m_goaway)
            return;
          self->m_goaway = true;
          nghttp2_submit_goaway(self->m_session, NGHTTP2_FLAG_NONE,
                                nghttp2_session_get_last_proc_stream_id(self->m_session), NGHTTP2_NO_ERROR, nullptr, 0);
          self->wakeWriter();
        });
      }

      void closeSocket()
      {
        boost::system::error_code ignored;
        auto& socket = lowestOf(m_stream);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
      }

      static tcp::socket& lowestOf(tcp::socket& socket) { return socket; }
      static tcp::socket& lowestOf(TlsStream& stream) { return stream.next_layer(); }

      // Bytes of the client wait in the socket or in the TLS session.
      bool readableNow()
      {
        if constexpr (!std::is_same_v<Stream, tcp::socket>)
          if (m_stream.hasPending())
            return true;
        boost::system::error_code ec;
        return lowestOf(m_stream).available(ec) > 0 && !ec;
      }

      // A request whose body has not all arrived is in progress.
      [[nodiscard]] bool bodyArriving() const
      {
        return std::any_of(m_streams.begin(), m_streams.end(), [](const auto& entry) {
          const H2Stream& s = *entry.second;
          return s.started && !s.inEnded && !s.closed && !s.abandoned;
        });
      }

      bool receive(const char* data, size_t size)
      {
        const ssize_t used = nghttp2_session_mem_recv(m_session, reinterpret_cast<const uint8_t*>(data), size);
        const bool ok = used >= 0 && !m_resetFlood;
        // The writer runs when there is something to send or the session
        // ends; a read of body data alone (most reads of an upload) gives
        // it nothing to do.
        if (!ok || nghttp2_session_want_write(m_session) || !nghttp2_session_want_read(m_session))
          wakeWriter();
        return ok;
      }

      asio::awaitable<void> reader()
      {
        // Not zeroed: every byte is written before it is read. Held while
        // requests are served; a connection without any waits for its
        // client's next bytes without it (freeing and taking it for every
        // wait of an upload would cost more than the copy). A read that
        // fills the block makes the next block the burst size; that one
        // is kept while a request body is still arriving and given back at
        // the first pause after.
        std::optional<Block> block;
        bool burst = false;
        while (!m_closed)
        {
          boost::system::error_code ec;
          if (!readableNow())
          {
            burst = false;
            if (m_handlers == 0 || (block && block->size() != h2ReadBlock && !bodyArriving()))
              block.reset();
            co_await lowestOf(m_stream).async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
            if (ec || m_closed)
              break;
          }
          const size_t size = burst ? h2BurstReadBlock : h2ReadBlock;
          if (!block || block->size() < size)
            block.emplace(size);
          const size_t n = co_await m_stream.async_read_some(asio::buffer(block->data(), block->size()),
                                                             asio::redirect_error(use_awaitable, ec));
          if (ec || m_closed)
            break;
          burst = n == block->size();
          if (!receive(block->data(), n))
            break;
        }
      }

      asio::awaitable<void> writer()
      {
        std::string out;
        while (true)
        {
          if (m_server->stopping() && !m_goaway)
          {
            m_goaway = true;
            nghttp2_submit_goaway(m_session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m_session),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
          }
          out.clear();
          while (out.size() < h2ReadBlock)
          {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(m_session, &data);
            if (n < 0)
            {
              m_failed = true;
              break;
            }
            if (n == 0)
              break;
            out.append(reinterpret_cast<const char*>(data), size_t(n));
          }
          if (!out.empty())
          {
            boost::system::error_code ec;
            co_await asio::async_write(m_stream, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
            if (ec)
              co_return;
            continue;
          }
          if (m_failed)
            co_return;
          if (!nghttp2_session_want_read(m_session) && !nghttp2_session_want_write(m_session))
            co_return;
          if (m_goaway && m_handlers == 0)
            co_return;
          // Nothing to send: the connection waits without its output buffer.
          std::string().swap(out);
          m_writeWake.expires_at(asio::steady_timer::time_point::max());
          boost::system::error_code ignored;
          co_await m_writeWake.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
      }

      void startHandler(const std::shared_ptr<H2Stream>& stream)
      {
        if (stream->started)
          return;
        stream->started = true;
        auto& request = stream->request;
        request.version = 20;
        request.remoteAddress = m_remote;
        request.remoteIp = m_remote;
        if (m_remote.starts_with('['))
          request.remoteIp = m_remote.substr(1, m_remote.find(']') - 1);
        else if (const size_t colon = m_remote.rfind(':'); colon != std::string::npos)
          request.remoteIp = m_remote.substr(0, colon);
        request.tls = m_tls;
        const auto length = request.headers[http::field::content_length];
        uint64_t declared = 0;
        if (!length.empty() &&
            std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc())
          request.contentLength = declared;
        else if (stream->inEnded)
          request.contentLength = 0;
        else
          request.contentLength = std::nullopt;
        ++m_handlers;
        m_idle.cancel();
        m_server->requestStarted();
        asio::co_spawn(m_executor, handle(stream),
                       [self = this->shared_from_this()](std::exception_ptr) { self->handlerEnded(); });
      }

      void handlerEnded()
      {
        --m_handlers;
        m_server->requestEnded();
        armIdle();
        wakeWriter();
      }

      asio::awaitable<void> handle(std::shared_ptr<H2Stream> stream)
      {
        Body body(*this, stream);
        Writer writer(*this, stream);
        try
        {
          co_await m_server->handler().serve(stream->request, body, writer);
          if (writer.closeAsked() && !writer.headWritten())
            writer.reset();
          else
            co_await writer.finish();
        }
        catch (const std::exception&)
        {
          writer.reset();
        }
        stream->handled = true;
        stream->goneHook = nullptr;
        stream->bodyTimer.cancel();
      }

      static H2Connection& self(void* user) { return *static_cast<H2Connection*>(user); }

      static int onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user)
      {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST)
          return 0;
        auto& c = self(user);
        auto stream = std::make_shared<H2Stream>(c.m_executor);
        stream->id = frame->hd.stream_id;
        c.m_streams[stream->id] = stream;
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        return 0;
      }

      static int onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void*)
      {
        if (frame->hd.type != NGHTTP2_HEADERS)
          return 0;
        auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (!stream || stream->started)
          return 0; // trailers: not passed on
        stream->headerBytes += namelen + valuelen + 32;
        if (stream->headerBytes > h2HeaderBytes)
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        auto& request = stream->request;
        if (n == ":method")
          request.method = v;
        else if (n == ":path")
          request.target = v;
        else if (n == ":authority")
        {
          if (request.headers[http::field::host].empty())
            request.headers.set(http::field::host, v);
        }
        else if (n.starts_with(':'))
          return 0;
        else if (n == "host")
          request.headers.set(http::field::host, v);
        else
          request.headers.insert(boost::beast::string_view(n.data(), n.size()),
                                 boost::beast::string_view(v.data(), v.size()));
        return 0;
      }

      // Counts one reset of the client's; false once the budget is spent.
      bool takeReset()
      {
        const auto now = std::chrono::steady_clock::now();
        if (m_resetsCounted == std::chrono::steady_clock::time_point{})
          m_resetsCounted = now;
        m_resetTokens =
          std::min(h2ResetBudget,
                   m_resetTokens + std::chrono::duration<double>(now - m_resetsCounted).count() * h2ResetsPerSecond);
        m_resetsCounted = now;
        if (m_resetTokens < 1)
          return false;
        m_resetTokens -= 1;
        return true;
      }

      // A client past its reset budget: GOAWAY, and no stream of it is
      // started from now on; the reader stops after this input.
      void refuseResetFlood()
      {
        if (m_resetFlood)
          return;
        m_resetFlood = true;
        m_goaway = true;
        nghttp2_submit_goaway(m_session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m_session),
                              NGHTTP2_ENHANCE_YOUR_CALM, nullptr, 0);
        resetFloodLog().count(interop::format("the first from %v", m_remote));
        wakeWriter();
      }

      static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user)
      {
        auto& c = self(user);
        if (frame->hd.type == NGHTTP2_RST_STREAM)
        {
          if (!c.takeReset())
            c.refuseResetFlood();
          return 0;
        }
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA)
          return 0;
        auto* raw = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        if (!raw)
          return 0;
        const auto found = c.m_streams.find(frame->hd.stream_id);
        if (found == c.m_streams.end())
          return 0;
        auto stream = found->second;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)
        {
          stream->inEnded = true;
          stream->wake();
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
        {
          if (stream->request.method.empty() || (stream->request.target.empty() && stream->request.method != "CONNECT"))
          {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_PROTOCOL_ERROR);
            return 0;
          }
          // Handlers count against the limit until they have ended, also
          // where their stream was reset: a reset frees no place early.
          if (c.m_goaway || c.m_handlers >= int(h2MaxStreams))
          {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_REFUSED_STREAM);
            return 0;
          }
          c.startHandler(stream);
        }
        return 0;
      }

      static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*)
      {
        auto* stream = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
        if (!stream)
        {
          // A stream already gone: its window is given back at once.
          nghttp2_session_consume(session, id, len);
          return 0;
        }
        if (stream->abandoned)
        {
          // A body given up: its bytes are dropped, and only the
          // connection's window is given back.
          nghttp2_session_consume_connection(session, len);
          return 0;
        }
        stream->put(reinterpret_cast<const char*>(data), len);
        stream->wake();
        return 0;
      }

      static int onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user)
      {
        auto& c = self(user);
        const auto found = c.m_streams.find(id);
        if (found == c.m_streams.end())
          return 0;
        auto stream = found->second;
        c.m_streams.erase(found);
        stream->closed = true;
        stream->wake();
        if (!stream->handled && stream->goneHook)
          stream->goneHook();
        return 0;
      }

      static ssize_t readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source* source, void*)
      {
        auto& s = *static_cast<H2Stream*>(source->ptr);
        const size_t pending = s.out.size() - s.outOffset;
        if (pending == 0)
        {
          if (s.outEnded)
          {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
          }
          s.deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        const size_t n = std::min(length, pending);
        std::memcpy(buf, s.out.data() + s.outOffset, n);
        s.outOffset += n;
        if (s.outOffset == s.out.size())
        {
          s.out.clear();
          s.outOffset = 0;
          if (s.outEnded)
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        else if (s.outOffset > h2PendingOut)
        {
          s.out.erase(0, s.outOffset);
          s.outOffset = 0;
        }
        s.wake();
        return ssize_t(n);
      }

      std::shared_ptr<ProxyHttpServer> m_server;
      Stream& m_stream;
      asio::any_io_executor m_executor;
      asio::steady_timer m_writeWake;
      asio::steady_timer m_idle;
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
  }

  template <class Stream>
  asio::awaitable<void> serveHttp2(std::shared_ptr<ProxyHttpServer> server, Stream& stream, std::string buffered,
                                   std::optional<H2Upgrade> upgrade, bool tls, std::string remote,
                                   std::function<void()>* stopHook)
  {
    auto executor = co_await asio::this_coro::executor;
    auto connection =
      std::make_shared<H2Connection<Stream>>(std::move(server), stream, executor, tls, std::move(remote));
    co_await connection->run(std::move(buffered), std::move(upgrade), stopHook);
  }

  template asio::awaitable<void> serveHttp2(std::shared_ptr<ProxyHttpServer>, tcp::socket&, std::string,
                                            std::optional<H2Upgrade>, bool, std::string, std::function<void()>*);
  template asio::awaitable<void> serveHttp2(std::shared_ptr<ProxyHttpServer>, TlsStream&, std::string,
                                            std::optional<H2Upgrade>, bool, std::string, std::function<void()>*);
}
