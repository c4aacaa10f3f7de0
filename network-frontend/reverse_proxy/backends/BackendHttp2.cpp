// reverse_proxy/backends/BackendHttp2.cpp - one request to a backend over HTTP/2.
#include <reverse_proxy/backends/BackendHttp2.hpp>

#include <reverse_proxy/tls/BackendTls.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using asio::use_awaitable;

  namespace
  {
    constexpr size_t h2Block = 64 * 1024;
    // The body bytes of the client held for the backend at most, and the
    // backend's window for the answer (stream and connection).
    constexpr size_t h2BodyHeld = 64 * 1024;
    constexpr int32_t h2Window = 256 * 1024;
    constexpr size_t h2HeaderLimit = 1024 * 1024;
    constexpr auto h2ContinueWait = std::chrono::seconds(1);
    constexpr auto h2Linger = std::chrono::seconds(1);

    std::string lowerName(std::string_view name)
    {
      std::string out(name);
      std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      return out;
    }

    // The state of the one stream of a client session; every member is
    // used on the exchange's strand.
    class H2Exchange
    {
    public:
      H2Exchange(std::shared_ptr<BackendStream> socket, asio::any_io_executor executor)
        : m_socket(std::move(socket)),
          m_wake(executor, asio::steady_timer::time_point::max()),
          m_headTimer(executor),
          m_continueWait(executor),
          m_linger(executor)
      {
      }
      ~H2Exchange()
      {
        if (m_session)
          nghttp2_session_del(m_session);
      }
      H2Exchange(const H2Exchange&) = delete;
      H2Exchange& operator=(const H2Exchange&) = delete;

      bool start(const BackendHttp2Request& request)
      {
        nghttp2_session_callbacks* callbacks = nullptr;
        if (nghttp2_session_callbacks_new(&callbacks) != 0)
          return false;
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &H2Exchange::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &H2Exchange::onFrameRecv);
        nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &H2Exchange::onFrameSend);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &H2Exchange::onDataChunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &H2Exchange::onStreamClose);
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        // The answer's window opens as far as the client took its bytes.
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int made = nghttp2_session_client_new2(&m_session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (made != 0)
          return false;
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(h2Window)}};
        if (nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, settings, 2) != 0 ||
            nghttp2_session_set_local_window_size(m_session, NGHTTP2_FLAG_NONE, 0, h2Window) != 0)
          return false;

        m_hasBody = request.hasBody;
        m_requestSent = false;
        std::vector<std::pair<std::string, std::string>> fields;
        fields.emplace_back(":method", request.method);
        fields.emplace_back(":scheme", "https");
        fields.emplace_back(":authority", request.authority);
        fields.emplace_back(":path", request.path);
        for (const auto& field : request.headers)
        {
          const std::string name = lowerName(std::string_view(field.name_string().data(), field.name_string().size()));
          if (name == "host" || name == "connection" || name == "upgrade" || name == "transfer-encoding" ||
              name == "keep-alive" || name == "proxy-connection" || name == "te")
            continue;
          fields.emplace_back(name, std::string(field.value().data(), field.value().size()));
        }
        std::vector<nghttp2_nv> nva;
        nva.reserve(fields.size());
        for (auto& [name, value] : fields)
          nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                         value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider provider{};
        provider.read_callback = &H2Exchange::readBody;
        m_stream = nghttp2_submit_request(m_session, nullptr, nva.data(), nva.size(),
                                          request.hasBody ? &provider : nullptr, this);
        return m_stream > 0;
      }

      // Sends what the session has to send; one writer at a time, and
      // every caller returns only when the session's bytes are written.
      asio::awaitable<void> flush()
      {
        while (m_writing)
          co_await wait();
        m_writing = true;
        std::string out;
        while (!m_writeFailed)
        {
          out.clear();
          while (out.size() < h2Block)
          {
            const uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(m_session, &data);
            if (n < 0)
            {
              failWrite(std::string("http2: ") + nghttp2_strerror(int(n)));
              break;
            }
            if (n == 0)
              break;
            out.append(reinterpret_cast<const char*>(data), size_t(n));
          }
          if (out.empty())
            break;
          boost::system::error_code ec;
          co_await asio::async_write(*m_socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
          if (ec)
            failWrite(ec.message());
        }
        m_writing = false;
        notify();
      }

      // Reads the backend's frames until the connection ends; `self` keeps
      // the state alive for it. After the exchange ended, what still comes
      // is read and dropped until the backend closes (or a second passed),
      // so that the connection does not end with unread bytes, which would
      // reset it before the backend read the RST_STREAM and GOAWAY.
      asio::awaitable<void> readLoop(std::shared_ptr<H2Exchange> self)
      {
        Block block(h2Block);
        while (!m_readEnded)
        {
          boost::system::error_code ec;
          const size_t n = co_await m_socket->async_read_some(asio::buffer(block.data(), block.size()),
                                                              asio::redirect_error(use_awaitable, ec));
          if (m_finished)
          {
            if (ec)
              break;
            continue;
          }
          if (ec)
          {
            failRead(ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? std::string("EOF")
                                                                                        : ec.message());
            break;
          }
          const ssize_t used = nghttp2_session_mem_recv(m_session, reinterpret_cast<const uint8_t*>(block.data()), n);
          if (used < 0)
          {
            failRead(std::string("http2: ") + nghttp2_strerror(int(used)));
            break;
          }
          notify();
          co_await flush();
        }
        m_linger.cancel();
        boost::system::error_code ignored;
        m_socket->close(ignored);
        notify();
        (void)self;
      }

      // Passes the client's body to the stream, holding a block at most.
      asio::awaitable<void> sendBody(RequestBody& body, bool expectContinue)
      {
        if (!m_hasBody)
          co_return;
        m_body = &body;
        if (expectContinue)
        {
          m_continueWait.expires_after(h2ContinueWait);
          boost::system::error_code ignored;
          co_await m_continueWait.async_wait(asio::redirect_error(use_awaitable, ignored));
        }
        Block block(h2Block);
        while (!m_finished && !m_bodyStopped && !m_bodyEnded)
        {
          if (m_bodyOut.size() >= h2BodyHeld)
          {
            co_await wait();
            continue;
          }
          size_t n = 0;
          try
          {
            n = co_await body.read(asio::buffer(block.data(), block.size()));
          }
          catch (const boost::system::system_error&)
          {
            if (m_bodyStopped || m_finished)
              break;
            m_bodyFailed = true;
            cancel();
            break;
          }
          if (m_bodyStopped || m_finished)
            break;
          if (n == 0)
            m_bodyEnded = true;
          else
            m_bodyOut.append(block.data(), n);
          if (m_deferred)
          {
            m_deferred = false;
            nghttp2_session_resume_data(m_session, m_stream);
          }
          co_await flush();
        }
      }

      // Waits for the answer and passes it to the client.
      asio::awaitable<void> answer(Exchange& exchange, const BackendHttp2Request& request, BackendHttp2Result& result)
      {
        bool headTimerArmed = false;
        while (!m_headDone && !ended())
        {
          if (m_requestSent && !headTimerArmed && request.responseHeader)
          {
            headTimerArmed = true;
            m_headTimer.expires_after(*request.responseHeader);
            m_headTimer.async_wait([this](boost::system::error_code waited) {
              if (waited || m_headDone)
                return;
              m_headTimedOut = true;
              cancel();
            });
          }
          co_await wait();
        }
        m_headTimer.cancel();
        if (!m_headDone)
        {
          co_await end(result);
          co_return;
        }
        if (!m_requestSent)
        {
          // The backend answered for good before it took the whole body:
          // the rest is given up (the stream is reset at the end).
          result.early = true;
          m_bodyStopped = true;
          m_continueWait.cancel();
          exchange.body.abandon();
          notify();
        }
        try
        {
          co_await exchange.writer.writeHead(m_status, m_headers);
          while (true)
          {
            if (!m_bodyIn.empty())
            {
              std::string piece;
              piece.swap(m_bodyIn);
              co_await exchange.writer.writeBody(asio::buffer(piece));
              nghttp2_session_consume(m_session, m_stream, piece.size());
              co_await flush();
              continue;
            }
            if (m_remoteEnded || m_closed || ended())
              break;
            co_await wait();
          }
          if (whole())
            co_await exchange.writer.finish();
        }
        catch (const boost::system::system_error&)
        {
          // The client is gone: the stream is reset.
          m_clientGone = true;
          cancel();
        }
        co_await end(result);
      }

      // An early end of the request: the stream is reset.
      void cancel()
      {
        m_cancelled = true;
        notify();
      }

      [[nodiscard]] bool clientGone() const { return m_clientGone; }

    private:
      bool ended() const { return m_closed || m_readEnded || m_cancelled; }
      // The answer came whole: its end seen, the stream not reset.
      bool whole() const
      {
        return m_headDone && m_remoteEnded && !m_cancelled && (!m_closed || m_closeCode == NGHTTP2_NO_ERROR);
      }

      // Resets the stream if it is still open, says GOAWAY, and ends the
      // connection.
      asio::awaitable<void> end(BackendHttp2Result& result)
      {
        const bool complete = whole();
        if (m_body && !m_bodyEnded)
          m_body->abandon();
        if (!m_closed && !m_writeFailed)
          nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, m_stream, NGHTTP2_CANCEL);
        if (!m_writeFailed)
        {
          nghttp2_submit_goaway(m_session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR, nullptr, 0);
          co_await flush();
        }
        m_finished = true;
        m_bodyStopped = true;
        m_continueWait.cancel();
        notify();
        // The reader drains the connection a second at most, then it ends.
        m_linger.expires_after(h2Linger);
        m_linger.async_wait([socket = m_socket](boost::system::error_code waited) {
          if (waited)
            return;
          boost::system::error_code ignored;
          socket->close(ignored);
        });
        result.headTimedOut = m_headTimedOut;
        result.bodyFailed = m_bodyFailed;
        if (complete)
          co_return;
        result.refused = !m_headDone && m_closed && m_closeCode == NGHTTP2_REFUSED_STREAM;
        if (m_headTimedOut)
          result.failure = "timeout awaiting response headers";
        else if (!m_failure.empty())
          result.failure = m_failure;
        else if (m_closed && m_closeCode != NGHTTP2_NO_ERROR)
          result.failure = std::string("stream error: ") + nghttp2_http2_strerror(m_closeCode);
        else if (m_cancelled)
          result.failure = "context canceled";
        else
          result.failure = "unexpected EOF";
      }

      asio::awaitable<void> wait()
      {
        boost::system::error_code ignored;
        co_await m_wake.async_wait(asio::redirect_error(use_awaitable, ignored));
      }
      void notify() { m_wake.cancel(); }

      // The connection takes no more bytes: what the backend sent before
      // (a GOAWAY, say) is still read.
      void failWrite(std::string text)
      {
        if (m_failure.empty())
          m_failure = std::move(text);
        m_writeFailed = true;
        notify();
      }
      // Nothing more comes from the backend.
      void failRead(std::string text)
      {
        if (m_failure.empty())
          m_failure = std::move(text);
        m_readEnded = true;
        notify();
      }

      static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                          const uint8_t* value, size_t valueLength, uint8_t, void* user)
      {
        auto* self = static_cast<H2Exchange*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->m_stream || self->m_headDone)
          return 0;
        self->m_headerBytes += nameLength + valueLength + 32;
        if (self->m_headerBytes > h2HeaderLimit)
        {
          self->m_failure = "http2: answer head too large";
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
        const std::string_view text(reinterpret_cast<const char*>(value), valueLength);
        if (key == ":status")
        {
          unsigned status = 0;
          for (const char c : text)
            status = status * 10 + unsigned(c - '0');
          self->m_status = status;
        }
        else if (!key.starts_with(':'))
          self->m_headers.insert(key, text);
        return 0;
      }

      static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user)
      {
        auto* self = static_cast<H2Exchange*>(user);
        if (frame->hd.stream_id != self->m_stream)
          return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !self->m_headDone)
        {
          if (self->m_status >= 100 && self->m_status < 200)
          {
            // An interim answer: it lets a held body go.
            self->m_headers.clear();
            self->m_headerBytes = 0;
            self->m_continueWait.cancel();
          }
          else
            self->m_headDone = true;
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
          self->m_remoteEnded = true;
        self->notify();
        return 0;
      }

      static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user)
      {
        auto* self = static_cast<H2Exchange*>(user);
        if (frame->hd.stream_id == self->m_stream &&
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        {
          self->m_requestSent = true;
          self->notify();
        }
        return 0;
      }

      static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user)
      {
        auto* self = static_cast<H2Exchange*>(user);
        if (id == self->m_stream)
        {
          self->m_bodyIn.append(reinterpret_cast<const char*>(data), length);
          self->notify();
        }
        return 0;
      }

      static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user)
      {
        auto* self = static_cast<H2Exchange*>(user);
        if (id == self->m_stream)
        {
          self->m_closed = true;
          self->m_closeCode = code;
          self->notify();
        }
        return 0;
      }

      static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user)
      {
        auto* self = static_cast<H2Exchange*>(user);
        if (self->m_bodyOut.empty())
        {
          if (self->m_bodyEnded)
          {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
            return 0;
          }
          self->m_deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        }
        const size_t n = std::min(length, self->m_bodyOut.size());
        std::memcpy(buffer, self->m_bodyOut.data(), n);
        self->m_bodyOut.erase(0, n);
        if (self->m_bodyOut.empty() && self->m_bodyEnded)
          *flags |= NGHTTP2_DATA_FLAG_EOF;
        self->notify();
        return ssize_t(n);
      }

      std::shared_ptr<BackendStream> m_socket;
      nghttp2_session* m_session = nullptr;
      int32_t m_stream = -1;
      asio::steady_timer m_wake;
      asio::steady_timer m_headTimer;
      asio::steady_timer m_continueWait;
      asio::steady_timer m_linger;
      bool m_writing = false;
      bool m_writeFailed = false;
      bool m_readEnded = false;
      bool m_finished = false;
      bool m_cancelled = false;
      bool m_clientGone = false;
      bool m_headTimedOut = false;
      std::string m_failure;
      // The request.
      bool m_hasBody = false;
      bool m_requestSent = false;
      std::string m_bodyOut;
      bool m_bodyEnded = false;
      bool m_bodyStopped = false;
      bool m_bodyFailed = false;
      bool m_deferred = false;
      RequestBody* m_body = nullptr;
      // The answer.
      unsigned m_status = 0;
      http::fields m_headers;
      size_t m_headerBytes = 0;
      bool m_headDone = false;
      bool m_remoteEnded = false;
      std::string m_bodyIn;
      bool m_closed = false;
      uint32_t m_closeCode = NGHTTP2_NO_ERROR;
    };
  }

  asio::awaitable<BackendHttp2Result> exchangeHttp2(std::shared_ptr<BackendStream> socket,
                                                    const BackendHttp2Request& request, Exchange& exchange)
  {
    auto executor = co_await asio::this_coro::executor;
    BackendHttp2Result result;
    auto h2 = std::make_shared<H2Exchange>(socket, executor);
    if (!h2->start(request))
    {
      boost::system::error_code ignored;
      socket->close(ignored);
      result.failure = "http2: the client session could not be made";
      co_return result;
    }
    // An early end of the request resets the stream on this strand.
    exchange.context->setHook([weak = std::weak_ptr<H2Exchange>(h2), executor] {
      asio::post(executor, [weak] {
        if (auto alive = weak.lock())
          alive->cancel();
      });
    });
    co_await h2->flush();
    // The reader outlives the exchange by the connection's drain.
    asio::co_spawn(executor, h2->readLoop(h2), asio::detached);
    {
      using namespace asio::experimental::awaitable_operators;
      co_await (h2->sendBody(exchange.body, request.expectContinue) && h2->answer(exchange, request, result));
    }
    exchange.context->clearHook();
    if (h2->clientGone())
      exchange.context->end(RequestContext::End::ClientGone);
    co_return result;
  }
}
