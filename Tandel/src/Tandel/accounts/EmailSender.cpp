// Tandel/accounts/EmailSender.cpp - the mail settings, and sending through
// the configured Email::Sender.
#include <Tandel/accounts/EmailSender.hpp>

#include <Tandel/accounts/User.hpp>

#include <Tandel/base/Settings.hpp>

#include <Courio/Message.hpp>
#include <Courio/Sender.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtNetwork/QSslError>

#include <optional>

namespace Tandel
{
  namespace
  {
    Email::Sender::EncryptionType encryptionTypeOf(Settings::SMTPSecurity security)
    {
      switch (security)
      {
      case Settings::SMTPSecurityNone:
        return Email::Sender::None;
      case Settings::SMTPSecurityStartTls:
        return Email::Sender::Tls;
      case Settings::SMTPSecurityTls:
        return Email::Sender::Ssl;
      }
      // A value outside the enumeration (the settings never produce one)
      // sends without TLS rather than guessing a port.
      return Email::Sender::None;
    }

    /// A character that could end a header line or an SMTP command, split an
    /// address in two, or close the angle brackets around it.
    bool isUnsafeAddressCharacter(QChar c)
    {
      return c.isSpace() || c.category() == QChar::Other_Control || c == QLatin1Char('<') || c == QLatin1Char('>');
    }

    bool hasUnsafeAddressCharacter(const QString& address)
    {
      for (const QChar c : address)
        if (isUnsafeAddressCharacter(c))
          return true;
      return false;
    }
  } // namespace

  EmailSender::NotConfiguredError::NotConfiguredError()
    : std::logic_error("Failed to send email. Email settings are not configured.")
  {
  }

  EmailSender::NoRecipientError::NoRecipientError()
    : std::runtime_error("Failed to send message: Message has no recipient address")
  {
  }

  EmailSender::SendMessageError::SendMessageError(const QString& statusText)
    : std::runtime_error(statusText.toUtf8().toStdString())
  {
  }

  /// The configured state: exists only while sending is enabled.
  class EmailSender::D
  {
  public:
    /// Holds the SMTP settings (the password among them) and the worker thread;
    /// destroying it waits for the send in progress.
    Email::Sender sender;
    /// Given to every message that has none; present only when configured.
    std::optional<Email::Address> replyTo;
    /// The web front's address, the start of every link in the account mails.
    QString serverUrl;
    /// Why the configured port cannot reach a mail server; empty when it
    /// can. Such a port is kept as configured (it passes the settings'
    /// checks), and every send fails with this reason instead of a
    /// connection error.
    QString portFault;

    /// One "to" recipient, subject and plain text, sent as sendMessage does.
    static Email::Message accountMail(const Email::Address& to, const QString& subject, const QString& content);
  };

  Email::Message EmailSender::D::accountMail(const Email::Address& to, const QString& subject, const QString& content)
  {
    Email::Message message;
    message.setSubject(subject);
    message.setContent(content);
    message.addRecipient(to, Email::Message::To);
    return message;
  }

  EmailSender::EmailSender() = default;

  EmailSender::~EmailSender() = default;

  bool EmailSender::reset(const Settings& settings)
  {
    m_d.reset();
    const int32_t port = settings.smtpPort();
    const QString portFault =
      port >= 1 && port <= 65535 ? QString() : QStringLiteral("smtp_port %1 is not a port number").arg(port);
    if (!portFault.isEmpty())
      Torvik::Trace::warning("EmailSender # %s (1-65535): no mail can be sent", portFault.toUtf8().constData());
    const auto valid = validateSettings(settings);
    if (!valid)
    {
      // No mail server at all is a set-up without mail, not a fault; a
      // mail server with an unusable sender is one.
      if (settings.smtpHost().isEmpty())
        Torvik::Trace::info("EmailSender # %s", valid.error().toUtf8().constData());
      else
        Torvik::Trace::warning("EmailSender # %s", valid.error().toUtf8().constData());
      return false;
    }
    auto d = std::make_unique<D>();
    if (!settings.mailReplyToAddress().isEmpty())
      d->replyTo = Email::Address(settings.mailReplyToAddress(), settings.mailReplyToName());
    Email::Sender& sender = d->sender;
    sender.setEncryptionType(encryptionTypeOf(settings.smtpSecurity()));
    if (settings.smtpAllowSelfSignedCertificates())
      sender.setIgnoredSslErrors(
        {QSslError(QSslError::SelfSignedCertificate), QSslError(QSslError::SelfSignedCertificateInChain)});
    sender.setEmailSenderName(settings.mailSenderName());
    sender.setEmailSenderAddress(settings.mailSenderAddress());
    sender.setSmtpHost(settings.smtpHost());
    sender.setSmtpPort(settings.smtpPort());
    sender.setSmtpUsername(settings.smtpUsername());
    sender.setSmtpPassword(settings.smtpPassword());
    d->serverUrl = settings.externalURL().toString();
    d->portFault = portFault;
    m_d = std::move(d);
    return true;
  }

  void EmailSender::stop() { m_d.reset(); }

  bool EmailSender::isEnabled() const { return m_d != nullptr; }

  Async::Future<Async::Unit> EmailSender::sendMessage(Email::Message&& message)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    if (message.recipients(Email::Message::To).isEmpty())
      return Async::makeFuture<Async::Unit>(NoRecipientError());
    if (!m_d->portFault.isEmpty())
      return Async::makeFuture<Async::Unit>(SendMessageError(m_d->portFault));
    if (!message.replyTo() && m_d->replyTo)
      message.setReplyTo(*m_d->replyTo);
    if (message.sender().address.isEmpty() && message.sender().name.isEmpty())
      message.setSender(Email::Address(m_d->sender.emailSenderAddress(), m_d->sender.emailSenderName()));
    // Runs on the worker thread that delivers the status; it touches nothing
    // but the status.
    return m_d->sender.queueMessage(std::move(message)).thenValue([](Email::Sender::SendStatus status) {
      if (!status.success)
        throw SendMessageError(status.errorText);
    });
  }

  Async::Future<Async::Unit> EmailSender::sendMessage(const Email::Address& to, const QString& subject,
                                                      const QString& content)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    Email::Message message = m_d->sender.templateMessage();
    message.addRecipient(to, Email::Message::To);
    message.setSubject(subject);
    message.setContent(content);
    return sendMessage(std::move(message));
  }

  Async::Future<Async::Unit> EmailSender::sendNewUserConfirmMessage(const User& user, const QString& token)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    const QString content =
      QStringLiteral("Hi ") + user.fullName +
      QStringLiteral("\r\n\r\nThank you for registering to Tessary Connect. Please open the link below to confirm "
                     "your email address and activate your account.\r\n\r\n") +
      m_d->serverUrl + QStringLiteral("/users/confirm-new-user?token=") + token + QStringLiteral("\r\n");
    return sendMessage(D::accountMail(Email::Address(user.email, user.fullName),
                                      QStringLiteral("Confirm your email address for Tessary Connect"), content));
  }

  Async::Future<Async::Unit> EmailSender::sendEmailChangeConfirmMessage(const User& user, const QString& newEmail,
                                                                        const QString& token)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    const QString content = QStringLiteral("Hi ") + user.fullName +
                            QStringLiteral("\r\n\r\nYou asked to change your email address to ") + newEmail +
                            QStringLiteral(".\r\n\r\nPlease open the link below to confirm this new email "
                                           "address.\r\n\r\n") +
                            m_d->serverUrl + QStringLiteral("/users/confirm-new-email?token=") + token +
                            QStringLiteral("\r\n");
    return sendMessage(D::accountMail(Email::Address(newEmail, user.fullName),
                                      QStringLiteral("Confirm your new email address for Tessary Connect"), content));
  }

  Async::Future<Async::Unit> EmailSender::sendPasswordResetMessage(const User& user, const QString& token)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    const QString content = QStringLiteral("Hi ") + user.fullName +
                            QStringLiteral("\r\n\r\nYou can reset your password using this link: ") + m_d->serverUrl +
                            QStringLiteral("/users/password/reset?token=") + token +
                            QStringLiteral("\r\n\r\nIf you didn't request a password reset, you can just ignore "
                                           "this email.\r\n");
    return sendMessage(D::accountMail(Email::Address(user.email, user.fullName),
                                      QStringLiteral("Reset your Tessary Connect password"), content));
  }

  Async::Future<Async::Unit> EmailSender::sendTestEmail(const User& user)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    const QString content = QStringLiteral("This is a test email sent by Tessary\r\nTessary URL: ") + m_d->serverUrl;
    return sendMessage(
      D::accountMail(Email::Address(user.email, user.fullName), QStringLiteral("Tessary test"), content));
  }

  std::expected<void, QString> EmailSender::validateSettings(const Settings& settings)
  {
    if (settings.smtpHost().isEmpty())
      return std::unexpected(QStringLiteral("Configuration option 'smtp/host' is empty, email sending is disabled"));
    const QString sender = settings.mailSenderAddress();
    if (sender.isEmpty())
      return std::unexpected(
        QStringLiteral("Configuration option 'mail/sender-address' is empty, email sending is disabled"));
    if (!isValidEmailAddress(sender))
      return std::unexpected(
        QStringLiteral("Configuration option 'mail/sender-address' is malformed, email sending is disabled"));
    const QString replyTo = settings.mailReplyToAddress();
    if ((!replyTo.isEmpty() || !settings.mailReplyToName().isEmpty()) && !isValidEmailAddress(replyTo))
      return std::unexpected(
        QStringLiteral("Configuration option 'mail/reply-to-address' is malformed, email sending is disabled"));
    return {};
  }

  bool EmailSender::isValidEmailAddress(const QString& address)
  {
    const qsizetype at = address.indexOf(QLatin1Char('@'));
    if (at <= 0 || at == address.size() - 1)
      return false;
    if (address.indexOf(QLatin1Char('@'), at + 1) >= 0)
      return false;
    return !hasUnsafeAddressCharacter(address);
  }
} // namespace Tandel
