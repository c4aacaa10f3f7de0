// GroupMembersHttpTest.cpp - the group members model over real HTTP on
// 127.0.0.1 (both storage modes): the member list, additions and removals
// with the engine's rights and rules, and member streams that carry only
// membership differences and end when the group is deleted.
#include "support/CalloryServerFixture.hpp"

#include <Callory/base/UserJson.hpp>

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using CalloryTest::HttpReply;

namespace
{
  class GroupMembersHttpTest : public CalloryTest::CalloryServerFixture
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
      const HttpReply made = send("POST", "/api/v1/groups", admin, R"({"name":"Designers"})");
      ASSERT_EQ(made.status, 200) << made.body.constData();
      groupId = made.json().object().value(QStringLiteral("id")).toInt();
      members = "/api/v1/groups/" + QByteArray::number(groupId) + "/members";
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

    std::string add(int userId, const QByteArray& token)
    {
      return outcome(send("POST", members, token, json(QJsonObject{{"id", userId}})));
    }

    std::string remove(int userId, const QByteArray& token)
    {
      return outcome(send("DELETE", members + "/" + QByteArray::number(userId), token, {}));
    }

    /// The member JSON of `user` as the engine stores it now.
    QByteArray memberJson(int userId)
    {
      auto found = server->tandel().userManager()->findUserById(userId);
      EXPECT_TRUE(server->settle(found) && found.hasValue());
      return found.hasValue() ? json(Callory::serializeUser(found.value())) : QByteArray();
    }

    static QByteArray removal(int userId) { return json(QJsonObject{{"id", userId}, {"state", "deleted"}}); }

    bool waitLines(const CalloryTest::HttpStream& stream, int count)
    {
      return waitUntil([&] { return stream.lines().size() >= count; });
    }

    QByteArray admin;
    QByteArray other;
    int groupId = 0;
    QByteArray members;
  };
} // namespace

// Members are listed by everyone and added and removed by an administrator;
// a repeated addition or a removal of a non-member changes nothing.
TEST_P(GroupMembersHttpTest, ListAddRemove)
{
  EXPECT_EQ(get(members, other).body.trimmed(), "[]");
  const Tandel::User mia = addUser(QStringLiteral("mia@example.com"));
  const Tandel::User ned = addUser(QStringLiteral("ned@example.com"));
  EXPECT_EQ(add(mia.id, admin), "200");
  EXPECT_EQ(add(ned.id, admin), "200");
  EXPECT_EQ(add(mia.id, admin), "200");

  const HttpReply listed = get(members, other);
  ASSERT_EQ(listed.status, 200) << listed.body.constData();
  const QJsonArray list = listed.json().array();
  ASSERT_EQ(list.size(), 2) << listed.body.constData();
  QSet<int> ids;
  for (const QJsonValue& member : list)
  {
    const QJsonObject object = member.toObject();
    EXPECT_EQ(object.keys(), (QStringList{"admin", "approved", "blocked", "created_at", "email", "id", "last_login",
                                          "name", "state"}));
    ids.insert(object.value(QStringLiteral("id")).toInt());
    EXPECT_EQ(json(object), memberJson(object.value(QStringLiteral("id")).toInt()));
  }
  EXPECT_EQ(ids, (QSet<int>{mia.id, ned.id}));

  EXPECT_EQ(remove(mia.id, admin), "200");
  EXPECT_EQ(remove(mia.id, admin), "200");
  EXPECT_EQ(get(members, admin).body.trimmed(), "[" + memberJson(ned.id) + "]");
}

// The refusals and their statuses.
TEST_P(GroupMembersHttpTest, RightsAndRules)
{
  const Tandel::User mia = addUser(QStringLiteral("mia@example.com"));
  const QByteArray builtIn =
    "/api/v1/groups/" + QByteArray::number(Tandel::UserManager::allUsersGroupId()) + "/members";
  struct Row
  {
    const char* name;
    QByteArray method;
    QByteArray path;
    QByteArray token;
    QByteArray body;
    std::string outcome;
  };
  const QByteArray miaBody = json(QJsonObject{{"id", mia.id}});
  const QByteArray miaPath = members + "/" + QByteArray::number(mia.id);
  const Row rows[] = {
    {"other adds", "POST", members, other, miaBody, "401 Not allowed"},
    {"other removes", "DELETE", miaPath, other, {}, "401 Not allowed"},
    {"no id", "POST", members, admin, R"({"user":5})", "400 Missing id parameter"},
    {"letters", "POST", members, admin, R"({"id":"abc"})", "400 User id abc is not integer"},
    {"remove letters", "DELETE", members + "/abc", admin, {}, "400 User ID abc is not an integer"},
    {"built-in add", "POST", builtIn, admin, miaBody, "401 Users can't be added to this group"},
    {"built-in remove",
     "DELETE",
     builtIn + "/" + QByteArray::number(mia.id),
     admin,
     {},
     "401 Users can't be removed from this group"},
    {"system user added", "POST", members, admin, R"({"id":1})", "401 This user can't be added to any group"},
    {"system user removed", "DELETE", members + "/1", admin, {}, "401 This user can't be removed from any groups"},
    {"unknown user added", "POST", members, admin, R"({"id":4242})", "404 Couldn't find a user with id 4242"},
    {"unknown user removed", "DELETE", members + "/4242", admin, {}, "500 Couldn't find a user with id 4242"},
    {"group abc", "GET", "/api/v1/groups/abc/members", admin, {}, "400 Group ID abc is not an integer"},
    {"unknown group", "GET", "/api/v1/groups/4242/members", admin, {}, "404 Couldn't find a group with id 4242"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(outcome(send(row.method, row.path, row.token, row.body)), row.outcome);
  }
  EXPECT_EQ(get(members, admin).body.trimmed(), "[]");
}

// A member stream gets the full list, then one array per membership change
// (added members as objects, removed ones as notices), whoever made it;
// a rename and a repeated addition send nothing; the group's deletion ends
// it with 404 "Group was deleted", and a later request on the id is refused.
TEST_P(GroupMembersHttpTest, StreamCarriesMembershipDifferences)
{
  const Tandel::User mia = addUser(QStringLiteral("mia@example.com"));
  const Tandel::User ned = addUser(QStringLiteral("ned@example.com"));
  ASSERT_EQ(add(mia.id, admin), "200");
  auto stream = openStream(members + "?subscribe=1", other);
  ASSERT_TRUE(waitLines(*stream, 1)) << stream->errors().constData();
  EXPECT_EQ(stream->status(), 200);
  EXPECT_EQ(stream->lines()[0], "[" + memberJson(mia.id) + "]");

  // By another token's model.
  ASSERT_EQ(add(ned.id, admin), "200");
  ASSERT_TRUE(waitLines(*stream, 2));
  EXPECT_EQ(stream->lines()[1], "[" + memberJson(ned.id) + "]");

  // A rename and a repeated addition are no membership changes; the next
  // line is the removal made by the engine itself.
  const QByteArray group = "/api/v1/groups/" + QByteArray::number(groupId);
  ASSERT_EQ(outcome(send("PATCH", group, admin, R"({"name":"Artists"})")), "200");
  ASSERT_EQ(add(ned.id, admin), "200");
  auto removed = server->tandel().userManager()->removeUserFromGroup(mia.id, groupId);
  ASSERT_TRUE(server->settle(removed) && removed.hasValue());
  ASSERT_TRUE(waitLines(*stream, 3));
  EXPECT_EQ(stream->lines()[2], "[" + removal(mia.id) + "]");

  ASSERT_EQ(outcome(send("DELETE", group, admin, {})), "200");
  ASSERT_TRUE(waitUntil([&] { return stream->ended(); })) << stream->lines().join('\n').constData();
  EXPECT_EQ(stream->lines().size(), 3) << stream->lines().join('\n').constData();
  const std::string missing = "404 Couldn't find a group with id " + std::to_string(groupId);
  EXPECT_EQ(outcome(get(members, other)), missing);
  EXPECT_EQ(add(mia.id, admin), missing);
}

INSTANTIATE_TEST_SUITE_P(Storage, GroupMembersHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
