// ZorvTessaryServerCommands/UserCommands.cpp - the requests and the printed
// results of the user commands.
#include <ZorvTessaryServerCommands/UserCommands.hpp>

#include <ZorvTessaryServerCommands/AdminClient.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/base/PasswordComplexity.hpp>
#include <Tandel/base/Settings.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>

namespace TessaryConnect
{
  namespace
  {
    constexpr int MinimumGeneratedLength = 10;
    constexpr int RandomBytesPerDraw = 9;
    constexpr double Timeout = AdminClient::RequestTimeoutSeconds;

    [[noreturn]] void failUserCommand(const QString& message) { throw std::runtime_error(message.toStdString()); }

    void printUserLine(const QString& text)
    {
      std::fputs(text.toUtf8().constData(), stdout);
      std::fflush(stdout);
    }

    QString userPath(int id) { return QStringLiteral("/api/v1/users/%1").arg(id); }

    Tandel::PasswordComplexity complexityOf(const QString& configPath)
    {
      const std::optional<Tandel::Settings> configuration = Tandel::Settings::load(configPath);
      return configuration ? configuration->passwordComplexity() : Tandel::PasswordComplexity();
    }

    QByteArray utf8(const QString& text) { return text.toUtf8(); }
  } // namespace

  QString generatePassword(const QString& seed, const Tandel::PasswordComplexity& complexity)
  {
    const int length = std::max(MinimumGeneratedLength, complexity.minLength);
    // Each 32-byte draw gives 42 whole Base64 characters; draw until the
    // password's characters all come from whole random bits, so a long
    // minimum is met and no padding character ends up in the password.
    QByteArray random;
    while (random.size() * 4 < length * 3)
      random += Tandel::AuthHandler::createRandomData(seed.toUtf8(), RandomBytesPerDraw);
    return QString::fromLatin1(random.toBase64()).left(length);
  }

  void reloadCertsCommand(const QString& configPath)
  {
    AdminClient client(configPath);
    (void)client.request(QStringLiteral("POST"), QStringLiteral("/api/v1/server-config/reload-certs"), QJsonObject(),
                         Timeout);
    printUserLine(QStringLiteral("Tessary Connect server TLS certificate was reloaded successfully\n"));
  }

  void listUsersCommand(const QString& configPath)
  {
    AdminClient client(configPath);
    std::printf("%5s %30s %30s %8s %8s\n", "ID", "Email", "Name", "Type", "State");
    std::fflush(stdout);
    const QJsonValue users =
      client.request(QStringLiteral("GET"), QStringLiteral("/api/v1/users"), QJsonObject(), Timeout);
    for (const QJsonValue& entry : users.toArray())
    {
      const QJsonObject user = entry.toObject();
      std::printf("%5d %30s %30s %8s %8s\n", user.value(QStringLiteral("id")).toInt(),
                  utf8(user.value(QStringLiteral("email")).toString()).constData(),
                  utf8(user.value(QStringLiteral("name")).toString()).constData(),
                  user.value(QStringLiteral("admin")).toBool() ? "admin" : "user",
                  user.value(QStringLiteral("blocked")).toBool() ? "blocked" : "active");
    }
    std::fflush(stdout);
  }

  void createUserCommand(const QString& configPath, const QString& email, const QString& password, bool admin)
  {
    AdminClient client(configPath);
    // Only a user with this address counts as existing: an address that
    // reads as a number is no user id here.
    int existing = -1;
    try
    {
      existing = client.findUserIdByEmail(email);
    }
    catch (const std::exception&)
    {
      // The list could not be read; the server still refuses a duplicate.
      existing = -1;
    }
    if (existing >= 0)
      failUserCommand(QStringLiteral("User with email ") + email + QStringLiteral(" exists"));

    const bool generated = password.isEmpty();
    const QString secret = generated ? generatePassword(email, complexityOf(configPath)) : password;
    const int at = email.indexOf(QLatin1Char('@'));
    QJsonObject body;
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("name"), at < 0 ? email : email.left(at));
    body.insert(QStringLiteral("password"), secret);
    body.insert(QStringLiteral("admin"), admin);
    (void)client.request(QStringLiteral("POST"), QStringLiteral("/api/v1/users"), body, Timeout);

    QString result = QStringLiteral("Created a new user:\n     Type: %1\n    Email: %2\n")
                       .arg(admin ? QStringLiteral("admin") : QStringLiteral("regular user"), email);
    if (generated)
      result += QStringLiteral(" Password: %1\n").arg(secret);
    printUserLine(result);
  }

  void deleteUserCommand(const QString& configPath, const QString& user)
  {
    AdminClient client(configPath);
    const int id = client.findUserId(user);
    (void)client.request(QStringLiteral("DELETE"), userPath(id), QJsonObject(), Timeout);
    printUserLine(QStringLiteral("User %1 (#%2) has been deleted.\n").arg(user, QString::number(id)));
  }

  void changeEmailCommand(const QString& configPath, const QString& user, const QString& newEmail)
  {
    AdminClient client(configPath);
    const int id = client.findUserId(user);
    QJsonObject body;
    body.insert(QStringLiteral("email"), newEmail);
    (void)client.request(QStringLiteral("PATCH"), userPath(id), body, Timeout);
    printUserLine(
      QStringLiteral("User email was changed successfully.\n Old email: %1\n New email: %2\n").arg(user, newEmail));
  }

  void changeNameCommand(const QString& configPath, const QString& user, const QString& newName)
  {
    AdminClient client(configPath);
    const int id = client.findUserId(user);
    QJsonObject body;
    body.insert(QStringLiteral("name"), newName);
    (void)client.request(QStringLiteral("PATCH"), userPath(id), body, Timeout);
    printUserLine(
      QStringLiteral("User name was changed successfully.\n    Email: %1\n New name: %2\n").arg(user, newName));
  }

  void changePasswordCommand(const QString& configPath, const QString& user, const QString& password)
  {
    AdminClient client(configPath);
    const int id = client.findUserId(user);
    const bool generated = password.isEmpty();
    const QString secret = generated ? generatePassword(user, complexityOf(configPath)) : password;
    QJsonObject body;
    body.insert(QStringLiteral("password"), secret);
    (void)client.request(QStringLiteral("PATCH"), userPath(id), body, Timeout);
    QString result = QStringLiteral("Password has been reset successfully.\n    Email: %1\n").arg(user);
    if (generated)
      result += QStringLiteral(" Password: %1\n").arg(secret);
    printUserLine(result);
  }

  void setAdminCommand(const QString& configPath, const QString& user, bool admin)
  {
    AdminClient client(configPath);
    const int id = client.findUserId(user);
    QJsonObject body;
    body.insert(QStringLiteral("admin"), admin);
    (void)client.request(QStringLiteral("PATCH"), userPath(id), body, Timeout);
    printUserLine(QStringLiteral("User '%1' is now %2\n")
                    .arg(user, admin ? QStringLiteral("an admin") : QStringLiteral("a regular user")));
  }

  void setBlockedCommand(const QString& configPath, const QString& user, bool blocked)
  {
    AdminClient client(configPath);
    const int id = client.findUserId(user);
    (void)client.request(QStringLiteral("POST"),
                         userPath(id) + (blocked ? QStringLiteral("/block") : QStringLiteral("/unblock")),
                         QJsonObject(), Timeout);
    printUserLine(QStringLiteral("User '%1' is now %2\n")
                    .arg(user, blocked ? QStringLiteral("blocked") : QStringLiteral("unblocked")));
  }
} // namespace TessaryConnect
