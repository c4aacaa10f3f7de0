// reverse_proxy/http2/ProxyHTTP2.cpp - cleartext HTTP/2 on a connection of the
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
#include <reverse_proxy/http/ProxyHTTPServer.hpp>

#include <reverse_proxy/http2/ProxyHTTP2Private.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace reverse_proxy::http2
{
  namespace
  {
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
  } // namespace

  template <class Stream>
  asio::awaitable<void> H2Connection<Stream>::run(std::string buffered, std::optional<H2Upgrade> upgrade,
                                                  std::function<void()>* stopHook)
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
    m_idleMark.reset();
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

  template <class Stream>
  bool H2Connection<Stream>::open(const std::optional<H2Upgrade>& upgrade)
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

  // A body read must end within the body time-out of its start. One
  // timer wait per stream watches all its reads (a timer set and
  // cancelled per read would cost a timer update per read of an
  // upload): each read notes when it began to wait, and the wait, when
  // it ends, waits again for the rest of the open read's time. A read
  // past the time-out resets the stream (not the connection), which
  // fails the handler's read; so does a body that falls behind its pace
  // (the minimum rate, the whole time of a body without token), which
  // the same wait asks a few times a window.
  template <class Stream>
  void H2Connection<Stream>::bodyWaitStarts(const std::shared_ptr<H2Stream>& stream)
  {
    stream->bodyWaiting = true;
    stream->bodyWaitSince = std::chrono::steady_clock::now();
    auto at = stream->bodyWaitSince + m_server->limits().bodyRead;
    if (stream->pace)
    {
      // The wait counts towards the body's pace until its bytes come (the
      // read that takes them ends it).
      stream->pace->readStarts(stream->bodyWaitSince);
      at = std::min(at, stream->pace->nextCheck(stream->bodyWaitSince));
    }
    if (!stream->bodyTimerPending)
      waitBody(stream, at);
  }

  template <class Stream>
  void H2Connection<Stream>::waitBody(const std::shared_ptr<H2Stream>& stream, std::chrono::steady_clock::time_point at)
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
        const auto now = std::chrono::steady_clock::now();
        const auto due = s->bodyWaitSince + self->m_server->limits().bodyRead;
        const bool behind = s->pace && s->pace->verdict(now) != bodyRateWatch::Verdict::Keeps;
        if (now < due && !behind)
          return self->waitBody(s, s->pace ? std::min(due, s->pace->nextCheck(now)) : due);
        nghttp2_submit_rst_stream(self->m_session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        self->wakeWriter();
      });
  }

  // A connection without streams may stay open for the idle time-out;
  // then it is told to go away and closed.
  template <class Stream>
  void H2Connection<Stream>::armIdle()
  {
    if (m_handlers > 0 || m_closed)
      return;
    m_idle.expires_after(m_server->limits().idle);
    m_idle.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!ec && self)
        self->goAwayIdle();
    });
    m_idleMark = IdleMark::make([weak = this->weak_from_this(), executor = m_executor] {
      asio::post(executor, [weak] {
        auto self = weak.lock();
        if (self && self->m_idleMark && self->m_idleMark->wasClosed())
          self->goAwayIdle();
      });
    });
  }

  template <class Stream>
  void H2Connection<Stream>::goAwayIdle()
  {
    if (m_handlers > 0 || m_closed || m_goaway)
      return;
    m_goaway = true;
    nghttp2_submit_goaway(m_session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(m_session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wakeWriter();
  }

  template <class Stream>
  void H2Connection<Stream>::closeSocket()
  {
    boost::system::error_code ignored;
    auto& socket = lowestOf(m_stream);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // Bytes of the client wait in the socket or in the TLS session.
  template <class Stream>
  bool H2Connection<Stream>::readableNow()
  {
    if constexpr (!std::is_same_v<Stream, tcp::socket>)
      if (m_stream.hasPending())
        return true;
    boost::system::error_code ec;
    return lowestOf(m_stream).available(ec) > 0 && !ec;
  }

  template <class Stream>
  typename H2Connection<Stream>::H2Stream* H2Connection<Stream>::directReadTarget() const
  {
    for (const auto& [id, stream] : m_streams)
    {
      H2Stream& s = *stream;
      if (s.readInto && s.unread() == 0 && s.readRoom - s.readFilled >= h2ReadBlock && !s.abandoned && !s.closed &&
          !s.inEnded)
        return &s;
    }
    return nullptr;
  }

  template <class Stream>
  size_t H2Connection<Stream>::readNow(char* buffer, size_t size, boost::system::error_code& error)
  {
    if constexpr (std::is_same_v<Stream, tcp::socket>)
    {
      error = {};
      const size_t ready = m_stream.available(error);
      if (error || ready == 0)
        return 0;
      return m_stream.read_some(asio::buffer(buffer, std::min(size, ready)), error);
    }
    else
      return m_stream.readNow(asio::buffer(buffer, size), error);
  }

  // A request whose body has not all arrived is in progress.
  template <class Stream>
  bool H2Connection<Stream>::bodyArriving() const
  {
    return std::any_of(m_streams.begin(), m_streams.end(), [](const auto& entry) {
      const H2Stream& s = *entry.second;
      return s.started && !s.inEnded && !s.closed && !s.abandoned;
    });
  }

  template <class Stream>
  bool H2Connection<Stream>::receive(const char* data, size_t size)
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

  template <class Stream>
  asio::awaitable<void> H2Connection<Stream>::reader()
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
      // A handler waits for body bytes: what can be read now is read
      // straight into its buffer, where its DATA frames' bytes are moved
      // together (onDataChunk), instead of being copied there from the
      // block. The handler runs before the next read, which then goes into
      // its next buffer. Only a read that completes inside this call may
      // use the handler's buffer: it could be gone once this coroutine
      // waits.
      if (H2Stream* target = directReadTarget(); target && readableNow())
      {
        char* const into = target->readInto + target->readFilled;
        const size_t room = std::min(target->readRoom - target->readFilled, h2BurstReadBlock);
        const size_t n = readNow(into, room, ec);
        if (ec || m_closed)
          break;
        if (n > 0)
        {
          if (!receive(into, n))
            break;
          co_await asio::post(m_executor, use_awaitable);
          continue;
        }
      }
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

  template <class Stream>
  asio::awaitable<void> H2Connection<Stream>::writer()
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

  template <class Stream>
  void H2Connection<Stream>::startHandler(const std::shared_ptr<H2Stream>& stream)
  {
    if (stream->started)
      return;
    stream->started = true;
    auto& request = stream->request;
    request.version = 20;
    request.setRemote(m_remote);
    request.tls = m_tls;
    const auto length = request.headers[http::field::content_length];
    uint64_t declared = 0;
    if (!length.empty() && std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc())
      request.contentLength = declared;
    else if (stream->inEnded)
      request.contentLength = 0;
    else
      request.contentLength = std::nullopt;
    if (!stream->inEnded)
    {
      BodyPace pace = m_server->limits().bodyPace;
      if (requestCarriesToken(request.headers))
        pace.total.reset();
      stream->pace.emplace(pace);
    }
    ++m_handlers;
    m_idle.cancel();
    m_idleMark.reset();
    m_server->requestStarted();
    asio::co_spawn(m_executor, handle(stream),
                   [self = this->shared_from_this()](std::exception_ptr) { self->handlerEnded(); });
  }

  template <class Stream>
  void H2Connection<Stream>::handlerEnded()
  {
    --m_handlers;
    m_server->requestEnded();
    armIdle();
    wakeWriter();
  }

  template <class Stream>
  asio::awaitable<void> H2Connection<Stream>::handle(std::shared_ptr<H2Stream> stream)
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

  // Called by the callbacks (ProxyHTTP2Callbacks.cpp), for both streams.
  template void H2Connection<tcp::socket>::startHandler(const std::shared_ptr<H2Stream>&);
  template void H2Connection<TlsStream>::startHandler(const std::shared_ptr<H2Stream>&);
} // namespace reverse_proxy::http2

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using http2::H2Connection;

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
