/*
 * Runs the client side of a TLS connection over a separate QTcpSocket, with OpenSSL working on two
 * memory buffers instead of the descriptor. connectToHost() prepares the OpenSSL objects on a
 * background thread and then starts TCP on the main thread. From there TCP signals, writes and
 * reads that relieve a full ring lead to process(), which repeats encryption, network transfer and
 * handshake or decryption until nothing moves. Decrypted bytes wait in a ring for readData().
 * Errors inside a pass travel as exceptions to process(), which closes the connection and reports
 * them.
 */
#include <Brisko/TlsSocket.hpp>

#include <Async/Future.hpp>
#include <Brisko/ErrorHandlerError.hpp>
#include <Brisko/TlsTools.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/executors/BGThreadExecutor.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>
#include <QtNetwork/QTcpSocket>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

namespace
{
  /// The peer closed the TLS connection.
  class ZeroReturnError : public std::exception
  {};

  /// Encrypted bytes taken from the TCP socket but not yet processed by
  /// OpenSSL are kept below this, so that a peer sending while decryption is
  /// paused (a full read ring, a pending certificate decision) leaves its
  /// bytes in the TCP socket instead of growing the memory buffer.
  constexpr size_t NETWORK_IN_LIMIT = 4 * 16384 + 2048;

  std::atomic<int> s_appDataIndex{-1};

  // Returns the slot in which an SSL object carries its D, reserving it on first use. The index is
  // checked again under the mutex, since another thread may have reserved it between the first
  // load and the lock; a second reservation would make setter and reader use different slots.
  int appDataIndex()
  {
    int index = s_appDataIndex.load(std::memory_order_acquire);
    if (index >= 0)
      return index;
    Torvik::Guard guard(Torvik::s_onceMutex);
    index = s_appDataIndex.load(std::memory_order_relaxed);
    if (index < 0)
    {
      index = SSL_get_ex_new_index(0, const_cast<char*>("TlsSocket::D"), nullptr, nullptr, nullptr);
      s_appDataIndex.store(index, std::memory_order_release);
    }
    return index;
  }

  const QList<QSslCertificate>& systemCaCertificates()
  {
    // Loaded once per process, on first use. That use is in setUpConnection(), so the cost falls
    // on the background thread.
    static const QList<QSslCertificate> certificates = QSslConfiguration::systemCaCertificates();
    return certificates;
  }

  // Turns OpenSSL's queued errors into an exception. The fallback text covers failures that leave
  // the queue empty; process() catches the exception and passes its text to fail().
  [[noreturn]] void throwTlsError()
  {
    const QByteArray text = Brisko::TlsTools::opensslErrors();
    throw std::runtime_error(text.isEmpty() ? std::string("SSL error") : text.toStdString());
  }

  int verifyCallback(int ok, X509_STORE_CTX* context);
}

namespace Brisko
{
  // State shared between the socket and its asynchronous steps, which hold it weakly and lock it
  // while they run. It can therefore outlive the socket briefly, and the last reference may be
  // dropped on the background thread.
  struct TlsSocket::D
  {
    struct PendingWrite
    {
      // Unencrypted bytes the engine has not taken yet; offset counts those it has. An entry is
      // never queued empty and is removed once offset reaches its size.
      QByteArray data;
      int offset = 0;
    };

    ~D()
    {
      // SSL_free() also frees the two memory buffers attached to the connection, so they are freed
      // by hand only when no connection exists. Freeing them in both cases would be a double free.
      if (SSL* connection = ssl.load())
        SSL_free(connection);
      else
      {
        BIO_free(networkIn);
        BIO_free(networkOut);
      }
      SSL_CTX_free(context);
    }

    [[nodiscard]] qint64 pendingBytes() const
    {
      qint64 bytes = 0;
      for (const PendingWrite& write : pending)
        bytes += write.data.size() - write.offset;
      return bytes;
    }

    /// Cleared by the socket's destructor; the asynchronous steps and the
    /// decide callback do nothing without it.
    TlsSocket* owner = nullptr;
    // Work area for both directions of moveNetworkBytes(); it grows to the largest transfer and is
    // never shrunk.
    std::vector<char> scratch;
    std::deque<PendingWrite> pending;
    std::vector<char> ring = std::vector<char>(READ_RING_SIZE);
    // The ring keeps writePosition == (readPosition + count) % READ_RING_SIZE. Equal positions
    // mean either empty or full, and only count tells the two apart.
    int readPosition = 0;
    int writePosition = 0;
    std::atomic<int> count{0};
    // Set when decryption stopped at a full ring. Encrypted bytes may then remain for which no
    // further TCP signal comes, so readData() has to restart the pass itself.
    bool readPaused = false;
    QTcpSocket* tcp = nullptr;
    bool firstBytesPending = true;
    SSL_CTX* context = nullptr;
    /// Made by the set-up step on the background thread, read on the socket's
    /// thread; the two memory buffers are attached before it is published.
    std::atomic<SSL*> ssl{nullptr};
    BIO* networkIn = nullptr;
    BIO* networkOut = nullptr;
    bool peerClosed = false;
    /// A failure or the peer's close ended the connection; passes do nothing.
    bool finished = false;
    /// readData runs: Qt's read buffer is in use, the socket must not close now.
    bool reading = false;
    ErrorHandler errorHandler;
    QList<QSslError> errors;
    // True only after OpenSSL finished the handshake and the certificate errors, if there were
    // any, were accepted. No application data is encrypted or decrypted before that.
    bool handshakeDone = false;
    bool waitingForDecision = false;
    // Token of the latest error handler call. It holds true while the handler runs and false
    // afterwards, and it expires with this state, which turns late decide callbacks into no-ops.
    std::shared_ptr<bool> callInProgress;
    bool ignoreErrors = false;
    bool decisionMade = false;
    QList<QSslCertificate> extraCaCertificates;
  };
}

namespace
{
  // Called by OpenSSL for each certificate check. Returning 0 aborts the handshake, which happens
  // here when the failing certificate or the connection's state cannot be obtained, because an
  // error that cannot be recorded could not be shown to the handler either.
  int verifyCallback(int ok, X509_STORE_CTX* context)
  {
    if (ok == 1)
      return 1;
    const int error = X509_STORE_CTX_get_error(context);
    X509* certificate = X509_STORE_CTX_get_current_cert(context);
    auto* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (!certificate || !connection)
      return 0;
    auto* state = static_cast<Brisko::TlsSocket::D*>(SSL_get_ex_data(connection, appDataIndex()));
    if (!state)
      return 0;
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
      return 0;
    const QSslCertificate qtCertificate(QByteArray(reinterpret_cast<const char*>(der), length), QSsl::Der);
    OPENSSL_free(der);
    if (qtCertificate.isNull())
      return 0;
    // Verification goes on, so that every failure is collected; the handshake
    // is accepted only when no error was collected or the handler accepts them.
    state->errors.append(QSslError(Brisko::TlsTools::x509ErrorToQSslError(error), qtCertificate));
    return 1;
  }

  /// The set-up step, on the background thread: the trust store, the
  /// connection object and its memory buffers.
  void setUpConnection(Brisko::TlsSocket::D& d, const QString& host, const QList<QSslCertificate>& extraCas)
  {
    if (d.ssl.load())
    {
      Torvik::Trace::error("TlsSocket::connectToHost # Can't call connectToHost twice");
      throw QAbstractSocket::SslInternalError;
    }
    ERR_clear_error();
    const QList<QSslCertificate>& systemCas = systemCaCertificates();
    // Without a context, which is how a failed constructor leaves it, the store is skipped and the
    // missing connection below raises the error.
    if (d.context)
    {
      X509_STORE* store = SSL_CTX_get_cert_store(d.context);
      const QDateTime now = QDateTime::currentDateTimeUtc();
      for (const QList<QSslCertificate>* list : {&extraCas, &systemCas})
      {
        for (const QSslCertificate& certificate : *list)
        {
          if (certificate.expiryDate() < now)
            continue;
          const QByteArray der = certificate.toDer();
          const auto* bytes = reinterpret_cast<const unsigned char*>(der.constData());
          // d2i_X509() advances the pointer it is given, hence the separate variable. The store
          // takes its own reference, so the local one is released right after adding.
          if (X509* x509 = d2i_X509(nullptr, &bytes, long(der.size())))
          {
            X509_STORE_add_cert(store, x509);
            X509_free(x509);
          }
          // A certificate that cannot be parsed or added is passed over; its queued errors must
          // not turn up in the report of a later failure.
          ERR_clear_error();
        }
      }
    }

    SSL* connection = d.context ? SSL_new(d.context) : nullptr;
    if (!connection)
    {
      Torvik::Trace::error("TlsSocket::connectToHost # SSL_new failed: %s",
                           Brisko::TlsTools::opensslErrors().constData());
      throw QAbstractSocket::SslInternalError;
    }
    // Lets verifyCallback() find this state from the connection. The plain pointer stays valid
    // because D frees the connection in its own destructor.
    SSL_set_ex_data(connection, appDataIndex(), &d);
    const QByteArray hostUtf8 = host.toUtf8();
    SSL_set_tlsext_host_name(connection, hostUtf8.constData());
    // An IP address literal is matched against the certificate's IP
    // addresses, anything else against its DNS names.
    SSL_set1_host(connection, hostUtf8.constData());
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!in || !out)
    {
      Torvik::Trace::error("TlsSocket::connectToHost # BIO_new failed: %s",
                           Brisko::TlsTools::opensslErrors().constData());
      BIO_free(in);
      BIO_free(out);
      SSL_free(connection);
      throw QAbstractSocket::SslInternalError;
    }
    // The connection owns both buffers from here on, which is why the failure branch above still
    // had to free them one by one.
    SSL_set_bio(connection, in, out);
    SSL_set_connect_state(connection);
    d.networkIn = in;
    d.networkOut = out;
    // Pairs with the acquire load in process(): a thread that sees the connection also sees
    // networkIn and networkOut set.
    d.ssl.store(connection, std::memory_order_release);
  }

  /// Gives pending writes to the TLS engine, oldest first. Returns whether
  /// any bytes were taken; clears `writable` when the engine needs to read first.
  bool writePending(Brisko::TlsSocket::D& d, SSL* connection, bool& writable)
  {
    bool progress = false;
    while (!d.pending.empty())
    {
      Brisko::TlsSocket::D::PendingWrite& write = d.pending.front();
      const int length = int(write.data.size()) - write.offset;
      // Partial writes are enabled, so one call may take a single record. Of a 40000-byte entry it
      // may take 16384; offset becomes 16384 and the next call offers the remaining 23616.
      const int written = SSL_write(connection, write.data.constData() + write.offset, length);
      if (written <= 0)
      {
        const int error = SSL_get_error(connection, written);
        if (error == SSL_ERROR_WANT_WRITE)
          break;
        // The entry stays at the front with its offset kept, and the cleared flag stops process()
        // from trying newer data in this pass.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN)
        {
          writable = false;
          break;
        }
        throwTlsError();
      }
      progress = true;
      write.offset += written;
      if (write.offset >= write.data.size())
        d.pending.pop_front();
    }
    return progress;
  }

  /// Moves encrypted bytes between the memory buffers and the TCP socket;
  /// returns whether anything moved.
  bool moveNetworkBytes(Brisko::TlsSocket::D& d)
  {
    bool moved = false;
    QTcpSocket& tcp = *d.tcp;
    while (tcp.isOpen() && BIO_ctrl_pending(d.networkOut) > 0)
    {
      const size_t pending = BIO_ctrl_pending(d.networkOut);
      if (d.scratch.size() < pending)
        d.scratch.resize(pending);
      const int read = BIO_read(d.networkOut, d.scratch.data(), int(pending));
      if (read <= 0)
      {
        if (BIO_should_retry(d.networkOut))
          break;
        throwTlsError();
      }
      // QTcpSocket buffers what the kernel does not take at once, so a short count here means
      // failure rather than congestion.
      if (tcp.write(d.scratch.data(), read) != read)
        throw std::runtime_error("Failed to write data to socket");
      moved = true;
    }

    while (tcp.bytesAvailable() > 0)
    {
      const size_t buffered = BIO_ctrl_pending(d.networkIn);
      if (buffered >= NETWORK_IN_LIMIT)
        break;
      // The limit is 67584 bytes. With 60000 already buffered, at most 7584 more are looked at,
      // and the rest stays in the TCP socket until OpenSSL has consumed some.
      const qint64 wanted = std::min<qint64>(tcp.bytesAvailable(), qint64(NETWORK_IN_LIMIT - buffered));
      if (d.scratch.size() < size_t(wanted))
        d.scratch.resize(size_t(wanted));
      // Peeking leaves the bytes in the TCP socket until the memory buffer has accepted them; the
      // skip() below then removes exactly that number.
      const qint64 peeked = tcp.peek(d.scratch.data(), wanted);
      if (peeked <= 0)
        break;
      if (d.firstBytesPending)
      {
        d.firstBytesPending = false;
        // A peer that refuses the connection in plain text instead of TLS.
        static constexpr char refusal[] = "Error:";
        // The terminating zero is not counted, so the prefix is 6 bytes long. First bytes of
        // "Error:busy" make peeked 10, and the remaining 4, "busy", become the error text.
        const qint64 prefix = sizeof(refusal) - 1;
        if (peeked >= prefix && memcmp(d.scratch.data(), refusal, size_t(prefix)) == 0)
          throw std::runtime_error(std::string(d.scratch.data() + prefix, size_t(peeked - prefix)));
      }
      const int written = BIO_write(d.networkIn, d.scratch.data(), int(peeked));
      if (written <= 0)
      {
        if (BIO_should_retry(d.networkIn))
          break;
        throwTlsError();
      }
      tcp.skip(written);
      moved = true;
    }
    return moved;
  }

  /// Decrypts into the read ring until it is full or the engine has nothing;
  /// returns whether anything was decrypted.
  bool decrypt(Brisko::TlsSocket::D& d, SSL* connection, bool& newData)
  {
    constexpr int size = Brisko::TlsSocket::READ_RING_SIZE;
    bool any = false;
    while (true)
    {
      const int count = d.count.load();
      if (count >= size)
      {
        d.readPaused = true;
        break;
      }
      // A read can fill only the contiguous part up to the ring's end. With a size of 10,
      // writePosition 8 and count 3, room is min(7, 2) = 2; the position then wraps to 0 and the
      // next round can use the 5 places left.
      const int room = std::min(size - count, size - d.writePosition);
      const int read = SSL_read(connection, d.ring.data() + d.writePosition, room);
      if (read <= 0)
      {
        const int error = SSL_get_error(connection, read);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
          break;
        if (error == SSL_ERROR_ZERO_RETURN)
          throw ZeroReturnError();
        throwTlsError();
      }
      d.writePosition = (d.writePosition + read) % size;
      d.count.fetch_add(read);
      any = true;
      // Reported through the reference as well as the return value, because a close notice in a
      // later round leaves by exception and process() must still learn that bytes arrived.
      newData = true;
    }
    return any;
  }
}

namespace Brisko
{
  // A failure here is only logged and leaves the context null; the set-up step of connectToHost()
  // then fails with SslInternalError.
  TlsSocket::TlsSocket() : QAbstractSocket(TcpSocket, nullptr), d(std::make_shared<D>())
  {
    d->owner = this;
    TlsTools::init();
    ERR_clear_error();
    const SSL_METHOD* method = TLS_client_method();
    if (!method)
    {
      Torvik::Trace::error("TlsSocket # TLS_client_method failed: %s", TlsTools::opensslErrors().constData());
      return;
    }
    d->context = SSL_CTX_new(method);
    if (!d->context)
    {
      Torvik::Trace::error("TlsSocket # SSL_CTX_new failed: %s", TlsTools::opensslErrors().constData());
      return;
    }
    SSL_CTX_set_verify(d->context, SSL_VERIFY_PEER, verifyCallback);
    SSL_CTX_set_options(d->context, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    // Nothing older than TLS 1.2 is spoken, whatever the peer offers.
    SSL_CTX_set_min_proto_version(d->context, TLS1_2_VERSION);
    // Lets SSL_write() return after part of the data, which writePending() and process() handle by
    // tracking how much was taken.
    SSL_CTX_set_mode(d->context, SSL_MODE_ENABLE_PARTIAL_WRITE);
    ERR_clear_error();
  }

  TlsSocket::~TlsSocket()
  {
    // Comes first, so that a set-up step or decide callback still holding the state finds no
    // socket to call.
    d->owner = nullptr;
    // The TCP socket reports its own end while it goes; nothing here may hear it.
    if (d->tcp)
    {
      disconnect(d->tcp, nullptr, this, nullptr);
      delete d->tcp;
      d->tcp = nullptr;
    }
  }

  // Takes ownership of the new socket through its parent and releases the previous one from the
  // event loop, since this may run inside one of its signals. Signals are connected later, by
  // connectToHost().
  void TlsSocket::setTcpSocket(QTcpSocket* socket)
  {
    if (d->tcp == socket)
      return;
    if (d->tcp)
    {
      disconnect(d->tcp, nullptr, this, nullptr);
      d->tcp->deleteLater();
    }
    d->tcp = socket;
    if (socket)
      socket->setParent(this);
  }

  QTcpSocket* TlsSocket::tcpSocket() const { return d->tcp; }

  void TlsSocket::addCaCertificates(const QList<QSslCertificate>& certificates)
  {
    // Takes effect only before connectToHost(), which copies the list for its background step.
    d->extraCaCertificates += certificates;
  }

  void TlsSocket::setTlsErrorHandler(ErrorHandler handler) { d->errorHandler = std::move(handler); }

  bool TlsSocket::isSequential() const { return true; }

  void TlsSocket::close()
  {
    // Set before the TCP socket closes, so passes triggered by its closing signals return at once.
    d->finished = true;
    if (d->tcp)
      d->tcp->close();
    QAbstractSocket::close();
  }

  qint64 TlsSocket::bytesAvailable() const { return QAbstractSocket::bytesAvailable() + d->count.load(); }

  // Adds unencrypted bytes still queued here to encrypted bytes waiting in the TCP socket, so the
  // sum is not an exact count of either kind.
  qint64 TlsSocket::bytesToWrite() const { return d->pendingBytes() + (d->tcp ? d->tcp->bytesToWrite() : 0); }

  void TlsSocket::wireTcpSocket()
  {
    QTcpSocket* tcp = d->tcp;
    // Removes earlier connections first; otherwise a repeated call would make every signal run its
    // handler twice.
    disconnect(tcp, nullptr, this, nullptr);
    connect(tcp, &QAbstractSocket::connected, this, [this, tcp]() {
      setPeerAddress(tcp->peerAddress());
      setPeerPort(tcp->peerPort());
      setPeerName(tcp->peerName());
      setLocalAddress(tcp->localAddress());
      setLocalPort(tcp->localPort());
      process(nullptr, 0, true);
      // Announces the TCP connection, not the end of the handshake. Data written by a slot before
      // the handshake is done waits in pending.
      Q_EMIT connected();
    });
    connect(tcp, &QIODevice::readyRead, this, [this]() { process(nullptr, 0, true); });
    connect(tcp, &QAbstractSocket::disconnected, this, [this]() {
      // Takes in what the TCP socket still holds before the end is announced. Writes left
      // afterwards can no longer be sent and are dropped.
      process(nullptr, 0, true);
      d->pending.clear();
      Q_EMIT disconnected();
    });
    connect(tcp, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState state) {
      setSocketState(state);
      Q_EMIT stateChanged(state);
    });
    connect(tcp, &QAbstractSocket::errorOccurred, this, [this, tcp](QAbstractSocket::SocketError error) {
      process(nullptr, 0, true);
      d->pending.clear();
      setErrorString(tcp->errorString());
      Q_EMIT errorOccurred(error);
    });
  }

  void TlsSocket::connectToHost(const QString& host, quint16 port, OpenMode mode, NetworkLayerProtocol protocol)
  {
    if (!d->tcp)
      setTcpSocket(new QTcpSocket(this));
    wireTcpSocket();
    d->firstBytesPending = true;
    // The device is open from here on, so writes made before the connection exists are accepted
    // and queued by process().
    QIODevice::open(mode);

    // OpenSSL's trust store is filled away from the socket's thread (loading
    // the system's certificates takes a while); the TCP connection starts on
    // the main thread only after that, so no TCP signal can arrive before the
    // connection object exists.
    std::weak_ptr<D> weak = d;
    // A copy, so that later calls of addCaCertificates() do not touch the list while the
    // background thread reads it.
    QList<QSslCertificate> extraCas = d->extraCaCertificates;
    Async::makeFuture()
      .via(Torvik::BGThreadExecutor::instance())
      .thenValue([weak, host, extraCas](Async::Unit) {
        // The lock keeps the state alive during set-up even if the socket is destroyed meanwhile;
        // if it is already gone, nothing is built.
        if (std::shared_ptr<D> state = weak.lock())
          setUpConnection(*state, host, extraCas);
        return true;
      })
      .via(Temvo::mainThread())
      .thenValue([weak, host, port, mode, protocol](bool) {
        std::shared_ptr<D> state = weak.lock();
        if (state && state->owner && state->tcp)
          state->tcp->connectToHost(host, port, mode, protocol);
        return true;
      })
      .thenError(Async::tag<QAbstractSocket::SocketError>, [weak](QAbstractSocket::SocketError error) {
        std::shared_ptr<D> state = weak.lock();
        if (state && state->owner)
          state->owner->setSocketError(error);
        return false;
      });
  }

  void TlsSocket::connectToHost(const QHostAddress& address, quint16 port, OpenMode mode)
  {
    connectToHost(address.toString(), port, mode, AnyIPProtocol);
  }

  void TlsSocket::disconnectFromHost()
  {
    d->finished = true;
    if (d->tcp)
      d->tcp->disconnectFromHost();
    QAbstractSocket::disconnectFromHost();
  }

  qintptr TlsSocket::socketDescriptor() const { return d->tcp ? d->tcp->socketDescriptor() : -1; }

  void TlsSocket::setSocketOption(QAbstractSocket::SocketOption option, const QVariant& value)
  {
    if (d->tcp)
      d->tcp->setSocketOption(option, value);
  }

  QVariant TlsSocket::socketOption(QAbstractSocket::SocketOption option)
  {
    return d->tcp ? d->tcp->socketOption(option) : QVariant();
  }

  // Unencrypted data goes in here; process() encrypts what it can and queues the rest, so a
  // running connection normally reports the full length as written.
  qint64 TlsSocket::writeData(const char* data, qint64 length) { return process(data, length, true); }

  // Copies decrypted bytes out of the ring and restarts decryption when a full ring had stopped
  // it. After the peer's close the ring is emptied first; the next read that finds it empty closes
  // the socket.
  qint64 TlsSocket::readData(char* data, qint64 maximum)
  {
    constexpr int size = READ_RING_SIZE;
    const std::shared_ptr<D> keepAlive = d;
    d->reading = true;
    // Clears the flag on every way out. keepAlive is declared earlier and so destroyed later,
    // which keeps the state valid for this destructor.
    struct ReadingFlag
    {
      D& state;
      ~ReadingFlag() { state.reading = false; }
    } flag{*d};
    if (d->count.load() == 0 && d->peerClosed)
    {
      closeSoon();
      return 0;
    }
    auto copy = [&](qint64 offset) {
      const int wanted = int(std::min<qint64>(d->count.load(), maximum - offset));
      int copied = 0;
      while (copied < wanted)
      {
        // Copies in at most two pieces when the data wraps. With a size of 10, readPosition 8 and
        // 5 bytes wanted, it takes 2 from the end and then 3 from the start, leaving readPosition
        // at 3.
        const int chunk = std::min(wanted - copied, size - d->readPosition);
        memcpy(data + offset + copied, d->ring.data() + d->readPosition, size_t(chunk));
        d->readPosition = (d->readPosition + chunk) % size;
        copied += chunk;
      }
      d->count.fetch_sub(copied);
      return qint64(copied);
    };
    qint64 copied = copy(0);
    // Waiting until the ring is less than half full avoids a whole pass for every small read.
    if (d->readPaused && d->count.load() < size / 2)
    {
      d->readPaused = false;
      // readyRead is suppressed because the caller is already reading; the new bytes show up in
      // bytesAvailable(). If the first copy gave nothing, the ring is tried once more below.
      process(nullptr, 0, false);
      if (copied == 0)
      {
        copied = copy(0);
        if (d->readPaused && d->count.load() < size / 2)
        {
          d->readPaused = false;
          process(nullptr, 0, false);
        }
      }
    }
    return copied;
  }

  // Performs one full pass and returns how many of the given bytes were taken. It runs with no
  // data for TCP signals, reads and decisions. Without a connection object the data is only
  // queued; after the end it returns 0.
  qint64 TlsSocket::process(const char* data, qint64 length, bool allowReadyRead)
  {
    // Signals emitted below may make the owner drop this socket.
    const std::shared_ptr<D> keepAlive = d;
    SSL* connection = d->ssl.load(std::memory_order_acquire);
    if (!connection)
    {
      if (length > 0)
        d->pending.push_back({QByteArray(data, int(length)), 0});
      return length;
    }
    if (!d->tcp || d->finished)
      return 0;

    // SSL_get_error() also looks at the thread's error queue, so an old entry could make a
    // harmless result look fatal.
    ERR_clear_error();
    bool writable = true;
    bool newData = false;
    qint64 accepted = 0;
    try
    {
      bool progress = true;
      // Each step can unblock another: arriving bytes may finish the handshake, which lets queued
      // writes go out. The loop ends when a whole round changes nothing.
      while (progress)
      {
        progress = false;
        if (d->handshakeDone)
        {
          progress = writePending(*d, connection, writable);
          // New data goes straight to the engine only when the queue is empty; otherwise it would
          // overtake older writes.
          if (writable && d->pending.empty() && accepted < length)
          {
            // SSL_write() takes an int, so larger lengths are offered in pieces of at most 1 GiB.
            const int chunk = int(std::min<qint64>(length - accepted, 1 << 30));
            const int written = SSL_write(connection, data + accepted, chunk);
            if (written > 0)
            {
              accepted += written;
              progress = true;
            }
            else
            {
              const int error = SSL_get_error(connection, written);
              if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_ZERO_RETURN)
                writable = false;
              else if (error != SSL_ERROR_WANT_WRITE)
                throwTlsError();
            }
          }
        }
        if (moveNetworkBytes(*d))
          progress = true;
        if (d->handshakeDone)
        {
          if (decrypt(*d, connection, newData))
            progress = true;
        }
        else if (handshakeStep())
        {
          progress = true;
        }
      }
      if (accepted < length)
      {
        // The remainder is copied because the caller's buffer is valid only during the call. If 60
        // of 100 bytes were taken, 40 are queued and 100 is returned.
        d->pending.push_back({QByteArray(data + accepted, int(length - accepted)), 0});
        accepted = length;
      }
      if (allowReadyRead && newData)
        Q_EMIT readyRead();
      return accepted;
    }
    catch (const ZeroReturnError&)
    {
      peerClosed();
      if (allowReadyRead && newData && d->owner)
        Q_EMIT readyRead();
      return accepted;
    }
    catch (const ErrorHandlerError& e)
    {
      // A certificate rejected by the handler is a decision, not a malfunction, so it is reported
      // without a log entry.
      fail(e.what(), false);
      return accepted;
    }
    catch (const std::exception& e)
    {
      fail(e.what(), true);
      return accepted;
    }
  }

  // Advances the handshake and returns whether it got further. Certificate errors gathered by
  // verifyCallback() are judged only after SSL_connect() succeeds; until the handler decides,
  // calls return false and handshakeDone holds application data back.
  bool TlsSocket::handshakeStep()
  {
    if (d->waitingForDecision)
    {
      if (!d->decisionMade)
        return false;
      d->waitingForDecision = false;
      if (!d->ignoreErrors)
        throw ErrorHandlerError(d->errors.first().errorString().toStdString());
      d->handshakeDone = true;
      return true;
    }

    SSL* connection = d->ssl.load();
    const int result = SSL_connect(connection);
    if (result != 1)
    {
      const int error = SSL_get_error(connection, result);
      if (error == SSL_ERROR_ZERO_RETURN)
        throw ZeroReturnError();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return false;
      throwTlsError();
    }
    if (d->errors.isEmpty())
    {
      d->handshakeDone = true;
      return true;
    }
    if (!d->errorHandler)
      throw std::runtime_error(d->errors.first().errorString().toStdString());

    d->waitingForDecision = true;
    // A new token disables the decide callbacks of any earlier call.
    d->callInProgress = std::make_shared<bool>(true);
    std::weak_ptr<bool> token = d->callInProgress;
    // A plain pointer, because a shared one would let a stored callback keep the state alive. It
    // is used only after the token was locked.
    D* state = d.get();
    std::function<void(bool)> decide = [token, state](bool ignore) {
      const std::shared_ptr<bool> inProgress = token.lock();
      if (!inProgress)
        return;
      state->ignoreErrors = ignore;
      state->decisionMade = true;
      // When the handler decides before returning, the token is still true and the recursive
      // handshakeStep() below picks up the answer. A later decision finds false and has to start a
      // pass itself.
      if (!*inProgress && state->owner)
        state->owner->process(nullptr, 0, true);
    };
    const std::shared_ptr<bool> current = d->callInProgress;
    d->errorHandler(d->errors, decide);
    *current = false;
    if (d->decisionMade)
      return handshakeStep();
    return false;
  }

  void TlsSocket::closeSoon()
  {
    if (!d->reading)
    {
      close();
      return;
    }
    // Closing inside readData would pull Qt's read buffer away from under the
    // read that called it; the TCP connection ends now, the device a moment later.
    d->finished = true;
    if (d->tcp)
      d->tcp->close();
    // The socket is the call's context, so the queued close is dropped if the socket is destroyed
    // first.
    QMetaObject::invokeMethod(this, [this]() { close(); }, Qt::QueuedConnection);
  }

  void TlsSocket::fail(const char* message, bool log)
  {
    d->finished = true;
    if (log)
      Torvik::Trace::error("%s:%d SSL error: %s", peerName().toUtf8().constData(), int(peerPort()), message);
    closeSoon();
    // Set after closeSoon(), because QIODevice::close() clears the error string when the socket
    // closes directly.
    setErrorString(QString::fromUtf8(message));
    setSocketError(SslInternalError);
    Q_EMIT errorOccurred(SslInternalError);
  }

  void TlsSocket::peerClosed()
  {
    d->peerClosed = true;
    d->finished = true;
    // Decrypted bytes are still unread, so closing is left to readData(), which does it once the
    // ring is empty.
    if (d->count.load() > 0)
      return;
    closeSoon();
    setErrorString(QStringLiteral("The remote host closed the connection"));
    setSocketError(RemoteHostClosedError);
    Q_EMIT errorOccurred(RemoteHostClosedError);
  }
}
