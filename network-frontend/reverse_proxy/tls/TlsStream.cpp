// reverse_proxy/tls/TlsStream.cpp - OpenSSL over the socket through a BIO of
// our own, with an output buffer that lives only while bytes are in flight.
#include <reverse_proxy/core/TlsStream.hpp>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <ctime>

#include <sys/socket.h>

namespace reverse_proxy
{
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  namespace
  {
    // Pieces of a write smaller than this are copied together into one
    // record (a chunk line, a head), larger ones go to OpenSSL as they are.
    constexpr size_t smallPiece = 4096;
    constexpr size_t recordPlaintext = 16 * 1024;
    // Header, tag and padding of one record, generously.
    constexpr size_t recordOverhead = 64;
    // OpenSSL's read buffer while records arrive: sixteen whole records,
    // so that an upload's records come in with one recv() for every
    // sixteen of them (about as much as an HTTP/2 read of a burst takes:
    // fewer, larger socket reads, measured faster than four). It exists
    // only while bytes wait in it, and stays below what one HTTP/2 stream
    // may hold unread.
    constexpr size_t readAheadBytes = 16 * (recordPlaintext + recordOverhead + 256);
  }

  class TlsStream::D
  {
  public:
    ~D()
    {
      if (ssl)
        SSL_free(ssl);
    }

    SSL* ssl = nullptr;
    // The socket's descriptor, set before every call of OpenSSL, so that
    // the BIO never acts on a descriptor the stream no longer owns.
    int fd = -1;
    // Ciphertext OpenSSL wrote that the socket has not taken yet: bytes
    // [outBegin, outEnd) of `out`; freed once drained.
    std::unique_ptr<char[]> out;
    size_t outCapacity = 0;
    size_t outBegin = 0;
    size_t outEnd = 0;
    // The capacity the next allocation takes (a whole write's records).
    size_t outHint = 0;
    // recv() returned 0: the peer closed its side of the socket.
    bool peerClosed = false;
    // errno of the socket call that failed, 0 while none did.
    int socketError = 0;
    size_t sends = 0;
    // Processor time the handshake's steps took on their threads.
    std::chrono::nanoseconds handshakeCpu{0};

    bool append(const char* data, size_t size)
    {
      if (outBegin == outEnd)
        outBegin = outEnd = 0;
      if (outEnd + size > outCapacity)
      {
        const size_t capacity = std::max({outEnd + size, outHint, 2 * outCapacity});
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (outEnd > outBegin)
          std::memcpy(grown.get(), out.get() + outBegin, outEnd - outBegin);
        outEnd -= outBegin;
        outBegin = 0;
        out = std::move(grown);
        outCapacity = capacity;
      }
      std::memcpy(out.get() + outEnd, data, size);
      outEnd += size;
      return true;
    }

    void release()
    {
      out.reset();
      outCapacity = outBegin = outEnd = 0;
    }

    // The result of an OpenSSL call that returned `result` <= 0, as the
    // callers expect it.
    Step failure(int result)
    {
      const int code = SSL_get_error(ssl, result);
      Step step{Outcome::Failed, 0, {}};
      if (code == SSL_ERROR_WANT_READ && !peerClosed)
        step.outcome = Outcome::WantRead;
      else if (code == SSL_ERROR_ZERO_RETURN)
        step.error = asio::error::eof;
      else if (socketError)
        step.error = boost::system::error_code(socketError, boost::system::system_category());
      else if (peerClosed || code == SSL_ERROR_SYSCALL)
        step.error = asio::ssl::error::stream_truncated;
      else
      {
        const unsigned long error = ERR_get_error();
        step.error = boost::system::error_code(int(error ? error : ERR_PACK(ERR_LIB_SSL, 0, SSL_R_UNKNOWN_PROTOCOL)),
                                               asio::error::get_ssl_category());
      }
      ERR_clear_error();
      return step;
    }

    bool attach(tcp::socket& socket);

    // The BIO between OpenSSL and the socket.
    static D* of(BIO* bio);
    static int bioWrite(BIO* bio, const char* data, int size);
    static int bioRead(BIO* bio, char* data, int size);
    static long bioControl(BIO* bio, int command, long, void*);
    static int bioCreate(BIO* bio);
    static BIO_METHOD* bioMethod();
  };

  TlsStream::D* TlsStream::D::of(BIO* bio) { return static_cast<D*>(BIO_get_data(bio)); }

  int TlsStream::D::bioWrite(BIO* bio, const char* data, int size)
  {
    BIO_clear_retry_flags(bio);
    if (size <= 0)
      return 0;
    of(bio)->append(data, size_t(size));
    return size;
  }

  int TlsStream::D::bioRead(BIO* bio, char* data, int size)
  {
    BIO_clear_retry_flags(bio);
    if (size <= 0)
      return 0;
    D* d = of(bio);
    for (;;)
    {
      const ssize_t n = ::recv(d->fd, data, size_t(size), MSG_DONTWAIT);
      if (n > 0)
        return int(n);
      if (n == 0)
      {
        d->peerClosed = true;
        return 0;
      }
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
      {
        BIO_set_retry_read(bio);
        return -1;
      }
      d->socketError = errno;
      return -1;
    }
  }

  long TlsStream::D::bioControl(BIO* bio, int command, long, void*)
  {
    switch (command)
    {
    case BIO_CTRL_FLUSH:
      // The stream sends the output once OpenSSL's call returns.
      return 1;
    case BIO_CTRL_WPENDING:
    {
      const D* d = of(bio);
      return long(d->outEnd - d->outBegin);
    }
    default:
      return 0;
    }
  }

  int TlsStream::D::bioCreate(BIO* bio)
  {
    BIO_set_init(bio, 1);
    return 1;
  }

  BIO_METHOD* TlsStream::D::bioMethod()
  {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "proxy tls socket");
      BIO_meth_set_write(m, bioWrite);
      BIO_meth_set_read(m, bioRead);
      BIO_meth_set_ctrl(m, bioControl);
      BIO_meth_set_create(m, bioCreate);
      return m;
    }();
    return method;
  }

  bool TlsStream::D::attach(tcp::socket& socket)
  {
    if (!socket.is_open())
      return false;
    fd = socket.native_handle();
    ERR_clear_error();
    return true;
  }

  TlsStream::TlsStream(tcp::socket socket, ssl_ctx_st* context) : m_socket(std::move(socket)), d(std::make_unique<D>())
  {
    d->ssl = SSL_new(context);
    if (!d->ssl)
      throw boost::system::system_error(asio::error::no_memory, "TlsStream");
    BIO* bio = BIO_new(D::bioMethod());
    if (!bio)
      throw boost::system::system_error(asio::error::no_memory, "TlsStream");
    BIO_set_data(bio, d.get());
    // The session owns the BIO from here on (one reference for both ends).
    SSL_set_bio(d->ssl, bio, bio);
    SSL_set_accept_state(d->ssl);
    // Whole socket reads instead of one for each record's header and one
    // for its body, with room for several records: an upload's records
    // then come in with one recv() for every few of them instead of one
    // each. The buffer exists only while bytes wait in it (the context
    // releases idle buffers).
    SSL_set_read_ahead(d->ssl, 1);
    SSL_set_default_read_buffer_len(d->ssl, readAheadBytes);
  }

  TlsStream::TlsStream(TlsStream&& other) noexcept = default;
  TlsStream& TlsStream::operator=(TlsStream&& other) noexcept = default;
  TlsStream::~TlsStream() = default;

  ssl_st* TlsStream::native_handle() const noexcept { return d ? d->ssl : nullptr; }

  bool TlsStream::hasPending() const noexcept { return d && SSL_has_pending(d->ssl) == 1; }

  size_t TlsStream::bufferedBytes() const noexcept { return d ? d->outCapacity : 0; }

  bool TlsStream::sessionBuffersReleased() noexcept
  {
    return d && !SSL_has_pending(d->ssl) && SSL_free_buffers(d->ssl);
  }

  size_t TlsStream::socketWrites() const noexcept { return d ? d->sends : 0; }

  bool TlsStream::hasOutput() const noexcept { return d->outEnd > d->outBegin; }

  std::chrono::nanoseconds TlsStream::handshakeCpuTime() const noexcept
  {
    return d ? d->handshakeCpu : std::chrono::nanoseconds(0);
  }

  bool TlsStream::resumedSession() const noexcept { return d && d->ssl && SSL_session_reused(d->ssl) == 1; }

  TlsStream::Step TlsStream::handshakeStep()
  {
    if (!d->attach(m_socket))
      return {Outcome::Failed, 0, asio::error::bad_descriptor};
    timespec before{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &before);
    const int result = SSL_do_handshake(d->ssl);
    timespec after{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &after);
    d->handshakeCpu +=
      std::chrono::seconds(after.tv_sec - before.tv_sec) + std::chrono::nanoseconds(after.tv_nsec - before.tv_nsec);
    if (result == 1)
      return {};
    return d->failure(result);
  }

  TlsStream::Step TlsStream::readStep(asio::mutable_buffer buffer)
  {
    if (buffer.size() == 0)
      return {};
    if (!d->attach(m_socket))
      return {Outcome::Failed, 0, asio::error::bad_descriptor};
    size_t got = 0;
    const int result = SSL_read_ex(d->ssl, buffer.data(), buffer.size(), &got);
    if (result != 1)
      return d->failure(0);
    // A record holds at most 16 KiB: the records already readable join
    // this read, so that a large read is one completion, not one a record.
    // What stops the gathering (no more bytes yet, the peer's end, an
    // error) comes again with the next read.
    while (got < buffer.size())
    {
      size_t more = 0;
      if (SSL_read_ex(d->ssl, static_cast<char*>(buffer.data()) + got, buffer.size() - got, &more) != 1)
      {
        ERR_clear_error();
        break;
      }
      got += more;
    }
    return {Outcome::Done, got, {}};
  }

  TlsStream::Step TlsStream::writeStep(const Pieces& pieces)
  {
    if (!d->attach(m_socket))
      return {Outcome::Failed, 0, asio::error::bad_descriptor};
    size_t planned = 0;
    for (size_t i = 0; i < pieces.count; ++i)
      planned += pieces.items[i].size();
    planned = std::min(planned, writeGatherLimit);
    if (planned == 0)
      return {};
    d->outHint = planned + (planned / recordPlaintext + 2) * recordOverhead;

    size_t taken = 0;
    // Small pieces gather into one record, on the stack: the buffer exists
    // for this call only.
    char staging[recordPlaintext];
    size_t staged = 0;
    auto write = [&](const void* data, size_t size) -> bool {
      size_t written = 0;
      return SSL_write_ex(d->ssl, data, size, &written) == 1;
    };
    auto writeStaged = [&]() -> bool {
      const bool ok = staged == 0 || write(staging, staged);
      staged = 0;
      return ok;
    };
    bool ok = true;
    for (size_t i = 0; ok && i < pieces.count && taken < planned; ++i)
    {
      const char* data = static_cast<const char*>(pieces.items[i].data());
      size_t left = std::min(pieces.items[i].size(), planned - taken);
      const bool last = i + 1 == pieces.count;
      while (ok && left > 0)
      {
        if (staged > 0 || (left < smallPiece && !last))
        {
          const size_t n = std::min(left, recordPlaintext - staged);
          std::memcpy(staging + staged, data, n);
          staged += n;
          data += n;
          left -= n;
          taken += n;
          if (staged == recordPlaintext)
            ok = writeStaged();
          continue;
        }
        ok = write(data, left);
        taken += left;
        left = 0;
      }
    }
    if (ok)
      ok = writeStaged();
    d->outHint = 0;
    if (!ok)
    {
      // With renegotiation off, a write never needs to read first.
      Step step = d->failure(0);
      if (step.outcome == Outcome::WantRead)
        step = Step{Outcome::Failed, 0, asio::error::would_block};
      return step;
    }
    return {Outcome::Done, taken, {}};
  }

  TlsStream::Step TlsStream::shutdownStep()
  {
    if (!d->attach(m_socket))
      return {Outcome::Failed, 0, asio::error::bad_descriptor};
    if (!SSL_is_init_finished(d->ssl))
      return {};
    const int result = SSL_shutdown(d->ssl);
    if (result >= 0)
      return {};
    Step step = d->failure(result);
    // Waiting for the peer's close_notify is not the stream's business.
    if (step.outcome == Outcome::WantRead)
      return {};
    return step;
  }

  TlsStream::Flush TlsStream::flush(boost::system::error_code& error)
  {
    if (!m_socket.is_open())
    {
      d->release();
      error = asio::error::bad_descriptor;
      return Flush::Failed;
    }
    const int fd = m_socket.native_handle();
    while (d->outEnd > d->outBegin)
    {
      const ssize_t n = ::send(fd, d->out.get() + d->outBegin, d->outEnd - d->outBegin, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
      {
        ++d->sends;
        d->outBegin += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Flush::WouldBlock;
      error = boost::system::error_code(n < 0 ? errno : EPIPE, boost::system::system_category());
      d->release();
      return Flush::Failed;
    }
    d->release();
    return Flush::Drained;
  }

  size_t TlsStream::readNow(asio::mutable_buffer buffer, boost::system::error_code& error)
  {
    error = {};
    const Step step = readStep(buffer);
    if (step.outcome == Outcome::Failed)
    {
      error = step.error;
      return 0;
    }
    if (hasOutput() && flush(error) != Flush::Failed)
      error = {};
    return step.outcome == Outcome::Done ? step.bytes : 0;
  }

  void TlsStream::closeNotifyNow()
  {
    if (!d || !d->attach(m_socket) || !SSL_is_init_finished(d->ssl))
      return;
    SSL_shutdown(d->ssl);
    ERR_clear_error();
    boost::system::error_code ignored;
    if (flush(ignored) != Flush::Drained)
      d->release();
  }

  void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& error)
  {
    stream.closeNotifyNow();
    boost::beast::websocket::teardown(role, stream.next_layer(), error);
  }
}
