// UsersModelTest.cpp - the users model made by the server's REST object on a
// real engine server (both storage modes), driven directly: the user
// listeners follow the subscribers, a user event still queued when the
// collection frees the model runs nothing, blocking or deleting the acting
// user withdraws every subscription, deleting a watched user ends its
// subscriptions, the engine's requester checks, the dispatch refusals, the
// guest as acting user, and the two parameter readers.
#include "support/ModelTestSupport.hpp"

#include <Callory/admin/UsersModel.hpp>
#include <Callory/base/UserJson.hpp>

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonDocument>

#include <array>
#include <set>

using namespace CalloryModelTest;
using TandelTest::ServerStorage;

namespace
{
  class UsersModelTest : public ModelTest
  {
  protected:
    void SetUp() override
    {
      ModelTest::SetUp();
      if (HasFatalFailure())
        return;
      remakeWithRealModels();
      admin = addUser(true);
      plain = addUser();
      adminOwner = ownerFor(tokenOf(admin), "10.9.0.2");
      plainOwner = ownerFor(tokenOf(plain), "10.9.0.3");
      ASSERT_TRUE(adminOwner && plainOwner);
    }

    void TearDown() override
    {
      adminOwner.reset();
      plainOwner.reset();
      ModelTest::TearDown();
    }

    Tandel::UserManager& users() { return *server().userManager(); }

    std::shared_ptr<Callory::DocumentListModel> adminModel() { return list(adminOwner, admin, GCI_USER); }
    std::shared_ptr<Callory::DocumentListModel> plainModel() { return list(plainOwner, plain, GCI_USER); }

    /// Listeners on the user manager's three user events (the core's own
    /// included). A raise drops the listeners whose owners are gone (those
    /// of objects an earlier step freed), so one harmless raise first: a
    /// forced-reset change of a user nobody has.
    std::array<int, 3> listenerCounts()
    {
      Tandel::User nobody;
      nobody.id = 999999;
      users().onUserUpdated.raise(nobody, true);
      drainMainThread();
      return {users().onUserCreated.listenerCount(), users().onUserUpdated.listenerCount(),
              users().onUserDeleted.listenerCount()};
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

    /// The status answer `index` of a request as "code text" (or "data").
    static std::string statusOf(int requestId, size_t index)
    {
      const auto answers = answersTo(requestId);
      if (index >= answers.size())
        return "none";
      if (!answers[index].isStatus)
        return "data";
      return std::to_string(answers[index].code) + " " + answers[index].text;
    }

    static std::string record(int32_t id) { return R"({"id":)" + std::to_string(id) + R"(,"state":"deleted"})"; }

    Tandel::User stored(int32_t id)
    {
      auto found = users().findUserById(id);
      EXPECT_TRUE(settle(found) && found.hasValue()) << id;
      return found.hasValue() ? found.value() : Tandel::User();
    }

    static std::string jsonOf(const Tandel::User& user)
    {
      return QJsonDocument(Callory::serializeUser(user)).toJson(QJsonDocument::Compact).toStdString();
    }

    Tandel::User changeUser(int32_t id, const Tandel::UserFields& fields)
    {
      auto changed = users().updateUser(id, fields);
      EXPECT_TRUE(settle(changed) && changed.hasValue()) << id;
      return changed.hasValue() ? changed.value() : Tandel::User();
    }

    Tandel::User admin;
    Tandel::User plain;
    std::shared_ptr<Callory::ConnectionOwner> adminOwner;
    std::shared_ptr<Callory::ConnectionOwner> plainOwner;
  };

  // The first subscriber of either kind registers the three listeners once,
  // a later one adds none, an unknown id changes nothing, the last
  // unsubscribe removes them (a second one is harmless), and a new
  // subscriber registers them again. A subscription whose first answer
  // fails adds nothing.
  TEST_P(UsersModelTest, ListenersFollowSubscribers)
  {
    const auto model = adminModel();
    ASSERT_TRUE(model);
    const std::array<int, 3> idle = listenerCounts();

    model->subscribeDocument(requestOf(10), QStringLiteral("4242"), {});
    ASSERT_TRUE(answered(10));
    EXPECT_EQ(answersTo(10)[0].code, ERR_CODE_NOT_FOUND);
    EXPECT_FALSE(model->hasSubscriber(10));
    model->subscribeDocument(requestOf(9), QStringLiteral("x1"), {});
    ASSERT_EQ(answersTo(9).size(), 1u);
    EXPECT_EQ(statusOf(9, 0), "4 User ID x1 is not an integer");
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);

    model->subscribeDocumentList(requestOf(11), {});
    ASSERT_TRUE(answered(11));
    EXPECT_EQ(statusOf(11, 0), "data");
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->subscribeDocument(requestOf(12), QString::number(plain.id), {});
    ASSERT_TRUE(answered(12));
    EXPECT_EQ(answersTo(12)[0].text, jsonOf(stored(plain.id)));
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
    model->unsubscribe(12);
    EXPECT_EQ(listenerCounts(), idle);

    // Nothing is listening now: a change sends nothing.
    Tandel::UserFields rename;
    rename.fullName = QStringLiteral("Nobody hears");
    (void)changeUser(plain.id, rename);
    drainMainThread();
    EXPECT_EQ(answersTo(11).size(), 1u);
    EXPECT_EQ(answersTo(12).size(), 1u);

    model->subscribeDocument(requestOf(13), QString::number(plain.id), {});
    ASSERT_TRUE(answered(13));
    EXPECT_EQ(listenerCounts(), plusOne(idle));
    model->unsubscribe(13);
    EXPECT_EQ(listenerCounts(), idle);
  }

  // An event raised while the model listens reaches its subscribers, one
  // whose flag marks a forced password reset reaches nobody; events still
  // queued on the main thread when the collection frees the model find the
  // lifetime token gone and run nothing (under AddressSanitizer a call into
  // the freed model would show as a use after free).
  TEST_P(UsersModelTest, QueuedEventAfterCollectionRunsNothing)
  {
    std::shared_ptr<Callory::DocumentListModel> model = adminModel();
    ASSERT_TRUE(model);
    model->subscribeDocumentList(requestOf(21), {});
    model->subscribeDocument(requestOf(22), QString::number(plain.id), {});
    ASSERT_TRUE(answered(21) && answered(22));

    Tandel::User changed = stored(plain.id);
    changed.fullName = QStringLiteral("delivered");
    users().onUserUpdated.raise(changed, false);
    ASSERT_TRUE(answered(21, 2) && answered(22, 2));
    EXPECT_EQ(answersTo(21)[1].text, "[" + jsonOf(changed) + "]");
    EXPECT_EQ(answersTo(22)[1].text, jsonOf(changed));
    changed.fullName = QStringLiteral("reset");
    users().onUserUpdated.raise(changed, true);
    drainMainThread();
    EXPECT_EQ(answersTo(21).size(), 2u);
    EXPECT_EQ(answersTo(22).size(), 2u);

    // Queued now (the listeners post to the main thread), run only later.
    changed.fullName = QStringLiteral("queued");
    users().onUserCreated.raise(changed);
    users().onUserUpdated.raise(changed, false);
    users().onUserDeleted.raise(plain.id);
    model->unsubscribe(21);
    model->unsubscribe(22);
    const std::weak_ptr<Callory::DocumentListModel> watched = model;
    model.reset();
    callory->runGC();
    EXPECT_TRUE(watched.expired());
    drainMainThread();
    EXPECT_EQ(answersTo(21).size(), 2u);
    EXPECT_EQ(answersTo(22).size(), 2u);
  }

  // Blocking the acting user: every list and single-user subscription of
  // its model gets 7 "Invalid user" (after the change itself), the
  // listeners go, and the requests stay subscribers until the core
  // unsubscribes them; later events reach none of them.
  TEST_P(UsersModelTest, BlockingTheActingUserRevokesSubscriptions)
  {
    // A user without a connection of its own (whose listeners would go
    // with it): the model made as the core makes it.
    const Tandel::User bea = addUser();
    const auto model =
      std::make_shared<Callory::UsersModel>(*callory, bea, server().authHandler(), server().userManager());
    const std::array<int, 3> idle = listenerCounts();
    model->subscribeDocumentList(requestOf(41), {});
    model->subscribeDocument(requestOf(42), QString::number(admin.id), {});
    model->subscribeDocument(requestOf(43), QString::number(bea.id), {});
    ASSERT_TRUE(answered(41) && answered(42) && answered(43));
    EXPECT_EQ(listenerCounts(), plusOne(idle));

    Tandel::UserFields block;
    block.blocked = true;
    const Tandel::User blocked = changeUser(bea.id, block);
    ASSERT_TRUE(answered(41, 3) && answered(42, 2) && answered(43, 3));
    EXPECT_EQ(answersTo(41)[1].text, "[" + jsonOf(blocked) + "]");
    EXPECT_EQ(answersTo(43)[1].text, jsonOf(blocked));
    EXPECT_EQ(statusOf(41, 2), "7 Invalid user");
    EXPECT_EQ(statusOf(42, 1), "7 Invalid user");
    EXPECT_EQ(statusOf(43, 2), "7 Invalid user");
    EXPECT_EQ(listenerCounts(), idle);
    EXPECT_TRUE(model->hasSubscribers());
    for (int requestId : {41, 42, 43})
      EXPECT_TRUE(model->hasSubscriber(requestId)) << requestId;
    EXPECT_EQ(model->subscribers(), (std::set<int>{41, 42, 43}));

    Tandel::UserFields rename;
    rename.fullName = QStringLiteral("Unheard");
    (void)changeUser(admin.id, rename);
    drainMainThread();
    EXPECT_EQ(answersTo(42).size(), 2u);

    model->unsubscribe(41);
    model->unsubscribe(42);
    EXPECT_TRUE(model->hasSubscriber(43));
    model->unsubscribe(43);
    EXPECT_FALSE(model->hasSubscribers());
    EXPECT_EQ(listenerCounts(), idle);
  }

  // Deleting a watched user: its subscribers get the record and then 3
  // "User %1 was deleted", the list [record], another user's subscriber
  // nothing; the entries stay. When the deleted user is the acting user,
  // its own subscription gets the record without the 3, and every
  // subscription then 7 "Invalid user".
  TEST_P(UsersModelTest, DeletionEndsSubscriptions)
  {
    const auto model = adminModel();
    ASSERT_TRUE(model);
    const Tandel::User tara = addUser();
    const QString id = QString::number(tara.id);
    model->subscribeDocument(requestOf(51), id, {});
    model->subscribeDocument(requestOf(52), id, {});
    model->subscribeDocumentList(requestOf(53), {});
    model->subscribeDocument(requestOf(54), QString::number(plain.id), {});
    ASSERT_TRUE(answered(51) && answered(52) && answered(53) && answered(54));

    model->deleteDocument(requestOf(55), id, {});
    ASSERT_TRUE(answered(55) && answered(51, 3) && answered(52, 3) && answered(53, 2));
    EXPECT_EQ(statusOf(55, 0), "0 ");
    for (int requestId : {51, 52})
    {
      SCOPED_TRACE(requestId);
      EXPECT_EQ(answersTo(requestId)[1].text, record(tara.id));
      EXPECT_EQ(statusOf(requestId, 2), "3 User " + std::to_string(tara.id) + " was deleted");
    }
    EXPECT_EQ(answersTo(53)[1].text, "[" + record(tara.id) + "]");
    EXPECT_EQ(answersTo(54).size(), 1u);
    EXPECT_EQ(model->subscribers(), (std::set<int>{51, 52, 53, 54}));

    // Deleting again, and a built-in user.
    model->deleteDocument(requestOf(56), id, {});
    model->deleteDocument(requestOf(57), QStringLiteral("5"), {});
    ASSERT_TRUE(answered(56) && answered(57));
    EXPECT_EQ(statusOf(56, 0), "4 User not found");
    EXPECT_EQ(statusOf(57, 0), "7 This user can't be deleted");

    const auto own = plainModel();
    ASSERT_TRUE(own);
    own->subscribeDocument(requestOf(61), QString::number(plain.id), {});
    own->subscribeDocumentList(requestOf(62), {});
    ASSERT_TRUE(answered(61) && answered(62));
    model->deleteDocument(requestOf(63), QString::number(plain.id), {});
    ASSERT_TRUE(answered(63) && answered(61, 3) && answered(62, 3));
    EXPECT_EQ(answersTo(61)[1].text, record(plain.id));
    EXPECT_EQ(statusOf(61, 2), "7 Invalid user");
    EXPECT_EQ(answersTo(62)[1].text, "[" + record(plain.id) + "]");
    EXPECT_EQ(statusOf(62, 2), "7 Invalid user");
    // The admin model's subscriber of that user: record, then 3.
    ASSERT_TRUE(answered(54, 3));
    EXPECT_EQ(answersTo(54)[1].text, record(plain.id));
    EXPECT_EQ(statusOf(54, 2), "3 User " + std::to_string(plain.id) + " was deleted");
  }

  // The engine's requester checks reach the model in its own statuses: a
  // list refusal is 7, a read refusal 1, a change refusal 7; the texts are
  // the engine's.
  TEST_P(UsersModelTest, RequesterChecks)
  {
    const auto model = adminModel();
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
      const int listed = ++requestId;
      model->getDocumentList(requestOf(listed), {});
      const int read = ++requestId;
      EXPECT_TRUE(model->getDocument(requestOf(read), QString::number(plain.id), {}));
      const int change = ++requestId;
      model->setDocument(requestOf(change), QString::number(plain.id),
                         {{QStringLiteral("action"), QStringLiteral("block")}});
      const int subscribed = ++requestId;
      model->subscribeDocument(requestOf(subscribed), QString::number(plain.id), {});
      ASSERT_TRUE(answered(listed) && answered(read) && answered(change) && answered(subscribed));
      EXPECT_EQ(statusOf(listed, 0), "7 " + row.text);
      EXPECT_EQ(statusOf(read, 0), "1 " + row.text);
      EXPECT_EQ(statusOf(change, 0), "7 " + row.text);
      EXPECT_EQ(statusOf(subscribed, 0), "1 " + row.text);
      EXPECT_FALSE(model->hasSubscribers());
    }
    EXPECT_FALSE(stored(plain.id).blocked);
    model->setActingUser(admin);
    EXPECT_FALSE(model->getDocument(requestOf(199), QStringLiteral("12a"), {}));
    EXPECT_EQ(statusOf(199, 0), "4 User ID 12a is not an integer");
  }

  // The action refusals of both dispatchers, answered before the engine.
  TEST_P(UsersModelTest, DispatchRefusals)
  {
    const auto model = adminModel();
    ASSERT_TRUE(model);
    const QString id = QString::number(plain.id);
    const auto action = [](const char* text) {
      return Callory::VariantMap{{QStringLiteral("action"), QString::fromLatin1(text)}};
    };
    model->setDocument(requestOf(71), id, {});
    model->setDocument(requestOf(72), id, action("SetInfo"));
    model->setDocument(requestOf(73), id, action("create_user"));
    model->setDocument(requestOf(74), id, action("reset_user_password"));
    model->setDocument(requestOf(75), QStringLiteral("12a"), action("setinfo"));
    model->createDocument(requestOf(76), {});
    model->createDocument(requestOf(77), action("approve"));
    model->createDocument(requestOf(78), action("force_password_reset"));
    model->deleteDocument(requestOf(79), QStringLiteral("x"), {});
    for (int requestId = 71; requestId <= 79; ++requestId)
      ASSERT_TRUE(answered(requestId)) << requestId;
    EXPECT_EQ(statusOf(71, 0), "1 Unknown action");
    EXPECT_EQ(statusOf(72, 0), "1 Unknown action");
    EXPECT_EQ(statusOf(73, 0), "1 Unsupported action for setDocument method");
    EXPECT_EQ(statusOf(74, 0), "1 Unsupported action for setDocument method");
    EXPECT_EQ(statusOf(75, 0), "4 User ID 12a is not an integer");
    EXPECT_EQ(statusOf(76, 0), "1 Unknown action");
    EXPECT_EQ(statusOf(77, 0), "1 Unsupported action for createDocument method");
    EXPECT_EQ(statusOf(78, 0), "1 Unsupported action for createDocument method");
    EXPECT_EQ(statusOf(79, 0), "4 User ID x is not an integer");
    EXPECT_EQ(stored(plain.id).fullName, plain.fullName);
  }

  // The guest users model (requests without a token) acts as the guest:
  // it reads the list, may not change other users, and the engine's guest
  // rule keeps its own profile.
  TEST_P(UsersModelTest, GuestActingUser)
  {
    auto future = Callory::CalloryTestAccess::subscribeGuestUsersModel(*callory);
    ASSERT_TRUE(settle(future) && future.hasValue());
    const auto model = future.value();
    EXPECT_EQ(model->actingUser().id, Tandel::UserManager::guestUserId());
    model->getDocumentList(requestOf(81), {});
    model->setDocument(requestOf(82), QString::number(plain.id), {{QStringLiteral("action"), QStringLiteral("block")}});
    model->setDocument(requestOf(83), QStringLiteral("100"),
                       {{QStringLiteral("action"), QStringLiteral("setinfo")}, {QStringLiteral("name"), "Host"}});
    model->deleteDocument(requestOf(84), QString::number(plain.id), {});
    ASSERT_TRUE(answered(81) && answered(82) && answered(83) && answered(84));
    EXPECT_EQ(statusOf(81, 0), "data");
    EXPECT_EQ(statusOf(82, 0), "7 Not allowed");
    EXPECT_EQ(statusOf(83, 0), "7 Guest user can't be modified");
    EXPECT_EQ(statusOf(84, 0), "7 Not allowed");
    EXPECT_FALSE(stored(plain.id).blocked);
  }

  // parseAction: every text of the table, exactly; anything else is 0.
  TEST_P(UsersModelTest, ParseAction)
  {
    using Action = Callory::UsersModel::Action;
    const std::pair<const char*, Action> rows[] = {
      {"setinfo", Action::SetInfo},
      {"setpassword", Action::SetPassword},
      {"block", Action::Block},
      {"unblock", Action::Unblock},
      {"create_user", Action::CreateUser},
      {"approve", Action::Approve},
      {"register_user", Action::RegisterUser},
      {"change_email", Action::ChangeEmail},
      {"confirm_email", Action::ConfirmEmail},
      {"create_reset_token", Action::CreateResetToken},
      {"validate_reset_token", Action::ValidateResetToken},
      {"reset_user_password", Action::ResetUserPassword},
      {"force_password_reset", Action::ForcePasswordReset},
      {"Setinfo", Action::Unknown},
      {"setinfo ", Action::Unknown},
      {"", Action::Unknown},
    };
    for (const auto& [text, expected] : rows)
      EXPECT_EQ(Callory::UsersModel::parseAction({{QStringLiteral("action"), QString::fromLatin1(text)}}), expected)
        << text;
    EXPECT_EQ(Callory::UsersModel::parseAction({{QStringLiteral("name"), QStringLiteral("setinfo")}}), Action::Unknown);
    EXPECT_EQ(int(Action::ForcePasswordReset), 13);
    EXPECT_EQ(int(Action::Approve), 6);
  }

  // toUserFields: only the present keys, at once without a password; a
  // password is tested (against the given e-mail, or the stored user with
  // its history when the acting user changes its own) and kept only as its
  // hash; the system user skips every test.
  TEST_P(UsersModelTest, ToUserFields)
  {
    {
      Tandel::Settings settings = server().settings();
      settings.setPasswordHistoryCount(2);
      const auto updated = server().updateSettings(settings);
      ASSERT_TRUE(updated.has_value()) << updated.error().toStdString();
    }
    const auto list = plainModel();
    ASSERT_TRUE(list);
    auto* model = dynamic_cast<Callory::UsersModel*>(list.get());
    ASSERT_TRUE(model);

    auto plainFields = model->toUserFields(
      {{QStringLiteral("name"), QStringLiteral("N")}, {QStringLiteral("approved"), true}, {"x", 1}}, plain.id);
    ASSERT_TRUE(plainFields.isReady());
    ASSERT_TRUE(plainFields.hasValue());
    EXPECT_EQ(plainFields.value().fullName, QStringLiteral("N"));
    EXPECT_EQ(plainFields.value().approved, true);
    EXPECT_FALSE(plainFields.value().email || plainFields.value().admin || plainFields.value().blocked ||
                 plainFields.value().needEmailConfirmation || plainFields.value().passwordHash);

    struct Row
    {
      const char* name;
      Callory::VariantMap parameters;
      std::optional<int32_t> userId;
      std::string outcome;
    };
    const QString current = QStringLiteral("Correct horse 1");
    const Row rows[] = {
      {"e-mail is the user name",
       {{QStringLiteral("password"), "Has newbie@example.com 9"}, {QStringLiteral("email"), "newbie@example.com"}},
       std::nullopt,
       "Password may not contain username"},
      {"e-mail, no history",
       {{QStringLiteral("password"), current}, {QStringLiteral("email"), "new@example.com"}},
       plain.id,
       "ok"},
      {"own history", {{QStringLiteral("password"), current}}, plain.id, "Password has been used in the past"},
      {"another user's history", {{QStringLiteral("password"), current}}, admin.id, "ok"},
      {"weak", {{QStringLiteral("password"), "short"}}, plain.id, "Password does not meet complexity requirements"},
      {"nothing to test against",
       {{QStringLiteral("password"), "Quite good 42"}},
       std::nullopt,
       "Was not able to get user information to check password complexity"},
      {"missing user", {{QStringLiteral("password"), "Quite good 42"}}, 4242, "not found"},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      auto fields = model->toUserFields(row.parameters, row.userId);
      ASSERT_TRUE(settle(fields));
      if (row.outcome == "ok")
      {
        ASSERT_TRUE(fields.hasValue()) << fields.result().exception().what();
        ASSERT_TRUE(fields.value().passwordHash);
        EXPECT_TRUE(fields.value().passwordHash->passwordMatches(row.parameters.value("password").toString()));
        EXPECT_FALSE(fields.value().passwordHash->combined().contains(row.parameters.value("password").toString()));
        continue;
      }
      ASSERT_TRUE(fields.hasException());
      if (row.outcome == "not found")
      {
        EXPECT_TRUE(fields.result().exception().is<Tandel::NotFoundError>()) << fields.result().exception().what();
        continue;
      }
      EXPECT_TRUE(fields.result().exception().is<Tandel::PasswordComplexityError>())
        << fields.result().exception().what();
      EXPECT_EQ(fields.result().exception().what(), row.outcome);
    }

    // The system user as acting user passes every test.
    model->setActingUser(Tandel::UserManager::systemUser());
    for (const std::optional<int32_t> userId : {std::optional<int32_t>(plain.id), std::optional<int32_t>()})
    {
      Callory::VariantMap parameters{{QStringLiteral("password"), "short"}};
      if (!userId)
        parameters.insert(QStringLiteral("email"), "short@example.com");
      auto fields = model->toUserFields(parameters, userId);
      ASSERT_TRUE(settle(fields));
      ASSERT_TRUE(fields.hasValue()) << fields.result().exception().what();
      EXPECT_TRUE(fields.value().passwordHash && fields.value().passwordHash->passwordMatches(QStringLiteral("short")));
    }
  }

  INSTANTIATE_TEST_SUITE_P(Storage, UsersModelTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                           storageParam);
} // namespace
