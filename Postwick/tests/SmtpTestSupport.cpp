// SmtpTestSupport.cpp - the SMTP peers of the e-mail tests.
#include "SmtpTestSupport.hpp"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#ifndef ZORV_SMTP_SINK
#error "ZORV_SMTP_SINK names the sink script"
#endif

namespace SmtpTest
{
  namespace
  {
    // True only when openssl started, ended within 60 seconds, was not killed by a signal and
    // returned 0. The exit code means something only after a normal exit, hence the order of the
    // tests. File names in the arguments resolve against `folder`, because it is the working
    // directory.
    bool runOpenssl(const QString& folder, const QStringList& arguments)
    {
      QProcess process;
      process.setWorkingDirectory(folder);
      process.start(QStringLiteral("openssl"), arguments);
      return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    Certificates makeCertificates()
    {
      // Static, so the folder outlives this call: the returned paths point into it and must stay
      // readable until the program ends.
      static QTemporaryDir folder;
      const QString dir = folder.path();
      // -nodes leaves the private keys unencrypted; otherwise openssl would ask for a passphrase
      // and wait on a terminal.
      const QStringList ecKey = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                                 QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
      bool ok = runOpenssl(dir, QStringList{"req", "-x509"} + ecKey +
                                  QStringList{"-keyout", "self.key", "-out", "self.crt", "-days", "2", "-subj",
                                              "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
      // Every step from here on is guarded by `ok`, so after the first failure no further openssl
      // process starts and the check at the end reports it.
      ok = ok && runOpenssl(dir, QStringList{"req", "-x509"} + ecKey +
                                   QStringList{"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
                                               "/CN=Mail Test CA"});
      ok = ok &&
           runOpenssl(dir, QStringList{"req"} + ecKey +
                             QStringList{"-keyout", "other.key", "-out", "other.csr", "-subj", "/CN=mail.other.test"});
      // The host name goes through an extension file because `openssl x509 -req` does not copy
      // extensions from the request by default.
      QFile ext(dir + QStringLiteral("/other.ext"));
      ok = ok && ext.open(QIODevice::WriteOnly) && ext.write("subjectAltName=DNS:mail.other.test\n") > 0;
      // Closing flushes the buffered line to disk; openssl reads the file by name in the next step
      // and could otherwise find it empty.
      ext.close();
      ok = ok &&
           runOpenssl(dir, QStringList{"x509", "-req", "-in", "other.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                                       "-CAcreateserial", "-out", "other.crt", "-days", "2", "-extfile", "other.ext"});
      if (!ok)
        qFatal("SmtpTest: openssl could not make the test certificates");
      return Certificates{dir + "/self.crt", dir + "/self.key", dir + "/other.crt", dir + "/other.key"};
    }
  } // namespace

  const Certificates& certificates()
  {
    // The function-local static runs openssl on the first call only, and C++ makes that
    // initialization thread-safe. Tests that never ask for TLS don't pay for it.
    static const Certificates made = makeCertificates();
    return made;
  }

  // Members are destroyed in reverse order, so `process` goes before the folder that holds its
  // record file.
  struct Sink::D
  {
    QTemporaryDir folder;
    QProcess process;
    QString recordPath;
    QString error;
    int port = 0;
  };

  Sink::Sink(const SinkOptions& options) : m_d(std::make_unique<D>())
  {
    m_d->recordPath = m_d->folder.path() + QStringLiteral("/records.jsonl");
    QStringList arguments = {QStringLiteral(ZORV_SMTP_SINK), QStringLiteral("--record"), m_d->recordPath,
                             QStringLiteral("--tls"), options.tls};
    if (options.tls != QLatin1String("none"))
    {
      // Certificate and key fall back independently. A caller that sets one must set the other
      // too: the other host's certificate with an empty key would be paired with the self-signed
      // key, which does not match it.
      const Certificates& certs = certificates();
      arguments << QStringLiteral("--cert") << (options.cert.isEmpty() ? certs.selfSignedCert : options.cert)
                << QStringLiteral("--key") << (options.key.isEmpty() ? certs.selfSignedKey : options.key);
    }
    if (options.auth)
      arguments << QStringLiteral("--auth");
    for (const QString& recipient : options.refuseRecipients)
      arguments << QStringLiteral("--refuse-rcpt") << recipient;
    if (options.mail4xx)
      arguments << QStringLiteral("--mail-4xx");
    // Only stderr is passed on to the test's own output. Stdout stays readable here, because the
    // port line arrives on it.
    m_d->process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Debian's interpreter, which has the sink's package.
    m_d->process.start(QStringLiteral("/usr/bin/python3"), arguments);
    QDeadlineTimer deadline(20000);
    // One read may bring only part of the line, so this waits for a full one. The 20 seconds cover
    // all rounds together, and the loop also ends early when the process exits or cannot be
    // started.
    while (!m_d->process.canReadLine() && !deadline.hasExpired())
      if (!m_d->process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
        break;
    const QByteArray line = m_d->process.readLine().trimmed();
    if (!line.startsWith("PORT "))
    {
      m_d->error =
        QStringLiteral("the SMTP sink did not start: ") + QString::fromUtf8(line) + m_d->process.errorString();
      return;
    }
    // "PORT 2525" gives 2525: the prefix with its space is five characters long.
    m_d->port = line.mid(5).toInt();
  }

  Sink::~Sink()
  {
    // Asks politely first, then kills after 5 seconds, so a stuck child delays the test by a
    // bounded time. The second wait reaps the killed process before QProcess is destroyed.
    if (m_d->process.state() != QProcess::NotRunning)
    {
      m_d->process.terminate();
      if (!m_d->process.waitForFinished(5000))
      {
        m_d->process.kill();
        m_d->process.waitForFinished(5000);
      }
    }
  }

  // Rests on the port announced at start-up; it stays 0 on the error path of the constructor.
  bool Sink::isRunning() const { return m_d->port > 0; }

  QString Sink::error() const { return m_d->error; }

  int Sink::port() const { return m_d->port; }

  // Reads the whole file again on each call, so a result is a snapshot. A file that does not exist
  // yet gives an empty list. A line caught half written fails to parse and appears as an empty
  // object, which matches no named event.
  QList<QJsonObject> Sink::records() const
  {
    QList<QJsonObject> result;
    QFile file(m_d->recordPath);
    if (!file.open(QIODevice::ReadOnly))
      return result;
    for (const QByteArray& line : file.readAll().split('\n'))
      if (!line.trimmed().isEmpty())
        result.append(QJsonDocument::fromJson(line).object());
    return result;
  }

  // Looks before it checks the deadline, so even a timeout of 0 gets one full look. More records
  // than `count` also satisfy it.
  bool Sink::waitForEvents(const QString& event, int count, int timeoutMs) const
  {
    QDeadlineTimer deadline(timeoutMs);
    for (;;)
    {
      int seen = 0;
      for (const QJsonObject& record : records())
        seen += record.value(QLatin1String("event")).toString() == event ? 1 : 0;
      if (seen >= count)
        return true;
      if (deadline.hasExpired())
        return false;
      QThread::msleep(10);
    }
  }

  // A record without "conn" reads as 0 and would be listed under connection 0.
  QStringList Sink::eventsOf(int connection) const
  {
    QStringList events;
    for (const QJsonObject& record : records())
      if (record.value(QLatin1String("conn")).toInt() == connection)
        events << record.value(QLatin1String("event")).toString();
    return events;
  }

  QList<QByteArray> Sink::messages() const
  {
    QList<QByteArray> result;
    // The text travels as base64 because a JSON string cannot carry arbitrary bytes; decoding
    // restores exactly what was encoded.
    for (const QJsonObject& record : records())
      if (record.value(QLatin1String("event")).toString() == QLatin1String("message"))
        result << QByteArray::fromBase64(record.value(QLatin1String("data")).toString().toLatin1());
    return result;
  }

  Step send(const QByteArray& bytes) { return Step{Step::Send, bytes, 0}; }

  Step readLine() { return Step{Step::ReadLine, {}, 0}; }

  Step readData() { return Step{Step::ReadData, {}, 0}; }

  Step trickle(const QByteArray& bytes, int intervalMs) { return Step{Step::Trickle, bytes, intervalMs}; }

  Step hold() { return Step{Step::Hold, {}, 0}; }

  // State shared between the test's thread and the peer's thread. `listener` and `script` are set
  // before the thread starts and only read by it; `received` grows while both run, so `mutex`
  // guards it.
  struct ScriptedPeer::D
  {
    int listener = -1;
    int port = 0;
    std::vector<Step> script;
    std::thread thread;
    mutable std::mutex mutex;
    QByteArray received;
    std::atomic<bool> done{false};

    /// Reads what is there within `timeoutMs`; false when the client closed
    /// or nothing came.
    bool receiveSome(int connection, int timeoutMs)
    {
      pollfd p{connection, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0)
        return false;
      char buffer[4096];
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0)
        return false;
      // Locked only for the append, not during the poll, so `waitForReceived` can look while this
      // thread waits for the client.
      std::lock_guard lock(mutex);
      received.append(buffer, static_cast<int>(n));
      return true;
    }

    // Searches anywhere at or after `from`, so `end` also counts when more bytes follow it in the
    // same read.
    bool receivedEndsWith(const QByteArray& end, qsizetype from)
    {
      std::lock_guard lock(mutex);
      return received.size() >= from + end.size() && received.indexOf(end, from) >= 0;
    }

    qsizetype receivedSize()
    {
      std::lock_guard lock(mutex);
      return received.size();
    }

    bool readUntil(int connection, const QByteArray& end)
    {
      // Marks where this step begins, so an earlier line cannot satisfy it. After "EHLO x\r\n" the
      // size is 8, and the newline at index 7 lies before `from`.
      const qsizetype from = receivedSize();
      // One deadline for the whole step: a client sending byte by byte does not renew it.
      QDeadlineTimer deadline(15000);
      while (!receivedEndsWith(end, from))
        if (deadline.hasExpired() || !receiveSome(connection, static_cast<int>(deadline.remainingTime())))
          return false;
      return true;
    }

    // Runs the steps in order and gives up at the first failed one; the caller then closes the
    // connection.
    void play(int connection)
    {
      for (const Step& step : script)
      {
        switch (step.kind)
        {
        case Step::Send:
          // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
          // SIGPIPE would end the whole test program.
          if (::send(connection, step.bytes.constData(), static_cast<size_t>(step.bytes.size()), MSG_NOSIGNAL) < 0)
            return;
          break;
        case Step::ReadLine:
          if (!readUntil(connection, QByteArrayLiteral("\n")))
            return;
          break;
        case Step::ReadData:
          if (!readUntil(connection, QByteArrayLiteral("\r\n.\r\n")))
            return;
          break;
        case Step::Trickle:
          for (const char byte : step.bytes)
          {
            if (::send(connection, &byte, 1, MSG_NOSIGNAL) < 0)
              return;
            // A closed client ends the trickle early.
            pollfd p{connection, POLLIN, 0};
            // The poll is both the pause between bytes and the check for a close. Data from the
            // client ends the pause early and is recorded; a readable socket that yields nothing
            // means the client has gone.
            if (::poll(&p, 1, step.intervalMs) > 0 && !receiveSome(connection, 0))
              return;
          }
          break;
        case Step::Hold:
        {
          QDeadlineTimer deadline(15000);
          while (!deadline.hasExpired() && receiveSome(connection, static_cast<int>(deadline.remainingTime())))
          {
          }
          // Hold ends the script, so steps placed after it are not played.
          return;
        }
        }
      }
      // Collects what follows the last step, such as a final QUIT, so that it reaches the
      // transcript.
      QDeadlineTimer deadline(15000);
      while (!deadline.hasExpired() && receiveSome(connection, static_cast<int>(deadline.remainingTime())))
      {
      }
    }

    void run()
    {
      // Bounded wait before accepting: if no client ever connects, the thread still ends and can
      // be joined.
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 15000) > 0)
      {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
        {
          play(connection);
          ::close(connection);
        }
      }
      done = true;
    }
  };

  ScriptedPeer::ScriptedPeer(std::vector<Step> script) : m_d(std::make_unique<D>())
  {
    m_d->script = std::move(script);
    m_d->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
    // port back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_d->listener < 0 || ::bind(m_d->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_d->listener, 1) != 0 ||
        ::getsockname(m_d->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      qFatal("ScriptedPeer: cannot listen on 127.0.0.1");
    m_d->port = ntohs(address.sin_port);
    // Started last, since `run` uses the listener and script at once. Listening has already begun,
    // so a client may connect before the thread reaches its poll.
    m_d->thread = std::thread([this]() { m_d->run(); });
  }

  ScriptedPeer::~ScriptedPeer()
  {
    // The join must precede closing the listener and freeing `D`, both of which the thread uses.
    // Destroying a joinable std::thread would also terminate the program.
    if (m_d->thread.joinable())
      m_d->thread.join();
    ::close(m_d->listener);
  }

  int ScriptedPeer::port() const { return m_d->port; }

  QByteArray ScriptedPeer::transcript()
  {
    // The check allows repeated calls, and lets the destructor run afterwards. Once joined,
    // nothing else writes `received`, so no lock is needed. The client should have closed by now,
    // or this waits out the script's timeouts.
    if (m_d->thread.joinable())
      m_d->thread.join();
    return m_d->received;
  }

  bool ScriptedPeer::waitForReceived(const QByteArray& part, int timeoutMs)
  {
    QDeadlineTimer deadline(timeoutMs);
    for (;;)
    {
      {
        // The inner scope releases the lock before the sleep, so the peer's thread can append
        // meanwhile.
        std::lock_guard lock(m_d->mutex);
        if (m_d->received.contains(part))
          return true;
      }
      if (deadline.hasExpired())
        return false;
      QThread::msleep(5);
    }
  }

  // Binds to port 0 to have the kernel choose, but never listens, so a connection attempt to the
  // returned port is refused.
  int unusedPort()
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
} // namespace SmtpTest
