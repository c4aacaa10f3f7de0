// SubscriberBookkeepingTest.cpp - ending subscriptions, the collection of
// idle models and of archived ones, token and user revocation, user updates
// and token renewal, on a real engine server in both storage modes with the
// recording models and a clock the test sets.
#include "support/ModelTestSupport.hpp"

#include <TestSupport/LogCapture.hpp>
#include <Torvik/log/TraceMessage.hpp>

using namespace CalloryModelTest;
using Callory::CalloryTestAccess;
using Callory::RecordingFactories;
using TandelTest::ServerStorage;

namespace
{
  // Drives the subscription and model bookkeeping of a live Callory and checks what it keeps. A
  // case opens recording models with `list()` or `document()`, attaches subscribers under integer
  // ids of its own choice, then calls a sweep, an unsubscribe or a user or token event. The
  // outcome is read from the containers in `d()`, from the answers recorded under the same ids and
  // from captured log lines. Time moves when a case adds to `now`, so age limits are tested to the
  // second without waiting. Work that goes through the main thread's queue has to be drained or
  // pumped before the checks.
  class SubscriberBookkeepingTest : public ModelTest
  {
  protected:
    /// An owner without an engine connection (the account and settings kinds).
    std::shared_ptr<Callory::ConnectionOwner> plainOwner(const Tandel::PlainUserToken& token,
                                                         const QByteArray& address = "10.3.0.1")
    {
      // Builds a new owner at every call. A case that wants several models under one owner has to
      // keep the returned pointer and pass it on.
      return std::make_shared<Callory::ConnectionOwner>(token.hash, address);
    }

    /// The answers to `requestId` as "code text" for statuses and the text for data.
    static std::vector<std::string> answerTexts(int requestId)
    {
      std::vector<std::string> texts;
      // Keeps the order of arrival, so comparing the whole vector also checks how many answers
      // came. A status with code 7 and text "Invalid token" becomes "7 Invalid token", while data
      // stays as its plain text.
      for (const Recorded& answer : answersTo(requestId))
        texts.push_back(answer.isStatus ? std::to_string(answer.code) + " " + answer.text : answer.text);
      return texts;
    }

    /// The last answer to `requestId` as answerTexts gives it; empty when none.
    static std::string lastAnswer(int requestId)
    {
      const std::vector<std::string> texts = answerTexts(requestId);
      // Calling `back()` on an empty vector is undefined, so a missing answer is turned into an
      // empty string, and the comparison in the case fails cleanly.
      return texts.empty() ? std::string() : texts.back();
    }

    static int gcLines(const TestSupport::LogCapture& log)
    {
      int count = 0;
      // Counts by module and not by wording, so an unexpected collector line raises the count as
      // well.
      for (const Torvik::Trace::Message& message : log.messages())
        if (message.module == "RestapiGC")
          ++count;
      return count;
    }

    static std::string subscribed(const char* kind)
    {
      // This is compared as text with the recorded answer, so key order and spacing have to match
      // exactly.
      return std::string(R"({"id":"","kind":")") + kind + R"(","operation":"subscribeElementList"})";
    }
  };

  TEST_P(SubscriberBookkeepingTest, IdleModelStaysTwentyNineSecondsAndGoesAtThirty)
  {
    // The shared pointer and the owner are temporaries that end with this statement. The weak
    // pointer can therefore show later that the sweep let go of the last reference; a strong one
    // kept here would prevent that.
    const Tandel::User user = addUser(true);
    std::weak_ptr<Callory::DocumentModel> weak =
      document(plainOwner(tokenOf(user)), user, QString(), GCI_SERVER_CONFIG);
    ASSERT_FALSE(weak.expired());

    TestSupport::LogCapture log;
    now += std::chrono::seconds(29);
    callory->unsubscribeUnusedDocuments();
    EXPECT_EQ(d().serverConfigModels.size(), 1u);
    EXPECT_EQ(gcLines(log), 0);
    // The two steps add up to 29 + 1 = 30 seconds. The limit is inclusive: the model goes at
    // exactly 30, not after it.
    now += std::chrono::seconds(1);
    callory->unsubscribeUnusedDocuments();
    EXPECT_EQ(d().serverConfigModels.size(), 0u);
    EXPECT_TRUE(weak.expired());
    // Has to be an ASSERT, because `front()` below needs at least one message.
    ASSERT_EQ(gcLines(log), 1);
    const QString line = log.messages().front().text;
    EXPECT_TRUE(line.contains(QStringLiteral("RecordingDocumentModel"))) << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral("was not accessed for the 30 seconds and will be deallocated")))
      << line.toStdString();
  }

  TEST_P(SubscriberBookkeepingTest, SubscriberUploadOrHoldKeepsTheModel)
  {
    const Tandel::User user = addUser(true);
    const auto owner = plainOwner(tokenOf(user));
    const auto model = document(owner, user, QString(), GCI_AUDIT_LOG);
    ASSERT_TRUE(model);
    auto* recorded = RecordingFactories::recording(model);
    // Far beyond the idle limit, so age cannot be why the model stays. The three reasons to keep
    // it are then tried one at a time, each taken away before the next is set.
    now += std::chrono::hours(1);

    subscribe(model, 7);
    callory->runGC();
    EXPECT_EQ(d().auditLogModels.size(), 1u) << "a subscriber";
    model->unsubscribe(7);

    recorded->uploading = true;
    callory->runGC();
    EXPECT_EQ(d().auditLogModels.size(), 1u) << "an upload";
    recorded->uploading = false;
    {
      // The guard holds the model until the closing brace. The run after the block finds no
      // subscriber, no upload and no hold, and the model is dropped although the test still has a
      // shared pointer to it.
      Callory::GcLockGuard hold(model.get());
      callory->runGC();
      EXPECT_EQ(d().auditLogModels.size(), 1u) << "a hold";
    }
    callory->runGC();
    EXPECT_EQ(d().auditLogModels.size(), 0u);
  }

  TEST_P(SubscriberBookkeepingTest, RunGcDropsEveryIdleModelWhateverItsAge)
  {
    const Tandel::User user = addUser(true);
    const auto owner = plainOwner(tokenOf(user));
    ASSERT_TRUE(list(owner, user, GCI_USER));
    ASSERT_TRUE(list(owner, user, GCI_GROUP));
    ASSERT_TRUE(document(owner, user, QString(), GCI_SERVER_CONFIG));
    const auto busy = document(owner, user, QString(), GCI_AUDIT_LOG);
    ASSERT_TRUE(busy);
    subscribe(busy, 3);
    TestSupport::LogCapture log;
    // The clock has not moved since the models were opened, so `unsubscribeUnusedDocuments()`
    // would still keep them. `runGC()` ignores the age but respects the subscriber on the audit
    // log.
    callory->runGC();
    EXPECT_EQ(d().usersListModels.size() + d().groupsListModels.size() + d().serverConfigModels.size(), 0u);
    EXPECT_EQ(d().auditLogModels.size(), 1u);
    // One line for each dropped model: users list, groups list and server config. The model that
    // stays writes none.
    EXPECT_EQ(gcLines(log), 3);
  }

  TEST_P(SubscriberBookkeepingTest, ArchivedModelEndsSilentlyOnceNothingHoldsIt)
  {
    const Tandel::User user = addUser(true);
    const auto owner = ownerFor(tokenOf(user), "10.3.1.1");
    const auto model = document(owner, user, QStringLiteral("1"), GCI_GROUP);
    ASSERT_TRUE(model);
    auto* recorded = RecordingFactories::recording(model);
    subscribe(model, 41);
    recorded->archived = true;
    recorded->uploading = true;
    // While the upload runs, the archived model stays and its subscriber is left alone: no id is
    // recorded as closed yet.
    callory->unsubscribeArchivedDocuments();
    EXPECT_EQ(d().groupMembersModels.size(), 1u);
    EXPECT_TRUE(d().closedSubscriptions.empty());

    recorded->uploading = false;
    // Id 41 is still subscribed here. A subscriber keeps an idle model but not an archived one, so
    // the sweep ends the subscription together with the model.
    callory->unsubscribeArchivedDocuments();
    EXPECT_EQ(d().groupMembersModels.size(), 0u);
    EXPECT_EQ(d().closedSubscriptions, std::set<int>{41});
    // The list holds just the answer to the subscribe itself, which proves that the sweep sent no
    // closing status to the client.
    EXPECT_EQ(answerTexts(41), std::vector<std::string>{subscribed("groupMembers")});
    EXPECT_TRUE(CalloryTestAccess::isSubscriptionGone(*callory, 41));

    // The front end's later unsubscribe of the id is accepted silently.
    TestSupport::LogCapture log;
    // This uses up the remembered id. Afterwards 41 counts as neither closed nor gone, unlike an
    // id that was not known at all, which is remembered from its unsubscribe onwards.
    CalloryTestAccess::unsubscribe(*callory, 41);
    drainMainThread();
    EXPECT_TRUE(d().closedSubscriptions.empty());
    EXPECT_FALSE(log.contains(QStringLiteral("No subscription with ID 41 found")));
    EXPECT_FALSE(CalloryTestAccess::isSubscriptionGone(*callory, 41));
  }

  TEST_P(SubscriberBookkeepingTest, UnsubscribeEndsOneSubscriptionAndItsDigest)
  {
    const Tandel::User user = addUser(true);
    const auto owner = plainOwner(tokenOf(user));
    const auto users = list(owner, user, GCI_USER);
    const auto config = document(owner, user, QString(), GCI_SERVER_CONFIG);
    ASSERT_TRUE(users && config);
    subscribe(users, 51);
    subscribe(config, 52);
    // Leaves a digest stored under 51, so that there is something for the unsubscribe to remove.
    callory->sendUniqueJson(51, QJsonObject{{QStringLiteral("a"), 1}});
    EXPECT_EQ(CalloryTestAccess::subscribers(*callory), (std::set<int>{51, 52}));

    // Sets the time of the unsubscribe apart from the time the model was opened. Without this step
    // the `lastAccess` check below would pass even if the unsubscribe did not refresh it, and the
    // idle period has to start from here.
    now += std::chrono::seconds(12);
    CalloryTestAccess::unsubscribe(*callory, 51);
    drainMainThread();
    EXPECT_FALSE(users->hasSubscriber(51));
    EXPECT_TRUE(config->hasSubscriber(52));
    EXPECT_EQ(d().usersListModels.begin()->lastAccess, now);
    EXPECT_FALSE(d().sentDigests.contains(51));
    EXPECT_EQ(CalloryTestAccess::subscribers(*callory), std::set<int>{52});
    EXPECT_EQ(RecordingFactories::recording(users)->countCalls(QStringLiteral("unsubscribe")), 1);
  }

  // The front end reports every subscription's end, also one whose client
  // left before the subscription existed: the id is remembered for a while
  // so that the subscription is not kept for nobody.
  TEST_P(SubscriberBookkeepingTest, UnsubscribeBeforeTheSubscriptionIsRemembered)
  {
    TestSupport::LogCapture log;
    CalloryTestAccess::unsubscribe(*callory, 77);
    drainMainThread();
    EXPECT_TRUE(CalloryTestAccess::isSubscriptionGone(*callory, 77));
    // The neighbouring id shows that the answer depends on the id and is not simply true for
    // everything unknown.
    EXPECT_FALSE(CalloryTestAccess::isSubscriptionGone(*callory, 78));
    EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("No subscription with ID 77 found")));
    EXPECT_FALSE(log.contains(Torvik::Trace::ERROR, QStringLiteral("No subscription with ID")));

    now += std::chrono::seconds(59);
    callory->unsubscribeUnusedDocuments();
    EXPECT_TRUE(CalloryTestAccess::isSubscriptionGone(*callory, 77));
    now += std::chrono::seconds(1);
    // Asked at 59 + 1 = 60 seconds and before the next sweep, so the query itself has to check the
    // age. The sweep that follows merely frees the expired entry.
    EXPECT_FALSE(CalloryTestAccess::isSubscriptionGone(*callory, 77));
    callory->unsubscribeUnusedDocuments();
    EXPECT_TRUE(d().goneBeforeSubscribed.empty());
  }

  TEST_P(SubscriberBookkeepingTest, SweepDropsDigestsOfIdsNoModelSubscribes)
  {
    const Tandel::User user = addUser(true);
    const auto config = document(plainOwner(tokenOf(user)), user, QString(), GCI_SERVER_CONFIG);
    ASSERT_TRUE(config);
    subscribe(config, 62);
    // No model subscribes 61, yet its digest is stored all the same. Such entries would pile up if
    // the sweep did not compare them with the live subscriptions; age plays no part, as the clock
    // stands still here.
    callory->sendUniqueJson(61, QJsonObject{{QStringLiteral("x"), 1}});
    callory->sendUniqueJson(62, QJsonObject{{QStringLiteral("x"), 2}});
    ASSERT_EQ(d().sentDigests.size(), 2u);
    callory->unsubscribeUnusedDocuments();
    EXPECT_FALSE(d().sentDigests.contains(61));
    EXPECT_TRUE(d().sentDigests.contains(62));
  }

  TEST_P(SubscriberBookkeepingTest, RevokedTokenEndsItsStreamsAndKeepsTheModels)
  {
    const Tandel::User user = addUser(true);
    const Tandel::PlainUserToken token = tokenOf(user);
    // A second token of the same user. Its stream has to survive, which shows that revocation
    // matches the token and not the user.
    const Tandel::PlainUserToken other = tokenOf(user);
    const QString canvasId = QString::fromUtf8(addCanvas(user.id, QStringLiteral("None")));
    const auto owner = ownerFor(token, "10.3.2.1");
    const auto canvas = document(owner, user, canvasId, GCI_CANVAS);
    const auto canvases = list(owner, user, GCI_CANVAS);
    const auto untouched = document(plainOwner(other), user, QString(), GCI_SERVER_CONFIG);
    ASSERT_TRUE(canvas && canvases && untouched);
    subscribe(canvas, 11);
    subscribe(canvases, 12);
    subscribe(untouched, 13);

    CalloryTestAccess::onAuthTokenRevoked(*callory, token.hash);
    // The order matters: the subscribe answer comes first, then a single closing status with code
    // 7.
    EXPECT_EQ(answerTexts(11), (std::vector<std::string>{subscribed("widgetTree"), "7 Invalid token"}));
    EXPECT_EQ(answersTo(12).size(), 2u);
    EXPECT_EQ(lastAnswer(12), "7 Invalid token");
    EXPECT_EQ(answersTo(13).size(), 1u);
    EXPECT_FALSE(canvas->hasSubscribers());
    EXPECT_FALSE(canvases->hasSubscribers());
    EXPECT_TRUE(untouched->hasSubscriber(13));
    // Revocation takes away the subscribers but leaves the models in their containers, where the
    // idle rules apply to them from now on.
    EXPECT_EQ(d().widgetTreeModels.size(), 1u);
    EXPECT_EQ(d().canvasListModels.size(), 1u);
    EXPECT_EQ(d().closedSubscriptions, (std::set<int>{11, 12}));

    TestSupport::LogCapture log;
    CalloryTestAccess::unsubscribe(*callory, 11);
    drainMainThread();
    // Closed ids wait for the front end's own unsubscribe. Reporting 11 removes 11 alone, and 12
    // stays until it is reported too.
    EXPECT_EQ(d().closedSubscriptions, std::set<int>{12});
    EXPECT_FALSE(log.contains(QStringLiteral("No subscription")));
  }

  TEST_P(SubscriberBookkeepingTest, BlockEndsAllButUsersListsAndForcedResetEndsThoseToo)
  {
    const Tandel::User user = addUser(true);
    const Tandel::User bystander = addUser(true);
    const auto owner = plainOwner(tokenOf(user));
    const auto users = list(owner, user, GCI_USER);
    const auto groups = list(owner, user, GCI_GROUP);
    const auto config = document(owner, user, QString(), GCI_SERVER_CONFIG);
    const auto others = list(plainOwner(tokenOf(bystander)), bystander, GCI_GROUP);
    ASSERT_TRUE(users && groups && config && others);
    subscribe(users, 21);
    subscribe(groups, 22);
    subscribe(config, 23);
    subscribe(others, 24);

    Tandel::User blocked = user;
    blocked.blocked = true;
    // The block ends streams 22 and 23 but leaves 21, the user's own users list, open. The
    // bystander's groups list is of the same kind as one that ended, so it shows that the user
    // decides as well.
    CalloryTestAccess::onUserUpdated(*callory, blocked);
    EXPECT_EQ(lastAnswer(22), "7 Invalid user");
    EXPECT_EQ(lastAnswer(23), "7 Invalid user");
    EXPECT_TRUE(users->hasSubscriber(21));
    EXPECT_TRUE(others->hasSubscriber(24));
    // The stored user is refreshed on every model of this user, whether its stream ended or not. A
    // stale copy would let a model go on acting for an account that is no longer allowed to.
    for (const auto& model : {users, groups})
      EXPECT_TRUE(model->actingUser().blocked);
    EXPECT_TRUE(config->actingUser().blocked);
    EXPECT_FALSE(others->actingUser().blocked);

    // The engine's forced password reset reaches the users list as well.
    server().userManager()->onUserUpdated.raise(blocked, true);
    // The event is raised on the engine's signal instead of being called directly, so its effect
    // has to be waited for.
    ASSERT_TRUE(pump([&] { return !users->hasSubscribers(); }));
    EXPECT_EQ(lastAnswer(21), "7 Invalid user");
    EXPECT_EQ(d().closedSubscriptions, (std::set<int>{21, 22, 23}));
    EXPECT_TRUE(others->hasSubscriber(24));
  }

  // An administrator made an ordinary user must not keep the streams of the
  // administration models it opened as an administrator.
  TEST_P(SubscriberBookkeepingTest, ClearedAdminFlagEndsTheUsersStreams)
  {
    const Tandel::User admin = addUser(true);
    const auto owner = plainOwner(tokenOf(admin));
    const auto config = document(owner, admin, QString(), GCI_SERVER_CONFIG);
    const auto audit = document(owner, admin, QString(), GCI_AUDIT_LOG);
    ASSERT_TRUE(config && audit);
    subscribe(config, 31);
    subscribe(audit, 32);

    Tandel::User renamed = admin;
    renamed.fullName = QStringLiteral("Still Admin");
    // A change that leaves the rights as they were must keep the streams open and still replace
    // the stored user.
    CalloryTestAccess::onUserUpdated(*callory, renamed);
    EXPECT_TRUE(config->hasSubscriber(31));
    EXPECT_EQ(config->actingUser().fullName, QStringLiteral("Still Admin"));

    // Copied from `renamed`, so the admin flag is the single difference between the two updates
    // and must be what ends the streams.
    Tandel::User demoted = renamed;
    demoted.admin = false;
    CalloryTestAccess::onUserUpdated(*callory, demoted);
    EXPECT_EQ(lastAnswer(31), "7 Invalid user");
    EXPECT_EQ(lastAnswer(32), "7 Invalid user");
    EXPECT_FALSE(config->actingUser().admin);
    EXPECT_EQ(d().closedSubscriptions, (std::set<int>{31, 32}));
  }

  // Renewal asks the engine once per distinct token of live subscriptions;
  // each renewal of a token with a maximum age rewrites its row, which a
  // trigger counts.
  TEST_P(SubscriberBookkeepingTest, RenewalValidatesEachTokenOnce)
  {
    const Tandel::User user = addUser(true);
    const Tandel::PlainUserToken token = tokenOf(user);
    const Tandel::PlainUserToken idle = tokenOf(user);
    // Runs before the trigger exists, so this update of all tokens is not counted. It gives them
    // the maximum age without which a renewal would not rewrite the row.
    fixture->query(QStringLiteral("UPDATE access_tokens SET valid_until = ?, max_age = 3600"),
                   {QDateTime::currentDateTimeUtc().addSecs(600)});
    fixture->query(QStringLiteral("CREATE TABLE renewal_count (token_hash TEXT, n INTEGER)"));
    // PostgreSQL triggers have to call a function, while the other storage mode takes the
    // statement inside the trigger. Both add one row for every token row that is updated.
    if (GetParam() == ServerStorage::Postgres)
    {
      fixture->query(QStringLiteral("CREATE FUNCTION count_renewal() RETURNS trigger AS $$ BEGIN "
                                    "INSERT INTO renewal_count VALUES (NEW.token_hash, 1); RETURN NEW; END $$ "
                                    "LANGUAGE plpgsql"));
      fixture->query(QStringLiteral("CREATE TRIGGER count_renewal AFTER UPDATE ON access_tokens FOR EACH ROW "
                                    "EXECUTE FUNCTION count_renewal()"));
    }
    else
    {
      fixture->query(QStringLiteral("CREATE TRIGGER count_renewal AFTER UPDATE ON access_tokens BEGIN "
                                    "INSERT INTO renewal_count VALUES (NEW.token_hash, 1); END"));
    }
    const auto owner = plainOwner(token);
    const auto config = document(owner, user, QString(), GCI_SERVER_CONFIG);
    const auto audit = document(owner, user, QString(), GCI_AUDIT_LOG);
    const auto users = list(owner, user, GCI_USER);
    ASSERT_TRUE(document(plainOwner(idle), user, QString(), GCI_SERVER_CONFIG));
    ASSERT_TRUE(config && audit);
    // Three subscriptions on two models share one token. Renewing per subscription would count 3,
    // per model 2; the expected count is 1.
    subscribe(config, 1);
    subscribe(config, 2);
    subscribe(audit, 3);
    ASSERT_TRUE(users);

    callory->renewActiveSubscribersTokens();
    // The database works its queue in order: once a later validation is
    // done, the renewal's is too.
    auto later = server().authHandler()->validateTokenHash(idle.hash);
    ASSERT_TRUE(settle(later));
    const auto counted =
      fixture->query(QStringLiteral("SELECT token_hash, COUNT(*) FROM renewal_count GROUP BY token_hash ORDER BY 1"));
    // One group is `token`, counted by the renewal, the other is `idle`, counted by the later
    // validation. Had the renewal also touched `idle`, which has no subscriber, its count would be
    // 2 and the check in the loop would fail.
    ASSERT_EQ(counted.size(), 2);
    int renewed = 0;
    for (const QVariantList& row : counted)
    {
      EXPECT_EQ(row.at(1).toInt(), 1) << row.at(0).toString().toStdString();
      if (row.at(0).toString() == token.hash.hash())
        ++renewed;
    }
    EXPECT_EQ(renewed, 1);
  }

  // Runs every case once per storage mode, so a case must not rely on anything that just one of
  // them offers.
  INSTANTIATE_TEST_SUITE_P(Storage, SubscriberBookkeepingTest,
                           testing::Values(ServerStorage::Files, ServerStorage::Postgres), storageParam);
} // namespace
