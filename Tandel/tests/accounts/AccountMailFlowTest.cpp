// AccountMailFlowTest.cpp - the account mails of a started engine server
// reach the recording SMTP sink from the reset and confirmation flows, and
// the token in a mail's link is the one the flow then accepts: a password
// reset through the link's token, an address change confirmed through it.
// The SMTP password shows in no log line.
#include "SmtpTestSupport.hpp"
#include "support/AuthTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Serves both as the configured external address and as the start of the links the tests look
  // for, so the two cannot drift apart.
  const QString s_webFront = QStringLiteral("https://canvas.example.test");

  // Connects a started server to a local SMTP sink. Each test makes a token, has the mail sent,
  // reads the token back out of the received text and goes on with that copy.
  class AccountMailFlowTest : public AuthTest
  {
  protected:
    void SetUp() override
    {
      AuthTest::SetUp();
      // The sink must be up before its port is copied into the settings below.
      ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
      changeSettings([this](Settings& settings) {
        settings.setSmtpHost(QStringLiteral("127.0.0.1"));
        settings.setSmtpPort(sink.port());
        settings.setSmtpUsername(SmtpTest::sinkUser);
        settings.setSmtpPassword(SmtpTest::sinkPassword);
        settings.setMailSenderAddress(QStringLiteral("noreply@example.test"));
        settings.setExternalURL(QUrl(s_webFront));
      });
      // Stops here when the settings did not switch mail on; otherwise each test would fail later,
      // waiting for a message.
      ASSERT_TRUE(fixture->server().tandel().emailSender().isEnabled());
    }

    /// The `index`-th message at the sink, once it arrived.
    QString mailAt(int index)
    {
      // Index 0 waits for one message event, index 1 for two.
      EXPECT_TRUE(sink.waitForEvents(QStringLiteral("message"), index + 1));
      // An index out of range gives an empty text instead of a crash, so after a failed wait the
      // caller's own checks fail too.
      return QString::fromUtf8(sink.messages().value(index));
    }

    /// The token of the link `path` in a mail's text.
    static QString tokenIn(const QString& mail, const QString& path)
    {
      // The address and path are escaped because "." and "?" have a meaning in a pattern. The
      // token must run up to the line end, so a link with anything after the token does not match.
      const QRegularExpression link(QRegularExpression::escape(s_webFront + path + "?token=") +
                                    QStringLiteral("([A-Za-z0-9_-]+)\r\n"));
      // Without a match this is an empty string, which the callers' comparison with the real token
      // then reports.
      return link.match(mail).captured(1);
    }

    // Members are built before SetUp() runs, so the port is there to read. authOptions() is static
    // because it is called while the object is still being built.
    SmtpTest::Sink sink{authOptions()};
    TestSupport::LogCapture log;

  private:
    static SmtpTest::SinkOptions authOptions()
    {
      SmtpTest::SinkOptions options;
      // Goes with the user name and password that SetUp() puts into the settings.
      options.auth = true;
      return options;
    }
  };
} // namespace

TEST_P(AccountMailFlowTest, PasswordResetThroughTheMailedLink)
{
  const User user = fixture->addPlainUser(5101);
  auto made = fixture->settle(auth().createPasswordResetToken(user.email, address()));
  ASSERT_TRUE(made.hasValue()) << made.exception().what();
  const QString token = made.value().resetToken;
  // The test sends the mail itself, with the token it was just given, and waits for the sender's
  // result before reading the sink.
  EXPECT_FALSE(
    fixture->settle(fixture->server().tandel().emailSender().sendPasswordResetMessage(made.value().user, token))
      .hasException());

  const QString mail = mailAt(0);
  // The line breaks on both sides make this match a whole header line, not a part of one.
  EXPECT_TRUE(mail.contains("\r\nSubject: Reset your Tessary Connect password\r\n")) << mail.toStdString();
  // Accepts the address in angle brackets at a line end, with or without a display name before it.
  EXPECT_TRUE(mail.contains("\r\nTo: <" + user.email + ">\r\n") || mail.contains("<" + user.email + ">\r\n"))
    << mail.toStdString();
  const QString mailed = tokenIn(mail, "/users/password/reset");
  // Fatal, since all later steps use the mailed token.
  ASSERT_EQ(mailed, token) << mail.toStdString();
  EXPECT_TRUE(mail.contains("You can reset your password using this link: " + s_webFront +
                            "/users/password/reset?token=" + token + "\r\n"));

  // Validating does not use the token up: the reset on the next lines succeeds with the same one.
  EXPECT_FALSE(fixture->settle(auth().validatePasswordResetToken(mailed)).hasException());
  EXPECT_FALSE(fixture->settle(auth().resetPassword(mailed, QStringLiteral("A new Passw0rd long enough"), address()))
                 .hasException());
  // Used once: the reset ends every reset token of the user.
  EXPECT_TRUE(fixture->settle(auth().validatePasswordResetToken(mailed)).hasException());
  // Logging in shows that the new password was really stored, not just accepted by the reset call.
  EXPECT_TRUE(
    fixture->settle(auth().loginWithPassword(user.email, QStringLiteral("A new Passw0rd long enough"), address(), {}))
      .hasValue());
  // Comes last so that it covers the lines logged by all the steps above.
  for (const QString& line : log.texts())
    EXPECT_FALSE(line.contains(SmtpTest::sinkPassword)) << line.toStdString();
}

TEST_P(AccountMailFlowTest, AddressChangeConfirmedThroughTheMailedLink)
{
  const User user = fixture->addPlainUser(5102);
  const QString newEmail = QStringLiteral("moved5102@example.com");
  // The user acts for themselves here; the token belongs to the pair of user id and new address.
  auto made = fixture->settle(auth().createEmailConfirmToken(user.id, newEmail, ActingUser(user, address())));
  ASSERT_TRUE(made.hasValue()) << made.exception().what();
  EXPECT_FALSE(fixture
                 ->settle(fixture->server().tandel().emailSender().sendEmailChangeConfirmMessage(
                   user, newEmail, made.value().confirmToken))
                 .hasException());

  const QString mail = mailAt(0);
  EXPECT_TRUE(mail.contains("\r\nSubject: Confirm your new email address for Tessary Connect\r\n"))
    << mail.toStdString();
  EXPECT_TRUE(mail.contains("You asked to change your email address to " + newEmail + ".\r\n"));
  const QString mailed = tokenIn(mail, "/users/confirm-new-email");
  ASSERT_EQ(mailed, made.value().confirmToken) << mail.toStdString();
  QStringList recipients;
  // Takes the recipients from the sink's records of the SMTP exchange rather than from the mail's
  // headers. Records of other events are skipped.
  for (const QJsonObject& record : sink.records())
    if (record.value("event").toString() == "message")
      recipients << record.value("rcpt_tos").toVariant().toStringList();
  // Exactly one entry: a copy to the old address would make the list longer and fail the test.
  EXPECT_EQ(recipients, QStringList({newEmail}));

  auto confirmed = fixture->settle(auth().confirmEmail(mailed, address()));
  ASSERT_TRUE(confirmed.hasValue()) << confirmed.exception().what();
  EXPECT_EQ(confirmed.value().email, newEmail);
  // Looks past the returned object at the stored row: the count is 1 only if user 5102 now has the
  // new address, and 0 if the change was not saved.
  EXPECT_EQ(fixture->scalar(QStringLiteral("SELECT count(*) FROM users WHERE id = ? AND email = ?"), {5102, newEmail}),
            1);
  // A confirmation token works once.
  EXPECT_TRUE(fixture->settle(auth().confirmEmail(mailed, address())).hasException());
}

// Runs both tests on each storage mode, four runs in all, so the flows must behave the same on
// files and on Postgres.
INSTANTIATE_TEST_SUITE_P(Storage, AccountMailFlowTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
