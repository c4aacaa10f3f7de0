// AccountListenersTest.cpp - what the REST object does when the account
// service reports a changed user: a forced password reset ends the streams of
// that user's users lists with 7 "Invalid user"; a plain change does not;
// the collection on demand and the timers.
#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/DocumentListModel.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>

#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace AccountListenersTestNames
{
  /// A users list that only keeps its acting user and its subscribers.
  class SubscribedList : public Callory::DocumentListModel
  {
  public:
    // The subscribers come in by value and are moved into the member, so each list has a set of
    // its own that unsubscribe() can shrink without touching the test's copy.
    explicit SubscribedList(const Tandel::User& user, std::set<int> subscribers)
      : m_user(user), m_subscribers(std::move(subscribers))
    {
    }

    void setActingUser(const Tandel::User& user) override { m_user = user; }
    [[nodiscard]] const Tandel::User& actingUser() const override { return m_user; }
    [[nodiscard]] bool hasSubscribers() const override { return !m_subscribers.empty(); }
    [[nodiscard]] bool hasSubscriber(int requestId) const override { return m_subscribers.count(requestId) > 0; }
    [[nodiscard]] bool hasUploadingAssets() const override { return false; }
    [[nodiscard]] std::set<int> subscribers() const override { return m_subscribers; }
    void getDocumentList(const Callory::Request&, const Callory::VariantMap&) override {}
    void subscribeDocumentList(const Callory::Request&, const Callory::VariantMap&) override {}
    // Takes the id out of the set and also notes the call. The vector keeps the order of the calls
    // and would show a repeated or unknown id, which the set alone would hide.
    void unsubscribe(int requestId) override
    {
      m_subscribers.erase(requestId);
      unsubscribed.push_back(requestId);
    }
    bool getDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override { return false; }
    void subscribeDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override {}
    void createDocument(const Callory::Request&, const Callory::VariantMap&) override {}
    void setDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override {}
    void deleteDocument(const Callory::Request&, const QString&, const Callory::VariantMap&) override {}

    std::vector<int> unsubscribed;

  private:
    Tandel::User m_user;
    std::set<int> m_subscribers;
  };

  struct Status
  {
    int requestId = 0;
    int code = 0;
    std::string message;
    // Equality over the three members lets a test compare whole vectors, so one EXPECT_EQ checks
    // ids, codes, texts, their order and that nothing extra came.
    bool operator==(const Status&) const = default;
  };
  // At namespace scope because recordStatus is a free function with no context argument. The tests
  // share it, so SetUp must empty it.
  std::vector<Status> g_statuses;

  void recordStatus(int32_t requestId, int32_t code, const char* message)
  {
    // A null message is kept as "(null)": a std::string must not be made from a null pointer, and
    // this way it differs from an empty text.
    g_statuses.push_back({requestId, code, message ? message : "(null)"});
  }
  // Data answers are dropped; the tests here judge by statuses alone.
  void recordData(int32_t, const char*) {}

  class AccountListenersTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    bool startsFrontend() const override { return false; }

    void SetUp() override
    {
      // Emptied before the base set-up, so that a status from the test before cannot satisfy a
      // waitUntil() of this one.
      g_statuses.clear();
      CalloryServerFixture::SetUp();
      // A fatal failure in the base SetUp returns from that function alone. Without this check the
      // lines below would run on a server or object that may not have been made.
      if (HasFatalFailure())
        return;
      auto& d = Callory::CalloryTestAccess::d(*callory);
      // The recorders go in before a test changes an account, so the first status is already
      // caught.
      d.answers.receiveStatus = &recordStatus;
      d.answers.receiveData = &recordData;
      admin = addUser(QStringLiteral("admin@example.com"), true);
      ann = addUser(QStringLiteral("ann@example.com"));
      bob = addUser(QStringLiteral("bob@example.com"));
      // Ann has two streams and Bob one, with ids that do not overlap. A test can thus tell "all
      // streams of the user" from "one stream", and see from the id whose stream ended.
      annList = std::make_shared<SubscribedList>(ann, std::set<int>{11, 12});
      bobList = std::make_shared<SubscribedList>(bob, std::set<int>{21});
      const auto now = std::chrono::steady_clock::now();
      // The token texts are made up and come from no login, so a change of Ann's or Bob's account
      // can be tied to these entries only through the acting user of their list. The time marks
      // both lists as just used, which matters for the sweep in RunGCCollectsAnUnusedModelAtOnce.
      d.usersListModels.insert({Tandel::TokenHash(QStringLiteral("ann-token")), QByteArray(), now, annList});
      d.usersListModels.insert({Tandel::TokenHash(QStringLiteral("bob-token")), QByteArray(), now, bobList});
    }

    Tandel::User admin;
    Tandel::User ann;
    Tandel::User bob;
    std::shared_ptr<SubscribedList> annList;
    std::shared_ptr<SubscribedList> bobList;
  };

  TEST_P(AccountListenersTest, AForcedResetEndsTheUsersListStreamsOfThatUser)
  {
    TestSupport::LogCapture log;
    auto reset = server->tandel().authHandler()->forcePasswordReset(ann.id, Tandel::ActingUser(admin, "127.0.0.1"));
    // Settling covers the engine's own result. The statuses follow from the listener's work and
    // may come later, hence the separate wait below.
    ASSERT_TRUE(server->settle(reset));
    ASSERT_TRUE(reset.hasValue()) << TestSupport::failureText(reset);
    // Waits for two or more rather than exactly two, then runs events a little longer: a third
    // status would still arrive and break the exact comparison.
    ASSERT_TRUE(waitUntil([] { return g_statuses.size() >= 2; }));
    server->processEvents(10);
    const std::vector<Status> expected{{11, ERR_CODE_UNAUTHORIZED, "Invalid user"},
                                       {12, ERR_CODE_UNAUTHORIZED, "Invalid user"}};
    EXPECT_EQ(g_statuses, expected);
    EXPECT_EQ(annList->unsubscribed, (std::vector<int>{11, 12}));
    EXPECT_FALSE(annList->hasSubscribers());
    EXPECT_EQ(Callory::CalloryTestAccess::d(*callory).closedSubscriptions, (std::set<int>{11, 12}));
    // Another user's list keeps its stream.
    EXPECT_TRUE(bobList->unsubscribed.empty());
    EXPECT_TRUE(bobList->hasSubscriber(21));
  }

  TEST_P(AccountListenersTest, APlainChangeLeavesTheUsersListStreams)
  {
    TestSupport::LogCapture log;
    Tandel::UserFields fields;
    fields.fullName = QStringLiteral("Ann Renamed");
    auto updated = server->tandel().authHandler()->updateUser(ann.id, fields, Tandel::ActingUser(admin, "127.0.0.1"));
    ASSERT_TRUE(server->settle(updated));
    ASSERT_TRUE(updated.hasValue()) << TestSupport::failureText(updated);
    // The change reaches the main thread as a task; then a forced reset of
    // the other user marks the point by which it has run.
    auto reset = server->tandel().authHandler()->forcePasswordReset(bob.id, Tandel::ActingUser(admin, "127.0.0.1"));
    // By the settled reset both changes are made in the engine, Ann's before Bob's, so their
    // effects are expected in that order.
    ASSERT_TRUE(server->settle(reset));
    ASSERT_TRUE(waitUntil([] { return !g_statuses.empty(); }));
    server->processEvents(10);
    // Bob's 21 is the sole status. Had the new name ended Ann's streams, 11 and 12 would stand in
    // the vector as well.
    EXPECT_EQ(g_statuses, (std::vector<Status>{{21, ERR_CODE_UNAUTHORIZED, "Invalid user"}}));
    EXPECT_TRUE(annList->unsubscribed.empty());
    EXPECT_TRUE(annList->hasSubscriber(11));
    EXPECT_TRUE(annList->hasSubscriber(12));
  }

  TEST_P(AccountListenersTest, ARevokedTokenAndARemovedUserReachTheObject)
  {
    TestSupport::LogCapture log;
    auto& d = Callory::CalloryTestAccess::d(*callory);
    // A real login this time, because logout() works on the token itself and the entry below must
    // be stored under the hash of that same token.
    const QByteArray token = loginToken(bob.email);
    ASSERT_FALSE(token.isEmpty());
    auto tokenList = std::make_shared<SubscribedList>(bob, std::set<int>{31});
    auto groupsList = std::make_shared<SubscribedList>(ann, std::set<int>{41});
    const auto now = std::chrono::steady_clock::now();
    // Both new lists go into the groups lists, so the listeners are tested on another collection
    // than in the tests above.
    d.groupsListModels.insert({Tandel::TokenHash(QString::fromUtf8(token)), QByteArray(), now, tokenList});
    d.groupsListModels.insert({Tandel::TokenHash(QStringLiteral("ann-token")), QByteArray(), now, groupsList});

    auto logout =
      server->tandel().authHandler()->logout(QString::fromUtf8(token), Tandel::ActingUser(bob, "127.0.0.1"));
    ASSERT_TRUE(server->settle(logout));
    ASSERT_TRUE(waitUntil([] { return !g_statuses.empty(); }));
    // Bob's users list has the same acting user but is stored under "bob-token", and its 21 must
    // not appear: a revoked token ends what belongs to that token, not everything of its user.
    EXPECT_EQ(g_statuses, (std::vector<Status>{{31, ERR_CODE_UNAUTHORIZED, "Invalid token"}}));

    // Emptied so that the next wait cannot be met at once by the status of 31.
    g_statuses.clear();
    auto removed = server->tandel().authHandler()->deleteUser(ann.id, Tandel::ActingUser(admin, "127.0.0.1"));
    ASSERT_TRUE(server->settle(removed));
    ASSERT_TRUE(waitUntil([] { return !g_statuses.empty(); }));
    server->processEvents(10);
    // The expected vector holds 41 alone; annList with 11 and 12 also has Ann as its acting user,
    // but gives no status here.
    EXPECT_EQ(g_statuses, (std::vector<Status>{{41, ERR_CODE_UNAUTHORIZED, "Invalid user"}}));
    // This set is not emptied between the two steps, so it holds the id of the logout and that of
    // the removal.
    EXPECT_EQ(d.closedSubscriptions, (std::set<int>{31, 41}));
  }

  TEST_P(AccountListenersTest, RunGCCollectsAnUnusedModelAtOnce)
  {
    auto& d = Callory::CalloryTestAccess::d(*callory);
    auto idle = std::make_shared<SubscribedList>(ann, std::set<int>{});
    // A weak pointer sees whether the model was destroyed without keeping it alive itself.
    std::weak_ptr<SubscribedList> watched = idle;
    d.usersListModels.insert(
      {Tandel::TokenHash(QStringLiteral("idle-token")), QByteArray(), std::chrono::steady_clock::now(), idle});
    // Drops the test's own reference. With it the model would live on after the collection and the
    // weak pointer could not expire.
    idle.reset();
    // The timer's sweep leaves a model used a moment ago.
    callory->unsubscribeUnusedDocuments();
    // Three are Ann's and Bob's lists from SetUp and the idle one, which has no subscribers but
    // was used just now.
    EXPECT_EQ(d.usersListModels.size(), 3u);
    // Unlike the sweep above, this takes the model without regard to how recently it was used, so
    // the count falls from 3 to 2.
    callory->runGC();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(d.usersListModels.size(), 2u) << "the models with subscribers stay";
    EXPECT_TRUE(annList->hasSubscriber(11));
    EXPECT_TRUE(bobList->hasSubscriber(21));
  }

  TEST_P(AccountListenersTest, TheTimersRunFromConstruction)
  {
    auto& d = Callory::CalloryTestAccess::d(*callory);
    // No front end is started in this fixture, so neither timer depends on start(). The intervals
    // are in milliseconds: an update every 10 ms and a sweep every 5 s.
    EXPECT_TRUE(d.updateTimer.isActive());
    EXPECT_EQ(d.updateTimer.interval(), 10);
    EXPECT_TRUE(d.gcTimer.isActive());
    EXPECT_EQ(d.gcTimer.interval(), 5000);
  }

  // Runs each TEST_P above once for each storage; without an instantiation their bodies would not
  // run.
  INSTANTIATE_TEST_SUITE_P(Storage, AccountListenersTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace AccountListenersTestNames
