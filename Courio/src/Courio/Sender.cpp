// Courio/Sender.cpp - the sender's settings node.
#include <Courio/Sender.hpp>

#include <Courio/SendQueuePrivate.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>
#include <Attrix/EnumNames.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>

ATTRIX_ENUM_TYPE_NAME(Email::Sender::EncryptionType, "Email::Sender::EncryptionType")

namespace Email
{
  const Attrix::EnumNames s_encryptionTypes{
    {"none", Sender::None}, {"ssl", Sender::Ssl}, {"tls", Sender::Tls}, {"auto", Sender::Auto}};

  struct Sender::Attributes
  {
    explicit Attributes(Sender* host)
      : smtpUsername(host, "smtp-username"),
        smtpPassword(host, "smtp-password"),
        smtpHost(host, "smtp-host"),
        smtpPort(host, "smtp-port", 587),
        encryptionType(host, "encryption-type", Sender::None, &s_encryptionTypes),
        ignoreSslErrors(host, "ignore-ssl-errors", false),
        senderName(host, "sender-name"),
        senderAddress(host, "sender-address"),
        subject(host, "subject"),
        emailTemplate(host, "template"),
        connectionTimeout(host, "connection-timeout", 60.0f),
        responseTimeout(host, "response-timeout", 60.0f),
        sendMessageTimeout(host, "send-message-timeout", 120.0f)
    {
    }

    Attrix::AttributeT<QString> smtpUsername;
    Attrix::AttributeT<QString> smtpPassword;
    Attrix::AttributeT<QString> smtpHost;
    Attrix::AttributeT<int> smtpPort;
    Attrix::AttributeT<Sender::EncryptionType> encryptionType;
    Attrix::AttributeT<bool> ignoreSslErrors;
    QList<QSslError> ignoredSslErrors;
    std::optional<QNetworkProxy> networkProxy;
    Attrix::AttributeT<QString> senderName;
    Attrix::AttributeT<QString> senderAddress;
    Attrix::AttributeT<QString> subject;
    Attrix::AttributeT<QString> emailTemplate;
    Attrix::AttributeT<float> connectionTimeout;
    Attrix::AttributeT<float> responseTimeout;
    Attrix::AttributeT<float> sendMessageTimeout;
  };

  Sender::Sender() : m_d(std::make_unique<D>(*this)), m_attributes(std::make_unique<Attributes>(this)) {}

  // The attributes go first (they leave the node), then the queue, whose end
  // waits for the send in progress.
  Sender::~Sender()
  {
    m_attributes.reset();
    m_d.reset();
  }

  QString Sender::smtpUsername() const { return m_attributes->smtpUsername.value(); }

  void Sender::setSmtpUsername(const QString& username) { m_attributes->smtpUsername = username; }

  QString Sender::smtpPassword() const { return m_attributes->smtpPassword.value(); }

  void Sender::setSmtpPassword(const QString& password) { m_attributes->smtpPassword = password; }

  QString Sender::smtpHost() const { return m_attributes->smtpHost.value(); }

  void Sender::setSmtpHost(const QString& host) { m_attributes->smtpHost = host; }

  int Sender::smtpPort() const { return m_attributes->smtpPort.value(); }

  void Sender::setSmtpPort(int port) { m_attributes->smtpPort = port; }

  Sender::EncryptionType Sender::encryptionType() const { return m_attributes->encryptionType.value(); }

  void Sender::setEncryptionType(EncryptionType type) { m_attributes->encryptionType = type; }

  bool Sender::ignoreSslErrors() const { return m_attributes->ignoreSslErrors.value(); }

  void Sender::setIgnoreSslErrors(bool ignore) { m_attributes->ignoreSslErrors = ignore; }

  QList<QSslError> Sender::ignoredSslErrors() const { return m_attributes->ignoredSslErrors; }

  void Sender::setIgnoredSslErrors(const QList<QSslError>& errors) { m_attributes->ignoredSslErrors = errors; }

  std::optional<QNetworkProxy> Sender::networkProxy() const { return m_attributes->networkProxy; }

  void Sender::setNetworkProxy(const QNetworkProxy& proxy) { m_attributes->networkProxy = proxy; }

  QString Sender::emailSenderName() const { return m_attributes->senderName.value(); }

  void Sender::setEmailSenderName(const QString& name) { m_attributes->senderName = name; }

  QString Sender::emailSenderAddress() const { return m_attributes->senderAddress.value(); }

  void Sender::setEmailSenderAddress(const QString& address) { m_attributes->senderAddress = address; }

  QString Sender::emailSubject() const { return m_attributes->subject.value(); }

  void Sender::setEmailSubject(const QString& subject) { m_attributes->subject = subject; }

  QString Sender::emailTemplate() const { return m_attributes->emailTemplate.value(); }

  void Sender::setEmailTemplate(const QString& text) { m_attributes->emailTemplate = text; }

  float Sender::connectionTimeout() const { return m_attributes->connectionTimeout.value(); }

  void Sender::setConnectionTimeout(float seconds) { m_attributes->connectionTimeout = seconds; }

  float Sender::responseTimeout() const { return m_attributes->responseTimeout.value(); }

  void Sender::setResponseTimeout(float seconds) { m_attributes->responseTimeout = seconds; }

  float Sender::sendMessageTimeout() const { return m_attributes->sendMessageTimeout.value(); }

  void Sender::setSendMessageTimeout(float seconds) { m_attributes->sendMessageTimeout = seconds; }

  Sender::SMTPSettings Sender::settings() const
  {
    SMTPSettings s;
    s.host = smtpHost();
    s.port = smtpPort();
    s.encryptionType = encryptionType();
    s.username = smtpUsername();
    s.password = smtpPassword();
    s.ignoreSslErrors = ignoreSslErrors();
    s.ignoredSslErrors = ignoredSslErrors();
    s.networkProxy = networkProxy();
    s.connectionTimeout = connectionTimeout();
    s.responseTimeout = responseTimeout();
    s.sendMessageTimeout = sendMessageTimeout();
    return s;
  }

  Message Sender::templateMessage() const
  {
    Message message;
    message.setSender(Address(emailSenderAddress(), emailSenderName()));
    message.setSubject(emailSubject());
    message.setContent(emailTemplate());
    return message;
  }

  Async::Future<Sender::SendStatus> Sender::queueMessage(Message&& message)
  {
    return m_d->queueMessage(std::move(message));
  }

  Async::Future<Async::Unit> Sender::toFuture(SendStatus status)
  {
    if (status.success)
      return Async::makeFuture();
    return Async::makeFuture<Async::Unit>(std::runtime_error(status.errorText.toUtf8().toStdString()));
  }

  int connectionPort(const Sender::SMTPSettings& settings)
  {
    if (settings.port != 0)
      return settings.port;
    return settings.encryptionType == Sender::Ssl ? 465 : 25;
  }

  SmtpClient::ConnectionType connectionType(const Sender::SMTPSettings& settings)
  {
    switch (settings.encryptionType)
    {
    case Sender::None:
      return SmtpClient::PlainConnection;
    case Sender::Ssl:
      return SmtpClient::SslConnection;
    case Sender::Tls:
      return SmtpClient::StartTlsConnection;
    case Sender::Auto:
      break;
    }
    return settings.port == 465 ? SmtpClient::SslConnection : SmtpClient::StartTlsConnection;
  }

  int timeoutMilliseconds(float seconds)
  {
    const double msec = static_cast<double>(seconds) * 1000.0;
    if (std::isnan(msec) || msec <= 0.0)
      return 0;
    if (msec >= static_cast<double>(std::numeric_limits<int>::max()))
      return std::numeric_limits<int>::max();
    return static_cast<int>(msec);
  }
} // namespace Email
