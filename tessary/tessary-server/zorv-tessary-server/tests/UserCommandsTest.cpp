// UserCommandsTest.cpp - the user commands against a scripted REST peer on
// 127.0.0.1: the requests each sends in order with their bodies, what each
// prints, the lookups and refusals, and the generated passwords.
#include "support/CommandsTestSupport.hpp"
#include "support/ScriptedRestPeer.hpp"

#include <ZorvTessaryServerCommands/UserCommands.hpp>

#include <Tandel/base/PasswordComplexity.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace CommandsTest;
using namespace TessaryConnect;

namespace
{
  const QByteArray Users = R"([
    {"id": 7, "email": "a@x.org", "name": "Ann", "admin": true, "blocked": false},
    {"id": 12, "email": "b@x.org", "name": "Bob", "admin": false, "blocked": true}
  ])";

  struct Outcome
  {
    std::string failure = "<no failure>";
    std::string printed;
  };

  Outcome runCommand(const std::function<void()>& command)
  {
    Outcome outcome;
    testing::internal::CaptureStdout();
    try
    {
      command();
    }
    catch (const std::exception& error)
    {
      outcome.failure = error.what();
    }
    outcome.printed = testing::internal::GetCapturedStdout();
    return outcome;
  }

  /// A running server as far as the commands can tell: the peer answers the
  /// reachability check and the user list; everything else with "{}".
  class UserCommands : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      peer.setHandler([this](const RecordedRequest& request) {
        if (request.method == "GET" && request.path == "/api/v1/users")
          return listAnswer;
        return Answer{200, "{}"};
      });
      config = installation.writeConfig();
    }

    /// The requests after the reachability check, as "METHOD path".
    QStringList requestLines() const
    {
      QStringList lines;
      const QList<RecordedRequest> all = peer.requests();
      for (int i = 1; i < all.size(); ++i)
        lines << QString::fromUtf8(all[i].method + ' ' + all[i].path);
      return lines;
    }
    QJsonObject lastBody() const { return QJsonDocument::fromJson(peer.requests().last().body).object(); }

    ScriptedRestPeer peer;
    Installation installation{Storage::Files, peer.port()};
    Answer listAnswer{200, Users};
    QString config;
  };
} // namespace

// The commands that find a user first: their second request, its body and
// what they print; a number that is no address goes out as the id unchecked.
TEST_F(UserCommands, RequestsAndOutput)
{
  struct Row
  {
    const char* name;
    std::function<void(const QString&)> run;
    const char* request;
    QJsonObject body;
    const char* printed;
  };
  const Row rows[] = {
    {"delete", [](const QString& c) { deleteUserCommand(c, QStringLiteral("a@x.org")); }, "DELETE /api/v1/users/7",
     QJsonObject(), "User a@x.org (#7) has been deleted.\n"},
    {"delete by id", [](const QString& c) { deleteUserCommand(c, QStringLiteral("44")); }, "DELETE /api/v1/users/44",
     QJsonObject(), "User 44 (#44) has been deleted.\n"},
    {"change e-mail",
     [](const QString& c) { changeEmailCommand(c, QStringLiteral("a@x.org"), QStringLiteral("n@x.org")); },
     "PATCH /api/v1/users/7", QJsonObject{{"email", "n@x.org"}},
     "User email was changed successfully.\n Old email: a@x.org\n New email: n@x.org\n"},
    {"change name", [](const QString& c) { changeNameCommand(c, QStringLiteral("12"), QStringLiteral("Bo %1 B")); },
     "PATCH /api/v1/users/12", QJsonObject{{"name", "Bo %1 B"}},
     "User name was changed successfully.\n    Email: 12\n New name: Bo %1 B\n"},
    {"change password, given",
     [](const QString& c) { changePasswordCommand(c, QStringLiteral("b@x.org"), QStringLiteral("Given-Pass-1")); },
     "PATCH /api/v1/users/12", QJsonObject{{"password", "Given-Pass-1"}},
     "Password has been reset successfully.\n    Email: b@x.org\n"},
    {"make admin", [](const QString& c) { setAdminCommand(c, QStringLiteral("b@x.org"), true); },
     "PATCH /api/v1/users/12", QJsonObject{{"admin", true}}, "User 'b@x.org' is now an admin\n"},
    {"make normal user", [](const QString& c) { setAdminCommand(c, QStringLiteral("a@x.org"), false); },
     "PATCH /api/v1/users/7", QJsonObject{{"admin", false}}, "User 'a@x.org' is now a regular user\n"},
    {"block", [](const QString& c) { setBlockedCommand(c, QStringLiteral("a@x.org"), true); },
     "POST /api/v1/users/7/block", QJsonObject(), "User 'a@x.org' is now blocked\n"},
    {"unblock", [](const QString& c) { setBlockedCommand(c, QStringLiteral("b@x.org"), false); },
     "POST /api/v1/users/12/unblock", QJsonObject(), "User 'b@x.org' is now unblocked\n"},
  };
  int seen = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const Outcome outcome = runCommand([&] { row.run(config); });
    EXPECT_EQ(outcome.failure, "<no failure>");
    EXPECT_EQ(outcome.printed, row.printed);
    const QStringList lines = requestLines().mid(seen);
    seen = requestLines().size() + 1;
    EXPECT_EQ(lines, (QStringList{QStringLiteral("GET /api/v1/users"), QString::fromLatin1(row.request)}));
    EXPECT_EQ(lastBody(), row.body);
  }
  // Every command removed its token.
  EXPECT_EQ(installation.sql(QStringLiteral("SELECT count(*) FROM access_tokens")), QStringLiteral("0"));
}

TEST_F(UserCommands, ReloadCertsSendsOneRequest)
{
  const Outcome outcome = runCommand([&] { reloadCertsCommand(config); });
  EXPECT_EQ(outcome.failure, "<no failure>");
  EXPECT_EQ(outcome.printed, "Tessary Connect server TLS certificate was reloaded successfully\n");
  EXPECT_EQ(requestLines(), QStringList{QStringLiteral("POST /api/v1/server-config/reload-certs")});
}

// The table: minimum widths, values right-aligned and whole when longer; a
// server without users prints the header only.
TEST_F(UserCommands, ListUsers)
{
  Outcome outcome = runCommand([&] { listUsersCommand(config); });
  EXPECT_EQ(outcome.failure, "<no failure>");
  EXPECT_EQ(outcome.printed,
            std::string("   ID                          Email                           Name     Type    State\n"
                        "    7                        a@x.org                            Ann    admin   active\n"
                        "   12                        b@x.org                            Bob     user  blocked\n"));
  listAnswer = Answer{200, "[]"};
  outcome = runCommand([&] { listUsersCommand(config); });
  EXPECT_EQ(outcome.printed, "   ID                          Email                           Name     Type    State\n");
}

// A user that is not there: the message, nothing printed, no second request.
TEST_F(UserCommands, UnknownUser)
{
  const Outcome outcome = runCommand([&] { setBlockedCommand(config, QStringLiteral("A@x.org"), true); });
  EXPECT_EQ(outcome.failure, "User A@x.org not found");
  EXPECT_EQ(outcome.printed, "");
  EXPECT_EQ(requestLines(), QStringList{QStringLiteral("GET /api/v1/users")});
}

// Creating: an address already in the list is refused before anything is
// sent; only an e-mail match counts, so an address that reads as a number
// (the id of another user) is created; the name is the part before "@".
TEST_F(UserCommands, CreateUser)
{
  {
    SCOPED_TRACE("existing address");
    const Outcome outcome = runCommand([&] { createUserCommand(config, QStringLiteral("b@x.org"), QString(), false); });
    EXPECT_EQ(outcome.failure, "User with email b@x.org exists");
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(requestLines(), QStringList{QStringLiteral("GET /api/v1/users")});
  }
  {
    SCOPED_TRACE("address that reads as a user id");
    const int before = peer.requests().size();
    const Outcome outcome =
      runCommand([&] { createUserCommand(config, QStringLiteral("12"), QStringLiteral("Given-Pass-1"), true); });
    EXPECT_EQ(outcome.failure, "<no failure>");
    EXPECT_EQ(outcome.printed, "Created a new user:\n     Type: admin\n    Email: 12\n");
    EXPECT_EQ(peer.requests().size() - before, 3);
    EXPECT_EQ(peer.requests().last().method, "POST");
    EXPECT_EQ(peer.requests().last().path, "/api/v1/users");
    EXPECT_EQ(lastBody(),
              (QJsonObject{{"email", "12"}, {"name", "12"}, {"password", "Given-Pass-1"}, {"admin", true}}));
  }
  {
    SCOPED_TRACE("generated password");
    const Outcome outcome =
      runCommand([&] { createUserCommand(config, QStringLiteral("new.one@x.org"), QString(), false); });
    EXPECT_EQ(outcome.failure, "<no failure>");
    const QJsonObject body = lastBody();
    const QString password = body.value("password").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]{10}$")).match(password).hasMatch())
      << password.toStdString();
    EXPECT_EQ(body.value("name").toString(), QStringLiteral("new.one"));
    EXPECT_EQ(body.value("admin"), QJsonValue(false));
    EXPECT_EQ(outcome.printed,
              ("Created a new user:\n     Type: regular user\n    Email: new.one@x.org\n Password: " + password + "\n")
                .toStdString());
  }
  {
    SCOPED_TRACE("list unreadable");
    listAnswer = Answer{500, "{}"};
    const Outcome outcome =
      runCommand([&] { createUserCommand(config, QStringLiteral("c@x.org"), QStringLiteral("Given-Pass-2"), false); });
    EXPECT_EQ(outcome.failure, "<no failure>");
    EXPECT_EQ(peer.requests().last().method, "POST");
  }
}

// A generated password meets a long minimum length from the configuration.
TEST_F(UserCommands, GeneratedPasswordHonoursTheConfiguredMinimum)
{
  installation.settings.setPwdMinLength(50);
  config = installation.writeConfig();
  const Outcome outcome = runCommand([&] { changePasswordCommand(config, QStringLiteral("a@x.org"), QString()); });
  EXPECT_EQ(outcome.failure, "<no failure>");
  const QString password = lastBody().value("password").toString();
  EXPECT_EQ(password.size(), 50);
  EXPECT_EQ(outcome.printed,
            ("Password has been reset successfully.\n    Email: a@x.org\n Password: " + password + "\n").toStdString());
}

// Length max(10, minimum), any minimum met, only the standard Base64
// alphabet without padding, different every time.
TEST(GeneratePassword, LengthAndAlphabet)
{
  const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9+/]*$"));
  struct Row
  {
    int minimum;
    int length;
  };
  const Row rows[] = {{0, 10}, {8, 10}, {10, 10}, {16, 16}, {42, 42}, {43, 43}, {44, 44}, {50, 50}, {200, 200}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.minimum);
    Tandel::PasswordComplexity complexity;
    complexity.minLength = row.minimum;
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i)
    {
      const QString password = generatePassword(QStringLiteral("a@x.org"), complexity);
      EXPECT_EQ(password.size(), row.length);
      EXPECT_TRUE(alphabet.match(password).hasMatch()) << password.toStdString();
      seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 20);
  }
}
