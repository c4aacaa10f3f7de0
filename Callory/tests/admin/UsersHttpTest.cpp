// UsersHttpTest.cpp - the users model over real HTTP on 127.0.0.1 (both
// storage modes): the list and one user as JSON, the list and single-user
// streams of changes, the rights of each caller on each profile action and
// on deletion, the password rules of setinfo and setpassword, blocking the
// acting user and the guest, deleting a user's canvases and folders, and no
// clear password left in a table or a log line.
#include "support/CalloryServerFixture.hpp"

#include <Callory/core/AnonymousLimit.hpp>

#include <Fabrel/migrations/MigrationLists.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Promise.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

using CalloryTest::HttpReply;

namespace
{
  class UsersHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      adminUser = addUser(QStringLiteral("adele@example.com"), true);
      admin = loginToken(adminUser.email);
      otherUser = addUser(QStringLiteral("oscar@example.com"));
      other = loginToken(otherUser.email);
      ASSERT_FALSE(admin.isEmpty());
      ASSERT_FALSE(other.isEmpty());
    }

    static QByteArray json(const QJsonValue& value)
    {
      return value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    }

    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    static QByteArray pathOf(int32_t id) { return "/api/v1/users/" + QByteArray::number(id); }

    Tandel::UserManager& users() { return *server->tandel().userManager(); }

    /// The stored record, as the engine reads it now.
    Tandel::User stored(int32_t id)
    {
      auto found = users().findUserById(id);
      EXPECT_TRUE(server->settle(found) && found.hasValue()) << id;
      return found.hasValue() ? found.value() : Tandel::User();
    }

    /// The user object as literal text, in the front end's key order.
    static QByteArray golden(const Tandel::User& user)
    {
      const auto time = [](const QDateTime& at) { return at.isValid() ? at.toString(Qt::ISODateWithMs) : QString(); };
      return QStringLiteral(R"({"admin":%1,"approved":%2,"blocked":%3,"created_at":"%4","email":"%5","id":%6,)"
                            R"("last_login":"%7","name":"%8","state":"normal"})")
        .arg(user.admin ? "true" : "false", user.approved ? "true" : "false", user.blocked ? "true" : "false",
             time(user.created), user.email, QString::number(user.id), time(user.lastLogin), user.fullName)
        .toUtf8();
    }

    bool waitLines(const CalloryTest::HttpStream& stream, int count)
    {
      return waitUntil([&] { return stream.lines().size() >= count; });
    }

    /// Every value of every table of the server's database, as one text.
    QString allStoredText()
    {
      std::shared_ptr<Tandel::SqlConnection> sql = server->tandel().sqlConnection();
      EXPECT_TRUE(sql);
      if (!sql)
        return {};
      const bool postgres = GetParam() == CalloryTest::ServerStorage::Postgres;
      Async::Promise<QString> done;
      auto future = done.getFuture();
      sql->add([sql, postgres, done = std::move(done)]() mutable {
        QSqlQuery tables(sql->db());
        const bool listed =
          tables.exec(postgres ? QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                                "current_schema() AND table_type = 'BASE TABLE'")
                               : QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
        QString text;
        if (!listed)
          text = QStringLiteral("ERROR ") + tables.lastError().text();
        int count = 0;
        while (tables.next())
        {
          ++count;
          QSqlQuery rows(sql->db());
          if (!rows.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(tables.value(0).toString())))
          {
            text += QStringLiteral("ERROR ") + rows.lastError().text();
            continue;
          }
          while (rows.next())
            for (int i = 0; i < rows.record().count(); ++i)
              text += rows.value(i).toString() + QLatin1Char('\n');
        }
        done.setValue(QStringLiteral("tables %1\n").arg(count) + text);
      });
      EXPECT_TRUE(server->settle(future));
      return future.hasValue() ? future.value() : QString();
    }

    /// Signs a native client in through the engine's handshake with
    /// `credentials` (empty: as the guest); the error text, empty when it
    /// connected.
    QString nativeSignIn(const QString& credentials)
    {
      auto manager = std::make_shared<Tandel::ConnectionManager>(
        nullptr, Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("users-test-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("users-test-server");
      clientEnd->setPeer(serverEnd);
      server->tandel().connectTransport(serverEnd);
      std::shared_ptr<Tandel::ClientToServerConnection> connection =
        manager->openConnection(clientEnd, false, false, credentials);
      EXPECT_TRUE(waitUntil([&] {
        manager->update();
        return connection->state() == Tandel::ConnectionStateConnected || !connection->latestErrorString().isEmpty();
      }));
      const QString error =
        connection->state() == Tandel::ConnectionStateConnected ? QString() : connection->latestErrorString();
      connection->close();
      connection.reset();
      server->processEvents();
      return error;
    }

    Tandel::User adminUser;
    Tandel::User otherUser;
    QByteArray admin;
    QByteArray other;
  };
} // namespace

// The list holds every user in the engine's order as the user JSON; one
// user is the same object; a user who never signed in has "last_login" "".
// Ids that are no integers and missing users are refused.
TEST_P(UsersHttpTest, ListAndOneUserAsJson)
{
  const Tandel::User never = addUser(QStringLiteral("nina@example.com"));
  const HttpReply listed = get("/api/v1/users", other);
  ASSERT_EQ(listed.status, 200) << listed.body.constData();
  auto all = users().listUsers();
  ASSERT_TRUE(server->settle(all) && all.hasValue());
  QByteArray expected = "[";
  for (const Tandel::User& user : all.value())
    expected += golden(user) + ",";
  expected.back() = ']';
  EXPECT_EQ(listed.body.trimmed(), expected);
  EXPECT_TRUE(listed.body.contains(golden(stored(adminUser.id))));
  EXPECT_TRUE(listed.body.contains(golden(stored(never.id))));

  const HttpReply one = get(pathOf(never.id), other);
  ASSERT_EQ(one.status, 200) << one.body.constData();
  const QByteArray nina = R"({"admin":false,"approved":true,"blocked":false,"created_at":")" +
                          never.created.toString(Qt::ISODateWithMs).toUtf8() + R"(","email":"nina@example.com","id":)" +
                          QByteArray::number(never.id) + R"(,"last_login":"","name":"User nina","state":"normal"})";
  EXPECT_EQ(one.body.trimmed(), nina);
  EXPECT_EQ(get(pathOf(adminUser.id), other).body.trimmed(), golden(stored(adminUser.id)));
  EXPECT_FALSE(stored(adminUser.id).lastLogin.toString(Qt::ISODateWithMs).isEmpty());

  EXPECT_EQ(outcome(get("/api/v1/users/abc", other)), "400 User ID abc is not an integer");
  const HttpReply missing = get("/api/v1/users/4242", other);
  EXPECT_EQ(missing.status, 404) << missing.body.constData();
  EXPECT_FALSE(missing.message().isEmpty());
}

// A list stream and single-user streams see changes made by another
// token's model and by the engine: one-element arrays on the list, bare
// objects on the changed user's stream, nothing on another user's stream;
// a deletion sends [record] to the list and the record to the deleted
// user's stream, which then ends.
TEST_P(UsersHttpTest, StreamsOfChanges)
{
  const Tandel::User tara = addUser(QStringLiteral("tara@example.com"));
  auto list = openStream("/api/v1/users?subscribe=1", other);
  auto one = openStream(pathOf(tara.id) + "?subscribe=1", other);
  auto elsewhere = openStream(pathOf(adminUser.id) + "?subscribe=1", other);
  ASSERT_TRUE(waitLines(*list, 1) && waitLines(*one, 1) && waitLines(*elsewhere, 1))
    << list->errors().constData() << one->errors().constData();
  EXPECT_EQ(list->status(), 200);
  EXPECT_EQ(list->json(0).array().size(), 4);
  EXPECT_EQ(one->lines()[0], golden(stored(tara.id)));

  const HttpReply renamed = send("PATCH", pathOf(tara.id), admin, R"({"name":"Tara Renamed"})");
  ASSERT_EQ(outcome(renamed), "200") << renamed.body.constData();
  const QByteArray now = golden(stored(tara.id));
  EXPECT_EQ(renamed.body.trimmed(), now);
  EXPECT_TRUE(now.contains(R"("name":"Tara Renamed")"));
  ASSERT_TRUE(waitLines(*list, 2) && waitLines(*one, 2));
  EXPECT_EQ(list->lines()[1], "[" + now + "]");
  EXPECT_EQ(one->lines()[1], now);

  // A change that changes nothing sends nothing; the engine's own new user
  // reaches the list.
  ASSERT_EQ(outcome(send("PATCH", pathOf(tara.id), admin, R"({"name":"Tara Renamed"})")), "200");
  const Tandel::User made = addUser(QStringLiteral("milo@example.com"));
  ASSERT_TRUE(waitLines(*list, 3));
  EXPECT_EQ(list->lines()[2], "[" + golden(stored(made.id)) + "]");

  ASSERT_EQ(outcome(send("DELETE", pathOf(tara.id), admin, {})), "200");
  const QByteArray record = R"({"id":)" + QByteArray::number(tara.id) + R"(,"state":"deleted"})";
  ASSERT_TRUE(waitLines(*list, 4));
  EXPECT_EQ(list->lines()[3], "[" + record + "]");
  ASSERT_TRUE(waitUntil([&] { return one->ended(); })) << one->lines().join('\n').constData();
  ASSERT_EQ(one->lines().size(), 3) << one->lines().join('\n').constData();
  EXPECT_EQ(one->lines()[2], record);
  EXPECT_FALSE(list->ended());
  EXPECT_FALSE(elsewhere->ended());
  EXPECT_EQ(elsewhere->lines().size(), 1) << elsewhere->lines().join('\n').constData();
  EXPECT_EQ(list->lines().size(), 4) << list->lines().join('\n').constData();
}

// Who may do what to whom: the administrator, the user itself, another
// user and a caller without token, on each profile action and on deletion,
// each on a fresh target; the answers and what was stored.
TEST_P(UsersHttpTest, ActionMatrix)
{
  enum Caller
  {
    Admin,
    Self,
    Other,
    NoToken
  };
  struct Row
  {
    Caller caller;
    QByteArray method;
    QByteArray action;
    QByteArray body;
    std::string outcome;
  };
  const QByteArray passwords = R"({"current_password":"Correct horse 1","new_password":"Another horse 2"})";
  const std::string noToken = "401 The request should be authenticated. Private-Token header is missing.";
  const Row rows[] = {
    {Admin, "PATCH", "", R"({"name":"Renamed"})", "200"},
    {Admin, "POST", "/password", passwords, "200"},
    {Admin, "POST", "/block", {}, "200"},
    {Admin, "POST", "/unblock", {}, "200"},
    {Admin, "POST", "/approve", {}, "200"},
    {Admin, "DELETE", "", {}, "200"},
    {Self, "PATCH", "", R"({"name":"Renamed"})", "200"},
    {Self, "POST", "/password", passwords, "200"},
    {Self, "POST", "/block", {}, "200"},
    {Self, "POST", "/unblock", {}, "200"},
    {Self, "POST", "/approve", {}, "401 Not allowed"},
    {Self, "DELETE", "", {}, "401 Not allowed"},
    {Other, "PATCH", "", R"({"name":"Renamed"})", "401 Not allowed"},
    {Other, "POST", "/password", passwords, "401 Not allowed"},
    {Other, "POST", "/block", {}, "401 Not allowed"},
    {Other, "POST", "/unblock", {}, "401 Not allowed"},
    {Other, "POST", "/approve", {}, "401 Not allowed"},
    {Other, "DELETE", "", {}, "401 Not allowed"},
    {NoToken, "PATCH", "", R"({"name":"Renamed"})", noToken},
    {NoToken, "POST", "/password", passwords, noToken},
    {NoToken, "POST", "/block", {}, noToken},
    {NoToken, "POST", "/unblock", {}, noToken},
    {NoToken, "POST", "/approve", {}, noToken},
    {NoToken, "DELETE", "", {}, noToken},
  };
  int n = 0;
  for (const Row& row : rows)
  {
    const QString email = QStringLiteral("target%1@example.com").arg(++n);
    SCOPED_TRACE(email.toStdString() + " " + row.method.toStdString() + row.action.toStdString());
    const Tandel::User target = addUser(email);
    const QByteArray token = row.caller == Admin   ? admin
                             : row.caller == Self  ? loginToken(email)
                             : row.caller == Other ? other
                                                   : QByteArray();
    const HttpReply reply = send(row.method, pathOf(target.id) + row.action, token, row.body);
    EXPECT_EQ(outcome(reply), row.outcome) << reply.body.constData();
    // A password change also says which sign-ins it ended and which stay.
    QJsonObject answered = reply.json().object();
    if (row.action == "/password" && reply.status == 200)
      for (const char* key : {"ended_login_token_count", "kept_own_login_token", "remaining_access_token_count"})
      {
        EXPECT_TRUE(answered.contains(QLatin1String(key))) << key;
        answered.remove(QLatin1String(key));
      }
    if (reply.status != 200)
    {
      // Nothing changed.
      const Tandel::User after = stored(target.id);
      EXPECT_EQ(golden(after), golden(target).replace(R"("last_login":"")",
                                                      R"("last_login":")" +
                                                        after.lastLogin.toString(Qt::ISODateWithMs).toUtf8() + "\""));
      EXPECT_TRUE(after.passwordHash.passwordMatches(password()));
      continue;
    }
    if (row.method == "DELETE")
    {
      EXPECT_TRUE(reply.body.trimmed().isEmpty() || reply.message().isEmpty()) << reply.body.constData();
      auto gone = users().findUserById(target.id);
      ASSERT_TRUE(server->settle(gone));
      EXPECT_TRUE(gone.hasException());
      continue;
    }
    const Tandel::User after = stored(target.id);
    EXPECT_EQ(QJsonDocument(answered).toJson(QJsonDocument::Compact), golden(after));
    if (row.action == "")
    {
      EXPECT_EQ(after.fullName, "Renamed");
    }
    if (row.action == "/password")
    {
      EXPECT_TRUE(after.passwordHash.passwordMatches(QStringLiteral("Another horse 2")));
    }
    EXPECT_EQ(after.blocked, row.action == "/block");
  }
}

// The password rules of the profile actions: setinfo with "password" only
// by an administrator (with the e-mail given as the user name when it comes
// along), setpassword with its two keys, the current password and the
// complexity policy with the history of the user's own passwords; the
// parameter and action refusals come before the engine.
TEST_P(UsersHttpTest, PasswordRules)
{
  {
    Tandel::Settings settings = server->tandel().settings();
    settings.setPasswordHistoryCount(3);
    const auto updated = server->tandel().updateSettings(settings);
    ASSERT_TRUE(updated.has_value()) << updated.error().toStdString();
  }
  const Tandel::User tara = addUser(QStringLiteral("tara@example.com"));
  const QByteArray self = loginToken(tara.email);
  const QByteArray path = pathOf(tara.id);
  const QByteArray current = R"("current_password":"Correct horse 1")";
  struct Row
  {
    const char* name;
    QByteArray token;
    QByteArray method;
    QByteArray path;
    QByteArray body;
    std::string outcome;
  };
  const Row rows[] = {
    {"self setinfo password", self, "PATCH", path, R"({"password":"Quite new 77"})",
     "400 Password can be changed only through password endpoint"},
    {"other setinfo password", other, "PATCH", path, R"({"password":"Quite new 77"})",
     "400 Password can be changed only through password endpoint"},
    {"admin setinfo weak", admin, "PATCH", path, R"({"password":"short"})",
     "403 Password does not meet complexity requirements"},
    {"admin setinfo name in password", admin, "PATCH", path,
     R"({"password":"x-newmail@example.com-Y1","email":"newmail@example.com"})",
     "403 Password may not contain username"},
    {"no new_password", self, "POST", path + "/password", "{" + current + "}", "400 new_password is missing"},
    {"no current_password", self, "POST", path + "/password", R"({"new_password":"Quite new 77"})",
     "400 current_password is missing"},
    {"wrong current", self, "POST", path + "/password",
     R"({"current_password":"Wrong horse 1","new_password":"short"})", "401 The current password doesn't match"},
    {"weak new", self, "POST", path + "/password", "{" + current + R"(,"new_password":"short"})",
     "403 Password does not meet complexity requirements"},
    {"reused", self, "POST", path + "/password", "{" + current + R"(,"new_password":"Correct horse 1"})",
     "403 Password has been used in the past"},
    {"id not a number", self, "POST", "/api/v1/users/12a/password", "{" + current + "}",
     "400 User ID 12a is not an integer"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(send(row.method, row.path, row.token, row.body)), row.outcome);
  }
  EXPECT_TRUE(stored(tara.id).passwordHash.passwordMatches(password()));

  // An administrator is not held to another user's history. The change
  // ends tara's login tokens; her API token stays.
  const QByteArray kept = apiToken(tara);
  EXPECT_EQ(outcome(send("POST", path + "/password", admin, "{" + current + R"(,"new_password":"Correct horse 1"})")),
            "200");
  EXPECT_EQ(outcome(send("POST", path + "/password", self, "{}")), "403 Invalid token");
  // The user's own change works, and the old one is then history.
  EXPECT_EQ(outcome(send("POST", path + "/password", kept, "{" + current + R"(,"new_password":"Quite new 77"})")),
            "200");
  EXPECT_TRUE(stored(tara.id).passwordHash.passwordMatches(QStringLiteral("Quite new 77")));
  EXPECT_EQ(outcome(send("POST", path + "/password", kept,
                         R"({"current_password":"Quite new 77","new_password":"Correct horse 1"})")),
            "403 Password has been used in the past");
  // An administrator's setinfo with a password hashes it.
  EXPECT_EQ(outcome(send("PATCH", path, admin, R"({"password":"Admin given 88"})")), "200");
  EXPECT_TRUE(stored(tara.id).passwordHash.passwordMatches(QStringLiteral("Admin given 88")));
}

// Whose password the caller may change is settled before the current one
// is compared: another user's right and wrong guesses get the same answer,
// count nothing and leave no audit row. The user's own wrong guesses are
// audited and counted under the account, and past the free ones even the
// right password is refused 429 unchecked.
TEST_P(UsersHttpTest, PasswordChangeRefusesBeforeComparing)
{
  const Tandel::User tara = addUser(QStringLiteral("tara@example.com"));
  const QByteArray self = loginToken(tara.email);
  const QByteArray path = pathOf(tara.id) + "/password";
  Tandel::RefusalThrottle& throttle = *server->tandel().refusalThrottle();
  // A still clock: the throttle's waits do not pass while the test runs.
  const auto frozen = Tandel::RefusalThrottle::Clock::now();
  throttle.setClockForTest([frozen] { return frozen; });
  const auto unfreeze = qScopeGuard([&throttle] { throttle.setClockForTest({}); });
  const QByteArray account = Tandel::RefusalThrottle::accountKey(tara.email);
  const auto body = [](const QString& current) {
    return QJsonDocument(QJsonObject{{QStringLiteral("current_password"), current},
                                     {QStringLiteral("new_password"), QStringLiteral("Quite new 77")}})
      .toJson(QJsonDocument::Compact);
  };
  const auto failures = [&] {
    Tandel::AuditLog::Query query;
    query.targetType = Tandel::AuditEntryTarget::Type::User;
    query.targetId = QString::number(tara.id);
    auto rows = server->tandel().auditLog().select(query, {});
    EXPECT_TRUE(waitUntil([&] { return rows.isReady(); }));
    QStringList found;
    if (rows.isReady() && rows.hasValue())
      for (const Tandel::AuditLogEvent& event : rows.value().events)
        if (event.action == QStringLiteral("Change password failed"))
          found.append(QString::number(event.authorId) + QLatin1Char(' ') + QString::fromUtf8(event.ipAddress));
    return found;
  };

  for (const QString& guess : {password(), QStringLiteral("Wrong horse 1")})
  {
    SCOPED_TRACE(guess.toStdString());
    EXPECT_EQ(outcome(send("POST", path, other, body(guess))), "401 Not allowed");
  }
  EXPECT_EQ(throttle.refusals(account), 0);
  EXPECT_TRUE(failures().isEmpty());

  const int free = server->tandel().settings().refusalsBeforeDelay();
  for (int i = 0; i < free; ++i)
    EXPECT_EQ(outcome(send("POST", path, self, body(QStringLiteral("Wrong horse %1").arg(i)))),
              "401 The current password doesn't match");
  EXPECT_EQ(throttle.refusals(account), free);
  const QStringList audited = failures();
  EXPECT_EQ(audited.size(), free);
  EXPECT_EQ(audited.value(0), QString::number(tara.id) + QStringLiteral(" 127.0.0.1"));
  EXPECT_EQ(outcome(send("POST", path, self, body(password()))), "429 Too many wrong passwords, try again later");
  EXPECT_EQ(failures().size(), free);
  EXPECT_TRUE(stored(tara.id).passwordHash.passwordMatches(password()));
}

// Blocking the acting user ends its model's streams; the answer of the
// block is the user with "blocked" true.
TEST_P(UsersHttpTest, BlockingTheActingUserEndsItsStreams)
{
  auto list = openStream("/api/v1/users?subscribe=1", other);
  auto one = openStream(pathOf(adminUser.id) + "?subscribe=1", other);
  ASSERT_TRUE(waitLines(*list, 1) && waitLines(*one, 1));
  const HttpReply blocked = send("POST", pathOf(otherUser.id) + "/block", admin, {});
  ASSERT_EQ(outcome(blocked), "200") << blocked.body.constData();
  EXPECT_EQ(blocked.json().object().value(QStringLiteral("blocked")), QJsonValue(true));
  ASSERT_TRUE(waitUntil([&] { return list->ended() && one->ended(); }))
    << list->lines().join('\n').constData() << one->lines().join('\n').constData();
  // The list saw the change before its end.
  ASSERT_GE(list->lines().size(), 2);
  EXPECT_EQ(list->lines()[1], "[" + golden(stored(otherUser.id)) + "]");
  EXPECT_TRUE(list->lines().last().contains("Invalid user")) << list->lines().join('\n').constData();
  EXPECT_TRUE(one->lines().last().contains("Invalid user")) << one->lines().join('\n').constData();
}

// Blocking the guest (id 100) makes the engine refuse a guest handshake
// with its own text; unblocking lets the guest in again.
TEST_P(UsersHttpTest, BlockedGuestCannotSignIn)
{
  ASSERT_EQ(nativeSignIn(QString()), QString());
  const HttpReply blocked = send("POST", pathOf(Tandel::UserManager::guestUserId()) + "/block", admin, {});
  ASSERT_EQ(outcome(blocked), "200") << blocked.body.constData();
  EXPECT_EQ(blocked.json().object().value(QStringLiteral("blocked")), QJsonValue(true));
  EXPECT_TRUE(nativeSignIn(QString()).contains(QLatin1String("Guest user is blocked")));
  ASSERT_EQ(outcome(send("POST", pathOf(Tandel::UserManager::guestUserId()) + "/unblock", admin, {})), "200");
  EXPECT_EQ(nativeSignIn(QString()), QString());
}

// Deleting a user removes its canvases; its folders that still hold
// another user's entries go to the system user, its empty ones go.
TEST_P(UsersHttpTest, DeletionRemovesCanvasesAndHandsOverFolders)
{
  const Tandel::User tara = addUser(QStringLiteral("tara@example.com"));
  const Tandel::User uma = addUser(QStringLiteral("uma@example.com"));
  Tandel::TandelServer& tandel = server->tandel();
  const auto taraHome = tandel.serverIndex()->homeFolder(tara.id);
  const auto umaHome = tandel.serverIndex()->homeFolder(uma.id);
  ASSERT_TRUE(taraHome && umaHome);
  const QByteArray taraHomeGuid = taraHome->guid();
  const QByteArray umaHomeGuid = umaHome->guid();
  const auto [own, ownEntry] = CalloryTest::addStoredCanvas(tandel, QStringLiteral("Tara's plan"), tara.id);
  // The administrator's canvas in Tara's home folder.
  const auto [kept, keptEntry] = CalloryTest::addStoredCanvas(tandel, QStringLiteral("Shared plan"), tara.id);
  ASSERT_TRUE(ownEntry && keptEntry);
  keptEntry->setIntAttributeValue("owner", adminUser.id);
  const auto [umas, umasEntry] = CalloryTest::addStoredCanvas(tandel, QStringLiteral("Uma's plan"), uma.id);
  ASSERT_TRUE(umasEntry);
  ASSERT_TRUE(server->flushStorage());

  ASSERT_EQ(outcome(send("DELETE", pathOf(tara.id), admin, {})), "200");
  ASSERT_EQ(outcome(send("DELETE", pathOf(uma.id), admin, {})), "200");
  ASSERT_TRUE(waitUntil(
    [&] { return !tandel.documents()->findDocumentById(own) && !tandel.documents()->findDocumentById(umas); }));
  EXPECT_TRUE(tandel.documents()->findDocumentById(kept));
  const auto handed = tandel.serverIndex()->findNodeByGuid(taraHomeGuid);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->intAttributeValue("owner"), Tandel::UserManager::systemUserId());
  EXPECT_EQ(handed->childNodes().size(), 1u);
  EXPECT_FALSE(tandel.serverIndex()->findNodeByGuid(umaHomeGuid));
  EXPECT_EQ(outcome(send("DELETE", pathOf(tara.id), admin, {})), "400 User not found");
  EXPECT_EQ(outcome(send("DELETE", pathOf(Tandel::UserManager::guestUserId()), admin, {})),
            "401 This user can't be deleted");
}

// After the profile and password flows no table and no log line holds a
// clear password.
TEST_P(UsersHttpTest, NoClearPasswordStoredOrLogged)
{
  TestSupport::LogCapture log;
  const Tandel::User tara = addUser(QStringLiteral("tara@example.com"));
  // The administrator's change below ends tara's login tokens: she
  // changes her password with an API token, which stays.
  const QByteArray self = apiToken(tara);
  const QByteArray path = pathOf(tara.id);
  ASSERT_EQ(outcome(send("PATCH", path, admin, R"({"password":"Secret admin 4711"})")), "200");
  ASSERT_EQ(outcome(send("POST", path + "/password", self,
                         R"({"current_password":"Secret admin 4711","new_password":"Secret self 4712"})")),
            "200");
  EXPECT_EQ(outcome(send("POST", path + "/password", self,
                         R"({"current_password":"Secret wrong 4713","new_password":"Secret never 4714"})")),
            "401 The current password doesn't match");
  EXPECT_EQ(outcome(send("PATCH", path, self, R"({"password":"Secret refused 4715"})")),
            "400 Password can be changed only through password endpoint");
  ASSERT_TRUE(server->flushStorage());
  const QString stored = allStoredText();
  EXPECT_TRUE(stored.startsWith(QLatin1String("tables "))) << stored.left(200).toStdString();
  EXPECT_FALSE(stored.startsWith(QLatin1String("tables 0"))) << stored.left(200).toStdString();
  EXPECT_TRUE(stored.contains(tara.email)) << "the dump reads the users table";
  EXPECT_FALSE(stored.contains(QLatin1String("ERROR"))) << stored.left(400).toStdString();
  const QStringList lines = log.texts();
  EXPECT_FALSE(lines.isEmpty());
  for (const char* secret : {"Secret admin 4711", "Secret self 4712", "Secret wrong 4713", "Secret never 4714",
                             "Secret refused 4715", "Correct horse 1"})
  {
    SCOPED_TRACE(secret);
    EXPECT_FALSE(stored.contains(QLatin1String(secret)));
    for (const QString& line : lines)
      EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
  }
}

namespace
{
  using CalloryTest::HttpCall;

  // A password change ends the user's other sign-ins: after the user's own
  // change the other login token is refused and the one that made the
  // change stays; after an administrator's change every login token is
  // refused. API tokens answer throughout; the answers and the audit log
  // say what ended and what stayed.
  TEST_P(UsersHttpTest, PasswordChangeEndsTheOtherLoginTokens)
  {
    const Tandel::User user = addUser(QStringLiteral("changing@example.com"));
    const Tandel::User admin = addUser(QStringLiteral("changing.admin@example.com"), true);
    const QByteArray adminToken = loginToken(admin.email);
    const QByteArray first = loginToken(user.email);
    const QByteArray second = loginToken(user.email);
    const QByteArray api = apiToken(user);
    const QByteArray self = "/api/v1/users/" + QByteArray::number(user.id);
    ASSERT_EQ(get(self, second).status, 200);

    const QByteArray change =
      QJsonDocument(QJsonObject{{QStringLiteral("current_password"), password()},
                                {QStringLiteral("new_password"), QStringLiteral("Str0nger-Passw0rd-2026!")}})
        .toJson(QJsonDocument::Compact);
    const HttpReply changed = send("POST", self + "/password", first, change);
    ASSERT_EQ(changed.status, 200) << changed.body.constData();
    const QJsonObject answer = changed.json().object();
    EXPECT_EQ(answer.value(QStringLiteral("ended_login_token_count")).toInt(), 1) << changed.body.constData();
    EXPECT_TRUE(answer.value(QStringLiteral("kept_own_login_token")).toBool());
    EXPECT_EQ(answer.value(QStringLiteral("remaining_access_token_count")).toInt(), 1);
    const HttpReply other = get(self, second);
    EXPECT_EQ(other.status, 403) << other.body.constData();
    EXPECT_EQ(other.message(), QStringLiteral("Invalid token"));
    EXPECT_EQ(get(self, first).status, 200);
    EXPECT_EQ(get(self, api).status, 200);

    // An administrator's change ends every login token of the user.
    const QByteArray setinfo =
      QJsonDocument(QJsonObject{{QStringLiteral("password"), QStringLiteral("Adm1n-Set-Passw0rd!")}})
        .toJson(QJsonDocument::Compact);
    const HttpReply byAdmin = send("PATCH", self, adminToken, setinfo);
    ASSERT_EQ(byAdmin.status, 200) << byAdmin.body.constData();
    EXPECT_EQ(byAdmin.json().object().value(QStringLiteral("ended_login_token_count")).toInt(), 1);
    EXPECT_FALSE(byAdmin.json().object().value(QStringLiteral("kept_own_login_token")).toBool());
    EXPECT_EQ(get(self, first).status, 403);
    EXPECT_EQ(get(self, api).status, 200);
    EXPECT_EQ(get("/api/v1/users/" + QByteArray::number(admin.id), adminToken).status, 200);

    const HttpReply audit = get("/api/v1/audit-log?per_page=50", adminToken);
    ASSERT_EQ(audit.status, 200) << audit.body.constData();
    EXPECT_TRUE(audit.body.contains("Sign-ins ended")) << audit.body.constData();
    EXPECT_TRUE(audit.body.contains("kept_api_tokens")) << audit.body.constData();
  }

  // 3,000 anonymous reset-token requests from one address: a burst is
  // served, the rest is answered 429 with Retry-After before anything is
  // looked up or mailed, and the log grows by a few lines (the episode's
  // first refusal, then a count per window); another address is served,
  // and a body past the route's few hundred bytes is answered 413.
  TEST_P(UsersHttpTest, AnonymousResetRequestsAreRatedAndLoggedOncePerEpisode)
  {
    if (GetParam() != CalloryTest::ServerStorage::Files)
      GTEST_SKIP() << "the rate does not depend on the storage";
    const Tandel::User user = addUser(QStringLiteral("resetting@example.com"));
    TestSupport::LogCapture log;
    const auto resetCall = [](const QString& email, const QByteArray& from) {
      HttpCall call;
      call.method = "POST";
      call.path = "/api/v1/users/password/create-reset-token";
      call.localAddress = from;
      call.body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email}}).toJson(QJsonDocument::Compact);
      return call;
    };
    std::map<int, int> statuses;
    int withRetryAfter = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 3000; ++i)
    {
      const QString email = i % 2 ? user.email : QStringLiteral("nobody-%1@example.com").arg(i % 50);
      const HttpReply reply = request(resetCall(email, "127.0.0.2"));
      ++statuses[reply.status];
      if (reply.status == 429 && !reply.headers.value("retry-after").isEmpty())
        ++withRetryAfter;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The burst, and what refilled meanwhile.
    EXPECT_LE(statuses[200], Callory::AnonymousLimit::ADDRESS_BURST +
                               int(seconds * 1000 / Callory::AnonymousLimit::ADDRESS_REFILL_MS) + 1)
      << seconds;
    EXPECT_GE(statuses[429], 2900);
    EXPECT_EQ(withRetryAfter, statuses[429]);
    EXPECT_EQ(statuses[200] + statuses[429], 3000);
    const int lines = int(log.texts(Torvik::Trace::INFO).size() + log.texts(Torvik::Trace::WARNING).size() +
                          log.texts(Torvik::Trace::ERROR).size());
    // The episode's lines (its first refusal, one per 10 s window, its end),
    // and at most two per admitted request (the test server has no mail
    // settings, so each mail for the account fails with a line; an unknown
    // address is said once); a slow run admits what the rates refilled.
    EXPECT_LE(lines, 2 * statuses[200] + 3 + int(seconds / 10)) << log.texts().join('\n').toStdString();
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("Refused requests without a token")));
    std::printf("3000 reset requests in %.1f s: %d answered 200, %d 429; %d log lines\n", seconds, statuses[200],
                statuses[429], lines);
    // Another address, for an address not asked for, is served.
    EXPECT_EQ(request(resetCall(QStringLiteral("someone.else@example.com"), "127.0.0.3")).status, 200);
    // The account's own e-mail is rated whatever the address: fresh
    // addresses asking for it are refused once its bucket is spent.
    int emailRefused = 0;
    for (int k = 0; k <= Callory::AnonymousLimit::EMAIL_BURST; ++k)
      emailRefused += request(resetCall(user.email, "127.0.0." + QByteArray::number(10 + k))).status == 429 ? 1 : 0;
    EXPECT_GE(emailRefused, 1);
    // A body of more than a few hundred bytes.
    HttpCall large = resetCall(QString(600, QLatin1Char('a')) + QStringLiteral("@example.com"), "127.0.0.5");
    EXPECT_EQ(request(large).status, 413);
  }

} // namespace

INSTANTIATE_TEST_SUITE_P(Storage, UsersHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
