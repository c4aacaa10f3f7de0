// GroupsHttpTest.cpp - the groups model over real HTTP on 127.0.0.1 (both
// storage modes): reads, creation, changes and deletion with the engine's
// rights and rules, and the list and single-group streams of changes made
// by another token and by the engine itself.
#include "support/CalloryServerFixture.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using CalloryTest::HttpReply;

namespace
{
  class GroupsHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryTest::CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      addUser(QStringLiteral("adele@example.com"), true);
      admin = loginToken(QStringLiteral("adele@example.com"));
      addUser(QStringLiteral("oscar@example.com"));
      other = loginToken(QStringLiteral("oscar@example.com"));
      ASSERT_FALSE(admin.isEmpty());
      ASSERT_FALSE(other.isEmpty());
    }

    static QByteArray json(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

    static std::string outcome(const HttpReply& reply)
    {
      if (reply.status == 200)
        return "200";
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// A new group made over REST by the administrator; its answer.
    QJsonObject create(const QByteArray& body)
    {
      const HttpReply reply = send("POST", "/api/v1/groups", admin, body);
      EXPECT_EQ(reply.status, 200) << reply.body.constData();
      return reply.json().object();
    }

    static QByteArray pathOf(const QJsonObject& group)
    {
      return "/api/v1/groups/" + QByteArray::number(group.value(QStringLiteral("id")).toInt());
    }

    static QJsonObject group(int id, const char* name, const char* description)
    {
      return QJsonObject{{"id", id}, {"name", name}, {"description", description}};
    }

    bool waitLines(const CalloryTest::HttpStream& stream, int count)
    {
      return waitUntil([&] { return stream.lines().size() >= count; });
    }

    Tandel::UserManager& users() { return *server->tandel().userManager(); }

    QByteArray admin;
    QByteArray other;
  };
} // namespace

// An administrator creates, reads, renames, describes and deletes a group;
// the answers are the group JSON with exactly its three keys, the list holds
// the built-in all-users group too, and a change without fields answers the
// group unchanged.
TEST_P(GroupsHttpTest, AdministratorManagesGroups)
{
  const QJsonObject made = create(R"({"name":"Designers","description":"Draw things","colour":"red"})");
  EXPECT_EQ(made.keys(), (QStringList{"description", "id", "name"}));
  const int id = made.value(QStringLiteral("id")).toInt();
  EXPECT_GE(id, 1000);
  EXPECT_EQ(json(made), json(group(id, "Designers", "Draw things")));
  const QByteArray path = pathOf(made);

  const HttpReply listed = get("/api/v1/groups", admin);
  ASSERT_EQ(listed.status, 200) << listed.body.constData();
  const QJsonArray groups = listed.json().array();
  ASSERT_EQ(groups.size(), 2) << listed.body.constData();
  EXPECT_EQ(groups.at(0).toObject().value(QStringLiteral("id")).toInt(), Tandel::UserManager::allUsersGroupId());
  EXPECT_EQ(json(groups.at(1).toObject()), json(made));
  EXPECT_EQ(get(path, admin).body.trimmed(), json(made));

  HttpReply changed = send("PATCH", path, admin, R"({"name":"Artists"})");
  EXPECT_EQ(changed.body.trimmed(), json(group(id, "Artists", "Draw things")));
  changed = send("PATCH", path, admin, R"({"description":"Paint things"})");
  EXPECT_EQ(changed.body.trimmed(), json(group(id, "Artists", "Paint things")));
  changed = send("PATCH", path, admin, R"({"colour":"blue"})");
  EXPECT_EQ(changed.body.trimmed(), json(group(id, "Artists", "Paint things")));
  // A number is taken as its text.
  changed = send("PATCH", path, admin, R"({"description":5})");
  EXPECT_EQ(changed.body.trimmed(), json(group(id, "Artists", "5")));
  EXPECT_EQ(get(path, other).body.trimmed(), json(group(id, "Artists", "5")));

  EXPECT_EQ(outcome(send("DELETE", path, admin, {})), "200");
  const std::string missing = "Couldn't find a group with id " + std::to_string(id);
  EXPECT_EQ(outcome(get(path, admin)), "404 " + missing);
  EXPECT_EQ(outcome(send("PATCH", path, admin, R"({"name":"Back"})")), "400 " + missing);
  EXPECT_EQ(outcome(send("DELETE", path, admin, {})), "400 Group not found");
  EXPECT_EQ(get("/api/v1/groups", admin).json().array().size(), 1);
}

// Who may do what: a user who is no administrator may list and read but not
// create, change or delete; built-in groups can't be changed or deleted; the
// engine's name rules; ids that are no integers; and a request without a
// token.
TEST_P(GroupsHttpTest, RightsAndRules)
{
  const QJsonObject made = create(R"({"name":"Designers"})");
  const QByteArray path = pathOf(made);
  const QByteArray builtIn = "/api/v1/groups/" + QByteArray::number(Tandel::UserManager::allUsersGroupId());
  struct Row
  {
    const char* name;
    QByteArray method;
    QByteArray path;
    QByteArray token;
    QByteArray body;
    std::string outcome;
  };
  const Row rows[] = {
    {"other lists", "GET", "/api/v1/groups", other, {}, "200"},
    {"other reads", "GET", path, other, {}, "200"},
    {"other creates", "POST", "/api/v1/groups", other, R"({"name":"Mine"})", "401 Not allowed"},
    {"other changes", "PATCH", path, other, R"({"name":"Mine"})", "401 Not allowed"},
    {"other deletes", "DELETE", path, other, {}, "401 Not allowed"},
    {"built-in changed", "PATCH", builtIn, admin, R"({"name":"Some"})", "401 This group can't be modified"},
    {"built-in deleted", "DELETE", builtIn, admin, {}, "401 This group can't be deleted"},
    {"built-in read", "GET", builtIn, other, {}, "200"},
    {"no name", "POST", "/api/v1/groups", admin, R"({"description":"x"})", "400 Missing group name"},
    {"used name", "POST", "/api/v1/groups", admin, R"({"name":"Designers"})", "400 This group name is already in use"},
    {"read abc", "GET", "/api/v1/groups/abc", admin, {}, "400 Group ID abc is not an integer"},
    {"change abc", "PATCH", "/api/v1/groups/abc", admin, R"({"name":"x"})", "400 Group ID abc is not an integer"},
    {"delete abc", "DELETE", "/api/v1/groups/abc", admin, {}, "400 Group ID abc is not an integer"},
    {"guest lists",
     "GET",
     "/api/v1/groups",
     {},
     {},
     "401 The request should be authenticated. Private-Token header is missing."},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(send(row.method, row.path, row.token, row.body)), row.outcome);
  }
  // Renaming to a used name is refused by the database's unique name: 400
  // with the database's text, and the group keeps its name.
  const QJsonObject second = create(R"({"name":"Painters"})");
  const HttpReply clash = send("PATCH", pathOf(second), admin, R"({"name":"Designers"})");
  EXPECT_EQ(clash.status, 400) << clash.body.constData();
  EXPECT_FALSE(clash.message().isEmpty());
  EXPECT_EQ(get(pathOf(second), admin).body.trimmed(), json(second));
  ASSERT_EQ(outcome(send("DELETE", pathOf(second), admin, {})), "200");
  // Nothing else changed.
  EXPECT_EQ(get("/api/v1/groups", admin).body.trimmed(),
            "[" + json(group(1, "All Users", "All users on this server.")) + "," + json(made) + "]");
}

// A list stream and a single-group stream of one token see the changes made
// by another token's model and by the engine itself: additions and changes
// (a membership change included) as one-element arrays on the list and the
// bare object on the group's stream; a deletion as [notice] on the list and
// the notice on the group's stream, which then ends.
TEST_P(GroupsHttpTest, StreamsOfChanges)
{
  const QJsonObject made = create(R"({"name":"Designers","description":"Draw"})");
  const int id = made.value(QStringLiteral("id")).toInt();
  // Made before the streams: a new user joins the all-users group, which is
  // a change of that group too.
  const Tandel::User member = addUser(QStringLiteral("mia@example.com"));
  auto list = openStream("/api/v1/groups?subscribe=1", other);
  auto one = openStream(pathOf(made) + "?subscribe=1", other);
  ASSERT_TRUE(waitLines(*list, 1) && waitLines(*one, 1)) << list->errors().constData() << one->errors().constData();
  EXPECT_EQ(list->status(), 200);
  EXPECT_EQ(list->lines()[0], "[" + json(group(1, "All Users", "All users on this server.")) + "," + json(made) + "]");
  EXPECT_EQ(one->lines()[0], json(made));

  // Another token (the administrator's model) renames it.
  ASSERT_EQ(outcome(send("PATCH", pathOf(made), admin, R"({"name":"Artists"})")), "200");
  const QByteArray renamed = json(group(id, "Artists", "Draw"));
  ASSERT_TRUE(waitLines(*list, 2) && waitLines(*one, 2));
  EXPECT_EQ(list->lines()[1], "[" + renamed + "]");
  EXPECT_EQ(one->lines()[1], renamed);

  // The engine itself makes a group, and changes this one's description.
  auto madeByEngine = users().createGroup(Tandel::GroupFields{QStringLiteral("Engineers"), std::nullopt});
  ASSERT_TRUE(server->settle(madeByEngine) && madeByEngine.hasValue());
  const int engineId = madeByEngine.value().id;
  ASSERT_TRUE(waitLines(*list, 3));
  EXPECT_EQ(list->lines()[2], "[" + json(group(engineId, "Engineers", "")) + "]");
  auto described = users().updateGroup(id, Tandel::GroupFields{std::nullopt, QStringLiteral("Paint")});
  ASSERT_TRUE(server->settle(described) && described.hasValue());
  const QByteArray redescribed = json(group(id, "Artists", "Paint"));
  ASSERT_TRUE(waitLines(*list, 4) && waitLines(*one, 3));
  EXPECT_EQ(list->lines()[3], "[" + redescribed + "]");
  EXPECT_EQ(one->lines()[2], redescribed);

  // A new member: the group object again.
  const QByteArray members = pathOf(made) + "/members";
  ASSERT_EQ(outcome(send("POST", members, admin, json({{"id", member.id}}))), "200");
  ASSERT_TRUE(waitLines(*list, 5) && waitLines(*one, 4));
  EXPECT_EQ(list->lines()[4], "[" + redescribed + "]");
  EXPECT_EQ(one->lines()[3], redescribed);

  ASSERT_EQ(outcome(send("DELETE", pathOf(made), admin, {})), "200");
  const QByteArray notice = json({{"id", id}, {"state", "deleted"}});
  ASSERT_TRUE(waitLines(*list, 6));
  EXPECT_EQ(list->lines()[5], "[" + notice + "]");
  ASSERT_TRUE(waitUntil([&] { return one->ended(); })) << one->lines().join('\n').constData();
  ASSERT_EQ(one->lines().size(), 5) << one->lines().join('\n').constData();
  EXPECT_EQ(one->lines()[4], notice);
  EXPECT_FALSE(list->ended());

  // The engine's group is deleted too: the list gets its notice, nothing more.
  auto deleted = users().deleteGroup(engineId);
  ASSERT_TRUE(server->settle(deleted) && deleted.hasValue());
  ASSERT_TRUE(waitLines(*list, 7));
  EXPECT_EQ(list->lines()[6], "[" + json({{"id", engineId}, {"state", "deleted"}}) + "]");
  EXPECT_EQ(list->lines().size(), 7) << list->lines().join('\n').constData();
}

// A subscription to a group that does not exist is answered 404 and ends.
TEST_P(GroupsHttpTest, SubscriptionToMissingGroup)
{
  auto one = openStream("/api/v1/groups/4242?subscribe=1", other);
  ASSERT_TRUE(waitUntil([&] { return one->ended(); }));
  EXPECT_EQ(one->status(), 404) << one->lines().join('\n').constData();
}

INSTANTIATE_TEST_SUITE_P(Storage, GroupsHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
