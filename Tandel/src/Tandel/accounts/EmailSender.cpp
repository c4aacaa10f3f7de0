// Tandel/accounts/EmailSender.cpp - the mail settings, and sending through
// the configured Email::Sender.
#include <Tandel/accounts/EmailSender.hpp>

#include <Tandel/base/Settings.hpp>

#include <Courio/Message.hpp>
#include <Courio/Sender.hpp>

#include <Torvik/Trace.hpp>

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
  };

  EmailSender::EmailSender() = default;

  EmailSender::~EmailSender() = default;

  bool EmailSender::reset(const Settings& settings)
  {
    m_d.reset();
    const auto valid = validateSettings(settings);
    if (!valid)
    {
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
    m_d = std::move(d);
    return true;
  }

  bool EmailSender::isEnabled() const
  {
    return m_d != nullptr;
  }

  Async::Future<Async::Unit> EmailSender::sendMessage(Email::Message&& message)
  {
    if (!m_d)
      return Async::makeFuture<Async::Unit>(NotConfiguredError());
    if (message.recipients(Email::Message::To).isEmpty())
      return Async::makeFuture<Async::Unit>(NoRecipientError());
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
