// TokenValidationTest.cpp - the token check of every request on a real engine
// server in both storage modes: who acts (the token's user, or the guest on
// a canvas whose link admits guests), the administrator rule of the audit
// log, which kinds get an engine connection, and exactly one error status
// for each way the check or the request's own work fails.
#include "support/ConnectionTestSupport.hpp"
#include "support/OwnPgCluster.hpp"

#include <Async/Executor.hpp>

#include <TestSupport/LogCapture.hpp>

using namespace CalloryConnTest;
using TandelTest::ServerStorage;

namespace
{
  /// What the continuation was given, once it ran.
  struct RunRecord
  {
    bool ran = false;
    std::shared_ptr<Callory::ConnectionOwner> owner;
    Tandel::UserAndToken who;
  };

  class TokenValidationTest : public CalloryServerTest
  {
  protected:
    /// The owners the continuations got go before the server.
    void TearDown() override
    {
      runs.clear();
      CalloryServerTest::TearDown();
    }

    /// Starts the check of a request with `token` on the document, with a
    /// continuation that records what it got and then does `work`.
    int validate(const QByteArray& token, GoDocumentType type, const QString& docId = QString(),
                 std::function<Async::Future<Async::Unit>()> work = {}, const QByteArray& address = "10.2.0.1")
    {
      const int id = ++lastId;
      Callory::Request request;
      request.requestId = id;
      request.remoteAddr = address;
      request.authToken = token;
      Callory::DocumentLocator locator;
      locator.docId = docId;
      locator.docType = type;
      auto& run = runs[id];
      Callory::CalloryTestAccess::validateToken(
        *callory, request, locator,
        [&run, work = std::move(work)](std::shared_ptr<Callory::ConnectionOwner> owner,
                                       const Tandel::UserAndToken& who) {
          run.ran = true;
          run.owner = std::move(owner);
          run.who = who;
          return work ? work() : Async::makeFuture();
        });
      return id;
    }

    /// Waits until the request ran its continuation or was answered, then
    /// until the main thread has run what was queued behind (so a second
    /// answer would be there).
    void finish(int id)
    {
      ASSERT_TRUE(pump([&] { return runs[id].ran || !answersTo(id).empty(); })) << "request " << id;
      drainMainThread();
    }

    void drainMainThread()
    {
      for (int round = 0; round < 3; ++round)
      {
        auto drained = Async::via(callory->mainThreadExecutor(), [] {});
        ASSERT_TRUE(settle(drained));
      }
    }

    /// "<code> <text>" of the one status the request got, or what went wrong.
    std::string statusOf(int id)
    {
      finish(id);
      const std::vector<Recorded> answers = answersTo(id);
      if (runs[id].ran)
        return "continuation ran";
      if (answers.size() != 1)
        return std::to_string(answers.size()) + " answers";
      if (!answers.front().isStatus)
        return "data: " + answers.front().text;
      return std::to_string(answers.front().code) + " " + answers.front().text;
    }

    /// One error status, the continuation not run.
    static bool isRefusal(const std::string& status)
    {
      return !status.empty() && status[0] >= '1' && status[0] <= '7' && status[1] == ' ';
    }

    /// Ran with the user and no answer sent.
    void expectRanAs(int id, int32_t userId)
    {
      finish(id);
      EXPECT_TRUE(runs[id].ran) << "request " << id << ": " << (answersTo(id).empty() ? "" : answersTo(id)[0].text);
      EXPECT_EQ(runs[id].who.user.id, userId);
      EXPECT_TRUE(answersTo(id).empty());
    }

    Tandel::User userWith(bool blocked, bool needEmailConfirmation, bool approved, int32_t id = 0)
    {
      TandelTest::TestUser user;
      user.id = id ? id : nextId++;
      user.email = QStringLiteral("user%1@example.com").arg(user.id);
      user.password = password();
      user.blocked = blocked;
      user.needEmailConfirmation = needEmailConfirmation;
      user.approved = approved;
      return fixture->addUser(user);
    }

    /// An API token of a user in good standing, then the user changed.
    QByteArray tokenThenChange(const QString& column, bool value, Tandel::User* out = nullptr)
    {
      const Tandel::User user = addUser();
      const Tandel::PlainUserToken token = tokenOf(user);
      fixture->query(QStringLiteral("UPDATE users SET %1 = ? WHERE id = ?").arg(column), {value, user.id});
      if (out)
        *out = user;
      return token.plainToken.toUtf8();
    }

    int lastId = 0;
    std::map<int, RunRecord> runs;
  };
} // namespace

// A user's API token and login token both admit the request: the
// continuation gets the user, the token record and a live connection.
TEST_P(TokenValidationTest, ApiAndLoginTokensRunTheContinuation)
{
  const Tandel::User user = addUser();
  const Tandel::PlainUserToken api = tokenOf(user);
  const Tandel::UserAndPlainToken login = signIn(user.email);
  ASSERT_FALSE(login.token.plainToken.isEmpty());

  const int byApi = validate(api.plainToken.toUtf8(), GCI_CANVAS);
  expectRanAs(byApi, user.id);
  EXPECT_EQ(runs[byApi].who.token.hash.hash(), api.hash.hash());
  ASSERT_TRUE(runs[byApi].owner && runs[byApi].owner->connection());
  EXPECT_EQ(runs[byApi].owner->connection()->state(), Tandel::ConnectionStateConnected);
  EXPECT_EQ(runs[byApi].owner->connection()->userId(), user.id);
  EXPECT_EQ(runs[byApi].owner->clientAddress(), QByteArray("10.2.0.1"));

  const int byLogin = validate(login.token.plainToken.toUtf8(), GCI_CLIENT);
  expectRanAs(byLogin, user.id);
  EXPECT_EQ(runs[byLogin].who.token.hash.hash(), login.token.hash.hash());
  EXPECT_TRUE(runs[byLogin].who.token.validUntil.isValid());
  ASSERT_TRUE(runs[byLogin].owner && runs[byLogin].owner->connection());
  EXPECT_NE(runs[byLogin].owner->connection(), runs[byApi].owner->connection());
}

// Every way the engine refuses a token, with the code and text the client
// sees, on a kind with a connection and on one without.
TEST_P(TokenValidationTest, RefusedTokens)
{
  Tandel::User blocked;
  const QByteArray blockedToken = tokenThenChange(QStringLiteral("blocked"), true, &blocked);
  const QByteArray unconfirmedToken = tokenThenChange(QStringLiteral("need_email_confirmation"), true);
  const QByteArray unapprovedToken = tokenThenChange(QStringLiteral("approved"), false);

  // A login token whose expiry has passed.
  const Tandel::User traveller = addUser();
  const Tandel::UserAndPlainToken login = signIn(traveller.email);
  fixture->shiftBack(QStringLiteral("access_tokens"), QStringLiteral("valid_until"), 3 * 86400,
                     QStringLiteral("user_id = ?"), {traveller.id});

  // A token of a reserved account (ids below 1000 other than the system user).
  const Tandel::User reserved = userWith(false, false, true, 500);
  const Tandel::User lender = addUser();
  const Tandel::PlainUserToken lent = tokenOf(lender);
  fixture->query(QStringLiteral("UPDATE access_tokens SET user_id = ? WHERE user_id = ?"), {reserved.id, lender.id});

  struct Row
  {
    const char* name;
    QByteArray token;
    std::string expected;
  };
  const std::vector<Row> rows = {
    {"unknown", "no-such-token", "6 Invalid token"},
    {"expired-login", login.token.plainToken.toUtf8(), "6 Invalid token"},
    {"blocked", blockedToken, "6 User " + blocked.email.toStdString() + " is blocked"},
    {"unconfirmed", unconfirmedToken, "6 User doesn't have a confirmed email address"},
    {"unapproved", unapprovedToken, "6 User hasn't been approved"},
    {"reserved", lent.plainToken.toUtf8(), "6 This user can't sign in"},
  };
  for (const Row& row : rows)
    for (const GoDocumentType type : {GCI_CANVAS, GCI_CLIENT, GCI_USER})
    {
      SCOPED_TRACE(std::string(row.name) + " on kind " + std::to_string(type));
      const std::string status = statusOf(validate(row.token, type, QStringLiteral("doc")));
      if (row.expected.empty())
        EXPECT_TRUE(isRefusal(status)) << status;
      else
        EXPECT_EQ(status, row.expected);
    }
  EXPECT_TRUE(restConnections().isEmpty());
}

// A request without a token on any kind but a canvas is validated like any
// other token and refused.
TEST_P(TokenValidationTest, EmptyTokenOnEveryKindButCanvas)
{
  for (const GoDocumentType type :
       {GCI_CANVAS_PERMISSIONS, GCI_CLIENT, GCI_QUILLON, GCI_PERSONAL_FOLDER, GCI_SERVER_INDEX,
        GCI_SERVER_INDEX_PERMISSIONS, GCI_USER, GCI_GROUP, GCI_SERVER_CONFIG, GCI_API_TOKENS, GCI_AUDIT_LOG})
  {
    SCOPED_TRACE("kind " + std::to_string(type));
    EXPECT_EQ(statusOf(validate(QByteArray(), type, QStringLiteral("doc"))), "6 Invalid token");
  }
}

// The guest acts on a canvas without a token when its link admits viewers
// or editors, with an empty token hash; other link levels are refused.
TEST_P(TokenValidationTest, GuestOnCanvasByLinkPermission)
{
  const Tandel::User owner = addUser();
  const QByteArray viewable = addCanvas(owner.id, QStringLiteral("View"));
  const QByteArray editable = addCanvas(owner.id, QStringLiteral("Edit"));
  const QByteArray closed = addCanvas(owner.id, QStringLiteral("None"));
  const QByteArray owned = addCanvas(owner.id, QStringLiteral("Owner"));
  ASSERT_FALSE(viewable.isEmpty() || editable.isEmpty() || closed.isEmpty() || owned.isEmpty());

  for (const QByteArray& canvas : {viewable, editable})
  {
    const int id = validate(QByteArray(), GCI_CANVAS, QString::fromUtf8(canvas));
    expectRanAs(id, Tandel::UserManager::guestUserId());
    EXPECT_TRUE(runs[id].who.token.hash.hash().isEmpty());
    EXPECT_EQ(runs[id].who.token.userId, Tandel::UserManager::guestUserId());
    ASSERT_TRUE(runs[id].owner && runs[id].owner->connection());
    EXPECT_EQ(runs[id].owner->connection()->state(), Tandel::ConnectionStateConnected);
    EXPECT_TRUE(runs[id].owner->tokenHash().hash().isEmpty());
  }
  // Guests from one address share one connection.
  EXPECT_EQ(runs[1].owner, runs[2].owner);

  EXPECT_EQ(statusOf(validate(QByteArray(), GCI_CANVAS, QString::fromUtf8(closed))),
            "7 The request should be authenticated");
  EXPECT_EQ(statusOf(validate(QByteArray(), GCI_CANVAS, QString::fromUtf8(owned))),
            "7 The request should be authenticated");
  // A canvas the folder tree does not know: the engine's own refusal.
  EXPECT_EQ(statusOf(validate(QByteArray(), GCI_CANVAS, QStringLiteral("no-such-canvas"))),
            "3 Failed to find canvas no-such-canvas");
}

// A canvas request that carries a token never takes the guest path.
TEST_P(TokenValidationTest, CanvasWithBadTokenIsNotAGuest)
{
  const QByteArray viewable = addCanvas(addUser().id, QStringLiteral("View"));
  EXPECT_EQ(statusOf(validate("bad-token", GCI_CANVAS, QString::fromUtf8(viewable))), "6 Invalid token");
}

// A guest account that may not act is refused before the link is asked.
TEST_P(TokenValidationTest, DisabledGuest)
{
  const QByteArray viewable = addCanvas(addUser().id, QStringLiteral("View"));
  struct Row
  {
    const char* column;
    bool value;
  };
  // The engine does not hand out a guest record awaiting confirmation (it
  // reads only confirmed users): that guest is refused by the engine itself.
  for (const Row& row : {Row{"blocked", true}, Row{"approved", false}, Row{"need_email_confirmation", true}})
  {
    SCOPED_TRACE(row.column);
    changeGuest(QString::fromLatin1(row.column), row.value);
    const std::string status = statusOf(validate(QByteArray(), GCI_CANVAS, QString::fromUtf8(viewable)));
    if (QByteArray(row.column) == "need_email_confirmation")
      EXPECT_TRUE(isRefusal(status)) << status;
    else
      EXPECT_EQ(status, "7 Guest user is disabled. The request should be authenticated");
    changeGuest(QString::fromLatin1(row.column), !row.value);
  }
  EXPECT_TRUE(restConnections().isEmpty());
  // Enabled again, the guest is admitted.
  expectRanAs(validate(QByteArray(), GCI_CANVAS, QString::fromUtf8(viewable)), Tandel::UserManager::guestUserId());
}

// The audit log is for administrators only.
TEST_P(TokenValidationTest, AuditLogNeedsAnAdministrator)
{
  const Tandel::User plain = addUser();
  const Tandel::User admin = addUser(true);
  EXPECT_EQ(statusOf(validate(tokenOf(plain).plainToken.toUtf8(), GCI_AUDIT_LOG)), "6 Admin access is required");
  expectRanAs(validate(tokenOf(admin).plainToken.toUtf8(), GCI_AUDIT_LOG), admin.id);
}

// The account and settings kinds get an owner without an engine connection;
// the others a connection of the caller.
TEST_P(TokenValidationTest, KindsWithoutConnection)
{
  const Tandel::User admin = addUser(true);
  const Tandel::PlainUserToken token = tokenOf(admin);
  for (const GoDocumentType type : {GCI_USER, GCI_GROUP, GCI_SERVER_CONFIG, GCI_API_TOKENS, GCI_AUDIT_LOG})
  {
    SCOPED_TRACE("kind " + std::to_string(type));
    const int id = validate(token.plainToken.toUtf8(), type, QStringLiteral("1000"));
    expectRanAs(id, admin.id);
    ASSERT_TRUE(runs[id].owner);
    EXPECT_FALSE(runs[id].owner->connection());
    EXPECT_EQ(runs[id].owner->tokenHash().hash(), token.hash.hash());
    EXPECT_EQ(runs[id].owner->clientAddress(), QByteArray("10.2.0.1"));
  }
  EXPECT_TRUE(restConnections().isEmpty());
  EXPECT_TRUE(d().connections.clientManager()->connections().isEmpty());

  for (const GoDocumentType type : {GCI_CANVAS, GCI_CANVAS_PERMISSIONS, GCI_CLIENT, GCI_SERVER_INDEX})
  {
    const int id = validate(token.plainToken.toUtf8(), type, QStringLiteral("doc"));
    expectRanAs(id, admin.id);
    ASSERT_TRUE(runs[id].owner && runs[id].owner->connection());
  }
  // One caller, one address: one connection for all of them.
  EXPECT_EQ(restConnections(), QList<QByteArray>{"10.2.0.1"});
}

// The request's own work failing, by throwing or by a failed future, is
// answered exactly once with its error status.
TEST_P(TokenValidationTest, FailingContinuationIsAnsweredOnce)
{
  const QByteArray token = tokenOf(addUser()).plainToken.toUtf8();
  const int thrown = validate(token, GCI_USER, QString(), []() -> Async::Future<Async::Unit> {
    throw Callory::RestapiError(QStringLiteral("Invalid query string"), ERR_CODE_BAD_REQUEST);
  });
  Async::Promise<Async::Unit> later;
  const int failedLater = validate(token, GCI_USER, QString(), [&] { return later.getFuture(); });
  const int failedAtOnce = validate(token, GCI_USER, QString(), [] {
    return Async::makeFuture<Async::Unit>(Callory::RestapiError(QStringLiteral("Gone"), ERR_CODE_NOT_FOUND));
  });

  EXPECT_EQ(statusOf(thrown), "continuation ran");
  EXPECT_EQ(answersTo(thrown).size(), 1u);
  ASSERT_FALSE(answersTo(thrown).empty());
  EXPECT_EQ(answersTo(thrown)[0].code, ERR_CODE_BAD_REQUEST);
  EXPECT_EQ(answersTo(thrown)[0].text, "Invalid query string");

  finish(failedLater);
  EXPECT_TRUE(answersTo(failedLater).empty());
  later.setException(std::runtime_error("it broke"));
  ASSERT_TRUE(pump([&] { return !answersTo(failedLater).empty(); }));
  drainMainThread();
  ASSERT_EQ(answersTo(failedLater).size(), 1u);
  EXPECT_EQ(answersTo(failedLater)[0].code, ERR_CODE_INTERNAL_SERVER_ERROR);

  finish(failedAtOnce);
  ASSERT_EQ(answersTo(failedAtOnce).size(), 1u);
  EXPECT_EQ(answersTo(failedAtOnce)[0].code, ERR_CODE_NOT_FOUND);
  EXPECT_EQ(answersTo(failedAtOnce)[0].text, "Gone");
}

// The continuation runs on the main thread, after the check returned.
TEST_P(TokenValidationTest, ContinuationRunsLaterOnTheMainThread)
{
  const QByteArray token = tokenOf(addUser()).plainToken.toUtf8();
  QThread* ranOn = nullptr;
  const int id = validate(token, GCI_USER, QString(), [&] {
    ranOn = QThread::currentThread();
    return Async::makeFuture();
  });
  EXPECT_FALSE(runs[id].ran);
  finish(id);
  EXPECT_TRUE(runs[id].ran);
  EXPECT_EQ(ranOn, QCoreApplication::instance()->thread());
}

// Neither an accepted nor a refused token appears in a log line or answer.
TEST_P(TokenValidationTest, TheTokenIsInNoLogLineOrAnswer)
{
  TestSupport::LogCapture log;
  const QByteArray token = tokenOf(addUser()).plainToken.toUtf8();
  expectRanAs(validate(token, GCI_CANVAS), nextId - 1);
  const int refused = validate("refused-token-0815", GCI_CANVAS);
  EXPECT_EQ(statusOf(refused), "6 Invalid token");
  for (const QString& line : log.texts())
  {
    EXPECT_FALSE(line.contains(QString::fromUtf8(token))) << line.toStdString();
    EXPECT_FALSE(line.contains(QStringLiteral("refused-token-0815"))) << line.toStdString();
  }
  for (const Recorded& answer : recorded())
    EXPECT_EQ(answer.text.find(token.toStdString()), std::string::npos);
}

// A check still running when the REST object goes neither runs the
// request's work nor answers: both belong to the object that is gone.
TEST_P(TokenValidationTest, NothingRunsAfterTheObjectIsGone)
{
  const QByteArray token = tokenOf(addUser()).plainToken.toUtf8();
  const int accepted = validate(token, GCI_USER);
  const int refused = validate("refused-token", GCI_CLIENT);
  callory.reset();
  // Checks started later have passed the same engine threads by then.
  for (int round = 0; round < 2; ++round)
  {
    auto later = server().authHandler()->validateToken(QString::fromUtf8(token));
    ASSERT_TRUE(fixture->server().settle(later));
  }
  for (int round = 0; round < 3; ++round)
  {
    auto drained = Async::via(server().mainThreadExecutor().get(), [] {});
    ASSERT_TRUE(fixture->server().settle(drained));
  }
  EXPECT_FALSE(runs[accepted].ran);
  EXPECT_TRUE(answersTo(accepted).empty());
  EXPECT_TRUE(answersTo(refused).empty());
}

INSTANTIATE_TEST_SUITE_P(Storage, TokenValidationTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParam);

// The database stops while a token is checked: the request is answered once
// with code 1 "SQL query failed". The server runs on a cluster of this test
// alone, so stopping it disturbs no other test.
TEST(TokenValidationDatabaseTest, DatabaseDownAnswersSqlQueryFailed)
{
  TandelTest::OwnPgCluster cluster;
  ASSERT_TRUE(cluster.started);
  TandelTest::ServerFixture f(ServerStorage::Postgres);
  f.settings.setDocumentTypeDirectory(TandelTest::writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                      QStringLiteral(";wideshare:server"));
  f.settings.setSqlHost(cluster.host);
  f.settings.setSqlPort(cluster.port);
  f.settings.setSqlUserName(cluster.user);
  f.settings.setSqlPassword(cluster.password);
  f.settings.setSqlDatabaseName(QStringLiteral("postgres"));
  f.settings.setSqlSchemaName(QStringLiteral("zorv_tessary"));
  ASSERT_TRUE(f.start());
  ASSERT_TRUE(f.waitUntil([&] { return f.tandel().isReady(); }));

  Tandel::UserFields fields;
  fields.fullName = QStringLiteral("Dora Down");
  fields.email = QStringLiteral("dora@example.com");
  auto made = f.tandel().userManager()->createUser(fields);
  ASSERT_TRUE(f.settle(made));
  ASSERT_TRUE(made.hasValue()) << outcomeOf(made);
  const Tandel::User user = std::move(made).value();
  auto token = f.tandel().authHandler()->createApiToken(QStringLiteral("ci"), user,
                                                        Tandel::ActingUser(user, QByteArray("127.0.0.1")));
  ASSERT_TRUE(f.settle(token));
  ASSERT_TRUE(token.hasValue()) << outcomeOf(token);
  const QByteArray plain = token.value().plainToken.toUtf8();

  recorded().clear();
  std::optional<Callory::Callory> callory(std::in_place, f.tandel(), QString(), Callory::ModelFactories{});
  auto& d = Callory::CalloryTestAccess::d(*callory);
  d.answers.receiveData = &CalloryConnTest::recordData;
  d.answers.receiveStatus = &CalloryConnTest::recordStatus;

  ASSERT_TRUE(cluster.crash());
  bool ran = false;
  Callory::Request request{7, "10.3.0.1", plain};
  Callory::CalloryTestAccess::validateToken(
    *callory, request, Callory::DocumentLocator{QString(), GCI_USER},
    [&](std::shared_ptr<Callory::ConnectionOwner>, const Tandel::UserAndToken&) {
      ran = true;
      return Async::makeFuture();
    });
  ASSERT_TRUE(f.waitUntil([&] { return !answersTo(7).empty(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(ran);
  ASSERT_EQ(answersTo(7).size(), 1u);
  EXPECT_TRUE(answersTo(7)[0].isStatus);
  EXPECT_EQ(answersTo(7)[0].code, ERR_CODE_INTERNAL_SERVER_ERROR);
  EXPECT_EQ(answersTo(7)[0].text, "SQL query failed");
  callory.reset();
  EXPECT_TRUE(cluster.resume());
}
