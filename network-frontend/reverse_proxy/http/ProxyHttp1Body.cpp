// reverse_proxy/http/ProxyHttp1Body.cpp - the reading side of the HTTP server's
// HTTP/1.x connections: request bodies in pieces, the watch for a client
// that leaves, and the deadlines of heads, bodies and idle connections.
#include <reverse_proxy/http/ProxyHttp1ConnectionPrivate.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>

namespace reverse_proxy::http1
{
  namespace
  {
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
  } // namespace

  template <class Stream>
  asio::awaitable<size_t> Http1Connection<Stream>::Body::read(asio::mutable_buffer buffer)
  {
    if (m_failure != Failure::None)
      throw boost::system::system_error(m_failure == Failure::Abandoned ? asio::error::operation_aborted
                                        : m_failure == Failure::Stalled ? asio::error::timed_out
                                                                        : asio::error::connection_aborted);
    if (m_expectContinue)
    {
      m_expectContinue = false;
      co_await asio::async_write(*m_connection.m_stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                                 use_awaitable);
    }
    if (m_left)
      co_return co_await readDeclared(buffer);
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
      if (ec == http::error::need_buffer)
        ec = {};
      const size_t before = filled;
      filled = buffer.size() - m_parser.get().body().size;
      m_connection.bodyReadEnds(filled - before);
      if (ec)
      {
        m_connection.stopBodyTimer();
        m_connection.m_closeAfter = true;
        if (m_connection.m_bodyStalled)
          m_failure = Failure::Stalled;
        else if (m_failure != Failure::Abandoned)
          m_failure = isParseError(ec) ? Failure::Malformed : Failure::Transport;
        throw boost::system::system_error(m_failure == Failure::Stalled ? asio::error::timed_out : ec);
      }
    }
    if (filled > 0)
      co_return filled;
    reachedEnd();
    co_return 0;
  }

  template <class Stream>
  asio::awaitable<size_t> Http1Connection<Stream>::Body::readDeclared(asio::mutable_buffer buffer)
  {
    // A body of declared length needs no parser: the bytes read ahead with
    // the head first, then reads straight into the handler's buffer (for
    // TLS, decrypted there), never past the body's end, where the next
    // request begins.
    char* const into = static_cast<char*>(buffer.data());
    const size_t room = size_t(std::min<uint64_t>(buffer.size(), *m_left));
    const size_t goal = std::min(room, bodyPieceGoal);
    size_t filled = 0;
    if (room > 0 && m_connection.m_buffer.size() > 0)
    {
      filled = asio::buffer_copy(asio::buffer(into, room), m_connection.m_buffer.data());
      m_connection.m_buffer.consume(filled);
    }
    while (filled < room)
    {
      // Past the first bytes, only what is readable without waiting joins
      // this piece.
      if (filled >= goal || (filled > 0 && !m_connection.readableNow()))
        break;
      // The body's bytes must keep coming: the time-out runs per read.
      m_connection.bodyReadStarts(m_connection.m_server->limits().bodyRead);
      boost::system::error_code ec;
      const size_t got = co_await m_connection.m_stream->async_read_some(asio::buffer(into + filled, room - filled),
                                                                         asio::redirect_error(use_awaitable, ec));
      m_connection.bodyReadEnds(ec ? 0 : got);
      if (ec)
      {
        m_connection.stopBodyTimer();
        m_connection.m_closeAfter = true;
        // A body cut short by the client's end is broken, as the parser
        // finds it (answered 400); any other failure is the connection's.
        if (m_connection.m_bodyStalled)
          m_failure = Failure::Stalled;
        else if (m_failure != Failure::Abandoned)
          m_failure = ec == asio::error::eof ? Failure::Malformed : Failure::Transport;
        throw boost::system::system_error(m_failure == Failure::Stalled ? asio::error::timed_out : ec);
      }
      filled += got;
    }
    *m_left -= filled;
    if (filled > 0)
      co_return filled;
    reachedEnd();
    co_return 0;
  }

  template <class Stream>
  void Http1Connection<Stream>::Body::stall()
  {
    if (complete() || m_failure != Failure::None)
      return;
    m_failure = Failure::Stalled;
    m_connection.m_bodyStalled = true;
    m_connection.m_closeAfter = true;
    m_connection.stopBodyTimer();
    boost::system::error_code ignored;
    lowest(*m_connection.m_stream).cancel(ignored);
  }

  template <class Stream>
  void Http1Connection<Stream>::Body::reachedEnd()
  {
    m_connection.stopBodyTimer();
    // A kept connection holds no body-sized buffer while it idles.
    m_connection.m_buffer.shrink_to_fit();
    m_connection.m_bodyDone = true;
    m_connection.startWatch();
  }

  template <class Stream>
  void Http1Connection<Stream>::Body::abandon()
  {
    if (complete() || m_failure != Failure::None)
      return;
    m_failure = Failure::Abandoned;
    m_connection.m_closeAfter = true;
    m_connection.stopBodyTimer();
    // A read in progress ends now (operation_aborted); nothing else
    // waits on the socket while the body is read.
    boost::system::error_code ignored;
    lowest(*m_connection.m_stream).cancel(ignored);
  }

  // For a request that asks to learn of its client leaving (streams,
  // whose backend may stay silent for long), a read on the connection
  // once the body is in notices the client leave; bytes it reads (a
  // pipelined request) stay for the next request. Other requests learn
  // it from their next write: the watch costs a fifth of the
  // throughput of short requests.
  template <class Stream>
  void Http1Connection<Stream>::startWatch()
  {
    // Bytes already ahead are the next request: the client is still
    // there, and a read would wait for more than it sends.
    if (m_watching || m_closed || m_noWatch || m_buffer.size() > 0 || !m_goneHook || !m_bodyDone)
      return;
    m_watching = true;
    asio::co_spawn(m_strand, watch(), [self = this->shared_from_this()](std::exception_ptr) {});
  }

  template <class Stream>
  asio::awaitable<void> Http1Connection<Stream>::watch()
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
  template <class Stream>
  bool Http1Connection<Stream>::readableNow()
  {
    if constexpr (!std::is_same_v<Stream, tcp::socket>)
      if (m_stream->hasPending())
        return true;
    boost::system::error_code ec;
    return lowest(*m_stream).available(ec) > 0 && !ec;
  }

  // Waits until the client's bytes (or its end) can be read, without
  // a buffer; bytes a TLS session already took from the socket count.
  template <class Stream>
  asio::awaitable<void> Http1Connection<Stream>::waitReadable(boost::system::error_code& ec)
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

  // Closes the connection when `limit` passes before the deadline is
  // set again or lifted (disarm). One timer wait serves the deadlines
  // one after another: a later deadline leaves the wait as it is (when
  // it ends it waits again for the rest), only an earlier one sets the
  // timer anew, so that a busy keep-alive connection sets no timer per
  // request (each set and cancel cost a handler run and a system call).
  template <class Stream>
  void Http1Connection<Stream>::arm(std::chrono::milliseconds limit)
  {
    const auto at = std::chrono::steady_clock::now() + limit;
    m_deadline = at;
    if (!m_timerPending || at < m_timerAt)
      waitDeadline(at);
  }

  template <class Stream>
  void Http1Connection<Stream>::disarm()
  {
    m_deadline = std::chrono::steady_clock::time_point::max();
  }

  template <class Stream>
  void Http1Connection<Stream>::waitDeadline(std::chrono::steady_clock::time_point at)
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
  //
  // The same wait asks the body's pace (m_pace) whether the body still
  // keeps it: its minimum rate once the grace period has passed and, for a
  // request without a token, its whole time. Both count only the time reads
  // wait for the client, so a backend that takes the bytes slowly never
  // makes its client too slow. A body that stalls or falls behind ends its
  // read; the request is answered 408.
  template <class Stream>
  void Http1Connection<Stream>::bodyReadStarts(std::chrono::milliseconds limit)
  {
    m_bodyReadSince = std::chrono::steady_clock::now();
    m_bodyReadLimit = limit;
    m_bodyReadOpen = true;
    auto at = m_bodyReadSince + limit;
    if (m_pace)
    {
      m_pace->readStarts(m_bodyReadSince);
      at = std::min(at, m_pace->nextCheck(m_bodyReadSince));
    }
    if (!m_bodyWaitPending)
      waitBodyRead(at);
  }

  template <class Stream>
  void Http1Connection<Stream>::bodyReadEnds(size_t bytes)
  {
    m_bodyReadOpen = false;
    if (m_pace)
      m_pace->readEnds(std::chrono::steady_clock::now(), bytes);
  }

  template <class Stream>
  void Http1Connection<Stream>::stallBody(const char* why)
  {
    m_bodyStalled = true;
    m_bodyReadOpen = false;
    proxyLogger().logDebug("ProxyHttp1Connection::stallBody # the request body of %v %v; answered 408", m_remote, why);
    // The read in progress ends now (operation_aborted); nothing else
    // waits on the socket while the body is read.
    boost::system::error_code ignored;
    lowest(*m_stream).cancel(ignored);
  }

  template <class Stream>
  void Http1Connection<Stream>::waitBodyRead(std::chrono::steady_clock::time_point at)
  {
    m_bodyWaitPending = true;
    m_bodyTimer.expires_at(at);
    m_bodyTimer.async_wait([self = this->shared_from_this()](boost::system::error_code) {
      self->m_bodyWaitPending = false;
      if (!self->m_bodyReadOpen || self->m_closed)
        return;
      const auto now = std::chrono::steady_clock::now();
      const auto due = self->m_bodyReadSince + self->m_bodyReadLimit;
      if (now >= due)
        return self->stallBody("stopped coming");
      if (!self->m_pace)
        return self->waitBodyRead(due);
      switch (self->m_pace->verdict(now))
      {
      case bodyRateWatch::Verdict::TooSlow:
        return self->stallBody("fell below the minimum rate");
      case bodyRateWatch::Verdict::TooLong:
        return self->stallBody("took longer than a body without token may");
      case bodyRateWatch::Verdict::Keeps:
        break;
      }
      self->waitBodyRead(std::min(due, self->m_pace->nextCheck(now)));
    });
  }

  template <class Stream>
  void Http1Connection<Stream>::stopBodyTimer()
  {
    m_bodyReadOpen = false;
    if (m_bodyWaitPending)
      m_bodyTimer.cancel();
  }

  // The members defined here, for both streams.
  template asio::awaitable<size_t> Http1Connection<tcp::socket>::Body::read(asio::mutable_buffer);
  template void Http1Connection<tcp::socket>::Body::abandon();
  template void Http1Connection<tcp::socket>::Body::stall();
  template void Http1Connection<tcp::socket>::bodyReadEnds(size_t);
  template void Http1Connection<tcp::socket>::stallBody(const char*);
  template asio::awaitable<size_t> Http1Connection<tcp::socket>::Body::readDeclared(asio::mutable_buffer);
  template void Http1Connection<tcp::socket>::Body::reachedEnd();
  template void Http1Connection<tcp::socket>::startWatch();
  template asio::awaitable<void> Http1Connection<tcp::socket>::watch();
  template bool Http1Connection<tcp::socket>::readableNow();
  template asio::awaitable<void> Http1Connection<tcp::socket>::waitReadable(boost::system::error_code&);
  template void Http1Connection<tcp::socket>::arm(std::chrono::milliseconds);
  template void Http1Connection<tcp::socket>::disarm();
  template void Http1Connection<tcp::socket>::waitDeadline(std::chrono::steady_clock::time_point);
  template void Http1Connection<tcp::socket>::bodyReadStarts(std::chrono::milliseconds);
  template void Http1Connection<tcp::socket>::waitBodyRead(std::chrono::steady_clock::time_point);
  template void Http1Connection<tcp::socket>::stopBodyTimer();
  template asio::awaitable<size_t> Http1Connection<TlsStream>::Body::read(asio::mutable_buffer);
  template void Http1Connection<TlsStream>::Body::abandon();
  template void Http1Connection<TlsStream>::Body::stall();
  template void Http1Connection<TlsStream>::bodyReadEnds(size_t);
  template void Http1Connection<TlsStream>::stallBody(const char*);
  template asio::awaitable<size_t> Http1Connection<TlsStream>::Body::readDeclared(asio::mutable_buffer);
  template void Http1Connection<TlsStream>::Body::reachedEnd();
  template void Http1Connection<TlsStream>::startWatch();
  template asio::awaitable<void> Http1Connection<TlsStream>::watch();
  template bool Http1Connection<TlsStream>::readableNow();
  template asio::awaitable<void> Http1Connection<TlsStream>::waitReadable(boost::system::error_code&);
  template void Http1Connection<TlsStream>::arm(std::chrono::milliseconds);
  template void Http1Connection<TlsStream>::disarm();
  template void Http1Connection<TlsStream>::waitDeadline(std::chrono::steady_clock::time_point);
  template void Http1Connection<TlsStream>::bodyReadStarts(std::chrono::milliseconds);
  template void Http1Connection<TlsStream>::waitBodyRead(std::chrono::steady_clock::time_point);
  template void Http1Connection<TlsStream>::stopBodyTimer();
} // namespace reverse_proxy::http1
