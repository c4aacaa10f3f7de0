// Tandel/accounts/EmailSender.cpp - validating and taking the mail settings.
#include <Tandel/accounts/EmailSender.hpp>

#include <Tandel/base/Settings.hpp>

#include <Torvik/Trace.hpp>

#include <QtCore/QStringList>

namespace Tandel
{
  class EmailSender::D
  {
  public:
    /// The settings sending would use; present only while sending is enabled.
    std::unique_ptr<Settings> configured;
  };

  EmailSender::EmailSender() : m_d(std::make_unique<D>()) {}

  EmailSender::~EmailSender() = default;

  bool EmailSender::reset(const Settings& settings)
  {
    m_d->configured.reset();
    const auto valid = validateSettings(settings);
    if (!valid)
    {
      Torvik::Trace::warning("EmailSender # %s", valid.error().toUtf8().constData());
      return false;
    }
    m_d->configured = std::make_unique<Settings>(settings);
    return true;
  }

  bool EmailSender::isEnabled() const
  {
    return m_d->configured != nullptr;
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
    const QStringList parts = address.split(QLatin1Char('@'));
    return parts.size() == 2 && !parts[0].isEmpty() && !parts[1].isEmpty();
  }
} // namespace Tandel
