// Tandel/accounts/User.hpp - the account records: a user, a group, the changes
// an update may carry for each, a new user with its confirmation token, and
// access tokens with the users they belong to.
//
// Plain values: copied into futures, events, connections and answers, never
// shared or locked. The tables behind them are `users`, `groups`,
// `group_users` and `email_confirm_tokens`; the text forms of a password hash
// ("scheme:salt:hash") and of a password history ("{a,b,c}") are the stored ones.
#pragma once

#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <optional>

class QSqlQuery;

namespace Tandel
{
  struct Group
  {
    /// Reserved ids lie below 1000; the "All Users" group is 1.
    int32_t id = 0;
    QString name;
    QString description;
  };

  /// Equal ids, names and descriptions.
  bool operator==(const Group& a, const Group& b);

  struct User
  {
    /// Reserved ids lie below 1000 (system 1, internal server 2, guest 100).
    int32_t id = 0;
    QString fullName;
    /// Always lower case.
    QString email;
    /// Empty when the user has no password.
    ServerDocumentPassword passwordHash;
    bool admin = false;
    /// Blocked from signing in.
    bool blocked = false;
    /// Registered, but the address is not confirmed yet.
    bool needEmailConfirmation = false;
    bool approved = true;
    /// UTC; set by the database on insert.
    QDateTime created;
    /// UTC; invalid when the user never signed in.
    QDateTime lastLogin;
    /// In the order the database returned them.
    QList<Group> groups;
    /// Earlier password hashes in their text form, oldest first.
    QStringList passwordHistory;
    /// UTC; when the current password was set, invalid when there is none.
    QDateTime passwordTimestamp;
    /// The id of the server the user is connected to; set by the handshake,
    /// never stored and not compared.
    QString serverId;
  };

  /// Equal id, name, address, the three parts of the password hash, the four
  /// flags, the two times and the groups in order. The history, the password
  /// time stamp and the server id are not compared.
  bool operator==(const User& a, const User& b);

  /// The changes of one user update; an absent member changes nothing. The
  /// order of the members is the column order of the generated statements.
  struct UserFields
  {
    std::optional<QString> fullName;
    /// Lowered when written.
    std::optional<QString> email;
    std::optional<ServerDocumentPassword> passwordHash;
    std::optional<bool> admin;
    std::optional<bool> blocked;
    std::optional<bool> needEmailConfirmation;
    std::optional<bool> approved;
  };

  struct GroupFields
  {
    std::optional<QString> name;
    std::optional<QString> description;
  };

  /// A new user with the clear token that confirms its address. The token
  /// leaves the server only in this result (to be mailed); it is never stored.
  struct UserAndEmailConfirmToken
  {
    User user;
    QString confirmToken;
  };

  /// An access token as stored: its lookup hash, never the clear token. A
  /// login token expires (`validUntil` set); an API token does not.
  struct UserToken
  {
    TokenHash hash;
    /// Empty for login tokens.
    QString description;
    /// The owner's user id.
    int32_t userId = 0;
    /// Stored in UTC, handed out in the server's local time.
    QDateTime created;
    /// Null for an API token.
    QDateTime validUntil;
  };

  /// A token with its clear text, which exists only in the result of a
  /// sign-in or of creating an API token: never stored, logged or raised.
  struct PlainUserToken : UserToken
  {
    QString plainToken;
  };

  /// A user with the token it presented. A guest or the internal user has an
  /// empty token.
  struct UserAndToken
  {
    User user;
    UserToken token;
  };

  /// A user who just signed in, with the new clear token.
  struct UserAndPlainToken
  {
    User user;
    PlainUserToken token;
  };

  /// The list in the stored text-array form "{a,b}": entries joined by ","
  /// as they are (no quoting), a null text for an empty list.
  [[nodiscard]] QString formatSqlTextArray(const QStringList& entries);
  /// Reads the stored form back: an empty text or "{}" gives an empty list;
  /// otherwise the text must start with "{" and end with "}" (else
  /// `std::logic_error`) and the inside is split at every ",", empty parts kept.
  [[nodiscard]] QStringList parseSqlTextArray(const QString& text);

  /// True when the whole address matches the pattern of a valid e-mail address
  /// (a local part, "@", domain labels of 1 to 63 characters that neither
  /// start nor end with "-"). Case-sensitive on purpose: upper-case letters
  /// are allowed on both sides and lowered only for storage.
  [[nodiscard]] bool matchesEmailPattern(const QString& address);

  /// Fills `user` from the current row of a query whose result columns are,
  /// in order: id, full_name, email, password_hash, admin, blocked,
  /// need_email_confirmation, approved, created, last_login,
  /// password_history, password_timestamp. Times are marked UTC without
  /// conversion; `groups` is left as it was. Throws `std::logic_error` for a
  /// malformed stored history.
  void readUserRow(User& user, const QSqlQuery& query);
} // namespace Tandel
