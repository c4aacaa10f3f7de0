// LoginTest.cpp - POST /api/v1/users/login and /logout over real HTTP in both
// storage modes: the key sets of a login body, the token lifetimes of
// "remember", one answer (and one password check) for an unknown address
// and a wrong password, an expired password, token logins, the refusal
// throttle per client address, logouts of one's own and of others' tokens,
// no secret in any log line, and the login as curl and Python's http.client
// send it.
#include "support/CalloryServerFixture.hpp"
#include "support/RecordingModels.hpp"

#include <Callory/core/Callory.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <TestSupport/FailureText.hpp>
#include <TestSupport/FreePort.hpp>
#include <TestSupport/LogCapture.hpp>

#include <Torvik/log/Trace.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QProcess>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

using CalloryTest::HttpCall;
using CalloryTest::HttpReply;

namespace
{
  std::atomic<int> g_loginTestChecks{0};
  std::atomic<int> g_loginTestChecksOffPasswordThreads{0};

  void loginTestCountCheck()
  {
    ++g_loginTestChecks;
    if (!Tandel::PasswordExecutor::isPasswordThread())
      ++g_loginTestChecksOffPasswordThreads;
  }

  /// Counts the engine's password checks of sign-ins while it lives.
  struct LoginTestCheckCounter
  {
    LoginTestCheckCounter()
    {
      g_loginTestChecks = 0;
      g_loginTestChecksOffPasswordThreads = 0;
      Tandel::AuthHandler::setPasswordCheckObserverForTest(&loginTestCountCheck);
    }
    ~LoginTestCheckCounter() { Tandel::AuthHandler::setPasswordCheckObserverForTest(nullptr); }
    LoginTestCheckCounter(const LoginTestCheckCounter&) = delete;
    LoginTestCheckCounter& operator=(const LoginTestCheckCounter&) = delete;
  };

  class LoginTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    /// Canvas models that answer a subscription at once, for the streams
    /// a logout ends.
    std::optional<Callory::ModelFactories> modelFactories() override { return recording.factories(); }

    Callory::RecordingFactories recording;

    void SetUp() override
    {
      CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      // The front end believes X-Forwarded-For from 127.0.0.1, so that the
      // tests can log in from several client addresses.
      destroyCallory();
      port = TestSupport::freePort();
      QJsonObject settings = frontendSettings();
      settings.insert(QStringLiteral("TrustedProxyNetworks"), QJsonArray{QStringLiteral("127.0.0.1/32")});
      makeCallory(settings);
      ASSERT_TRUE(startCallory());
    }

    void TearDown() override
    {
      if (server)
        server->tandel().refusalThrottle()->setClockForTest({});
      CalloryServerFixture::TearDown();
    }

    /// POST /api/v1/users/login with `body`, from `from` (127.0.0.1 unless given).
    HttpReply postLogin(const QByteArray& body, const QByteArray& from = {})
    {
      HttpCall call;
      call.method = "POST";
      call.path = "/api/v1/users/login";
      call.body = body;
      if (!from.isEmpty())
        call.headers.append({"X-Forwarded-For", from});
      return request(call);
    }

    HttpReply postLogout(const QByteArray& token, const QByteArray& body = {})
    {
      HttpCall call;
      call.method = "POST";
      call.path = "/api/v1/users/logout";
      call.token = token;
      call.body = body;
      return request(call);
    }

    static QByteArray passwordBody(const QString& email, const QString& password, const QByteArray& extra = {})
    {
      QJsonObject body{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}};
      QByteArray text = QJsonDocument(body).toJson(QJsonDocument::Compact);
      if (!extra.isEmpty())
        text.insert(text.size() - 1, "," + extra);
      return text;
    }

    /// "<HTTP status> <msg>" of an error answer.
    static std::string refusal(const HttpReply& reply)
    {
      return std::to_string(reply.status) + " " + reply.message().toStdString();
    }

    /// The token's row as the engine reads it (validation reads the stored
    /// row; a login token has no maximum age, so nothing slides).
    Async::Try<Tandel::UserAndToken> validated(const QString& token)
    {
      auto check = server->tandel().authHandler()->validateToken(token);
      if (!server->settle(check))
        return Async::Try<Tandel::UserAndToken>(Async::ExceptionWrapper(std::runtime_error("not settled")));
      return std::move(check).result();
    }

    /// Runs one statement on the server's database thread.
    void runSql(const QString& text, const QVariantList& values)
    {
      std::shared_ptr<Tandel::SqlConnection> sql = server->tandel().sqlConnection();
      ASSERT_TRUE(sql);
      Async::Promise<QString> done;
      auto future = done.getFuture();
      sql->add([sql, text, values, done = std::move(done)]() mutable {
        QSqlQuery query(sql->db());
        query.prepare(text);
        for (int i = 0; i < values.size(); ++i)
          query.bindValue(i, values[i]);
        done.setValue(query.exec() ? QString() : query.lastError().text());
      });
      ASSERT_TRUE(server->settle(future));
      EXPECT_EQ(future.value(), QString()) << text.toStdString();
    }

    /// Moves a stored time back by `seconds`, in the form its backend keeps.
    void shiftBack(const QString& table, const QString& column, qint64 seconds, const QString& where,
                   const QVariantList& values)
    {
      const QString moved =
        GetParam() == CalloryTest::ServerStorage::Postgres
          ? QStringLiteral("%1 - make_interval(secs => %2)").arg(column).arg(seconds)
          : QStringLiteral("strftime('%Y-%m-%dT%H:%M:%fZ', %1, '-%2 seconds')").arg(column).arg(seconds);
      runSql(QStringLiteral("UPDATE %1 SET %2 = %3 WHERE %4").arg(table, column, moved, where), values);
    }

    void changeSettings(const std::function<void(Tandel::Settings&)>& change)
    {
      Tandel::Settings settings = server->tandel().settings();
      change(settings);
      const auto updated = server->tandel().updateSettings(settings);
      ASSERT_TRUE(updated.has_value()) << updated.error().toStdString();
    }
  };

  // Every key set of the login body: the two logins with and without
  // "remember", and each refused set with its status and text.
  TEST_P(LoginTest, KeySetTable)
  {
    const Tandel::User user = addUser(QStringLiteral("keys@example.com"));
    const QByteArray token = loginToken(user.email);
    ASSERT_FALSE(token.isEmpty());
    const QByteArray tokenText = QByteArrayLiteral("\"") + token + QByteArrayLiteral("\"");
    struct Row
    {
      const char* name;
      QByteArray body;
      /// 200 for a login answer.
      int status;
      QString message;
    };
    const QString neither = QStringLiteral("Login request must have either email and password or token");
    const std::vector<Row> rows = {
      {"password", passwordBody(user.email, password()), 200, {}},
      {"password-remember", passwordBody(user.email, password(), "\"remember\":true"), 200, {}},
      {"password-remember-false", passwordBody(user.email, password(), "\"remember\":false"), 200, {}},
      {"token", "{\"token\":" + tokenText + "}", 200, {}},
      {"token-remember", "{\"token\":" + tokenText + ",\"remember\":1}", 200, {}},
      {"empty-object", "{}", 400, neither},
      {"password-and-other-key", passwordBody(user.email, password(), "\"name\":\"x\""), 400, neither},
      {"password-remember-and-other", passwordBody(user.email, password(), "\"remember\":true,\"x\":1"), 400, neither},
      {"token-and-email", "{\"token\":" + tokenText + ",\"email\":\"keys@example.com\"}", 400, neither},
      {"email-only", "{\"email\":\"keys@example.com\"}", 400, neither},
      {"remember-only", "{\"remember\":true}", 400, neither},
      {"empty-email", passwordBody(QString(), password()), 400, QStringLiteral("Empty email")},
      {"empty-password", passwordBody(user.email, QString()), 400, QStringLiteral("Empty password")},
      {"empty-token", "{\"token\":\"\"}", 400, QStringLiteral("Empty token")},
      {"empty-token-remember", "{\"token\":\"\",\"remember\":true}", 400, QStringLiteral("Empty token")},
      {"array", "[{\"token\":" + tokenText + "}]", 400, QStringLiteral("Invalid JSON")},
      {"not-json", "{\"email\":", 400, QStringLiteral("Invalid JSON")},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = postLogin(row.body);
      ASSERT_EQ(reply.status, row.status) << reply.body.constData() << reply.error.toStdString();
      if (row.status != 200)
      {
        EXPECT_EQ(reply.message(), row.message);
        continue;
      }
      const QJsonObject answer = reply.json().object();
      EXPECT_EQ(answer.keys(), (QStringList{QStringLiteral("token"), QStringLiteral("user")}));
      EXPECT_EQ(answer.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt(), user.id);
      EXPECT_EQ(answer.value(QStringLiteral("user")).toObject().value(QStringLiteral("email")).toString(), user.email);
      const QString issued = answer.value(QStringLiteral("token")).toString();
      EXPECT_EQ(issued.size(), 43);
      EXPECT_NE(issued, QString::fromUtf8(token));
      EXPECT_TRUE(validated(issued).hasValue());
    }
  }

  // "remember" gives a login token of 14 days, its absence (or false) one
  // of 1 day, as stored.
  TEST_P(LoginTest, RememberGivesFourteenDays)
  {
    const Tandel::User user = addUser(QStringLiteral("lifetime@example.com"));
    const QByteArray presented = loginToken(user.email);
    struct Row
    {
      const char* name;
      QByteArray body;
      qint64 seconds;
    } rows[] = {
      {"password", passwordBody(user.email, password()), 86400},
      {"password-remember", passwordBody(user.email, password(), "\"remember\":true"), 1209600},
      {"password-remember-text", passwordBody(user.email, password(), "\"remember\":\"yes\""), 1209600},
      {"password-remember-zero-text", passwordBody(user.email, password(), "\"remember\":\"0\""), 86400},
      {"token", "{\"token\":\"" + presented + "\"}", 86400},
      {"token-remember", "{\"token\":\"" + presented + "\",\"remember\":true}", 1209600},
    };
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const HttpReply reply = postLogin(row.body);
      ASSERT_EQ(reply.status, 200) << reply.body.constData();
      const auto stored = validated(reply.json().object().value(QStringLiteral("token")).toString());
      ASSERT_TRUE(stored.hasValue()) << stored.exception().what();
      EXPECT_EQ(stored.value().token.created.secsTo(stored.value().token.validUntil), row.seconds);
      EXPECT_EQ(stored.value().user.id, user.id);
    }
  }

  // An unknown address and a wrong password get one status and one text,
  // and each costs exactly one password check on the password executor.
  TEST_P(LoginTest, UnknownAddressAndWrongPasswordAnswerAlike)
  {
    const Tandel::User user = addUser(QStringLiteral("known@example.com"));
    LoginTestCheckCounter counter;
    const HttpReply unknown = postLogin(passwordBody(QStringLiteral("unknown@example.com"), password()));
    EXPECT_EQ(g_loginTestChecks.load(), 1);
    g_loginTestChecks = 0;
    const HttpReply wrong = postLogin(passwordBody(user.email, QStringLiteral("Correct horse 2")));
    EXPECT_EQ(g_loginTestChecks.load(), 1);
    EXPECT_EQ(refusal(unknown), "401 Invalid username or password");
    EXPECT_EQ(refusal(wrong), refusal(unknown));
    EXPECT_EQ(unknown.body, wrong.body);
    EXPECT_EQ(g_loginTestChecksOffPasswordThreads.load(), 0);
  }

  // A password older than the configured age is refused with 6; a token
  // login is not (it checks no password).
  TEST_P(LoginTest, ExpiredPasswordIsForbidden)
  {
    const Tandel::User user = addUser(QStringLiteral("aged@example.com"));
    const QByteArray token = loginToken(user.email);
    changeSettings([](Tandel::Settings& s) { s.setMaxPasswordAge(90); });
    EXPECT_EQ(postLogin(passwordBody(user.email, password())).status, 200);
    shiftBack(QStringLiteral("users"), QStringLiteral("password_timestamp"), 91LL * 86400, QStringLiteral("id = ?"),
              {user.id});
    EXPECT_EQ(refusal(postLogin(passwordBody(user.email, password()))), "403 Password is too old.");
    EXPECT_EQ(postLogin("{\"token\":\"" + token + "\"}").status, 200);
  }

  // A token login answers a new, different token for the same user; the
  // presented one stays valid. An expired or unknown token gets 7.
  TEST_P(LoginTest, TokenLogins)
  {
    const Tandel::User user = addUser(QStringLiteral("token@example.com"));
    const QByteArray token = loginToken(user.email);
    const HttpReply reply = postLogin("{\"token\":\"" + token + "\"}");
    ASSERT_EQ(reply.status, 200) << reply.body.constData();
    const QString issued = reply.json().object().value(QStringLiteral("token")).toString();
    EXPECT_FALSE(issued.isEmpty());
    EXPECT_NE(issued, QString::fromUtf8(token));
    EXPECT_EQ(reply.json().object().value(QStringLiteral("user")).toObject().value(QStringLiteral("id")).toInt(),
              user.id);
    ASSERT_TRUE(validated(issued).hasValue());
    EXPECT_EQ(validated(issued).value().user.id, user.id);
    EXPECT_TRUE(validated(QString::fromUtf8(token)).hasValue());

    shiftBack(QStringLiteral("access_tokens"), QStringLiteral("valid_until"), 2 * 86400,
              QStringLiteral("token_hash = ?"), {Tandel::TokenHash(QString::fromUtf8(token)).hash()});
    EXPECT_EQ(refusal(postLogin("{\"token\":\"" + token + "\"}")), "401 Invalid token");
    EXPECT_EQ(refusal(postLogin("{\"token\":\"no-such-token\"}")), "401 Invalid token");
  }

  // Refused password and token logins count against the client address,
  // password logins against the account as well, in the engine's one
  // throttle: past the free refusals of the address, a login from it is
  // answered 429 with Retry-After and checks nothing (not even the right
  // password), while another account's login from another address is
  // answered at once; the account's own count never refuses a login from
  // an address that has not failed against it.
  TEST_P(LoginTest, GuessingIsRefusedToTheGuesserOnly)
  {
    const Tandel::User user = addUser(QStringLiteral("guessed@example.com"));
    const Tandel::User bystander = addUser(QStringLiteral("bystander@example.com"));
    Tandel::RefusalThrottle& throttle = *server->tandel().refusalThrottle();
    // A still clock: the waits the throttle hands out do not pass by
    // themselves, so what is counted does not depend on the test's speed.
    const auto frozen = Tandel::RefusalThrottle::Clock::now();
    throttle.setClockForTest([frozen] { return frozen; });
    const QByteArray guesser = "10.77.0.1";
    const QByteArray other = "10.77.0.2";
    const QByteArray account = Tandel::RefusalThrottle::accountKey(user.email);
    const int free = server->tandel().settings().refusalsBeforeDelay();
    ASSERT_GE(free, 2);
    for (int i = 0; i < free; ++i)
    {
      const QByteArray body = i % 2 ? QByteArray("{\"token\":\"guess-" + QByteArray::number(i) + "\"}")
                                    : passwordBody(user.email, QStringLiteral("guess %1").arg(i));
      EXPECT_EQ(postLogin(body, guesser).status, 401);
    }
    EXPECT_EQ(throttle.refusals(guesser), free);
    EXPECT_EQ(throttle.refusals(account), (free + 1) / 2);
    EXPECT_EQ(throttle.refusals(other), 0);

    {
      const LoginTestCheckCounter checks;
      // The guesser's next try, with the right password, is refused
      // unchecked, and counts nothing more.
      const HttpReply fromGuesser = postLogin(passwordBody(user.email, password()), guesser);
      EXPECT_EQ(refusal(fromGuesser), "429 Too many failed logins, try again later");
      EXPECT_EQ(fromGuesser.headers.value("retry-after"), "1");
      EXPECT_EQ(refusal(postLogin("{\"token\":\"one-more-guess\"}", guesser)),
                "429 Too many failed logins, try again later");
      EXPECT_EQ(g_loginTestChecks.load(), 0);
      EXPECT_EQ(throttle.refusals(guesser), free);
      // Another account from another address is served at once.
      EXPECT_EQ(postLogin(passwordBody(bystander.email, password()), other).status, 200);
      EXPECT_EQ(g_loginTestChecks.load(), 1);
    }

    // The account is guessed from many addresses: past its free refusals
    // its logins from a fresh address are still checked (after the
    // account's short spacing) and the right password gets in; an address
    // that failed against the account waits its turn, refused meanwhile.
    for (int i = 0; throttle.refusals(account) < free && i < free; ++i)
      EXPECT_EQ(
        postLogin(passwordBody(user.email, QStringLiteral("spread %1").arg(i)), "10.78.0." + QByteArray::number(i))
          .status,
        401);
    ASSERT_EQ(throttle.refusals(account), free);
    EXPECT_EQ(postLogin(passwordBody(user.email, password()), "10.79.0.1").status, 200);
    const HttpReply spreadAgain = postLogin(passwordBody(user.email, QStringLiteral("spread again")), "10.78.0.0");
    EXPECT_EQ(spreadAgain.status, 429);
    EXPECT_FALSE(spreadAgain.headers.value("retry-after").isEmpty());
    EXPECT_EQ(postLogin(passwordBody(bystander.email, password()), "10.79.0.2").status, 200);
  }

  // Past the server-wide count of refusals only addresses that were refused
  // themselves are held back: a sign-in from an address that is not
  // guessing, and a token sign-in from such an address, are served.
  TEST_P(LoginTest, ServerWideCountHoldsBackOnlyGuessers)
  {
    const Tandel::User user = addUser(QStringLiteral("served@example.com"));
    Tandel::RefusalThrottle& throttle = *server->tandel().refusalThrottle();
    const auto frozen = Tandel::RefusalThrottle::Clock::now();
    throttle.setClockForTest([frozen] { return frozen; });
    // One refusal from each of many addresses, none near its own free
    // ones, passes the server-wide count.
    const int serverFree = server->tandel().settings().serverRefusalsBeforeDelay();
    for (int i = 0; i <= serverFree; ++i)
      throttle.noteRefusal("10.80." + QByteArray::number(i / 250) + "." + QByteArray::number(i % 250));
    ASSERT_EQ(throttle.serverRefusals(), serverFree + 1);
    const HttpReply signedIn = postLogin(passwordBody(user.email, password()), "10.81.0.1");
    ASSERT_EQ(signedIn.status, 200);
    const QByteArray token = signedIn.json().object().value(QStringLiteral("token")).toString().toUtf8();
    EXPECT_EQ(postLogin("{\"token\":\"" + token + "\"}", "10.81.0.1").status, 200);
    // Nor is an address whose own refusals are within its free ones: the
    // count falls only on addresses that are guessing themselves.
    EXPECT_EQ(postLogin(passwordBody(user.email, password()), "10.80.0.1").status, 200);
    for (int i = 0; i < server->tandel().settings().refusalsBeforeDelay(); ++i)
      throttle.noteRefusal("10.80.0.2");
    EXPECT_EQ(postLogin(passwordBody(user.email, password()), "10.80.0.2").status, 429);
  }

  /// Guessers at one account, each from a loopback address of its own
  /// (127.0.0.2 and up), each posting a wrong password as soon as its last
  /// answer came and `period` passed; `service` is called while Qt events
  /// run (the server is on this thread).
  class Guessers
  {
  public:
    /// How the fixture starts a request, and runs Qt events until a
    /// condition holds or a time-out passed.
    using Start = std::function<std::unique_ptr<CalloryTest::PendingReply>(const HttpCall&)>;
    using Wait = std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>;

    Guessers(Start start, Wait wait, QString email, int count, std::chrono::milliseconds period)
      : start(std::move(start)),
        wait(std::move(wait)),
        m_email(std::move(email)),
        m_period(period),
        m_pending(size_t(count)),
        m_next(size_t(count), std::chrono::steady_clock::now())
    {
    }

    static QByteArray address(size_t i) { return "127.0.0." + QByteArray::number(int(i) + 2); }

    void service()
    {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < m_pending.size(); ++i)
      {
        if (m_pending[i] && m_pending[i]->done())
        {
          count(m_pending[i]->reply());
          m_pending[i].reset();
          m_next[i] = now + m_period;
        }
        if (!m_pending[i] && now >= m_next[i])
        {
          HttpCall call;
          call.method = "POST";
          call.path = "/api/v1/users/login";
          call.localAddress = address(i);
          call.body = QJsonDocument(QJsonObject{{QStringLiteral("email"), m_email},
                                                {QStringLiteral("password"), QStringLiteral("wrong guess")}})
                        .toJson(QJsonDocument::Compact);
          m_pending[i] = start(call);
        }
      }
    }

    /// Runs the guessing for `duration`.
    void runFor(std::chrono::milliseconds duration)
    {
      const auto end = std::chrono::steady_clock::now() + duration;
      wait(
        [&] {
          service();
          return std::chrono::steady_clock::now() >= end;
        },
        duration + std::chrono::seconds(5));
    }

    /// Waits for the requests under way.
    void finish()
    {
      wait(
        [&] {
          for (auto& pending : m_pending)
            if (pending && !pending->done())
              return false;
          return true;
        },
        std::chrono::seconds(30));
      for (auto& pending : m_pending)
        if (pending)
          count(pending->reply());
      m_pending.clear();
    }

    std::map<int, int> statuses;
    int withRetryAfter = 0;
    const Start start;
    const Wait wait;

  private:
    void count(const HttpReply& reply)
    {
      ++statuses[reply.status];
      if (reply.status == 429 && !reply.headers.value("retry-after").isEmpty())
        ++withRetryAfter;
    }

    QString m_email;
    std::chrono::milliseconds m_period;
    std::vector<std::unique_ptr<CalloryTest::PendingReply>> m_pending;
    std::vector<std::chrono::steady_clock::time_point> m_next;
  };

  /// One sign-in from 127.0.0.1 while `guessers` keep guessing; its answer
  /// and the milliseconds it took.
  std::pair<HttpReply, qint64> signInWhileGuessing(Guessers& guessers, const QString& email, const QString& password)
  {
    HttpCall call;
    call.method = "POST";
    call.path = "/api/v1/users/login";
    call.localAddress = "127.0.0.1";
    call.body = QJsonDocument(QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
                  .toJson(QJsonDocument::Compact);
    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<CalloryTest::PendingReply> owner = guessers.start(call);
    guessers.wait(
      [&] {
        guessers.service();
        return owner->done();
      },
      std::chrono::seconds(30));
    const qint64 ms = std::chrono::duration_cast<std::chrono::milliseconds>(owner->doneAt() - started).count();
    return {owner->reply(), ms};
  }

  // The owner signs in with the right password from an address that never
  // guessed while one address, then 40, keep guessing at the account: the
  // first try gets in each time, held at most half a second; the guesses that are
  // checked stay below a few a second, the others are refused with
  // Retry-After; a guesser's address past its free refusals is refused for
  // another account too, with Retry-After.
  TEST_P(LoginTest, OwnerGetsInWhileGuessersKeepGuessing)
  {
    if (GetParam() != CalloryTest::ServerStorage::Files)
      GTEST_SKIP() << "the throttle does not depend on the storage";
    const Tandel::User other = addUser(QStringLiteral("neighbour@example.com"));
    for (const int count : {1, 40})
    {
      SCOPED_TRACE(count);
      const Tandel::User victim = addUser(QStringLiteral("victim%1@example.com").arg(count));
      Tandel::RefusalThrottle& throttle = *server->tandel().refusalThrottle();
      Guessers guessers([this](const HttpCall& call) { return startRequest(call); },
                        [this](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
                          return waitUntil(done, timeout);
                        },
                        victim.email, count, std::chrono::milliseconds(count == 1 ? 50 : 200));
      guessers.runFor(std::chrono::seconds(3));
      const int checkedBefore = throttle.refusals(Tandel::RefusalThrottle::accountKey(victim.email));
      const auto started = std::chrono::steady_clock::now();
      for (int attempt = 0; attempt < 3; ++attempt)
      {
        SCOPED_TRACE(attempt);
        const auto [reply, ms] = signInWhileGuessing(guessers, victim.email, password());
        EXPECT_EQ(reply.status, 200) << reply.body.constData();
        // The throttle holds such a check at most half a second; the bound
        // only tells it from a guesser's delay (doubling up to 8 s).
        EXPECT_LT(ms, 4000);
        std::printf("owner's first try with %d guessing addresses: %d in %lld ms\n", count, reply.status,
                    static_cast<long long>(ms));
        guessers.runFor(std::chrono::seconds(1));
      }
      guessers.finish();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      const int checked = throttle.refusals(Tandel::RefusalThrottle::accountKey(victim.email)) - checkedBefore;
      // Two checks a second under the account's spacing (and a margin for
      // the run's own timing).
      EXPECT_LE(checked, int(seconds * 2) + 3) << seconds;
      EXPECT_GT(guessers.statuses[429], 0);
      EXPECT_EQ(guessers.withRetryAfter, guessers.statuses[429]);
      std::printf("%d guessing addresses: %d guesses checked in %.1f s, %d refused 429\n", count, checked, seconds,
                  guessers.statuses[429]);
      if (count == 1)
      {
        // The guesser's address is past its free refusals: refused for the
        // other account's right password, with the wait.
        HttpCall call;
        call.method = "POST";
        call.path = "/api/v1/users/login";
        call.localAddress = Guessers::address(0);
        call.body = passwordBody(other.email, password());
        const HttpReply refused = request(call);
        EXPECT_EQ(refused.status, 429);
        EXPECT_FALSE(refused.headers.value("retry-after").isEmpty());
      }
    }
  }

  // Twelve addresses: four accounts with one wrong try of their owners, 110
  // refusals for made-up e-mails from 11 addresses, then one address asking
  // 20 times a second: each owner's first try with the right password gets
  // in at once.
  TEST_P(LoginTest, TwelveAddressesLockNoAccountOut)
  {
    if (GetParam() != CalloryTest::ServerStorage::Files)
      GTEST_SKIP() << "the throttle does not depend on the storage";
    std::vector<Tandel::User> owners;
    for (int i = 0; i < 4; ++i)
      owners.push_back(addUser(QStringLiteral("owner%1@example.com").arg(i)));
    const auto from = [](int n) { return "127.0.0." + QByteArray::number(n); };
    const auto post = [&](const QString& email, const QString& secret, const QByteArray& address) {
      HttpCall call;
      call.method = "POST";
      call.path = "/api/v1/users/login";
      call.localAddress = address;
      call.body = passwordBody(email, secret);
      return call;
    };
    for (const Tandel::User& owner : owners)
      EXPECT_EQ(request(post(owner.email, QStringLiteral("typo"), from(1))).status, 401);
    std::vector<std::unique_ptr<CalloryTest::PendingReply>> spray;
    for (int a = 0; a < 11; ++a)
      for (int i = 0; i < 10; ++i)
        spray.push_back(startRequest(
          post(QStringLiteral("made-up-%1-%2@example.com").arg(a).arg(i), QStringLiteral("x"), from(2 + a))));
    ASSERT_TRUE(waitUntil([&] {
      for (const auto& pending : spray)
        if (!pending->done())
          return false;
      return true;
    }));
    EXPECT_GE(server->tandel().refusalThrottle()->serverRefusals(), 110);
    int steadyRefused = 0;
    for (int i = 0; i < 40; ++i)
    {
      const HttpReply reply =
        request(post(QStringLiteral("steady-%1@example.com").arg(i), QStringLiteral("x"), from(13)));
      steadyRefused += reply.status == 429 ? 1 : 0;
      waitUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    EXPECT_GT(steadyRefused, 0);
    for (const Tandel::User& owner : owners)
    {
      const auto started = std::chrono::steady_clock::now();
      const HttpReply reply = request(post(owner.email, password(), from(1)));
      const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      EXPECT_EQ(reply.status, 200) << owner.email.toStdString() << " " << reply.body.constData();
      // The throttle holds such a check at most half a second; the bound
      // only tells it from a guesser's delay (doubling up to 8 s).
      EXPECT_LT(ms, 4000);
    }
  }

  // A logout without a body ends the caller's own token: it no longer
  // validates and the streams opened with it end with 7 "Invalid token".
  TEST_P(LoginTest, LogoutOfTheOwnToken)
  {
    const Tandel::User user = addUser(QStringLiteral("leaving@example.com"));
    const QByteArray token = loginToken(user.email);
    const QByteArray canvas = addCanvas(QStringLiteral("plan"), user.id);
    ASSERT_FALSE(canvas.isEmpty());
    auto stream = openStream("/api/v1/canvases/" + canvas + "/widgets?subscribe", token);
    ASSERT_TRUE(waitUntil([&] { return !stream->lines().isEmpty(); })) << stream->errors().constData();
    EXPECT_EQ(stream->status(), 200);

    const HttpReply reply = postLogout(token);
    EXPECT_EQ(reply.status, 200) << reply.body.constData();
    EXPECT_FALSE(validated(QString::fromUtf8(token)).hasValue());
    ASSERT_TRUE(waitUntil([&] { return stream->ended(); }));
    EXPECT_EQ(stream->lines().last(), QByteArrayLiteral(R"({"msg":"Invalid token"})"))
      << stream->lines().join('\n').constData();
    // The caller's token is gone: a second logout is refused.
    EXPECT_EQ(refusal(postLogout(token)), "403 Invalid token");
  }

  // A logout naming another user's token: refused for a non-administrator,
  // done for an administrator; a token that does not exist is no failure;
  // an explicit empty token is refused.
  TEST_P(LoginTest, LogoutOfOtherTokens)
  {
    const Tandel::User owner = addUser(QStringLiteral("owner@example.com"));
    const Tandel::User other = addUser(QStringLiteral("other@example.com"));
    const Tandel::User admin = addUser(QStringLiteral("admin@example.com"), true);
    const QByteArray ownerToken = loginToken(owner.email);
    const QByteArray otherToken = loginToken(other.email);
    const QByteArray adminToken = loginToken(admin.email);
    const QByteArray body = "{\"token\":\"" + ownerToken + "\"}";

    EXPECT_EQ(refusal(postLogout(otherToken, body)), "403 Not allowed");
    EXPECT_TRUE(validated(QString::fromUtf8(ownerToken)).hasValue());
    EXPECT_EQ(postLogout(adminToken, body).status, 200);
    EXPECT_FALSE(validated(QString::fromUtf8(ownerToken)).hasValue());
    // The callers' own tokens stay.
    EXPECT_TRUE(validated(QString::fromUtf8(otherToken)).hasValue());
    EXPECT_TRUE(validated(QString::fromUtf8(adminToken)).hasValue());

    EXPECT_EQ(postLogout(otherToken, "{\"token\":\"no-such-token\"}").status, 200);
    EXPECT_EQ(refusal(postLogout(otherToken, "{\"token\":\"\"}")), "400 Empty token");
    EXPECT_EQ(refusal(postLogout(otherToken, "[1]")), "400 Invalid JSON");
    EXPECT_TRUE(validated(QString::fromUtf8(otherToken)).hasValue());
  }

  // No password, login token or API token reaches a log line (DEBUG
  // included), and a token appears only in its own login answer.
  TEST_P(LoginTest, NoSecretInLogsOrOtherAnswers)
  {
    const Tandel::User user = addUser(QStringLiteral("secret@example.com"));
    const QByteArray apiKey = apiToken(user);
    TestSupport::LogCapture log;
    const QString wrongPassword = QStringLiteral("Wrong horse 77");
    const HttpReply byPassword = postLogin(passwordBody(user.email, password(), "\"remember\":true"));
    ASSERT_EQ(byPassword.status, 200);
    const QByteArray issued = byPassword.json().object().value(QStringLiteral("token")).toString().toUtf8();
    const HttpReply byToken = postLogin("{\"token\":\"" + apiKey + "\"}");
    ASSERT_EQ(byToken.status, 200);
    const QByteArray second = byToken.json().object().value(QStringLiteral("token")).toString().toUtf8();
    const HttpReply refused = postLogin(passwordBody(user.email, wrongPassword));
    const HttpReply refusedToken = postLogin("{\"token\":\"guessed-token-4711\"}");
    const HttpReply logout = postLogout(issued, "{\"token\":\"" + second + "\"}");
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refusedToken.status, 401);

    const QStringList secrets{password(),
                              wrongPassword,
                              QString::fromUtf8(apiKey),
                              QString::fromUtf8(issued),
                              QString::fromUtf8(second),
                              QStringLiteral("guessed-token-4711")};
    EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("Callory::login # requestId: ")));
    EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, QStringLiteral("Callory::logout # requestId: ")));
    for (const QString& line : log.texts())
      for (const QString& secret : secrets)
        EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    for (const HttpReply* reply : {&refused, &refusedToken, &logout})
      for (const QString& secret : secrets)
        EXPECT_FALSE(QString::fromUtf8(reply->body).contains(secret)) << reply->body.constData();
    EXPECT_FALSE(byPassword.body.contains(apiKey));
    EXPECT_FALSE(byToken.body.contains(apiKey));
    EXPECT_FALSE(byToken.body.contains(issued));
  }

  // What a real client sends: curl's -d and Python's http.client.
  TEST_P(LoginTest, CurlAndPythonLogIn)
  {
    const Tandel::User user = addUser(QStringLiteral("curl@example.com"));
    const QByteArray body = passwordBody(user.email, password());
    const QString url = QStringLiteral("http://127.0.0.1:%1/api/v1/users/login").arg(port);
    QProcess curl;
    curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-d"), QString::fromUtf8(body), url});
    ASSERT_TRUE(waitUntil([&] { return curl.state() == QProcess::NotRunning; }));
    ASSERT_EQ(curl.exitCode(), 0) << curl.readAllStandardError().constData();
    const QJsonObject answer = QJsonDocument::fromJson(curl.readAllStandardOutput()).object();
    EXPECT_EQ(answer.keys(), (QStringList{QStringLiteral("token"), QStringLiteral("user")}));
    EXPECT_EQ(answer.value(QStringLiteral("user")).toObject().value(QStringLiteral("email")).toString(), user.email);
    EXPECT_TRUE(validated(answer.value(QStringLiteral("token")).toString()).hasValue());

    const QString script = QStringLiteral(
      "import http.client, json, sys\n"
      "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=30)\n"
      "c.request('POST', '/api/v1/users/login', body=sys.argv[2], headers={'Content-Type': 'application/json'})\n"
      "r = c.getresponse()\n"
      "print(r.status)\n"
      "print(r.read().decode())\n");
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), script, QString::number(port),
                  QString::fromUtf8(passwordBody(user.email, QStringLiteral("Wrong horse")))});
    ASSERT_TRUE(waitUntil([&] { return python.state() == QProcess::NotRunning; }));
    ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().constData();
    const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "401");
    EXPECT_EQ(QJsonDocument::fromJson(lines[1]).object().value(QStringLiteral("msg")).toString(),
              QStringLiteral("Invalid username or password"));
  }

  INSTANTIATE_TEST_SUITE_P(Storage, LoginTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);
} // namespace
