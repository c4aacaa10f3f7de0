// Tandel/accounts/EmailSender.hpp - the mail configuration of the engine server.
//
// Holds whether sending is possible with the current settings; the engine
// server resets it at start and after a settings change. Delivering messages
// (the SMTP client) is not part of this library yet.
#pragma once

#include <QtCore/QString>

#include <expected>
#include <memory>

namespace Tandel
{
  class Settings;

  class EmailSender
  {
  public:
    EmailSender();
    ~EmailSender();
    EmailSender(const EmailSender&) = delete;
    EmailSender& operator=(const EmailSender&) = delete;

    /// Drops the current configuration, validates `settings` and takes them;
    /// a failed validation is logged as a warning and leaves sending disabled.
    /// True when sending is enabled.
    bool reset(const Settings& settings);
    [[nodiscard]] bool isEnabled() const;

    /// Why sending would be disabled with these settings, or nothing.
    [[nodiscard]] static std::expected<void, QString> validateSettings(const Settings& settings);
    /// Exactly one "@" with text on both sides.
    [[nodiscard]] static bool isValidEmailAddress(const QString& address);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
