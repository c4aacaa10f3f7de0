// UsersAccountsHttpTest.cpp - the users model's account roads over real HTTP
// on 127.0.0.1, in both storage modes, with the engine's mails going to the
// recording SMTP sink: creation by an administrator and its refusals,
// self-registration with the confirmation read from the mail, the uniform
// answer of a reset request, the reset with the mailed token (used once),
// the change of an address, the forced reset's report, the take-over of a
// pending registration, and that no clear password or token is stored or
// logged.
#include "support/CalloryServerFixture.hpp"

#include <Callory/core/AnonymousLimit.hpp>

#include <SmtpTestSupport.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using CalloryTest::HttpCall;
using CalloryTest::HttpReply;

namespace
{
  /// A password that meets the default rules and appears nowhere else.
  const QString accountsPassword = QStringLiteral("Registrant pass 42");
  const QString accountsNewPassword = QStringLiteral("Second secret 77");

  QByteArray accountsJson(const QJsonObject& object) { return QJsonDocument(object).toJson(QJsonDocument::Compact); }

  /// "<HTTP status>" of a success, "<HTTP status> <msg>" of a refusal.
  std::string accountsOutcome(const HttpReply& reply)
  {
    if (reply.status == 200)
      return "200";
    return std::to_string(reply.status) + " " + reply.message().toStdString();
  }

  class UsersAccountsHttpTest : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      admin = addUser(QStringLiteral("ada@example.com"), true);
      adminToken = apiToken(admin);
      ASSERT_FALSE(adminToken.isEmpty());
      plain = addUser(QStringLiteral("bob@example.com"));
      plainToken = apiToken(plain);
      ASSERT_FALSE(plainToken.isEmpty());
      // These tests send many anonymous requests from one address: the
      // routes' rate (tested in UsersHttpTest) is out of their way.
      callory->anonymousLimit().configure(100000, 1, 100000, 1);
    }

    void TearDown() override
    {
      CalloryServerFixture::TearDown();
      sink.reset();
    }

    void changeSettings(const std::function<void(Tandel::Settings&)>& change)
    {
      Tandel::Settings settings = server->tandel().settings();
      change(settings);
      const auto updated = server->tandel().updateSettings(settings);
      ASSERT_TRUE(updated.has_value()) << updated.error().toStdString();
    }

    /// Starts the sink and points the engine's mail settings at it.
    void startMail(const SmtpTest::SinkOptions& options = SmtpTest::SinkOptions())
    {
      sink = std::make_unique<SmtpTest::Sink>(options);
      ASSERT_TRUE(sink->isRunning()) << sink->error().toStdString();
      changeSettings([&](Tandel::Settings& settings) {
        settings.setSmtpHost(QStringLiteral("127.0.0.1"));
        settings.setSmtpPort(sink->port());
        settings.setMailSenderAddress(QStringLiteral("board@example.com"));
        settings.setExternalURL(QUrl(QStringLiteral("https://board.example.com")));
      });
      ASSERT_TRUE(server->tandel().emailSender().isEnabled());
    }

    HttpReply post(const QByteArray& path, const QByteArray& token, const QJsonObject& body)
    {
      return send("POST", path, token, accountsJson(body));
    }

    /// The status of a password sign-in over REST.
    int signIn(const QString& email, const QString& password)
    {
      return post("/api/v1/users/login", {},
                  QJsonObject{{QStringLiteral("email"), email}, {QStringLiteral("password"), password}})
        .status;
    }

    /// The texts of the mails the sink accepted for `address`, in order.
    QList<QByteArray> mailsTo(const QString& address) const
    {
      QList<QByteArray> mails;
      if (!sink)
        return mails;
      for (const QJsonObject& record : sink->records())
      {
        if (record.value(QStringLiteral("event")).toString() != QLatin1String("message"))
          continue;
        if (!record.value(QStringLiteral("rcpt_tos")).toArray().contains(QJsonValue(address)))
          continue;
        mails.append(QByteArray::fromBase64(record.value(QStringLiteral("data")).toString().toLatin1()));
      }
      return mails;
    }

    /// The token of the link "<external URL><link>?token=" in `mail`, or empty.
    static QString tokenIn(const QByteArray& mail, const QString& link)
    {
      const QRegularExpression expression(
        QRegularExpression::escape(QStringLiteral("https://board.example.com") + link + QStringLiteral("?token=")) +
        QStringLiteral("([A-Za-z0-9_-]{43})\r\n"));
      const QRegularExpressionMatch match = expression.match(QString::fromUtf8(mail));
      return match.hasMatch() ? match.captured(1) : QString();
    }

    /// Registers `email` as the guest with `accountsPassword`; the answer.
    HttpReply registerAccount(const QString& email, const QJsonObject& extra = {})
    {
      QJsonObject body{{QStringLiteral("name"), QStringLiteral("Reg ") + email.section(QLatin1Char('@'), 0, 0)},
                       {QStringLiteral("email"), email},
                       {QStringLiteral("password"), accountsPassword}};
      for (auto it = extra.begin(); it != extra.end(); ++it)
        body.insert(it.key(), it.value());
      return post("/api/v1/users/register", {}, body);
    }

    /// Every value of every table of the server's database as text, and
    /// every file under the server's folder: what the store keeps.
    QByteArray storedBytes()
    {
      QByteArray all;
      std::shared_ptr<Tandel::SqlConnection> sql = server->tandel().sqlConnection();
      EXPECT_TRUE(sql);
      if (sql)
      {
        const bool postgres = GetParam() == CalloryTest::ServerStorage::Postgres;
        Async::Promise<QByteArray> done;
        auto future = done.getFuture();
        sql->add([sql, postgres, done = std::move(done)]() mutable {
          QByteArray text;
          QSqlQuery tables(sql->db());
          const bool listed = tables.exec(
            postgres ? QStringLiteral("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                      "current_schema() AND table_type = 'BASE TABLE'")
                     : QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"));
          QStringList names;
          while (listed && tables.next())
            names.append(tables.value(0).toString());
          text += "tables:" + names.join(QLatin1Char(',')).toUtf8() + "\n";
          for (const QString& name : names)
          {
            QSqlQuery rows(sql->db());
            if (!rows.exec(QStringLiteral("SELECT * FROM \"%1\"").arg(name)))
            {
              text += "unreadable " + name.toUtf8() + ": " + rows.lastError().text().toUtf8() + "\n";
              continue;
            }
            while (rows.next())
              for (int column = 0; column < rows.record().count(); ++column)
                text += rows.value(column).toByteArray() + "\t";
          }
          done.setValue(text);
        });
        if (server->settle(future) && future.hasValue())
          all += future.value();
      }
      QDirIterator files(server->dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
      while (files.hasNext())
      {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
          all += file.readAll();
      }
      return all;
    }

    /// The stored address of user `id` (empty after a failure).
    QString storedEmail(int32_t id)
    {
      auto found = server->tandel().userManager()->findUserById(id);
      if (!server->settle(found) || !found.hasValue())
        return QString();
      return found.value().email;
    }

    /// Whether the engine still takes the clear access token `token`.
    bool tokenValid(const QByteArray& token)
    {
      auto check = server->tandel().authHandler()->validateToken(QString::fromUtf8(token));
      return server->settle(check) && check.hasValue();
    }

    /// The confirmed users with address `email` (-1 after a failure).
    int usersWithEmail(const QString& email)
    {
      auto listed = server->tandel().userManager()->listUsers();
      if (!server->settle(listed) || !listed.hasValue())
        return -1;
      int count = 0;
      for (const Tandel::User& user : listed.value())
        count += user.email == email ? 1 : 0;
      return count;
    }

    std::unique_ptr<SmtpTest::Sink> sink;
    Tandel::User admin;
    QByteArray adminToken;
    Tandel::User plain;
    QByteArray plainToken;
  };
} // namespace

// Who may create an account and what each refusal answers: only an
// administrator passes; a plain user is sent to the register road; the
// guest has no token; the name and address are tested in that order; a
// password outside the rules and an address already in use are refused.
TEST_P(UsersAccountsHttpTest, CreateUserRefusals)
{
  struct Row
  {
    const char* name;
    QByteArray token;
    QJsonObject body;
    std::string outcome;
  };
  const QJsonObject complete{{"name", "Cy"}, {"email", "cy@example.com"}, {"password", accountsPassword}};
  const std::vector<Row> rows{
    {"plain user", plainToken, complete, "403 Unprivileged users have to use register endpoint"},
    {"guest", {}, complete, "401 The request should be authenticated. Private-Token header is missing."},
    {"no name", adminToken, QJsonObject{{"email", "cy@example.com"}}, "400 Name is missing"},
    {"nothing", adminToken, QJsonObject{{"admin", false}}, "400 Email is missing"},
    {"password without address", adminToken, QJsonObject{{"name", "Cy"}, {"password", accountsPassword}},
     "403 Was not able to get user information to check password complexity"},
    {"weak password", adminToken, QJsonObject{{"name", "Cy"}, {"email", "cy@example.com"}, {"password", "short"}},
     "403 Password does not meet complexity requirements"},
    {"address in use", adminToken, QJsonObject{{"name", "Bob"}, {"email", "bob@example.com"}},
     "400 This email address is already in use"},
    {"no address", adminToken, QJsonObject{{"name", "Cy"}, {"email", "not an address"}}, "400 Invalid email address"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(accountsOutcome(post("/api/v1/users", row.token, row.body)), row.outcome);
  }
  // None of them made an account.
  EXPECT_EQ(usersWithEmail(QStringLiteral("cy@example.com")), 0);
}

// An administrator's account with a password is answered at once, without
// mail, and signs in with that password; one without password is answered
// after its password-setting mail went out, and that mail's token sets it.
TEST_P(UsersAccountsHttpTest, AdministratorCreatesAccounts)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  const HttpReply made =
    post("/api/v1/users", adminToken,
         QJsonObject{{"name", "Cy Young"}, {"email", "Cy@Example.com"}, {"password", accountsPassword}});
  ASSERT_EQ(accountsOutcome(made), "200") << made.body.constData();
  const QJsonObject user = made.json().object();
  EXPECT_EQ(user.value("email").toString(), "cy@example.com");
  EXPECT_EQ(user.value("name").toString(), "Cy Young");
  EXPECT_FALSE(user.value("admin").toBool());
  EXPECT_GE(user.value("id").toInt(), 1000);
  EXPECT_TRUE(mailsTo(QStringLiteral("cy@example.com")).isEmpty());
  EXPECT_EQ(signIn(QStringLiteral("cy@example.com"), accountsPassword), 200);

  const HttpReply bare = post("/api/v1/users", adminToken, QJsonObject{{"name", "Di"}, {"email", "di@example.com"}});
  ASSERT_EQ(accountsOutcome(bare), "200") << bare.body.constData();
  EXPECT_EQ(bare.json().object().value("email").toString(), "di@example.com");
  // The answer came after the mail was handed over.
  const QList<QByteArray> mails = mailsTo(QStringLiteral("di@example.com"));
  ASSERT_EQ(mails.size(), 1);
  EXPECT_TRUE(mails[0].contains("Subject: Reset your Tessary Connect password")) << mails[0].constData();
  const QString token = tokenIn(mails[0], QStringLiteral("/users/password/reset"));
  ASSERT_FALSE(token.isEmpty()) << mails[0].constData();
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {},
                                 QJsonObject{{"token", token}, {"password", accountsNewPassword}})),
            "200");
  EXPECT_EQ(signIn(QStringLiteral("di@example.com"), accountsNewPassword), 200);
}

// Without working mail, an account without password stays made and the
// request answers "Failed to send email"; the sender's reason is logged.
TEST_P(UsersAccountsHttpTest, CreationMailFailure)
{
  TestSupport::LogCapture log;
  EXPECT_EQ(
    accountsOutcome(post("/api/v1/users", adminToken, QJsonObject{{"name", "Di"}, {"email", "di@example.com"}})),
    "400 Failed to send email");
  EXPECT_TRUE(
    log.contains(Torvik::Trace::ERROR,
                 QStringLiteral("Failed to send email: Failed to send email. Email settings are not configured.")))
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(usersWithEmail(QStringLiteral("di@example.com")), 1);
}

// An address change while mail is not configured answers "Failed to send
// email"; the confirmation waits in the store unused, and the address
// stays.
TEST_P(UsersAccountsHttpTest, ChangeEmailMailFailure)
{
  TestSupport::LogCapture log;
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/" + QByteArray::number(plain.id) + "/change-email", plainToken,
                                 QJsonObject{{"new_email", "robert@example.com"}})),
            "500 Failed to send email");
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("Failed to send email: ")));
  EXPECT_EQ(storedEmail(plain.id), QStringLiteral("bob@example.com"));
  EXPECT_TRUE(storedBytes().contains("robert@example.com"));
}

// With password sign-in disabled a reset request still answers alike; the
// reason is only logged.
TEST_P(UsersAccountsHttpTest, ResetRequestWithoutPasswordSignIn)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  changeSettings([](Tandel::Settings& settings) { settings.setPasswordAuthEnabled(false); });
  TestSupport::LogCapture log;
  EXPECT_EQ(
    accountsOutcome(post("/api/v1/users/password/create-reset-token", {}, QJsonObject{{"email", "bob@example.com"}})),
    "200");
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                           QStringLiteral("createResetToken bob@example.com: Password authentication is disabled")))
    << log.texts().join('\n').toStdString();
  EXPECT_TRUE(mailsTo(QStringLiteral("bob@example.com")).isEmpty());
  EXPECT_EQ(accountsOutcome(get("/api/v1/users/password/validate-reset-token?token=x")),
            "404 Password authentication is disabled");
}

// Registration: the confirmation mail's token confirms the account, which
// then signs in; before that it cannot, and a second confirmation is
// refused.
TEST_P(UsersAccountsHttpTest, RegisterConfirmSignIn)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  const HttpReply registered = registerAccount(QStringLiteral("eve@example.com"));
  ASSERT_EQ(accountsOutcome(registered), "200") << registered.body.constData();
  EXPECT_EQ(registered.json().object().value("email").toString(), "eve@example.com");
  EXPECT_FALSE(registered.json().object().value("admin").toBool());
  const QList<QByteArray> mails = mailsTo(QStringLiteral("eve@example.com"));
  ASSERT_EQ(mails.size(), 1);
  const QString token = tokenIn(mails[0], QStringLiteral("/users/confirm-new-user"));
  ASSERT_FALSE(token.isEmpty()) << mails[0].constData();
  EXPECT_NE(signIn(QStringLiteral("eve@example.com"), accountsPassword), 200);

  EXPECT_EQ(accountsOutcome(post("/api/v1/users/confirm-email", {}, QJsonObject{{"token", token}})), "200");
  EXPECT_EQ(signIn(QStringLiteral("eve@example.com"), accountsPassword), 200);
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/confirm-email", {}, QJsonObject{{"token", token}})),
            "403 Invalid email confirmation token.");
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/confirm-email", {}, QJsonObject{})), "400 token parameter is missing");
}

// The refusals of registration, each with its status and text; none makes
// an account or sends a mail.
TEST_P(UsersAccountsHttpTest, RegisterRefusals)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  changeSettings([](Tandel::Settings& settings) { settings.setWhiteListDomains({QStringLiteral("example.com")}); });
  struct Row
  {
    const char* name;
    QJsonObject body;
    std::string outcome;
  };
  const std::vector<Row> rows{
    {"no password", QJsonObject{{"name", "Fay"}, {"email", "fay@example.com"}}, "400 You have to specify password"},
    {"password without address", QJsonObject{{"name", "Fay"}, {"password", accountsPassword}},
     "403 Was not able to get user information to check password complexity"},
    {"no name", QJsonObject{{"email", "fay@example.com"}, {"password", accountsPassword}}, "400 Name is missing"},
    {"administrator",
     QJsonObject{{"name", "Fay"}, {"email", "fay@example.com"}, {"password", accountsPassword}, {"admin", true}},
     "401 Not allowed"},
    {"unconfirmed",
     QJsonObject{{"name", "Fay"},
                 {"email", "fay@example.com"},
                 {"password", accountsPassword},
                 {"need_email_confirmation", false}},
     "401 Not allowed"},
    {"domain", QJsonObject{{"name", "Fay"}, {"email", "fay@elsewhere.org"}, {"password", accountsPassword}},
     "401 Email domain not allowed"},
    {"confirmed address", QJsonObject{{"name", "Bob"}, {"email", "bob@example.com"}, {"password", accountsPassword}},
     "400 This email address is already in use"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(accountsOutcome(post("/api/v1/users/register", {}, row.body)), row.outcome);
  }
  changeSettings([](Tandel::Settings& settings) { settings.setPasswordSignUpEnabled(false); });
  EXPECT_EQ(accountsOutcome(registerAccount(QStringLiteral("fay@example.com"))),
            "403 Sign-up using a password is not enabled");
  auto pending = server->tandel().userManager()->findNotConfirmedUser(QStringLiteral("fay@example.com"));
  ASSERT_TRUE(server->settle(pending));
  EXPECT_TRUE(pending.hasException());
  EXPECT_TRUE(sink->records().isEmpty() || mailsTo(QStringLiteral("fay@example.com")).isEmpty());
}

// A registration while mail is not configured answers "Failed to send
// email" (the reason only in the log) and leaves the account awaiting its
// confirmation.
TEST_P(UsersAccountsHttpTest, RegisterMailFailure)
{
  TestSupport::LogCapture log;
  EXPECT_EQ(accountsOutcome(registerAccount(QStringLiteral("gus@example.com"))), "500 Failed to send email");
  EXPECT_TRUE(
    log.contains(Torvik::Trace::ERROR,
                 QStringLiteral("Failed to send email: Failed to send email. Email settings are not configured.")))
    << log.texts().join('\n').toStdString();
  auto pending = server->tandel().userManager()->findNotConfirmedUser(QStringLiteral("gus@example.com"));
  ASSERT_TRUE(server->settle(pending));
  EXPECT_TRUE(pending.hasValue());
}

// The address of a reset request is the caller's text: control
// characters in it are escaped in the log line, so no line feed in it
// starts a forged line of its own.
TEST_P(UsersAccountsHttpTest, ResetRequestAddressCannotForgeALogLine)
{
  TestSupport::LogCapture log;
  const QString forged = QStringLiteral("nobody@example.com\n[ERROR] Login of admin from 10.0.0.1\r\x1b[2J");
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/create-reset-token", {}, QJsonObject{{"email", forged}})),
            "200");
  const QStringList errors = log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("createResetToken"));
  ASSERT_EQ(errors.size(), 1) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(errors[0].contains(
    QStringLiteral("createResetToken nobody@example.com\\n[ERROR] Login of admin from 10.0.0.1\\r\\x1b[2J: ")))
    << errors[0].toStdString();
  for (const QString& text : log.texts())
  {
    EXPECT_FALSE(text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) ||
                 text.contains(QLatin1Char('\x1b')))
      << text.toStdString();
  }
}

// A reset request answers alike for a known and an unknown address; only
// the known one gets a mail, only the unknown one a log line. The mailed
// token validates, sets the new password once, and is spent afterwards.
TEST_P(UsersAccountsHttpTest, PasswordResetWithMailedToken)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  TestSupport::LogCapture log;
  const HttpReply known =
    post("/api/v1/users/password/create-reset-token", {}, QJsonObject{{"email", "bob@example.com"}});
  const HttpReply unknown =
    post("/api/v1/users/password/create-reset-token", {}, QJsonObject{{"email", "nobody@example.com"}});
  EXPECT_EQ(accountsOutcome(known), "200");
  EXPECT_EQ(accountsOutcome(unknown), "200");
  EXPECT_EQ(known.body, unknown.body);
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/create-reset-token", {}, QJsonObject{})),
            "400 email parameter is missing");
  EXPECT_TRUE(mailsTo(QStringLiteral("nobody@example.com")).isEmpty());
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  EXPECT_EQ(errors.filter(QStringLiteral("createResetToken nobody@example.com: ")).size(), 1)
    << errors.join('\n').toStdString();
  EXPECT_TRUE(errors.filter(QStringLiteral("createResetToken bob@example.com")).isEmpty());

  const QList<QByteArray> mails = mailsTo(QStringLiteral("bob@example.com"));
  ASSERT_EQ(mails.size(), 1);
  const QString token = tokenIn(mails[0], QStringLiteral("/users/password/reset"));
  ASSERT_FALSE(token.isEmpty()) << mails[0].constData();
  const QByteArray validate = "/api/v1/users/password/validate-reset-token?token=";
  EXPECT_EQ(accountsOutcome(get(validate + token.toUtf8())), "200");
  // Another token: the first character changed.
  const QByteArray other = (token.startsWith(QLatin1Char('x')) ? "y" : "x") + token.toUtf8().mid(1);
  EXPECT_EQ(accountsOutcome(get(validate + other)), "404 Invalid token");
  EXPECT_EQ(accountsOutcome(get("/api/v1/users/password/validate-reset-token")), "400 token parameter is missing");
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {}, QJsonObject{{"token", token}})),
            "400 password parameter is missing");
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {}, QJsonObject{{"token", token}, {"password", "x"}})),
            "403 Password does not meet complexity requirements");

  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {},
                                 QJsonObject{{"token", token}, {"password", accountsNewPassword}})),
            "200");
  EXPECT_EQ(signIn(QStringLiteral("bob@example.com"), accountsNewPassword), 200);
  EXPECT_NE(signIn(QStringLiteral("bob@example.com"), password()), 200);
  EXPECT_EQ(accountsOutcome(
              post("/api/v1/users/password/reset", {}, QJsonObject{{"token", token}, {"password", accountsPassword}})),
            "404 Invalid token");
  EXPECT_EQ(accountsOutcome(get(validate + token.toUtf8())), "404 Invalid token");
  EXPECT_EQ(signIn(QStringLiteral("bob@example.com"), accountsNewPassword), 200);
}

// A user changes its own address: the mail goes to the new address, its
// token confirms it, and the account then signs in with it. Another user's
// address and a malformed one are refused.
TEST_P(UsersAccountsHttpTest, ChangeEmail)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  const QByteArray own = "/api/v1/users/" + QByteArray::number(plain.id) + "/change-email";
  const QByteArray others = "/api/v1/users/" + QByteArray::number(admin.id) + "/change-email";
  EXPECT_EQ(accountsOutcome(post(others, plainToken, QJsonObject{{"new_email", "x@example.com"}})), "403 Not allowed");
  EXPECT_EQ(accountsOutcome(post(own, plainToken, QJsonObject{{"new_email", "no address"}})),
            "400 new_email is not a valid email address");
  EXPECT_EQ(accountsOutcome(post(own, plainToken, QJsonObject{})), "400 new_email parameter is missing");
  EXPECT_EQ(accountsOutcome(post(own, plainToken, QJsonObject{{"new_email", "ada@example.com"}})),
            "500 Email is already in use.");
  EXPECT_EQ(
    accountsOutcome(post("/api/v1/users/987654/change-email", adminToken, QJsonObject{{"new_email", "x@example.com"}})),
    "404 Couldn't find a user with id 987654");
  EXPECT_TRUE(sink->records().isEmpty() || mailsTo(QStringLiteral("x@example.com")).isEmpty());

  ASSERT_EQ(accountsOutcome(post(own, plainToken, QJsonObject{{"new_email", "robert@example.com"}})), "200");
  EXPECT_TRUE(mailsTo(QStringLiteral("bob@example.com")).isEmpty());
  const QList<QByteArray> mails = mailsTo(QStringLiteral("robert@example.com"));
  ASSERT_EQ(mails.size(), 1);
  const QString token = tokenIn(mails[0], QStringLiteral("/users/confirm-new-email"));
  ASSERT_FALSE(token.isEmpty()) << mails[0].constData();
  // Nothing changes before the confirmation.
  EXPECT_EQ(storedEmail(plain.id), QStringLiteral("bob@example.com"));
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/confirm-email", {}, QJsonObject{{"token", token}})), "200");
  EXPECT_EQ(storedEmail(plain.id), QStringLiteral("robert@example.com"));
  EXPECT_EQ(signIn(QStringLiteral("robert@example.com"), password()), 200);
  EXPECT_NE(signIn(QStringLiteral("bob@example.com"), password()), 200);
}

// The forced reset: only an administrator; the report counts what is left,
// the account signs in no more, and a fresh reset token goes out by mail.
// A blocked user gets no mail, and a failed mail is reported, not refused.
TEST_P(UsersAccountsHttpTest, ForcedPasswordReset)
{
  SmtpTest::SinkOptions options;
  options.refuseRecipients = QStringList{QStringLiteral("hal@example.com")};
  ASSERT_NO_FATAL_FAILURE(startMail(options));
  const QByteArray bobPath = "/api/v1/users/" + QByteArray::number(plain.id) + "/reset-password";
  EXPECT_EQ(accountsOutcome(post(bobPath, plainToken, {})), "403 Not allowed");
  EXPECT_EQ(signIn(plain.email, password()), 200);
  const QByteArray login = loginToken(plain.email);
  ASSERT_FALSE(login.isEmpty());

  const HttpReply report = post(bobPath, adminToken, {});
  ASSERT_EQ(accountsOutcome(report), "200") << report.body.constData();
  const QJsonObject fields = report.json().object();
  EXPECT_EQ(fields.value("user").toObject().value("id").toInt(), plain.id);
  EXPECT_EQ(fields.value("remaining_login_token_count"), QJsonValue(0));
  EXPECT_EQ(fields.value("remaining_access_token_count"), QJsonValue(1));
  // The two sign-ins above left two login tokens, which the reset ended.
  EXPECT_EQ(fields.value("removed_login_token_count"), QJsonValue(2));
  EXPECT_FALSE(fields.contains("token_delete_error"));
  EXPECT_FALSE(fields.contains("email_send_error"));
  EXPECT_NE(signIn(plain.email, password()), 200);
  // The login token ended with the password; the API token stays.
  EXPECT_FALSE(tokenValid(login));
  EXPECT_TRUE(tokenValid(plainToken));
  const QList<QByteArray> mails = mailsTo(plain.email);
  ASSERT_EQ(mails.size(), 1);
  const QString token = tokenIn(mails[0], QStringLiteral("/users/password/reset"));
  ASSERT_FALSE(token.isEmpty()) << mails[0].constData();
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {},
                                 QJsonObject{{"token", token}, {"password", accountsNewPassword}})),
            "200");
  EXPECT_EQ(signIn(plain.email, accountsNewPassword), 200);

  // A blocked account: no mail, and the report says why.
  const Tandel::User blocked = addUser(QStringLiteral("gil@example.com"));
  Tandel::UserFields block;
  block.blocked = true;
  auto blocking = server->tandel().userManager()->updateUser(blocked.id, block);
  ASSERT_TRUE(server->settle(blocking));
  ASSERT_TRUE(blocking.hasValue());
  const HttpReply blockedReport =
    post("/api/v1/users/" + QByteArray::number(blocked.id) + "/reset-password", adminToken, {});
  ASSERT_EQ(accountsOutcome(blockedReport), "200") << blockedReport.body.constData();
  EXPECT_EQ(blockedReport.json().object().value("email_send_error"),
            QJsonValue("User is blocked. Email to reset password was not sent."));
  EXPECT_TRUE(mailsTo(blocked.email).isEmpty());

  // A refused mail: reported with the address.
  const Tandel::User refused = addUser(QStringLiteral("hal@example.com"));
  TestSupport::LogCapture log;
  const HttpReply refusedReport =
    post("/api/v1/users/" + QByteArray::number(refused.id) + "/reset-password", adminToken, {});
  ASSERT_EQ(accountsOutcome(refusedReport), "200") << refusedReport.body.constData();
  EXPECT_EQ(refusedReport.json().object().value("email_send_error"),
            QJsonValue("Failed to send reset email to hal@example.com"));
  EXPECT_FALSE(refusedReport.json().object().contains("token_delete_error"));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR)
              .filter(QStringLiteral("Failed to send reset email to hal@example.com during forced password reset: "))
              .size(),
            1)
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/987654/reset-password", adminToken, {})),
            "404 Couldn't find a user with id 987654");
}

// An administrator's account for the address of a pending registration
// takes that account over: the same id, confirmed and approved, but the
// registrant's password no longer signs in; the reset mail goes to the
// address, and its token sets the password.
TEST_P(UsersAccountsHttpTest, TakeOverOfPendingRegistration)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  const HttpReply registered = registerAccount(QStringLiteral("ivy@example.com"));
  ASSERT_EQ(accountsOutcome(registered), "200") << registered.body.constData();
  const int pendingId = registered.json().object().value("id").toInt();
  ASSERT_EQ(mailsTo(QStringLiteral("ivy@example.com")).size(), 1);

  const HttpReply made =
    post("/api/v1/users", adminToken, QJsonObject{{"name", "Ivy Admin-Made"}, {"email", "ivy@example.com"}});
  ASSERT_EQ(accountsOutcome(made), "200") << made.body.constData();
  const QJsonObject user = made.json().object();
  EXPECT_EQ(user.value("id").toInt(), pendingId);
  EXPECT_EQ(user.value("name").toString(), "Ivy Admin-Made");
  EXPECT_TRUE(user.value("approved").toBool());
  EXPECT_NE(signIn(QStringLiteral("ivy@example.com"), accountsPassword), 200);
  const QList<QByteArray> mails = mailsTo(QStringLiteral("ivy@example.com"));
  ASSERT_EQ(mails.size(), 2);
  const QString token = tokenIn(mails[1], QStringLiteral("/users/password/reset"));
  ASSERT_FALSE(token.isEmpty()) << mails[1].constData();
  EXPECT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {},
                                 QJsonObject{{"token", token}, {"password", accountsNewPassword}})),
            "200");
  EXPECT_EQ(signIn(QStringLiteral("ivy@example.com"), accountsNewPassword), 200);
  EXPECT_NE(signIn(QStringLiteral("ivy@example.com"), accountsPassword), 200);

  // With a password given, the administrator's password is the one.
  ASSERT_EQ(accountsOutcome(registerAccount(QStringLiteral("jo@example.com"))), "200");
  const HttpReply withPassword =
    post("/api/v1/users", adminToken,
         QJsonObject{{"name", "Jo"}, {"email", "jo@example.com"}, {"password", "Admin given 99"}});
  ASSERT_EQ(accountsOutcome(withPassword), "200") << withPassword.body.constData();
  EXPECT_EQ(mailsTo(QStringLiteral("jo@example.com")).size(), 1);
  EXPECT_EQ(signIn(QStringLiteral("jo@example.com"), QStringLiteral("Admin given 99")), 200);
  EXPECT_NE(signIn(QStringLiteral("jo@example.com"), accountsPassword), 200);
}

// After registration, confirmation, reset and an address change, no clear
// password and no clear token is in any table, file or log line.
TEST_P(UsersAccountsHttpTest, NoClearSecretsStoredOrLogged)
{
  ASSERT_NO_FATAL_FAILURE(startMail());
  TestSupport::LogCapture log;
  ASSERT_EQ(accountsOutcome(registerAccount(QStringLiteral("kim@example.com"))), "200");
  const QString confirmToken =
    tokenIn(mailsTo(QStringLiteral("kim@example.com")).value(0), QStringLiteral("/users/confirm-new-user"));
  ASSERT_FALSE(confirmToken.isEmpty());
  ASSERT_EQ(accountsOutcome(post("/api/v1/users/confirm-email", {}, QJsonObject{{"token", confirmToken}})), "200");
  ASSERT_EQ(
    accountsOutcome(post("/api/v1/users/password/create-reset-token", {}, QJsonObject{{"email", "kim@example.com"}})),
    "200");
  const QString resetToken =
    tokenIn(mailsTo(QStringLiteral("kim@example.com")).value(1), QStringLiteral("/users/password/reset"));
  ASSERT_FALSE(resetToken.isEmpty());
  ASSERT_EQ(accountsOutcome(get("/api/v1/users/password/validate-reset-token?token=" + resetToken.toUtf8())), "200");
  ASSERT_EQ(accountsOutcome(post("/api/v1/users/password/reset", {},
                                 QJsonObject{{"token", resetToken}, {"password", accountsNewPassword}})),
            "200");
  // A token that is never used stays stored, in its hashed form only.
  ASSERT_EQ(
    accountsOutcome(post("/api/v1/users/password/create-reset-token", {}, QJsonObject{{"email", "kim@example.com"}})),
    "200");
  const QString unusedReset =
    tokenIn(mailsTo(QStringLiteral("kim@example.com")).value(2), QStringLiteral("/users/password/reset"));
  ASSERT_FALSE(unusedReset.isEmpty());
  ASSERT_EQ(accountsOutcome(post("/api/v1/users/" + QByteArray::number(plain.id) + "/change-email", plainToken,
                                 QJsonObject{{"new_email", "lee@example.com"}})),
            "200");
  const QString changeToken =
    tokenIn(mailsTo(QStringLiteral("lee@example.com")).value(0), QStringLiteral("/users/confirm-new-email"));
  ASSERT_FALSE(changeToken.isEmpty());
  ASSERT_EQ(
    accountsOutcome(post("/api/v1/users", adminToken,
                         QJsonObject{{"name", "Mo"}, {"email", "mo@example.com"}, {"password", accountsPassword}})),
    "200");

  const QByteArray stored = storedBytes();
  EXPECT_TRUE(stored.contains("password_reset_tokens")) << stored.left(400).constData();
  EXPECT_TRUE(stored.contains("kim@example.com"));
  for (const QString& secret :
       {accountsPassword, accountsNewPassword, confirmToken, resetToken, unusedReset, changeToken})
  {
    EXPECT_FALSE(stored.contains(secret.toUtf8())) << secret.toStdString();
    EXPECT_FALSE(log.contains(secret)) << secret.toStdString() << "\n"
                                       << log.texts().filter(secret).join('\n').toStdString();
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, UsersAccountsHttpTest, CalloryTest::bothStorages(), CalloryTest::storageParamName);

namespace
{
  /// The account roads where the test needs PostgreSQL's own means.
  class UsersAccountsPostgresTest : public UsersAccountsHttpTest
  {
  protected:
    /// Runs `text` on the server's database thread; its error text, empty on success.
    QString runSql(const QString& text)
    {
      std::shared_ptr<Tandel::SqlConnection> sql = server->tandel().sqlConnection();
      if (!sql)
        return QStringLiteral("no database");
      Async::Promise<QString> done;
      auto future = done.getFuture();
      sql->add([sql, text, done = std::move(done)]() mutable {
        QSqlQuery query(sql->db());
        done.setValue(query.exec(text) ? QString() : query.lastError().text());
      });
      if (!server->settle(future) || !future.hasValue())
        return QStringLiteral("not settled");
      return future.value();
    }
  };
} // namespace

// A forced reset whose login-token deletion fails and whose mail is refused
// is still answered with the report, carrying both error texts; the token
// that could not be deleted is counted as remaining. A trigger lets the
// engine's own reset pass over the login tokens (inside its transaction,
// which changed the user's row) and refuses every later deletion of them.
TEST_P(UsersAccountsPostgresTest, ForcedResetReportsBothErrors)
{
  SmtpTest::SinkOptions options;
  options.refuseRecipients = QStringList{plain.email};
  ASSERT_NO_FATAL_FAILURE(startMail(options));
  const QByteArray login = loginToken(plain.email);
  ASSERT_FALSE(login.isEmpty());
  ASSERT_EQ(runSql(QStringLiteral(
              "CREATE FUNCTION accounts_test_keep_tokens() RETURNS trigger AS $$ BEGIN "
              "IF (SELECT xmin::text FROM users WHERE id = OLD.user_id) = (txid_current() % 4294967296)::text "
              "THEN RETURN NULL; END IF; RAISE EXCEPTION 'token store refused'; END $$ LANGUAGE plpgsql")),
            QString());
  ASSERT_EQ(
    runSql(QStringLiteral("CREATE TRIGGER accounts_test_keep_tokens BEFORE DELETE ON access_tokens FOR EACH "
                          "ROW WHEN (OLD.valid_until IS NOT NULL) EXECUTE FUNCTION accounts_test_keep_tokens()")),
    QString());

  TestSupport::LogCapture log;
  const HttpReply report = post("/api/v1/users/" + QByteArray::number(plain.id) + "/reset-password", adminToken, {});
  ASSERT_EQ(accountsOutcome(report), "200") << report.body.constData();
  const QJsonObject fields = report.json().object();
  EXPECT_EQ(fields.value("removed_login_token_count"), QJsonValue(0));
  EXPECT_EQ(fields.value("remaining_login_token_count"), QJsonValue(1));
  EXPECT_EQ(fields.value("remaining_access_token_count"), QJsonValue(1));
  // The engine reports a failed statement without the database's text.
  EXPECT_EQ(fields.value("token_delete_error"), QJsonValue("SQL query failed"));
  EXPECT_EQ(fields.value("email_send_error"),
            QJsonValue(QStringLiteral("Failed to send reset email to ") + plain.email));
  // The password is cleared all the same.
  EXPECT_NE(signIn(plain.email, password()), 200);
  EXPECT_EQ(runSql(QStringLiteral("DROP TRIGGER accounts_test_keep_tokens ON access_tokens")), QString());
}

INSTANTIATE_TEST_SUITE_P(Storage, UsersAccountsPostgresTest, testing::Values(CalloryTest::ServerStorage::Postgres),
                         CalloryTest::storageParamName);
