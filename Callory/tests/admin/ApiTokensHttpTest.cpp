// ApiTokensHttpTest.cpp - the API tokens model over real HTTP on 127.0.0.1
// (both storage modes): the clear token answered once and signing in, reads
// by id only, the description rules, streams of changes and deletions, and
// the engine's rules on other users' tokens.
#include "support/CalloryServerFixture.hpp"

#include <Fabrel/migrations/MigrationLists.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <gtest/gtest.h>

using CalloryTest::HttpReply;

namespace
{
  class ApiTokensHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("tina@example.com"));
      // A login token: login tokens are no API tokens, so the list starts empty.
      token = loginToken(QStringLiteral("tina@example.com"));
      ASSERT_FALSE(token.isEmpty());
      base = "/api/v1/users/" + QByteArray::number(owner.id) + "/access-tokens";
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// A new token of the owner made over REST by `as`; its creation answer.
    QJsonObject create(const QString& description, const QByteArray& as = {})
    {
      const HttpReply reply = send("POST", base, as.isEmpty() ? token : as, json({{"description", description}}));
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    /// The token JSON of a creation answer (without the clear token).
    static QJsonObject withoutPlain(QJsonObject created)
    {
      created.remove(QStringLiteral("plain_token"));
      return created;
    }

    static QByteArray idOf(const QJsonObject& token) { return token.value(QStringLiteral("id")).toString().toUtf8(); }

    /// Waits for `count` lines on the stream.
    bool waitLines(const CalloryTest::HttpStream& stream, int count)
    {
      return waitUntil([&] { return stream.lines().size() >= count; });
    }

    Tandel::User owner;
    QByteArray token;
    QByteArray base;
  };
} // namespace

// The creation answer is the only one with the clear token; later reads show
// the token by its id, the clear token is no id, and it signs in over REST.
// No log line holds it.
TEST_P(ApiTokensHttpTest, ClearTokenOnceAndSignsIn)
{
  TestSupport::LogCapture log;
  EXPECT_EQ(get(base, token).body.trimmed(), "[]");

  const HttpReply made = send("POST", base, token, R"({"description":"Laptop","expires_at":"2030-01-01T00:00:00"})");
  ASSERT_EQ(made.status, 200) << made.body.constData();
  const QJsonObject created = made.json().object();
  EXPECT_EQ(created.keys(), (QStringList{"created_at", "description", "id", "plain_token"}));
  const QString plain = created.value(QStringLiteral("plain_token")).toString();
  const QByteArray id = idOf(created);
  EXPECT_EQ(plain.size(), 43);
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{43}$")).match(plain).hasMatch()) << plain.toStdString();
  EXPECT_EQ(id.size(), 80);
  EXPECT_EQ(created.value(QStringLiteral("description")).toString(), QStringLiteral("Laptop"));
  EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)"))
                .match(created.value(QStringLiteral("created_at")).toString())
                .hasMatch())
    << made.body.constData();

  const QJsonObject expected = withoutPlain(created);
  const HttpReply list = get(base, token);
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.trimmed().toStdString(), "[" + json(expected).toStdString() + "]");
  const HttpReply one = get(base + "/" + id, token);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body.trimmed().toStdString(), json(expected).toStdString());
  EXPECT_FALSE(list.body.contains(plain.toUtf8()));
  EXPECT_FALSE(one.body.contains(plain.toUtf8()));

  // The new token signs in as the owner (in the Private-Token header).
  const HttpReply signedIn = get(base, plain.toUtf8());
  ASSERT_EQ(signedIn.status, 200) << signedIn.body.constData();
  EXPECT_EQ(signedIn.json().array().size(), 1);
  // Until here no log line held it (the misuse below puts it in paths,
  // which are logged as requested).
  EXPECT_FALSE(log.contains(plain)) << log.texts().filter(plain).join('\n').toStdString();

  // The clear token is not an id.
  const QByteArray plainPath = base + "/" + plain.toUtf8();
  EXPECT_EQ(outcome(get(plainPath, token)), "404 Token " + plain.toStdString() + " not found");
  EXPECT_EQ(outcome(send("PATCH", plainPath, token, R"({"description":"x"})")), "500 Invalid token");
  EXPECT_EQ(outcome(send("DELETE", plainPath, token, {})), "500 Invalid token");
  EXPECT_EQ(outcome(get(base + "/" + id, token)), "200");
}

// The description rules of creating and changing.
TEST_P(ApiTokensHttpTest, DescriptionRules)
{
  struct Row
  {
    const char* name;
    const char* body;
    std::string outcome;
    const char* description;
  };
  const Row rows[] = {
    {"missing", R"({"name":"x"})", "400 Description is missing", nullptr},
    {"empty", R"({"description":""})", "400 Description can't be empty", nullptr},
    {"null", R"({"description":null})", "400 Description can't be empty", nullptr},
    {"array", R"({"description":["a"]})", "400 Description can't be empty", nullptr},
    {"object", R"({"description":{"a":1}})", "400 Description can't be empty", nullptr},
    {"number", R"({"description":5})", "200", "5"},
    {"boolean", R"({"description":true})", "200", "true"},
  };
  int made = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const HttpReply reply = send("POST", base, token, row.body);
    EXPECT_EQ(outcome(reply), row.outcome);
    if (!row.description)
      continue;
    ++made;
    EXPECT_EQ(reply.json().object().value(QStringLiteral("description")).toString(),
              QString::fromLatin1(row.description));
  }
  EXPECT_EQ(get(base, token).json().array().size(), made);

  const QByteArray id = idOf(create(QStringLiteral("Phone")));
  for (const Row& row : rows)
  {
    SCOPED_TRACE(std::string("change ") + row.name);
    const HttpReply reply = send("PATCH", base + "/" + id, token, row.body);
    EXPECT_EQ(outcome(reply), row.outcome);
    if (row.description)
    {
      EXPECT_EQ(reply.json().object().value(QStringLiteral("description")).toString(),
                QString::fromLatin1(row.description));
    }
  }
}

// A change and a deletion reach a list stream as one-element arrays and an
// element stream as the object, then the notice, after which the stream ends
// (the status 3 that ends it is checked by the model's own tests). Login
// tokens and other tokens send the element stream nothing.
TEST_P(ApiTokensHttpTest, StreamsOfChangesAndDeletions)
{
  const QJsonObject followed = withoutPlain(create(QStringLiteral("Laptop")));
  const QByteArray id = idOf(followed);
  auto list = openStream(base + "?subscribe=1", token);
  auto one = openStream(base + "/" + id + "?subscribe=1", token);
  ASSERT_TRUE(waitLines(*list, 1) && waitLines(*one, 1)) << list->errors().constData() << one->errors().constData();
  EXPECT_EQ(list->status(), 200);
  EXPECT_EQ(list->lines()[0].toStdString(), "[" + json(followed).toStdString() + "]");
  EXPECT_EQ(one->lines()[0].toStdString(), json(followed).toStdString());

  const HttpReply changed = send("PATCH", base + "/" + id, token, R"({"description":"Work laptop"})");
  ASSERT_EQ(changed.status, 200) << changed.body.constData();
  QJsonObject renamed = followed;
  renamed.insert(QStringLiteral("description"), QStringLiteral("Work laptop"));
  EXPECT_EQ(changed.body.trimmed().toStdString(), json(renamed).toStdString());
  ASSERT_TRUE(waitLines(*list, 2) && waitLines(*one, 2));
  EXPECT_EQ(list->lines()[1].toStdString(), "[" + json(renamed).toStdString() + "]");
  EXPECT_EQ(one->lines()[1].toStdString(), json(renamed).toStdString());

  // A login token of the owner is no API token; a second API token reaches
  // only the list.
  ASSERT_FALSE(loginToken(QStringLiteral("tina@example.com")).isEmpty());
  const QJsonObject second = withoutPlain(create(QStringLiteral("Phone")));
  ASSERT_TRUE(waitLines(*list, 3));
  EXPECT_EQ(list->lines()[2].toStdString(), "[" + json(second).toStdString() + "]");

  ASSERT_EQ(outcome(send("DELETE", base + "/" + id, token, {})), "200");
  const QByteArray notice = json({{"id", QString::fromUtf8(id)}, {"state", "deleted"}});
  ASSERT_TRUE(waitLines(*list, 4));
  EXPECT_EQ(list->lines()[3].toStdString(), "[" + notice.toStdString() + "]");
  ASSERT_TRUE(waitUntil([&] { return one->ended(); })) << one->lines().join('\n').constData();
  ASSERT_EQ(one->lines().size(), 3) << one->lines().join('\n').constData();
  EXPECT_EQ(one->lines()[2].toStdString(), notice.toStdString());
  EXPECT_FALSE(list->ended());
  EXPECT_EQ(list->lines().size(), 4) << list->lines().join('\n').constData();
  EXPECT_EQ(get(base, token).body.trimmed().toStdString(), "[" + json(second).toStdString() + "]");
}

// Another user's tokens: a user who is no administrator is refused every
// operation with 403 "Not allowed"; an administrator may list, create,
// change and delete them. A path id that is not a number is refused.
TEST_P(ApiTokensHttpTest, OtherUsersTokens)
{
  const QByteArray id = idOf(create(QStringLiteral("Laptop")));
  addUser(QStringLiteral("oscar@example.com"));
  const QByteArray other = loginToken(QStringLiteral("oscar@example.com"));
  addUser(QStringLiteral("adele@example.com"), true);
  const QByteArray admin = loginToken(QStringLiteral("adele@example.com"));
  ASSERT_FALSE(other.isEmpty());
  ASSERT_FALSE(admin.isEmpty());

  const std::string refused = "403 Not allowed";
  EXPECT_EQ(outcome(get(base, other)), refused);
  EXPECT_EQ(outcome(get(base + "/" + id, other)), refused);
  EXPECT_EQ(outcome(send("POST", base, other, R"({"description":"Mine now"})")), refused);
  EXPECT_EQ(outcome(send("PATCH", base + "/" + id, other, R"({"description":"Mine now"})")), refused);
  EXPECT_EQ(outcome(send("DELETE", base + "/" + id, other, {})), refused);
  EXPECT_EQ(get(base, token).json().array().size(), 1);

  const QJsonObject byAdmin = create(QStringLiteral("Made by the administrator"), admin);
  EXPECT_TRUE(byAdmin.contains(QStringLiteral("plain_token")));
  EXPECT_EQ(get(base, admin).json().array().size(), 2);
  EXPECT_EQ(get(base, token).json().array().size(), 2);
  EXPECT_EQ(outcome(send("PATCH", base + "/" + id, admin, R"({"description":"Checked"})")), "200");
  EXPECT_EQ(outcome(send("DELETE", base + "/" + idOf(byAdmin), admin, {})), "200");
  EXPECT_EQ(get(base, token).json().array().size(), 1);

  EXPECT_EQ(outcome(get("/api/v1/users/abc/access-tokens", token)), "400 User ID abc is not an integer");
}

// A logout made with an API token deletes that token, which reaches a list
// stream as a deletion notice.
TEST_P(ApiTokensHttpTest, LogoutWithApiTokenIsADeletion)
{
  const QJsonObject created = create(QStringLiteral("Script"));
  const QByteArray plain = created.value(QStringLiteral("plain_token")).toString().toUtf8();
  auto list = openStream(base + "?subscribe=1", token);
  ASSERT_TRUE(waitLines(*list, 1)) << list->errors().constData();

  CalloryTest::HttpCall logout;
  logout.method = "POST";
  logout.path = "/api/v1/users/logout";
  logout.token = plain;
  ASSERT_EQ(outcome(request(logout)), "200");
  ASSERT_TRUE(waitLines(*list, 2)) << list->lines().join('\n').constData();
  EXPECT_EQ(list->lines()[1].toStdString(),
            "[" + json({{"id", created.value(QStringLiteral("id"))}, {"state", "deleted"}}).toStdString() + "]");
  EXPECT_EQ(get(base, token).body.trimmed(), "[]");
  // The ended token no longer signs in.
  EXPECT_EQ(outcome(get(base, plain)), "403 Invalid token");
}

// Users with ids below 1000 (here the guest) can own no API token, also when
// an administrator asks.
TEST_P(ApiTokensHttpTest, BuiltInUsersOwnNoTokens)
{
  addUser(QStringLiteral("adele@example.com"), true);
  const QByteArray admin = loginToken(QStringLiteral("adele@example.com"));
  ASSERT_FALSE(admin.isEmpty());
  EXPECT_EQ(outcome(send("POST", "/api/v1/users/100/access-tokens", admin, R"({"description":"Guest"})")),
            "403 This user can't have API tokens");
}

// A token made over REST signs a native client in through the engine's
// handshake; its id (the lookup hash) does not.
TEST_P(ApiTokensHttpTest, NativeClientSignsInWithNewToken)
{
  const QJsonObject created = create(QStringLiteral("Display wall"));
  struct Row
  {
    const char* name;
    QString token;
    bool connects;
  };
  const Row rows[] = {
    {"clear token", created.value(QStringLiteral("plain_token")).toString(), true},
    {"token id", created.value(QStringLiteral("id")).toString(), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto manager = std::make_shared<Tandel::ConnectionManager>(
      nullptr, Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
    auto clientEnd = Brisko::TransportManagerThreadToThread::create("token-test-client");
    auto serverEnd = Brisko::TransportManagerThreadToThread::create("token-test-server");
    clientEnd->setPeer(serverEnd);
    server->tandel().connectTransport(serverEnd);
    std::shared_ptr<Tandel::ClientToServerConnection> connection =
      manager->openConnection(clientEnd, true, false, row.token);
    const bool settled = waitUntil([&] {
      manager->update();
      return connection->state() == Tandel::ConnectionStateConnected || !connection->latestErrorString().isEmpty();
    });
    EXPECT_TRUE(settled);
    EXPECT_EQ(connection->state() == Tandel::ConnectionStateConnected, row.connects)
      << connection->latestErrorString().toStdString();
    connection->close();
    connection.reset();
    server->processEvents();
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, ApiTokensHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
