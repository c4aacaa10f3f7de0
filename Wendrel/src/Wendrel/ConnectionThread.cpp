/*
 * Runs sessions of a line-based protocol over one TCP socket. childLoop opens the socket or uses
 * the accepted one; handleConnection then does the handshake, starts the writer thread, sends what
 * was queued and reads lines until a read fails or `running` is cleared. Clearing `running` ends a
 * session, while `stopping` also ends the retries. Reading belongs to the connection's thread;
 * other threads send through the writer, and direct socket writes here are made with writeMutex
 * held. The handshake must come first, because the peer's version it records decides whether maps
 * travel as text or binary.
 */
#include <Wendrel/ConnectionThread.hpp>

#include <Wendrel/SessionSettings.hpp>
#include <Wendrel/WriterThread.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>

namespace Wendrel
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    /// MD5 of challenge[0..32), the peer key, challenge[32..64).
    QByteArray answerFor(const QByteArray& challenge)
    {
      // Both ends compute this, so the order of the three parts is part of the protocol. The MD5
      // result is 16 bytes, the size that the accepting side reads as the answer.
      QCryptographicHash hash(QCryptographicHash::Md5);
      hash.addData(challenge.left(32));
      hash.addData(SessionSettings::peerKey());
      hash.addData(challenge.mid(32, 32));
      return hash.result();
    }

    /// Compares in time that depends only on the lengths.
    bool constantTimeEqual(const QByteArray& a, const QByteArray& b)
    {
      // An answer whose read failed is empty and is refused here, before the loop indexes b by the
      // size of a.
      if (a.size() != b.size())
        return false;
      unsigned char difference = 0;
      for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
      return difference == 0;
    }

    const QRegularExpression& pingPattern()
    {
      // Matches a bare "ping" or "ping " followed by at least one character. "pinging" does not
      // match and goes on to parse.
      static const QRegularExpression pattern(QStringLiteral("^ping(?: .+)?$"));
      return pattern;
    }

    const QRegularExpression& pongPattern()
    {
      // Group 1 is the payload: "pong initialized" captures "initialized", and a bare "pong"
      // captures nothing.
      static const QRegularExpression pattern(QStringLiteral("^pong(?: (.+))?$"));
      return pattern;
    }
  }

  // State shared by the connection's thread, the writer and outside callers. Single flags and
  // counters are atomic; values that must be read together, such as the version parts or host and
  // port, sit behind a mutex.
  class ConnectionThread::D
  {
  public:
    Torvik::Mutex writeMutex{true};
    Torvik::Mutex retryMutex;
    Torvik::Condition retryCondition;
    // Owned here. Once set, the object stays the same through later reconnects, which reopen it,
    // and is deleted in the destructor, so a pointer taken by another thread outlives the session.
    std::atomic<Torvik::TCPSocket*> socket{nullptr};
    // Cleared to end the current session and set again for each outgoing attempt; `stopping` is
    // the flag that lasts across attempts.
    std::atomic<bool> running{true};
    std::atomic<bool> connected{false};
    // Guards the three numbers, the suffix and the text built from them.
    mutable std::mutex versionMutex;
    int major = 0, minor = 0, patch = 0;
    QString suffix;
    QString versionText;
    const bool accepted;
    mutable std::mutex addressMutex;
    QString hostName;
    int port = 5000;
    std::atomic<bool> stopping{false};
    std::unique_ptr<WriterThread> writer;
    Torvik::Mutex queueMutex;
    QList<QByteArray> pending;
    std::atomic<int64_t> lastPacket{0};
    std::atomic<bool> pongSeen{false};
    std::atomic<bool> usePing{true};
    std::atomic<double> timeout{10.0};
    // Bytes read in the current session. Counted here rather than asked of
    // the socket: the writer reads it on its own thread while this thread
    // reads, and the socket's own counter is not meant to be shared.
    std::atomic<uint32_t> received{0};
    // Set while the handshake runs: reads fail once it passes.
    bool hasDeadline = false;
    // Meaningful only while hasDeadline is set. Neither is atomic, so reads must stay on the
    // connection's thread.
    Clock::time_point deadline;

    explicit D(bool a) : accepted(a) {}

    void touch() { lastPacket = Torvik::TimeStamp::currentTime().value(); }

    /// Reads exactly n bytes; during the handshake only until its deadline.
    int readExact(char* buffer, int n)
    {
      Torvik::TCPSocket* s = socket.load();
      if (!s || n <= 0)
        return n <= 0 ? 0 : -1;
      // Outside the handshake there is no time limit here: the read waits for the peer, and
      // closing the socket is how stop and abortSession try to end it.
      if (!hasDeadline)
      {
        const int r = s->read(buffer, n, true);
        if (r > 0)
          received += uint32_t(r);
        return r;
      }
      int got = 0;
      while (got < n)
      {
        // The time left is worked out anew on each round, so a peer that sends one byte at a time
        // cannot stretch the handshake: the deadline covers all its reads together.
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
        if (left <= 0)
        {
          Torvik::Trace::error("ConnectionThread # handshake timed out");
          s->close();
          return got;
        }
        // Waits at most half a second per round. With 1.2 s left and no input, the rounds wait
        // 0.5, 0.5 and about 0.2 s before the deadline check ends the read.
        if (!s->isPendingInput(unsigned(std::min<long long>(left, 500000))))
          continue;
        const int r = s->read(buffer + got, n - got, Torvik::TCPSocket::ReadNonBlocking);
        // Input was reported, yet nothing could be read: the read ends with a short count, which
        // the callers treat as a failure.
        if (r <= 0)
          return got;
        received += uint32_t(r);
        got += r;
      }
      return got;
    }
  };

  ConnectionThread::ConnectionThread(Torvik::TCPSocket* socket, bool accepted)
    : Torvik::Thread(QStringLiteral("WendrelConn")), m_d(std::make_unique<D>(accepted))
  {
    // The connection owns the socket from here on. For an outgoing connection it is null until
    // openConnection succeeds.
    m_d->socket = socket;
    m_d->timeout = SessionSettings::pingTimeoutSeconds();
    eventAddIn("write-error");
    eventAddIn("data-written");
    eventAddOut("connected");
    eventAddOut("disconnected");
    m_d->writer = std::make_unique<WriterThread>(this);
    m_d->writer->eventAddListener("error", "write-error", this, Attrix::Node::DIRECT);
    m_d->writer->eventAddListener("data-written", "data-written", this, Attrix::Node::DIRECT);
  }

  ConnectionThread::~ConnectionThread()
  {
    m_d->stopping = true;
    m_d->running = false;
    if (m_d->writer->isRunning())
      Torvik::Trace::error("ConnectionThread::~ConnectionThread # The writer thread of the connection to %s:%d still "
                           "runs while the connection is destroyed; make connections with makeConnection so that it "
                           "ends first",
                           hostName().toUtf8().constData(), port());
    // The writer goes before the socket, since it gets the socket through this connection.
    m_d->writer.reset();
    delete m_d->socket.exchange(nullptr);
  }

  void ConnectionThread::stopAndWait()
  {
    // The order matters: the session thread may still start the writer, so its end is awaited
    // before the writer is stopped for the last time.
    stop();
    // The last reference may go on one of the two threads themselves (a
    // listener that held the connection); neither can wait for itself.
    if (QThread::currentThread() != qthread())
      waitEnd(0);
    // Only the session starts the writer, and the session has ended (or
    // this is its own thread, which starts nothing more): stopped once, it
    // stays stopped.
    m_d->writer->stop();
    if (QThread::currentThread() != m_d->writer->qthread())
      m_d->writer->waitEnd(0);
  }

  // Starts the thread when it is not running. Otherwise it ends the current session, and childLoop
  // picks up the new address on its next attempt, after what is left of the retry wait.
  void ConnectionThread::connectToHost(const QString& host, int port)
  {
    {
      std::lock_guard lock(m_d->addressMutex);
      m_d->hostName = host;
      m_d->port = port;
    }
    // Must be cleared before run(), because childLoop returns at once for an outgoing connection
    // that is stopping.
    m_d->stopping = false;
    if (!isRunning())
    {
      run();
      return;
    }
    m_d->writer->stop();
    if (Torvik::TCPSocket* s = m_d->socket.load())
      s->close();
    m_d->running = false;
  }

  void ConnectionThread::stop()
  {
    // Set before the wake-up and the close, so that childLoop finds it when its wait or its read
    // returns and does not try again.
    m_d->stopping = true;
    m_d->running = false;
    m_d->writer->stop();
    m_d->retryCondition.wakeAll(m_d->retryMutex);
    if (Torvik::TCPSocket* s = m_d->socket.load())
      s->close();
  }

  void ConnectionThread::childLoop()
  {
    if (m_d->accepted)
    {
      // An accepted socket cannot be dialled again from this side, so one session is all there is.
      handleConnection();
      m_d->running = false;
      return;
    }
    if (m_d->stopping)
      return;
    for (int attempt = 0;; ++attempt)
    {
      if (attempt >= 4)
        Torvik::Trace::debug("ConnectionThread::childLoop# %d connection retries to %s", attempt,
                             hostName().toUtf8().constData());
      // The retry wait counts from the start of the attempt, not from its end. With a wait of 10
      // s, an attempt that fails after 3 s leaves 7 s, and a session that lasted a minute is
      // followed by a new attempt at once.
      const auto start = Clock::now();
      m_d->running = true;
      // A connection opened after `running` was cleared meanwhile counts as failed and gets no
      // handshake.
      if (openConnection() && m_d->running)
        handleConnection();
      else
        connectionFailed();
      if (!m_d->stopping)
        m_d->running = true;
      {
        Torvik::Guard guard(m_d->retryMutex);
        const auto wait = std::chrono::duration<double>(SessionSettings::retrySeconds());
        for (;;)
        {
          const double left = std::chrono::duration<double>(start + wait - Clock::now()).count();
          if (left <= 0 || m_d->stopping)
            break;
          // Sleeps in slices of about a second so that retryProgress can report the remaining
          // time. The added 1 keeps the argument above zero: 0.0004 s left gives 1 ms, not 0.
          m_d->retryCondition.wait(m_d->retryMutex, uint32_t(std::min(1.0, left) * 1000 + 1));
          const double after = std::chrono::duration<double>(start + wait - Clock::now()).count();
          if (after > 0)
            retryProgress(after);
        }
      }
      if (m_d->stopping)
        break;
    }
    m_d->running = false;
  }

  bool ConnectionThread::openConnection()
  {
    // The previous session's writer must have ended before the socket is opened again; otherwise
    // it could still use the socket, and handleConnection could not start it afresh.
    m_d->writer->stop();
    m_d->writer->waitEnd(0);
    QString host;
    int port = 0;
    {
      // Host and port are copied under one lock so that they belong together even if connectToHost
      // changes them now; the lock is not held while connecting.
      std::lock_guard lock(m_d->addressMutex);
      host = m_d->hostName;
      port = m_d->port;
    }
    if (Torvik::TCPSocket* s = m_d->socket.load())
      return s->open(host.toUtf8().constData(), port) == 0;
    // The socket is published only after it has opened. After a failed first attempt the pointer
    // stays null, and the next attempt creates a new object.
    auto* s = new Torvik::TCPSocket();
    if (s->open(host.toUtf8().constData(), port) != 0)
    {
      delete s;
      return false;
    }
    m_d->socket = s;
    return true;
  }

  void ConnectionThread::handleConnection()
  {
    Torvik::TCPSocket* s = m_d->socket.load();
    if (!s)
      return;
    if (!s->setNoDelay(true))
      Torvik::Trace::error("Failed to set TCP_NODELAY");
    // Reset per session, so rxBytes includes the handshake of the current session but nothing from
    // earlier ones.
    m_d->received = 0;
    m_d->touch();
    bool ok = false;
    {
      // Held for the whole handshake, so that a thread that takes writeMutex cannot put its bytes
      // between the banner, challenge and answer.
      Torvik::Guard guard(m_d->writeMutex);
      m_d->hasDeadline = true;
      m_d->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(SessionSettings::handshakeTimeoutSeconds()));
      ok = handshake();
      m_d->hasDeadline = false;
    }
    if (!ok)
    {
      // `connected` was not set yet, so neither the connected() nor the disconnected() hook runs
      // for a failed handshake.
      Torvik::Trace::error("Handshake failed, closing connection");
      s->close();
      m_d->writer->stop();
      m_d->running = false;
      return;
    }
    m_d->connected = true;
    // The hook runs before the writer starts and before the event goes out, so a subclass can set
    // up its session state first.
    connected();
    m_d->writer->run();
    eventSend("connected");
    // Probes the peer: its "pong initialized" sets pongSeen, and from then on isPingSupported
    // returns true.
    if (m_d->usePing)
      ping("initialized");
    while (m_d->running)
    {
      // Sends what queue() collected before the session existed. The lock is released before each
      // entry goes to the writer, so queue() is not blocked during that call.
      QByteArray entry;
      {
        Torvik::Guard guard(m_d->queueMutex);
        if (m_d->pending.isEmpty())
          break;
        entry = m_d->pending.takeFirst();
      }
      if (!entry.isEmpty())
        m_d->writer->writeData(entry, QByteArray());
    }
    while (m_d->running)
    {
      QString text = line();
      // line() skips blank lines, so an empty result means that the read failed or the session was
      // aborted.
      if (text.isEmpty())
        break;
      m_d->touch();
      if (m_d->usePing && pingPattern().match(text).hasMatch())
      {
        // Turns "ping" into "pong" in place and keeps the payload: "ping 42" is answered with
        // "pong 42". The reply goes straight to the socket, not through the writer's buffer.
        text[1] = QLatin1Char('o');
        Torvik::Guard guard(m_d->writeMutex);
        puts(text);
        continue;
      }
      if (m_d->usePing)
      {
        const auto match = pongPattern().match(text);
        if (match.hasMatch())
        {
          m_d->pongSeen = true;
          pong(match.captured(1).toUtf8());
          continue;
        }
      }
      // A line that the subclass refuses is logged and the session goes on.
      if (!parse(text))
        Torvik::Trace::error("Failed to parse command '%s'", text.toUtf8().constData());
    }
    // Cleared before the hook and the event, so that listeners asking isConnected get false and
    // queue() stores text for the next session.
    m_d->connected = false;
    disconnected();
    eventSend("disconnected");
    s->close();
    m_d->writer->stop();
  }

  void ConnectionThread::abortSession(const char* reason)
  {
    Torvik::Trace::error("ConnectionThread # %s from %s:%d; closing the session", reason,
                         hostName().toUtf8().constData(), port());
    if (Torvik::TCPSocket* s = m_d->socket.load())
      s->close();
    m_d->writer->stop();
    // `stopping` is left alone; that is why an outgoing connection tries again after this.
    m_d->running = false;
  }

  // Reads byte by byte so that nothing beyond the line end is taken from the socket; a binary
  // block may follow directly and is read by readData.
  QString ConnectionThread::line()
  {
    QByteArray collected;
    const int limit = SessionSettings::maxLineBytes();
    for (;;)
    {
      char c = 0;
      if (m_d->readExact(&c, 1) != 1)
      {
        Torvik::Trace::debug("ConnectionThread::line # no reply from %s:%d (could not read from socket)",
                             hostName().toUtf8().constData(), port());
        m_d->writer->stop();
        m_d->running = false;
        return {};
      }
      m_d->touch();
      // Either character ends a line and blank lines are skipped. After "abc\r\n" the '\n' stays
      // unread and the next line() drops it.
      if (c == '\r' || c == '\n')
      {
        if (!collected.isEmpty())
          return QString::fromUtf8(collected);
        continue;
      }
      // Tested before the append: a line of exactly `limit` bytes is accepted, and one more byte
      // ends the session.
      if (collected.size() >= limit)
      {
        abortSession("line longer than the limit");
        return {};
      }
      collected.append(c);
    }
  }

  QByteArray ConnectionThread::readData(int n)
  {
    if (n <= 0)
      return {};
    // The buffer is allocated in full before any byte arrives, so callers must bound an n that the
    // peer announced, as readMap does.
    QByteArray bytes(n, '\0');
    const int got = m_d->readExact(bytes.data(), n);
    if (got == n)
    {
      m_d->touch();
      return bytes;
    }
    // During a stop the socket is closed on purpose, so a short read is expected and not logged.
    if (!m_d->stopping)
      Torvik::Trace::error("ConnectionThread::readData # Read error (%s:%d expected %d bytes, got %d bytes",
                           hostName().toUtf8().constData(), port(), n, std::max(got, 0));
    m_d->writer->stop();
    m_d->running = false;
    return {};
  }

  bool ConnectionThread::readData(unsigned char* buffer, int n)
  {
    if (n <= 0)
      return true;
    if (m_d->readExact(reinterpret_cast<char*>(buffer), n) == n)
    {
      m_d->touch();
      return true;
    }
    Torvik::Trace::error("ConnectionThread::readData # Read error");
    m_d->writer->stop();
    m_d->running = false;
    return false;
  }

  // Discards n bytes in pieces through a fixed buffer: 1200 bytes are read as 512, 512 and 176. A
  // negative or zero n reads nothing.
  void ConnectionThread::skip(int n)
  {
    char piece[512];
    while (n > 0)
    {
      const int chunk = std::min(n, int(sizeof piece));
      if (m_d->readExact(piece, chunk) != chunk)
      {
        Torvik::Trace::error("ConnectionThread::skip # Read error");
        m_d->writer->stop();
        m_d->running = false;
        return;
      }
      n -= chunk;
    }
    m_d->touch();
  }

  // Writes to the socket on the calling thread, past the writer's buffer. Hold writeMutex around
  // it, as the handshake and the ping reply do. A partial write counts as an error and ends the
  // session.
  bool ConnectionThread::writeData(const void* data, int n)
  {
    if (n <= 0)
      return true;
    Torvik::TCPSocket* s = m_d->socket.load();
    if (s && s->write(data, n) == n)
      return true;
    Torvik::Trace::error("ConnectionThread::writeData # Write error");
    m_d->writer->stop();
    m_d->running = false;
    return false;
  }

  bool ConnectionThread::puts(const QString& text)
  {
    const QByteArray bytes = text.toUtf8() + '\n';
    return writeData(bytes.constData(), bytes.size());
  }

  // The text is sent as given, without an added newline, unlike puts. Text queued while not
  // connected is kept until a handshake succeeds, also across failed attempts.
  void ConnectionThread::queue(const QString& text)
  {
    if (isConnected())
    {
      writeBufferData(text.toUtf8(), QByteArray());
      return;
    }
    Torvik::Guard guard(m_d->queueMutex);
    m_d->pending.append(text.toUtf8());
  }

  void ConnectionThread::writeBufferData(const QByteArray& data, const QByteArray& tag)
  {
    if (!data.isEmpty())
      m_d->writer->writeData(data, tag);
  }

  void ConnectionThread::writeBuffer(const QString& text, const QByteArray& tag)
  {
    writeBufferData(text.toUtf8(), tag);
  }

  void ConnectionThread::writeBuffer(const QList<QByteArray>& chunks, const QByteArray& tag)
  {
    if (!chunks.isEmpty())
      m_d->writer->writeData(chunks, tag);
  }

  void ConnectionThread::ping(const QByteArray& payload)
  {
    // The newline is added here, so a payload must not bring its own: an empty payload gives
    // "ping\n", "a" gives "ping a\n".
    writeBufferData(payload.isEmpty() ? QByteArray("ping\n") : "ping " + payload + '\n', QByteArray());
  }

  bool ConnectionThread::isConnected() const { return m_d->running && m_d->connected; }

  QString ConnectionThread::hostName() const
  {
    std::lock_guard lock(m_d->addressMutex);
    return m_d->hostName;
  }

  int ConnectionThread::port() const
  {
    std::lock_guard lock(m_d->addressMutex);
    return m_d->port;
  }

  bool ConnectionThread::usePing() const { return m_d->usePing; }
  void ConnectionThread::setUsePing(bool usePing) { m_d->usePing = usePing; }
  bool ConnectionThread::isPingSupported() const { return m_d->usePing && m_d->pongSeen; }
  bool ConnectionThread::isPongSeen() const { return m_d->pongSeen; }
  double ConnectionThread::timeoutSeconds() const { return m_d->timeout; }
  void ConnectionThread::setTimeoutSeconds(double seconds) { m_d->timeout = seconds; }
  Torvik::TimeStamp ConnectionThread::lastPacketTimestamp() const { return Torvik::TimeStamp(m_d->lastPacket.load()); }
  void ConnectionThread::updateLastPacketTimestamp() { m_d->touch(); }

  uint32_t ConnectionThread::rxBytes() const { return m_d->received.load(); }

  uint32_t ConnectionThread::txBytes() const
  {
    Torvik::TCPSocket* s = m_d->socket.load();
    return s ? s->txBytes() : 0;
  }

  int64_t ConnectionThread::bufferedDataSize() const { return m_d->writer->bufferedDataSize(); }
  Torvik::Mutex& ConnectionThread::writeMutex() { return m_d->writeMutex; }
  bool ConnectionThread::isStopping() const { return m_d->stopping; }
  Torvik::TCPSocket* ConnectionThread::socket() const { return m_d->socket.load(); }
  WriterThread* ConnectionThread::writerThread() const { return m_d->writer.get(); }

  void ConnectionThread::eventProcess(const QByteArray& name, Torvik::BinaryData& data)
  {
    if (name == "write-error")
    {
      // Ends the read loop at its next check of `running`; the retry is left to childLoop.
      m_d->running = false;
      return;
    }
    if (name == "data-written")
      return;
    Attrix::Node::eventProcess(name, data);
  }

  // ---- Handshake and versions ----

  QString ConnectionThread::remoteVersion() const
  {
    std::lock_guard lock(m_d->versionMutex);
    return m_d->versionText;
  }

  bool ConnectionThread::remoteVersion(int major, int minor, int patch) const
  {
    std::lock_guard lock(m_d->versionMutex);
    // True when the peer is at least the given version; the first part that differs decides. For a
    // peer 2.3.0 asked about 2.2.9, the minor numbers settle it and the patch is not looked at.
    if (m_d->major != major)
      return m_d->major > major;
    if (m_d->minor != minor)
      return m_d->minor > minor;
    return m_d->patch >= patch;
  }

  void ConnectionThread::setRemoteVersion(int major, int minor, int patch, const QString& suffix)
  {
    std::lock_guard lock(m_d->versionMutex);
    m_d->major = major;
    m_d->minor = minor;
    m_d->patch = patch;
    m_d->suffix = suffix;
    m_d->versionText = suffix.isEmpty() ? QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch)
                                        : QStringLiteral("%1.%2.%3-%4").arg(major).arg(minor).arg(patch).arg(suffix);
  }

  bool ConnectionThread::isWendrel15Supported() const
  {
    QString suffix;
    {
      // The suffix is copied in a scope of its own because remoteVersion locks the same mutex,
      // which is not recursive.
      std::lock_guard lock(m_d->versionMutex);
      suffix = m_d->suffix;
    }
    // 2.0.4 with "nell" in its suffix passes, 2.1.0 without it does not, and from 2.2.0 on the
    // suffix no longer matters.
    return (remoteVersion(2, 0, 4) && suffix.contains(QLatin1String("nell"))) || remoteVersion(2, 2, 0);
  }

  bool ConnectionThread::parseBanner(const QString& line, int& major, int& minor, int& patch, QString& suffix)
  {
    static const QRegularExpression pattern(QStringLiteral("^Brimwork (1|2)\\.([0-9]+)\\.([0-9]+)(-(.+))?$"));
    const auto match = pattern.match(line);
    if (!match.hasMatch())
      return false;
    // The pattern lets through digits of any length, so a number too large for int fails here.
    // "Brimwork 2.14.5-x" gives 2, 14, 5 and "x", without the hyphen.
    bool ok1 = false, ok2 = false, ok3 = false;
    major = match.captured(1).toInt(&ok1);
    minor = match.captured(2).toInt(&ok2);
    patch = match.captured(3).toInt(&ok3);
    suffix = match.captured(5);
    return ok1 && ok2 && ok3;
  }

  bool ConnectionThread::handshake()
  {
    const QString wrong = QStringLiteral("Wrong username or password");
    const QString loginWord = QString::fromLatin1(SessionSettings::LOGIN_WORD);
    if (m_d->accepted)
    {
      quint32 words[16];
      // 16 words of 4 bytes make the 64-byte challenge, drawn from the system's generator anew for
      // each handshake, so an earlier answer does not fit.
      QRandomGenerator::system()->generate(std::begin(words), std::end(words));
      const QByteArray challenge(reinterpret_cast<const char*>(words), 64);
      const QByteArray expected = answerFor(challenge);
      puts(QString::fromLatin1(BANNER));
      writeData(challenge.constData(), challenge.size());
      QString first = line();
      QString user;
      int major = 0, minor = 0, patch = 0;
      QString suffix;
      if (first == loginWord)
      {
        // A peer that opens with the login word has sent no banner. It is recorded as 1.9.0, just
        // below the 1.9.1 from which maps are binary, so it gets them as text.
        setRemoteVersion(1, 9, 0, QString());
        user = first;
      }
      else if (parseBanner(first, major, minor, patch, suffix))
      {
        setRemoteVersion(major, minor, patch, suffix);
        user = line();
      }
      else
      {
        puts(wrong);
        return false;
      }
      // The answer is read before the user name is judged, so a wrong name and a wrong answer get
      // the same reply.
      const QByteArray answer = readData(16);
      if (user == loginWord && constantTimeEqual(answer, expected))
      {
        puts(QStringLiteral("ok"));
        return true;
      }
      puts(wrong);
      return false;
    }
    const QString banner = line();
    int major = 0, minor = 0, patch = 0;
    QString suffix;
    if (!parseBanner(banner, major, minor, patch, suffix))
    {
      Torvik::Trace::error("Unknown server version '%s', expected \"Brimwork (1|2).*.*\"", banner.toUtf8().constData());
      return false;
    }
    setRemoteVersion(major, minor, patch, suffix);
    const QByteArray first = readData(32);
    if (first.size() != 32)
      return false;
    const QByteArray second = readData(32);
    if (second.size() != 32)
      return false;
    const QByteArray answer = answerFor(first + second);
    // Older peers expect the login word as the first line, so the banner goes only to those from
    // 1.9.1 on.
    if (remoteVersion(1, 9, 1))
      puts(QString::fromLatin1(BANNER));
    puts(loginWord);
    writeData(answer.constData(), answer.size());
    const QString reply = line();
    if (reply == QLatin1String("ok"))
      return true;
    Torvik::Trace::error("Remote host sent handshake error: %s", reply.toUtf8().constData());
    return false;
  }

  // ---- Map messages ----

  QByteArray ConnectionThread::buildMapBuffer(const QString& command, const QMap<QString, QString>& map) const
  {
    QByteArray out = QStringLiteral("%1 %2\n").arg(command).arg(map.size()).toUtf8();
    if (!remoteVersion(1, 9, 1))
    {
      for (auto it = map.constBegin(); it != map.constEnd(); ++it)
      {
        QByteArray key = it.key().toUtf8();
        QByteArray value = it.value().toUtf8();
        // In the text form a newline ends a field, so one inside a key or value would shift every
        // pair after it.
        key.replace('\n', QByteArray());
        value.replace('\n', QByteArray());
        out += key + '\n' + value + '\n';
      }
      return out;
    }
    Torvik::BinaryData body;
    body.writeInt32(0);
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
    {
      body.writeString(it.key());
      body.writeString(it.value());
    }
    // The word at offset 4 holds the whole length, including the 8 bytes in front of the first
    // string. It is known only now, so it replaces the 0 written above.
    const int32_t total = int32_t(body.pos());
    std::memcpy(body.data() + 4, &total, 4);
    out.append(body.data(), int(body.pos()));
    return out;
  }

  void ConnectionThread::writeMapBuffer(const QString& command, const QMap<QString, QString>& map)
  {
    writeBufferData(buildMapBuffer(command, map), QByteArray());
  }

  QMap<QString, QString> ConnectionThread::readMap(int count)
  {
    QMap<QString, QString> map;
    // Checked before anything is read. The session is aborted, not just the map, because the
    // unread entries would otherwise be taken for commands.
    if (count < 0 || count > SessionSettings::maxMapEntries())
    {
      abortSession("map entry count out of range");
      return map;
    }
    if (!remoteVersion(1, 9, 1))
    {
      for (int i = 0; i < count && m_d->running; ++i)
      {
        const QString key = line();
        const QString value = line();
        map.insert(key, value);
      }
      return map;
    }
    const QByteArray head = readData(8);
    if (head.size() != 8)
    {
      if (!m_d->stopping)
        Torvik::Trace::error("ConnectionThread::readMap # error while reading data");
      return map;
    }
    int32_t total = 0;
    std::memcpy(&total, head.constData() + 4, 4);
    // The length includes the 8 bytes already read, so a smaller value is impossible, and exactly
    // 8 means an empty map.
    if (total < 8 || total > SessionSettings::maxMapBytes())
    {
      abortSession("binary map length out of range");
      return map;
    }
    // The body grows as its bytes arrive, in bounded steps.
    QByteArray body = head;
    constexpr int STEP = 1 << 20;
    while (body.size() < total)
    {
      // Reads at most 1 MiB at a time, so memory grows with what the peer really sends: a total of
      // 2.5 MiB takes three reads.
      const QByteArray piece = readData(std::min(STEP, int(total) - body.size()));
      if (piece.isEmpty())
      {
        if (!m_d->stopping)
          Torvik::Trace::error("ConnectionThread::readMap # error while reading data");
        return map;
      }
      body += piece;
    }
    Torvik::BinaryData data;
    data.linkTo(body.data(), body.size());
    data.setTotal(unsigned(body.size()));
    // Skips the two leading words; the first string starts at offset 8.
    data.setPos(8);
    for (int i = 0; i < count; ++i)
    {
      QString key;
      QString value;
      // If the body holds fewer pairs than announced, the pairs read so far are returned. The
      // stream stays in step, since the whole body has been taken from the socket.
      if (!data.readString(key) || !data.readString(value))
        break;
      map.insert(key, value);
    }
    return map;
  }
}
