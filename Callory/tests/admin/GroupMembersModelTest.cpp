// GroupMembersModelTest.cpp - the group members model made by the server's
// REST object on a real engine server (both storage modes), driven directly:
// the comparison of member lists, the listeners following the subscribers,
// the cache that differences are based on, a group event still queued when
// the collection frees the model, the deletion that archives the model, and
// the operations the model does not offer.
#include "support/ModelTestSupport.hpp"

#include <Callory/admin/GroupMembersModel.hpp>
#include <Callory/core/ElementTags.hpp>

#include <Tandel/accounts/UserManager.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <array>
#include <set>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  Tandel::User memberWithId(int32_t id, const char* name = "")
  {
    Tandel::User user;
    user.id = id;
    user.fullName = QString::fromLatin1(name);
    return user;
  }

  std::vector<int32_t> memberIds(const std::vector<Tandel::User>& users)
  {
    std::vector<int32_t> ids;
    for (const Tandel::User& user : users)
      ids.push_back(user.id);
    return ids;
  }

  // The comparison by user id: added and removed in ascending id, a later
  // repeat of an id ignored, a user in both lists unchanged whatever else
  // differs, and what was in the outputs already kept.
  TEST(GroupMembersCompareTest, ComparesByUserId)
  {
    struct Row
    {
      const char* name;
      std::vector<Tandel::User> before;
      std::vector<Tandel::User> after;
      std::vector<int32_t> added;
      std::vector<int32_t> removed;
      bool changed;
    };
    const Row rows[] = {
      {"both empty", {}, {}, {}, {}, false},
      {"same ids, other order and names",
       {memberWithId(1002, "a"), memberWithId(1001)},
       {memberWithId(1001, "b"), memberWithId(1002, "c")},
       {},
       {},
       false},
      {"added in ascending id",
       {memberWithId(1005)},
       {memberWithId(1009), memberWithId(1005), memberWithId(1003)},
       {1003, 1009},
       {},
       true},
      {"removed in ascending id",
       {memberWithId(1009), memberWithId(1001), memberWithId(1004)},
       {memberWithId(1004)},
       {},
       {1001, 1009},
       true},
      {"both",
       {memberWithId(1001), memberWithId(1002)},
       {memberWithId(1002), memberWithId(1003)},
       {1003},
       {1001},
       true},
      {"repeats ignored",
       {memberWithId(1001), memberWithId(1001)},
       {memberWithId(1001), memberWithId(1002), memberWithId(1002)},
       {1002},
       {},
       true},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      std::vector<Tandel::User> added;
      std::vector<Tandel::User> removed;
      EXPECT_EQ(Callory::GroupMembersModel::compareUserLists(row.before, row.after, added, removed), row.changed);
      EXPECT_EQ(memberIds(added), row.added);
      EXPECT_EQ(memberIds(removed), row.removed);
    }
    // The first record of a repeated id is the one reported.
    std::vector<Tandel::User> added{memberWithId(7)};
    std::vector<Tandel::User> removed;
    EXPECT_TRUE(Callory::GroupMembersModel::compareUserLists(
      {}, {memberWithId(1001, "first"), memberWithId(1001, "second")}, added, removed));
    ASSERT_EQ(memberIds(added), (std::vector<int32_t>{7, 1001}));
    EXPECT_EQ(added[1].fullName, QStringLiteral("first"));
    // Something in the outputs already is no change of these lists.
    EXPECT_FALSE(Callory::GroupMembersModel::compareUserLists({memberWithId(1)}, {memberWithId(1)}, added, removed));
  }

  class GroupMembersModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      admin = addUser(true);
      mia = addUser();
      ned = addUser();
      owner = ownerFor(tokenOf(admin), "10.9.0.3");
      ASSERT_TRUE(owner);
      auto made = users().createGroup(Tandel::GroupFields{QStringLiteral("Designers"), std::nullopt});
      ASSERT_TRUE(settle(made));
      ASSERT_TRUE(made.hasValue());
      group = made.value();
    }

    void TearDown() override
    {
      owner.reset();
      ModelTest::TearDown();
    }

    Tandel::UserManager& users() { return *server().userManager(); }

    std::shared_ptr<Callory::DocumentModel> membersModel()
    {
      return document(owner, admin, QString::number(group.id), GCI_GROUP);
    }

    std::array<int, 2> listenerCounts()
    {
      return {users().onGroupUpdated.listenerCount(), users().onGroupDeleted.listenerCount()};
    }

    static std::array<int, 2> plusOne(std::array<int, 2> counts) { return {counts[0] + 1, counts[1] + 1}; }

    static Callory::Request requestOf(int requestId)
    {
      Callory::Request request;
      request.requestId = requestId;
      request.remoteAddr = "10.9.0.3";
      return request;
    }

    bool answered(int requestId, size_t count = 1)
    {
      return pump([&] { return answersTo(requestId).size() >= count; });
    }

    void subscribeMembers(Callory::DocumentModel& model, int requestId)
    {
      model.subscribeElementList(requestOf(requestId), typeid(Callory::GroupMember), {});
      ASSERT_TRUE(answered(requestId));
      ASSERT_FALSE(answersTo(requestId)[0].isStatus) << answersTo(requestId)[0].text;
    }

    /// A membership row written straight into the table: no engine event.
    void insertMembership(const Tandel::User& user)
    {
      fixture->query(QStringLiteral("INSERT INTO group_users (user_id, group_id) VALUES (?, ?)"), {user.id, group.id});
    }

    void addMember(const Tandel::User& user)
    {
      auto added = users().addUserToGroup(user.id, group.id);
      ASSERT_TRUE(settle(added));
      ASSERT_TRUE(added.hasValue());
    }

    /// The ids in a JSON array of member objects and notices, in order.
    static std::vector<int32_t> idsIn(const std::string& text)
    {
      std::vector<int32_t> ids;
      for (const QJsonValue& value : QJsonDocument::fromJson(QByteArray::fromStdString(text)).array())
        ids.push_back(value.toObject().value(QStringLiteral("id")).toInt());
      return ids;
    }

    Tandel::User admin;
    Tandel::User mia;
    Tandel::User ned;
    Tandel::Group group;
    std::shared_ptr<Callory::ConnectionOwner> owner;
  };

  // The first subscriber registers the two listeners once, the last one's
  // unsubscribe removes them; a subscription whose first answer fails adds
  // nothing.
  TEST_P(GroupMembersModelTest, ListenersFollowSubscribers)
  {
    const auto model = membersModel();
    ASSERT_TRUE(model);
    const std::array<int, 2> idle = listenerCounts();

    Tandel::User blocked = admin;
    blocked.blocked = true;
    model->setActingUser(blocked);
    model->subscribeElementList(requestOf(10), typeid(Callory::GroupMember), {});
    ASSERT_TRUE(answered(10));
    EXPECT_EQ(answersTo(10)[0].code, ERR_CODE_UNAUTHORIZED);
    EXPECT_EQ(answersTo(10)[0].text, "User " + admin.email.toStdString() + " is blocked");
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);
    model->setActingUser(admin);

    subscribeMembers(*model, 11);
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    subscribeMembers(*model, 12);
    EXPECT_EQ(model->subscribers(), (std::set<int>{11, 12}));
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(99);
    model->unsubscribe(11);
    EXPECT_TRUE(model->hasSubscriber(12));
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(12);
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);

    // Nothing is listening now: a new member sends nothing.
    addMember(mia);
    drainMainThread();
    EXPECT_EQ(answersTo(12).size(), 1u);
    subscribeMembers(*model, 13);
    EXPECT_EQ(listenerCounts(), plusOne(idle));
  }

  // The differences are based on the cache the first subscriber filled: a
  // second subscription leaves it untouched even when the list it was sent
  // is newer, so the next change reports that newer member to both.
  TEST_P(GroupMembersModelTest, SecondSubscriptionKeepsTheCache)
  {
    const auto model = membersModel();
    ASSERT_TRUE(model);
    addMember(mia);
    subscribeMembers(*model, 21);
    EXPECT_EQ(idsIn(answersTo(21)[0].text), (std::vector<int32_t>{mia.id}));
    insertMembership(ned);
    subscribeMembers(*model, 22);
    EXPECT_EQ(idsIn(answersTo(22)[0].text).size(), 2u);

    // A change event of this group (as a rename raises it): the reload finds
    // ned new against the cache.
    users().onGroupUpdated.raise(group);
    ASSERT_TRUE(answered(21, 2) && answered(22, 2));
    EXPECT_EQ(answersTo(21)[1].text, answersTo(22)[1].text);
    EXPECT_EQ(idsIn(answersTo(21)[1].text), (std::vector<int32_t>{ned.id}));
    // Another group's change and this group's change without a membership
    // change send nothing.
    Tandel::Group other = group;
    other.id = group.id + 1;
    users().onGroupUpdated.raise(other);
    users().onGroupUpdated.raise(group);
    drainMainThread();
    // The reload the second event started holds the model until it is done.
    ASSERT_TRUE(pump([&] { return model->isGcAllowed(); }));
    EXPECT_EQ(answersTo(21).size(), 2u);
    EXPECT_EQ(answersTo(22).size(), 2u);
  }

  // A membership change that reaches the model while it listens sends its
  // difference; events still queued on the main thread when the collection
  // frees the model find the listener owner gone and run nothing.
  TEST_P(GroupMembersModelTest, QueuedEventAfterCollectionRunsNothing)
  {
    std::shared_ptr<Callory::DocumentModel> model = membersModel();
    ASSERT_TRUE(model);
    subscribeMembers(*model, 31);
    addMember(mia);
    ASSERT_TRUE(answered(31, 2));
    EXPECT_EQ(idsIn(answersTo(31)[1].text), (std::vector<int32_t>{mia.id}));

    insertMembership(ned);
    users().onGroupUpdated.raise(group);
    users().onGroupDeleted.raise(group.id);
    model->unsubscribe(31);
    const std::weak_ptr<Callory::DocumentModel> watched = model;
    model.reset();
    callory->runGC();
    EXPECT_TRUE(watched.expired());
    drainMainThread();
    drainMainThread();
    EXPECT_EQ(answersTo(31).size(), 2u);
  }

  // The group's deletion archives the model and ends every subscriber with
  // status 3; the subscribers stay until their requests end, and the core
  // then hands out a fresh model for the id, which refuses the gone group.
  TEST_P(GroupMembersModelTest, DeletionArchives)
  {
    const auto model = membersModel();
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->hasBeenArchived());
    subscribeMembers(*model, 41);
    subscribeMembers(*model, 42);
    auto deleted = users().deleteGroup(group.id);
    ASSERT_TRUE(settle(deleted) && deleted.hasValue());
    ASSERT_TRUE(answered(41, 2) && answered(42, 2));
    for (int requestId : {41, 42})
    {
      SCOPED_TRACE(requestId);
      EXPECT_TRUE(answersTo(requestId)[1].isStatus);
      EXPECT_EQ(answersTo(requestId)[1].code, ERR_CODE_NOT_FOUND);
      EXPECT_EQ(answersTo(requestId)[1].text, "Group was deleted");
    }
    EXPECT_TRUE(model->hasBeenArchived());
    EXPECT_EQ(model->subscribers(), (std::set<int>{41, 42}));
    EXPECT_EQ(documentFailure(owner, admin, QString::number(group.id), GCI_GROUP),
              "other Couldn't find a group with id " + std::to_string(group.id));
  }

  // The model's identity, the operations it does not offer (2 "Not
  // implemented") and other element types (1).
  TEST_P(GroupMembersModelTest, IdentityAndRefusals)
  {
    const auto model = membersModel();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->docId(), QString::number(group.id));
    EXPECT_EQ(model->docType(), QByteArray("group-members"));
    EXPECT_FALSE(model->hasUploadingAssets());

    const std::type_index member = typeid(Callory::GroupMember);
    const QString id = QString::number(mia.id);
    EXPECT_FALSE(model->getElement(requestOf(51), member, id, {}));
    model->subscribeElement(requestOf(52), member, id, {});
    model->getAsset(requestOf(53), member, id);
    model->setElement(requestOf(54), member, id, {});
    for (int requestId = 51; requestId <= 54; ++requestId)
    {
      SCOPED_TRACE(requestId);
      ASSERT_EQ(answersTo(requestId).size(), 1u);
      EXPECT_EQ(answersTo(requestId)[0].code, ERR_CODE_NOT_IMPLEMENTED);
      EXPECT_EQ(answersTo(requestId)[0].text, "Not implemented");
    }

    const std::type_index other = typeid(Callory::ServerConfigSetting);
    model->getElementList(requestOf(61), other, {});
    model->subscribeElementList(requestOf(62), other, {});
    model->createElement(requestOf(63), other, {{QStringLiteral("id"), mia.id}});
    model->deleteElement(requestOf(64), other, id, {});
    for (int requestId = 61; requestId <= 64; ++requestId)
    {
      SCOPED_TRACE(requestId);
      ASSERT_EQ(answersTo(requestId).size(), 1u);
      EXPECT_EQ(answersTo(requestId)[0].code, ERR_CODE_INTERNAL_SERVER_ERROR);
      EXPECT_EQ(answersTo(requestId)[0].text,
                "GroupMembersModel doesn't support operations on element type Callory::ServerConfigSetting");
    }
    EXPECT_FALSE(model->hasSubscribers());
    drainMainThread();
    auto members = users().groupMembers(group.id);
    ASSERT_TRUE(settle(members));
    EXPECT_TRUE(members.value().empty());
  }

  INSTANTIATE_TEST_SUITE_P(Storage, GroupMembersModelTest,
                           testing::Values(ServerStorage::Files, ServerStorage::Postgres), storageParam);
} // namespace
