// Courio/SendQueue.cpp - the send queue and its worker thread.
#include <Courio/SendQueuePrivate.hpp>

#include <Courio/MimeConversion.hpp>

#include <Postwick/MimeMessage.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QMetaType>
#include <QtNetwork/QSslSocket>

#include <array>

namespace Email
{
  namespace
  {
    const std::array<const char*, 6> s_errorNames = {
      "ConnectionTimeoutError",    "ResponseTimeoutError", "SendDataTimeoutError",
      "AuthenticationFailedError", "ServerError",          "ClientError"};

    bool matchesEntry(const QSslError& error, const QSslError& entry)
    {
      if (entry.certificate().isNull())
        return error.error() == entry.error();
      return error == entry;
    }

    /// Decides on the certificate errors of one handshake; see the sender's
    /// settings for the rules.
    void applyTlsPolicy(QSslSocket& socket, bool ignoreAll, const QList<QSslError>& accepted,
                        const QList<QSslError>& errors)
    {
      if (accepted.isEmpty())
      {
        if (ignoreAll)
        {
          socket.ignoreSslErrors();
          for (const QSslError& error : errors)
            Torvik::Trace::warning("SMTP: Ignored an SSL error (%s)", error.errorString().toUtf8().constData());
          return;
        }
        for (const QSslError& error : errors)
          Torvik::Trace::error("SMTP: SSL error (%s)", error.errorString().toUtf8().constData());
        return;
      }
      QList<QSslError> matched;
      QList<QSslError> refused;
      for (const QSslError& error : errors)
      {
        const bool listed =
          std::any_of(accepted.begin(), accepted.end(), [&](const QSslError& e) { return matchesEntry(error, e); });
        (listed ? matched : refused).append(error);
      }
      if (refused.isEmpty())
        socket.ignoreSslErrors();
      for (const QSslError& error : matched)
        Torvik::Trace::warning("SMTP: Ignored an SSL error (%s)", error.errorString().toUtf8().constData());
      for (const QSslError& error : refused)
        Torvik::Trace::error("SMTP: SSL error (%s)", error.errorString().toUtf8().constData());
    }
  } // namespace

  WorkerThread::WorkerThread(SendImplementation& implementation) : m_implementation(implementation)
  {
    setObjectName(QStringLiteral("Email sender"));
  }

  WorkerThread::~WorkerThread() = default;

  void WorkerThread::stop() { m_running = false; }

  void WorkerThread::runImpl()
  {
    for (;;)
    {
      std::unique_lock lock(m_implementation.m_mutex);
      if (!m_running)
        return;
      while (m_implementation.m_jobs.empty())
      {
        if (!m_running)
          return;
        m_implementation.m_condition.wait(lock);
      }
      SendJob job = std::move(m_implementation.m_jobs.front());
      m_implementation.m_jobs.pop_front();
      lock.unlock();
      sendMessage(job);
    }
  }

  void WorkerThread::sendMessage(SendJob& job)
  {
    const Sender::SMTPSettings& settings = job.settings;
    m_status = Sender::SendStatus{};
    const int port = connectionPort(settings);
    const SmtpClient::ConnectionType type = connectionType(settings);
    auto client = std::make_unique<SmtpClient>(settings.host, port, type);
    if (settings.networkProxy)
      client->getSocket()->setProxy(*settings.networkProxy);
    connect(client.get(), &SmtpClient::smtpError, this, &WorkerThread::smtpError, Qt::DirectConnection);
    client->setUser(settings.username);
    client->setPassword(settings.password);
    client->setConnectionTimeout(timeoutMilliseconds(settings.connectionTimeout));
    client->setResponseTimeout(timeoutMilliseconds(settings.responseTimeout));
    client->setSendMessageTimeout(timeoutMilliseconds(settings.sendMessageTimeout));
    if (auto* ssl = qobject_cast<QSslSocket*>(client->getSocket()))
    {
      connect(
        ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), ssl,
        [ssl, ignoreAll = settings.ignoreSslErrors, accepted = settings.ignoredSslErrors](
          const QList<QSslError>& errors) { applyTlsPolicy(*ssl, ignoreAll, accepted, errors); },
        Qt::DirectConnection);
    }

    const bool connected = client->connectToHost();
    m_status.success = connected;
    if (!connected)
      m_status.errorText = QStringLiteral("SMTP: failed to connect to %1:%2").arg(settings.host).arg(port);

    if (connected && (!settings.username.isEmpty() || !settings.password.isEmpty()))
    {
      if (type == SmtpClient::PlainConnection)
        Torvik::Trace::warning("SMTP: logging in to %s:%d over a connection without TLS",
                               settings.host.toUtf8().constData(), port);
      m_status.success = client->login();
      if (!m_status.success)
        m_status.errorText = QStringLiteral("SMTP: failed to login to %1:%2 with username %3")
                               .arg(settings.host)
                               .arg(port)
                               .arg(settings.username);
    }

    if (m_status.success)
    {
      std::unique_ptr<MimeMessage> mime = createMimeMessage(job.message);
      m_status.success = client->sendMail(*mime);
      if (!m_status.success && m_status.errorText.isEmpty())
        m_status.errorText = QStringLiteral("SMTP: failed to send message via %1:%2. Server response was '%3'")
                               .arg(settings.host)
                               .arg(port)
                               .arg(client->getResponseText());
    }

    if (connected)
      client->quit();
    job.promise.setValue(Sender::SendStatus(m_status));
  }

  void WorkerThread::smtpError(SmtpClient::SmtpError error)
  {
    m_status.success = false;
    const int number = static_cast<int>(error);
    const char* name = number >= 0 && number < static_cast<int>(s_errorNames.size()) ? s_errorNames[number] : "Unknown";
    m_status.errorText = QStringLiteral("SMTP: smtp error: %3 : %4").arg(number).arg(QLatin1String(name));
  }

  SendImplementation::SendImplementation() : m_worker(*this)
  {
    qRegisterMetaType<SmtpClient::SmtpError>("SmtpClient::SmtpError");
    qRegisterMetaType<QList<QSslError>>("QList<QSslError>");
    m_worker.start(QThread::InheritPriority);
  }

  SendImplementation::~SendImplementation()
  {
    {
      std::lock_guard lock(m_mutex);
      m_worker.stop();
    }
    m_condition.notify_all();
    m_worker.join();
    std::list<SendJob> dropped;
    {
      std::lock_guard lock(m_mutex);
      dropped.swap(m_jobs);
    }
  }

  Async::Future<Sender::SendStatus> SendImplementation::send(Message&& message, Sender::SMTPSettings settings)
  {
    SendJob job{std::move(message), std::move(settings), Async::Promise<Sender::SendStatus>()};
    Async::Future<Sender::SendStatus> future = job.promise.getFuture();
    {
      std::lock_guard lock(m_mutex);
      m_jobs.push_back(std::move(job));
    }
    m_condition.notify_one();
    return future;
  }
} // namespace Email
