// GroupsModelTest.cpp - the groups model made by the server's REST object on
// a real engine server (both storage modes), driven directly: the group
// listeners follow the subscribers (the first registers them once, the last
// one's unsubscribe removes them), a group event still queued when the
// collection frees the model runs nothing, the engine's requester checks
// answer lists and reads with their own statuses, and a deletion ends a
// single-group subscription.
#include "support/ModelTestSupport.hpp"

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
  class GroupsModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      admin = addUser(true);
      owner = ownerFor(tokenOf(admin), "10.9.0.2");
      ASSERT_TRUE(owner);
      auto made = users().createGroup(Tandel::GroupFields{QStringLiteral("Designers"), QStringLiteral("Draw")});
      ASSERT_TRUE(settle(made));
      ASSERT_TRUE(made.hasValue());
      designers = made.value();
    }

    void TearDown() override
    {
      owner.reset();
      ModelTest::TearDown();
    }

    Tandel::UserManager& users() { return *server().userManager(); }

    std::shared_ptr<Callory::DocumentListModel> groupsModel() { return list(owner, admin, GCI_GROUP); }

    /// Listeners on the user manager's three group events (the engine's
    /// own included).
    std::array<int, 3> listenerCounts()
    {
      return {users().onGroupCreated.listenerCount(), users().onGroupUpdated.listenerCount(),
              users().onGroupDeleted.listenerCount()};
    }

    static std::array<int, 3> plusOne(std::array<int, 3> counts)
    {
      for (int& count : counts)
        ++count;
      return counts;
    }

    static Callory::Request requestOf(int requestId)
    {
      Callory::Request request;
      request.requestId = requestId;
      request.remoteAddr = "10.9.0.2";
      return request;
    }

    bool answered(int requestId, size_t count = 1)
    {
      return pump([&] { return answersTo(requestId).size() >= count; });
    }

    static std::string groupText(const Tandel::Group& group)
    {
      return R"({"description":")" + group.description.toStdString() + R"(","id":)" + std::to_string(group.id) +
             R"(,"name":")" + group.name.toStdString() + R"("})";
    }

    Tandel::User admin;
    Tandel::Group designers;
    std::shared_ptr<Callory::ConnectionOwner> owner;
  };

  // The first subscriber of either kind registers the three listeners once,
  // a later one adds none, an unknown id changes nothing, the last
  // unsubscribe removes them, and a new subscriber registers them again. A
  // subscription whose first answer fails adds nothing.
  TEST_P(GroupsModelTest, ListenersFollowSubscribers)
  {
    const auto model = groupsModel();
    ASSERT_TRUE(model);
    const std::array<int, 3> idle = listenerCounts();

    model->subscribeDocument(requestOf(10), QStringLiteral("4242"), {});
    ASSERT_TRUE(answered(10));
    EXPECT_EQ(answersTo(10)[0].code, ERR_CODE_NOT_FOUND);
    EXPECT_EQ(answersTo(10)[0].text, "Couldn't find a group with id 4242");
    model->subscribeDocument(requestOf(9), QStringLiteral("x1"), {});
    ASSERT_EQ(answersTo(9).size(), 1u);
    EXPECT_EQ(answersTo(9)[0].code, ERR_CODE_BAD_REQUEST);
    EXPECT_EQ(answersTo(9)[0].text, "Group ID x1 is not an integer");
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);

    model->subscribeDocumentList(requestOf(11), {});
    ASSERT_TRUE(answered(11));
    EXPECT_FALSE(answersTo(11)[0].isStatus) << answersTo(11)[0].text;
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->subscribeDocument(requestOf(12), QString::number(designers.id), {});
    ASSERT_TRUE(answered(12));
    EXPECT_EQ(answersTo(12)[0].text, groupText(designers));
    EXPECT_EQ(model->subscribers(), (std::set<int>{11, 12}));
    EXPECT_EQ(listenerCounts(), plusOne(idle));

    model->unsubscribe(99);
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(11);
    EXPECT_TRUE(model->hasSubscriber(12));
    EXPECT_FALSE(model->hasSubscriber(11));
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(12);
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);

    // Nothing is listening now: a change sends nothing.
    auto renamed = users().updateGroup(designers.id, Tandel::GroupFields{QStringLiteral("Artists"), std::nullopt});
    ASSERT_TRUE(settle(renamed));
    drainMainThread();
    EXPECT_EQ(answersTo(11).size(), 1u);
    EXPECT_EQ(answersTo(12).size(), 1u);

    model->subscribeDocumentList(requestOf(13), {});
    ASSERT_TRUE(answered(13));
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(13);
    EXPECT_EQ(listenerCounts(), idle);
  }

  // An event raised while the model listens reaches its subscribers; events
  // still queued on the main thread when the collection frees the model find
  // the listener owner gone and run nothing (under AddressSanitizer a call
  // into the freed model would show as a use after free).
  TEST_P(GroupsModelTest, QueuedEventAfterCollectionRunsNothing)
  {
    std::shared_ptr<Callory::DocumentListModel> model = groupsModel();
    ASSERT_TRUE(model);
    model->subscribeDocumentList(requestOf(21), {});
    ASSERT_TRUE(answered(21));

    Tandel::Group changed = designers;
    changed.name = QStringLiteral("delivered");
    users().onGroupUpdated.raise(changed);
    ASSERT_TRUE(answered(21, 2));
    EXPECT_EQ(answersTo(21)[1].text, "[" + groupText(changed) + "]");

    // Queued now (the listeners post to the main thread), run only later.
    changed.name = QStringLiteral("queued");
    users().onGroupCreated.raise(changed);
    users().onGroupUpdated.raise(changed);
    users().onGroupDeleted.raise(designers.id);
    model->unsubscribe(21);
    const std::weak_ptr<Callory::DocumentListModel> watched = model;
    model.reset();
    callory->runGC();
    EXPECT_TRUE(watched.expired());
    drainMainThread();
    EXPECT_EQ(answersTo(21).size(), 2u);
  }

  // The engine's requester checks reach the model in its own statuses: a
  // list refusal is 7, a read refusal 1, a change refusal 7; the texts are
  // the engine's.
  TEST_P(GroupsModelTest, RequesterChecks)
  {
    const auto model = groupsModel();
    ASSERT_TRUE(model);
    struct Row
    {
      const char* name;
      std::function<void(Tandel::User&)> spoil;
      std::string text;
    };
    const Row rows[] = {
      {"not approved", [](Tandel::User& user) { user.approved = false; }, "User hasn't been approved"},
      {"blocked", [](Tandel::User& user) { user.blocked = true; }, "User " + admin.email.toStdString() + " is blocked"},
      {"unconfirmed", [](Tandel::User& user) { user.needEmailConfirmation = true; },
       "User doesn't have a confirmed email address"},
    };
    int requestId = 100;
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      Tandel::User spoiled = admin;
      row.spoil(spoiled);
      model->setActingUser(spoiled);
      EXPECT_EQ(model->actingUser().approved, spoiled.approved);
      const int list = ++requestId;
      model->getDocumentList(requestOf(list), {});
      const int read = ++requestId;
      EXPECT_TRUE(model->getDocument(requestOf(read), QString::number(designers.id), {}));
      const int create = ++requestId;
      model->createDocument(requestOf(create), {{QStringLiteral("name"), QStringLiteral("Never")}});
      const int subscribe = ++requestId;
      model->subscribeDocumentList(requestOf(subscribe), {});
      ASSERT_TRUE(pump([&] {
        return !answersTo(list).empty() && !answersTo(read).empty() && !answersTo(create).empty() &&
               !answersTo(subscribe).empty();
      }));
      const std::pair<int, int> expected[] = {{list, ERR_CODE_UNAUTHORIZED},
                                              {read, ERR_CODE_INTERNAL_SERVER_ERROR},
                                              {create, ERR_CODE_UNAUTHORIZED},
                                              {subscribe, ERR_CODE_UNAUTHORIZED}};
      for (const auto& [id, code] : expected)
      {
        ASSERT_EQ(answersTo(id).size(), 1u) << id;
        EXPECT_TRUE(answersTo(id)[0].isStatus) << id;
        EXPECT_EQ(answersTo(id)[0].code, code) << id;
        EXPECT_EQ(answersTo(id)[0].text, row.text) << id;
      }
      EXPECT_FALSE(model->hasSubscribers());
    }
    model->setActingUser(admin);
    EXPECT_FALSE(model->getDocument(requestOf(199), QStringLiteral("12a"), {}));
    ASSERT_EQ(answersTo(199).size(), 1u);
    EXPECT_EQ(answersTo(199)[0].code, ERR_CODE_BAD_REQUEST);
  }

  // The guest as acting user (the users model's guest record): an enabled
  // guest may list and read groups but is no administrator; a blocked one is
  // refused with the engine's guest text, 7 on the list and 1 on a read.
  TEST_P(GroupsModelTest, GuestActingUser)
  {
    const auto model = groupsModel();
    ASSERT_TRUE(model);
    auto stored = users().guestUser();
    ASSERT_TRUE(settle(stored) && stored.hasValue());
    Tandel::User guest = stored.value();
    ASSERT_EQ(guest.id, 100);
    guest.blocked = false;
    guest.needEmailConfirmation = false;
    guest.approved = true;
    guest.admin = false;
    model->setActingUser(guest);
    model->getDocumentList(requestOf(81), {});
    EXPECT_TRUE(model->getDocument(requestOf(82), QString::number(designers.id), {}));
    model->setDocument(requestOf(83), QString::number(designers.id),
                       {{QStringLiteral("name"), QStringLiteral("Mine")}});
    model->deleteDocument(requestOf(84), QString::number(designers.id), {});
    ASSERT_TRUE(pump([&] {
      return !answersTo(81).empty() && !answersTo(82).empty() && !answersTo(83).empty() && !answersTo(84).empty();
    }));
    EXPECT_FALSE(answersTo(81)[0].isStatus) << answersTo(81)[0].text;
    EXPECT_EQ(answersTo(82)[0].text, groupText(designers));
    for (int requestId : {83, 84})
    {
      EXPECT_EQ(answersTo(requestId)[0].code, ERR_CODE_UNAUTHORIZED) << requestId;
      EXPECT_EQ(answersTo(requestId)[0].text, "Not allowed") << requestId;
    }

    guest.blocked = true;
    model->setActingUser(guest);
    model->getDocumentList(requestOf(85), {});
    EXPECT_TRUE(model->getDocument(requestOf(86), QString::number(designers.id), {}));
    ASSERT_TRUE(pump([&] { return !answersTo(85).empty() && !answersTo(86).empty(); }));
    EXPECT_EQ(answersTo(85)[0].code, ERR_CODE_UNAUTHORIZED);
    EXPECT_EQ(answersTo(85)[0].text, "Guest user is blocked");
    EXPECT_EQ(answersTo(86)[0].code, ERR_CODE_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(answersTo(86)[0].text, "Guest user is blocked");
    auto unchanged = users().findGroupById(designers.id);
    ASSERT_TRUE(settle(unchanged) && unchanged.hasValue());
    EXPECT_EQ(unchanged.value().name, designers.name);
  }

  // Deleting a followed group sends its subscribers of that group the notice
  // and then status 3, its list subscriber [notice], another group's
  // subscriber nothing, and the deleting request a bare success. The entries
  // stay until their requests end.
  TEST_P(GroupsModelTest, DeletionEndsGroupSubscription)
  {
    const auto model = groupsModel();
    ASSERT_TRUE(model);
    auto made = users().createGroup(Tandel::GroupFields{QStringLiteral("Keepers"), std::nullopt});
    ASSERT_TRUE(settle(made) && made.hasValue());
    const QString id = QString::number(designers.id);
    model->subscribeDocument(requestOf(31), id, {});
    model->subscribeDocument(requestOf(32), id, {});
    model->subscribeDocument(requestOf(33), QString::number(made.value().id), {});
    model->subscribeDocumentList(requestOf(34), {});
    ASSERT_TRUE(pump([&] {
      return !answersTo(31).empty() && !answersTo(32).empty() && !answersTo(33).empty() && !answersTo(34).empty();
    }));

    model->deleteDocument(requestOf(35), id, {});
    ASSERT_TRUE(
      pump([&] { return answersTo(31).size() == 3 && answersTo(32).size() == 3 && answersTo(34).size() == 2; }));
    const std::string notice = R"({"id":)" + std::to_string(designers.id) + R"(,"state":"deleted"})";
    for (int requestId : {31, 32})
    {
      SCOPED_TRACE(requestId);
      EXPECT_FALSE(answersTo(requestId)[1].isStatus);
      EXPECT_EQ(answersTo(requestId)[1].text, notice);
      EXPECT_TRUE(answersTo(requestId)[2].isStatus);
      EXPECT_EQ(answersTo(requestId)[2].code, ERR_CODE_NOT_FOUND);
      EXPECT_EQ(answersTo(requestId)[2].text, "Group " + std::to_string(designers.id) + " was deleted");
    }
    EXPECT_EQ(answersTo(34)[1].text, "[" + notice + "]");
    ASSERT_TRUE(answered(35));
    EXPECT_TRUE(answersTo(35)[0].isStatus);
    EXPECT_EQ(answersTo(35)[0].code, ERR_CODE_SUCCESS);
    EXPECT_EQ(answersTo(33).size(), 1u);
    EXPECT_EQ(model->subscribers(), (std::set<int>{31, 32, 33, 34}));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, GroupsModelTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                           storageParam);
} // namespace
