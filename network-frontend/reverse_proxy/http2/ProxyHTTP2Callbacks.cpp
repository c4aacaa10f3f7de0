// reverse_proxy/http2/ProxyHTTP2Callbacks.cpp - the nghttp2 callbacks of the HTTP/2
// side of a proxy connection: request heads and bodies as the session
// parses them, the streams' ends, the reset budget, and the answer bytes
// the session takes from each stream.
#include <reverse_proxy/http2/ProxyHTTP2Private.hpp>

#include <reverse_proxy/admission/EpisodeLog.hpp>

#include <interop/Format.hpp>

#include <algorithm>
#include <cstring>

namespace reverse_proxy::http2
{
  namespace
  {
    EpisodeLog& resetFloodLog()
    {
      static EpisodeLog* const log =
        new EpisodeLog("H2Connection::onFrameRecv # Closing HTTP/2 connections that reset streams past their budget");
      return *log;
    }
  } // namespace

  template <class Stream>
  int H2Connection<Stream>::onBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user)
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

  template <class Stream>
  int H2Connection<Stream>::onHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*)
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
  template <class Stream>
  bool H2Connection<Stream>::takeReset()
  {
    const auto now = std::chrono::steady_clock::now();
    if (m_resetsCounted == std::chrono::steady_clock::time_point{})
      m_resetsCounted = now;
    m_resetTokens = std::min(
      h2ResetBudget, m_resetTokens + std::chrono::duration<double>(now - m_resetsCounted).count() * h2ResetsPerSecond);
    m_resetsCounted = now;
    if (m_resetTokens < 1)
      return false;
    m_resetTokens -= 1;
    return true;
  }

  // A client past its reset budget: GOAWAY, and no stream of it is
  // started from now on; the reader stops after this input.
  template <class Stream>
  void H2Connection<Stream>::refuseResetFlood()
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

  template <class Stream>
  int H2Connection<Stream>::onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user)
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

  template <class Stream>
  int H2Connection<Stream>::onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                                        void*)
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
    // A read that waits with nothing unread takes the bytes into its own
    // buffer; what does not fit waits in `in`, after them. The bytes may
    // lie in that buffer already, further on (the connection read into
    // it): they move down over the frames' headers.
    if (stream->readInto && stream->unread() == 0 && stream->readFilled < stream->readRoom)
    {
      const size_t n = std::min(len, stream->readRoom - stream->readFilled);
      std::memmove(stream->readInto + stream->readFilled, data, n);
      stream->readFilled += n;
      data += n;
      len -= n;
    }
    if (len > 0)
      stream->put(reinterpret_cast<const char*>(data), len);
    stream->wake();
    return 0;
  }

  template <class Stream>
  int H2Connection<Stream>::onStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user)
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

  template <class Stream>
  ssize_t H2Connection<Stream>::readOut(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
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

  // The callbacks the session is given (open), for both streams.
  template int H2Connection<tcp::socket>::onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  template int H2Connection<tcp::socket>::onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                                                   const uint8_t*, size_t, uint8_t, void*);
  template int H2Connection<tcp::socket>::onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  template int H2Connection<tcp::socket>::onDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t,
                                                      void*);
  template int H2Connection<tcp::socket>::onStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  template ssize_t H2Connection<tcp::socket>::readOut(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                                      nghttp2_data_source*, void*);
  template int H2Connection<TlsStream>::onBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  template int H2Connection<TlsStream>::onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                                                 const uint8_t*, size_t, uint8_t, void*);
  template int H2Connection<TlsStream>::onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  template int H2Connection<TlsStream>::onDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  template int H2Connection<TlsStream>::onStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  template ssize_t H2Connection<TlsStream>::readOut(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                                                    nghttp2_data_source*, void*);
} // namespace reverse_proxy::http2
