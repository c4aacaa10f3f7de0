// Tandel/accounts/EmailSender.hpp - the engine server's front to e-mail
// delivery.
//
// Validates the mail settings and, while they are valid, keeps one configured
// Email::Sender built from them; every message goes out through that sender's
// queue and worker thread. The engine server resets it at start and after a
// settings change.
#pragma once

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QString>

#include <expected>
#include <memory>
#include <stdexcept>

namespace Email
{
  struct Address;
  class Message;
} // namespace Email

namespace Tandel
{
  class Settings;
  struct User;

  /// Called on the engine's main thread; the futures of the sends are
  /// completed on the sender's worker thread.
  class EmailSender
  {
  public:
    /// Sending is disabled (no valid mail settings).
    class NotConfiguredError : public std::logic_error
    {
    public:
      NotConfiguredError();
    };

    /// The message has no "to" recipient.
    class NoRecipientError : public std::runtime_error
    {
    public:
      NoRecipientError();
    };

    /// The SMTP conversation failed; the text says which step and why, and
    /// never holds the password.
    class SendMessageError : public std::runtime_error
    {
    public:
      explicit SendMessageError(const QString& statusText);
    };

    EmailSender();
    ~EmailSender();
    EmailSender(const EmailSender&) = delete;
    EmailSender& operator=(const EmailSender&) = delete;

    /// Drops the current sender (sending is disabled from here), validates
    /// `settings` and builds a new sender from them; a failed validation is
    /// logged as a warning and leaves sending disabled. True when sending is
    /// enabled.
    bool reset(const Settings& settings);
    /// Drops the current sender, as the destruction does: a send in progress
    /// runs to its end, the queued ones fail with BrokenPromise, and sending
    /// is disabled from here. For the server's stop, so that what waits on a
    /// mail learns its outcome while its waiters still exist.
    void stop();
    [[nodiscard]] bool isEnabled() const;

    /// Queues the message. A message without sender address and name gets the
    /// configured sender, one without reply-to the configured reply-to. Fails
    /// with NotConfiguredError while disabled, NoRecipientError without a "to"
    /// recipient, SendMessageError when the delivery fails; never throws.
    [[nodiscard]] Async::Future<Async::Unit> sendMessage(Email::Message&& message);
    /// A plain-text message to one "to" recipient, as above.
    [[nodiscard]] Async::Future<Async::Unit> sendMessage(const Email::Address& to, const QString& subject,
                                                         const QString& content);

    /// The account mails: a plain-text message to the user (by full name)
    /// with a link into the server's web front ("system/external-url") that
    /// carries the token; the address-change mail goes to the new address.
    /// They fail as sendMessage does.
    [[nodiscard]] Async::Future<Async::Unit> sendNewUserConfirmMessage(const User& user, const QString& token);
    [[nodiscard]] Async::Future<Async::Unit> sendEmailChangeConfirmMessage(const User& user, const QString& newEmail,
                                                                           const QString& token);
    [[nodiscard]] Async::Future<Async::Unit> sendPasswordResetMessage(const User& user, const QString& token);
    [[nodiscard]] Async::Future<Async::Unit> sendTestEmail(const User& user);

    /// Why sending would be disabled with these settings, or nothing.
    [[nodiscard]] static std::expected<void, QString> validateSettings(const Settings& settings);
    /// Exactly one "@" with text on both sides, and nothing that could end or
    /// split a header line or an SMTP command: no white space, no control
    /// character, no angle bracket.
    [[nodiscard]] static bool isValidEmailAddress(const QString& address);

  private:
    class D;
    /// Null while sending is disabled.
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
