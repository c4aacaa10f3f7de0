// Callory/base/UserJson.hpp - the one JSON form of a user in every answer
// that carries one, and the answer of a login (the plain token and the user).
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace Tandel
{
  struct User;
  struct UserAndPlainToken;
} // namespace Tandel

namespace Callory
{
  /// "id", "name", "email", "admin", "blocked", "state" (always "normal"),
  /// "approved", "last_login" and "created_at". Times are ISO 8601 with
  /// milliseconds and the zone of the stored time ("Z", an offset, or nothing
  /// for local time); an unset time is an empty text. The confirmation flag,
  /// the password data and the groups are never written.
  [[nodiscard]] QJsonObject serializeUser(const Tandel::User& user);
  /// {"token": the plain login token, "user": the user object}.
  [[nodiscard]] QJsonObject serializeUserAndPlainToken(const Tandel::UserAndPlainToken& login);
  [[nodiscard]] QJsonObject serializeTokenAndUser(const QString& token, const Tandel::User& user);
} // namespace Callory
