// Tandel/accounts/AuthHandler.hpp - the engine server's authentication and
// account handler: sign-in by password, token or SAML e-mail, the guest
// connection, validation of presented tokens, logout, password reset, e-mail
// confirmation, API tokens and the daily collection of stale tokens.
//
// Every operation returns a future at once. bcrypt and token generation run
// on the server's password executor, every statement on the database thread
// of the user manager's SQL connection; nothing runs on the caller's thread.
// Results arrive on the server's main-thread executor. The handler keeps no
// mutable state besides its events, so concurrent operations need no lock.
#pragma once

#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Attrix/Event.hpp>

#include <Torvik/base/FlagsT.hpp>

#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <vector>


namespace Async
{
  class Executor;
}

namespace Tandel
{
  class AuditLog;
  class StorageServer;
  class UserManager;
  struct ActingUser;

  enum class LoginFlag : uint32_t
  {
    /// A long-lived login token (14 days instead of 1).
    Remember = 1,
  };
  using LoginFlags = Torvik::FlagsT<LoginFlag, uint32_t>;

  /// Kinds of access token; a selection may name several.
  enum class TokenFlag : uint32_t
  {
    /// Tokens without expiry (valid_until NULL).
    ApiTokens = 1,
    /// Login tokens that have not expired yet.
    ValidLoginTokens = 2,
    /// Login tokens whose expiry has passed.
    ExpiredLoginTokens = 4,
  };
  using TokenFlags = Torvik::FlagsT<TokenFlag, uint32_t>;

  /// A user with a new password-reset token. The clear token (43
  /// characters) leaves the server only in this result, to be mailed.
  struct UserAndPasswordResetToken
  {
    User user;
    QString resetToken;
  };

  /// A stored password change and the sign-ins it ended.
  struct PasswordChange
  {
    User user;
    /// Login tokens deleted with the old password.
    int endedLoginTokens = 0;
    /// API tokens of the user, which a password change leaves valid.
    int keptApiTokens = 0;
    /// Whether the caller's own login token was kept (the user changed the
    /// own password with it).
    bool keptCallerToken = false;
  };

  class AuthHandler
  {
  public:
    /// Raised on the database thread after a login or API token was stored.
    Attrix::Event<UserToken> onTokenCreated;
    /// Raised after an API token's description changed or a token's expiry
    /// slid forward.
    Attrix::Event<UserToken> onTokenUpdated;
    /// Raised after logout, deletion of an API token and when a password
    /// reset ends the user's login tokens: the hash, its kind (`ApiTokens`
    /// or `ValidLoginTokens`) and the owner's id.
    Attrix::Event<TokenHash, TokenFlags, int32_t> onTokenRemoved;

    /// The user manager and the audit log belong to the same server and
    /// outlive the handler. Runs the garbage collection once and then every
    /// 24 hours (on the constructing thread's event loop).
    AuthHandler(std::weak_ptr<StorageServer> server, UserManager& users, AuditLog& auditLog);
    ~AuthHandler();
    AuthHandler(const AuthHandler&) = delete;
    AuthHandler& operator=(const AuthHandler&) = delete;

    /// Lifetimes of login tokens, in seconds: 14 days with `Remember`, else 1.
    [[nodiscard]] int longLoginTokenLifetime() const;
    [[nodiscard]] int loginTokenLifetime() const;

    // Sign-in and tokens. A failed sign-in writes "Login failed" to the
    // audit log before the failure reaches the caller.
    [[nodiscard]] Async::Future<UserAndPlainToken> loginWithPassword(const QString& email, const QString& password,
                                                                     const QByteArray& clientAddress, LoginFlags flags);
    /// Issues a new login token; the presented one stays valid.
    [[nodiscard]] Async::Future<UserAndPlainToken> loginWithToken(const QString& token, const QByteArray& clientAddress,
                                                                  LoginFlags flags);
    /// The caller has validated the SAML assertion; the e-mail is trusted.
    [[nodiscard]] Async::Future<UserAndPlainToken> loginSamlUser(const QString& email, const QByteArray& clientAddress,
                                                                 LoginFlags flags);
    /// The guest's record; no token is made.
    [[nodiscard]] Async::Future<User> connectAsGuest(const QByteArray& clientAddress);
    /// The user of a clear token, sliding its expiry where the row has a
    /// max_age. Fails with `PermissionDeniedError` "Invalid token" for an
    /// unknown or expired token, and with the user state errors.
    [[nodiscard]] Async::Future<UserAndToken> validateToken(const QString& token);
    [[nodiscard]] Async::Future<UserAndToken> validateTokenHash(const TokenHash& hash);
    /// Deletes the token's row when there is one; an unknown token completes
    /// normally.
    [[nodiscard]] Async::Future<Async::Unit> logout(const QString& token, const ActingUser& acting);

    // Password reset and e-mail confirmation.
    [[nodiscard]] Async::Future<UserAndPasswordResetToken> createPasswordResetToken(const QString& email,
                                                                                    const QByteArray& clientAddress);
    /// Completes while the token is younger than one day; does not consume it.
    [[nodiscard]] Async::Future<Async::Unit> validatePasswordResetToken(const QString& token);
    /// Sets the new password, then ends every reset token and every login
    /// token of the user (API tokens stay).
    [[nodiscard]] Async::Future<Async::Unit> resetPassword(const QString& token, const QString& newPassword,
                                                           const QByteArray& clientAddress);
    /// Administrators only; the number of rows deleted.
    [[nodiscard]] Async::Future<int> deletePasswordResetTokens(int32_t userId, const ActingUser& acting);
    [[nodiscard]] Async::Future<User> confirmEmail(const QString& token, const QByteArray& clientAddress);
    [[nodiscard]] Async::Future<UserAndEmailConfirmToken> createEmailConfirmToken(int32_t userId, const QString& email,
                                                                                  const ActingUser& acting);

    // API tokens.
    [[nodiscard]] Async::Future<PlainUserToken> createApiToken(const QString& description, const User& owner,
                                                               const ActingUser& acting);
    [[nodiscard]] Async::Future<std::vector<UserToken>> listTokens(int32_t ownerId, const User& requester,
                                                                   TokenFlags flags);
    [[nodiscard]] Async::Future<UserToken> updateApiTokenDescription(const TokenHash& hash, const QString& description,
                                                                     const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> deleteApiToken(const TokenHash& hash, const ActingUser& acting);
    /// Administrators only; the number of rows deleted. Raises no event.
    [[nodiscard]] Async::Future<int> deleteTokens(int32_t ownerId, const ActingUser& acting, TokenFlags flags);

    /// Runs the user manager's collection, then posts one task that deletes
    /// the tokens of built-in accounts, reset tokens older than a day and
    /// expired login tokens. Nobody waits for it.
    void runDbGarbageCollection();

    /// SHA3-256 of the seed followed by `count` random bytes (32 raw bytes).
    [[nodiscard]] static QByteArray createRandomData(QByteArray seed, int count);
    /// Base64url (no padding, 43 characters) of SHA3-256 of the seed and 16
    /// random bytes.
    [[nodiscard]] static QString createRandomToken(QByteArray seed);

    /// The server's password executor; null once the server is gone.
    [[nodiscard]] Async::Executor* passwordExecutor() const;

    /// Called on the thread of each password check of `loginWithPassword`
    /// while set (a known address and an unknown one each run exactly one);
    /// null removes it. For tests that count the checks and watch where they
    /// run.
    using PasswordCheckObserver = void (*)();
    static void setPasswordCheckObserverForTest(PasswordCheckObserver observer);

    // ---- Administration of users, groups and memberships ----
    //
    // Each operation checks its caller before it asks the user manager; a
    // refusal is a failed future and changes nothing. A change that the user
    // manager made is written to the audit log. Results arrive on the main
    // thread.

    /// Non-administrators may create only plain accounts with an allowed
    /// address domain; an account with address and password then awaits its
    /// confirmation. A new registration with the address of an account still
    /// awaiting confirmation takes over that account (same id).
    [[nodiscard]] Async::Future<UserAndEmailConfirmToken> createUser(UserFields fields, const ActingUser& acting);
    /// Administrators for anybody; others only for themselves, and only the
    /// name, the password, blocking and the flags given as false.
    [[nodiscard]] Async::Future<User> updateUser(int32_t id, UserFields fields, const ActingUser& acting);
    /// updateUser for fields that hold a new password: once it is stored,
    /// the user's login tokens end (the audit log and `onTokenRemoved` say
    /// so), but `callerToken` when the user changes the own password with
    /// it; API tokens stay, and are counted in the result.
    [[nodiscard]] Async::Future<PasswordChange> changePassword(int32_t id, UserFields fields, const ActingUser& acting,
                                                               const QString& callerToken);
    [[nodiscard]] Async::Future<Async::Unit> deleteUser(int32_t id, const ActingUser& acting);
    [[nodiscard]] Async::Future<User> forcePasswordReset(int32_t id, const ActingUser& acting);
    [[nodiscard]] Async::Future<User> findUserById(int32_t id, const User& requester);
    [[nodiscard]] Async::Future<std::vector<User>> listUsers(const User& requester);
    [[nodiscard]] Async::Future<Group> createGroup(GroupFields fields, const ActingUser& acting);
    [[nodiscard]] Async::Future<Group> updateGroup(int32_t id, GroupFields fields, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> deleteGroup(int32_t id, const ActingUser& acting);
    [[nodiscard]] Async::Future<Group> findGroupById(int32_t id, const User& requester);
    [[nodiscard]] Async::Future<std::vector<Group>> listGroups(const User& requester);
    [[nodiscard]] Async::Future<std::vector<User>> groupMembers(int32_t id, const User& requester);
    [[nodiscard]] Async::Future<Async::Unit> addUserToGroup(int32_t userId, int32_t groupId, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> removeUserFromGroup(int32_t userId, int32_t groupId,
                                                                 const ActingUser& acting);

    /// True when one of the wildcard patterns ("*", "?", "[...]") matches the
    /// whole domain (the text after the last at sign), case-sensitively.
    [[nodiscard]] static bool isEmailDomainAllowed(const QString& email, const QStringList& patterns);

  private:
    class D;
    /// Shared with the steps still queued, which outlive a dropped handler
    /// without touching it.
    std::shared_ptr<D> m_d;
  };
} // namespace Tandel
