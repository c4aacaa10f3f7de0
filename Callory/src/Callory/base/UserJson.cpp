// Callory/base/UserJson.cpp - the user object and the login answer.
#include <Callory/base/UserJson.hpp>

#include <Tandel/accounts/User.hpp>

#include <QtCore/QDateTime>

namespace Callory
{
  namespace
  {
    /// ISO 8601 with milliseconds; Qt writes the zone of the value itself:
    /// "Z" for UTC, "+hh:mm" for an offset, nothing for local time.
    QString timeText(const QDateTime& time)
    {
      if (!time.isValid())
        return QString();
      return time.toString(Qt::ISODateWithMs);
    }
  } // namespace

  QJsonObject serializeUser(const Tandel::User& user)
  {
    QJsonObject object;
    object.insert(QStringLiteral("id"), user.id);
    object.insert(QStringLiteral("name"), user.fullName);
    object.insert(QStringLiteral("email"), user.email);
    object.insert(QStringLiteral("admin"), user.admin);
    object.insert(QStringLiteral("blocked"), user.blocked);
    object.insert(QStringLiteral("state"), QStringLiteral("normal"));
    object.insert(QStringLiteral("approved"), user.approved);
    object.insert(QStringLiteral("last_login"), timeText(user.lastLogin));
    object.insert(QStringLiteral("created_at"), timeText(user.created));
    return object;
  }

  QJsonObject serializeUserAndPlainToken(const Tandel::UserAndPlainToken& login)
  {
    return serializeTokenAndUser(login.token.plainToken, login.user);
  }

  QJsonObject serializeTokenAndUser(const QString& token, const Tandel::User& user)
  {
    QJsonObject object;
    object.insert(QStringLiteral("token"), token);
    object.insert(QStringLiteral("user"), serializeUser(user));
    return object;
  }
} // namespace Callory
