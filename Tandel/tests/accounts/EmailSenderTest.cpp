// EmailSenderTest.cpp - the server's mail front: which addresses it takes,
// which settings enable it, and messages sent through its configured sender
// to the recording SMTP sink (envelope, exact text, failures, and where the
// password never shows).
#include "SmtpTestSupport.hpp"

#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/base/Settings.hpp>

#include <Async/FutureException.hpp>
#include <Courio/Message.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QSslError>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

using Tandel::EmailSender;
using Tandel::Settings;

namespace
{
  // Set as the password where a test wants to prove it stays hidden: the text is distinctive, so
  // finding it in an outcome or a log line can only mean that the password itself got there.
  const char* const secretPassword = "hunter2-never-in-a-log";

  /// Settings that enable sending to the sink at `port` without TLS.
  Settings mailSettings(int port)
  {
    // TLS mode, user name and password are left at their defaults; a test that needs them sets
    // them on the returned object.
    Settings settings;
    settings.setSmtpHost(QStringLiteral("127.0.0.1"));
    settings.setSmtpPort(port);
    settings.setMailSenderAddress(QStringLiteral("noreply@example.test"));
    settings.setMailSenderName(QStringLiteral("Zorv Server"));
    return settings;
  }

  /// The failure of a send, as "type: text", or "success".
  std::string outcomeOf(Async::Future<Async::Unit> future)
  {
    // The wait is bounded, so a send that never completes shows up as "no outcome" in a failed
    // comparison and does not hang the whole run.
    future.wait(std::chrono::seconds(60));
    // Readiness comes first, because after a timed-out wait there is neither a value nor an
    // exception to read.
    if (!future.isReady())
      return "no outcome";
    if (future.hasValue())
      return "success";
    // The reference points into the result held by `future`. That parameter is taken by value, so
    // it lives until the text has been built.
    const Async::ExceptionWrapper& error = future.result().exception();
    // Stays "other" for a failure outside the three types below. A broken promise, for example,
    // reads "other: ..." and matches no expected text in these tests.
    const char* type = "other";
    if (error.is<EmailSender::NotConfiguredError>())
      type = "NotConfiguredError";
    else if (error.is<EmailSender::NoRecipientError>())
      type = "NoRecipientError";
    else if (error.is<EmailSender::SendMessageError>())
      type = "SendMessageError";
    // The failure has to derive from std::exception, since its readable text is taken from what().
    return std::string(type) + ": " + error.get_exception<std::exception>()->what();
  }

  // Sets no From address. It serves the tests that look at the outcome of a send and not at the
  // delivered text.
  Email::Message messageTo(const QString& to)
  {
    Email::Message message;
    message.addRecipient(Email::Address(to), Email::Message::To);
    message.setSubject(QStringLiteral("Subject"));
    message.setContent(QStringLiteral("Body"));
    return message;
  }
} // namespace

// One "@" with text on both sides, and nothing that can end or split a line
// or a command.
TEST(TandelEmailSender, AddressTable)
{
  struct Row
  {
    // Shown by SCOPED_TRACE when a row fails, as every row runs through the same expectation.
    const char* name;
    QString address;
    bool valid;
  };
  // Some literals are shaped by C++ and Qt rules. In "b\xc3\xbc\x63her" the letter c is written as
  // \x63 because a hex escape swallows every hex digit after it, so "\xbcc" would be read as one
  // escape. The NUL row passes its length, 17 (3 letters, the NUL, 13 more characters); without it
  // the text would end at "ann" and be refused merely for having no at sign. The characters beyond
  // ASCII are appended as QChar, so they do not depend on how a narrow literal is decoded.
  const std::vector<Row> rows = {
    {"plain", "ann@example.test", true},
    {"one character each side", "a@b", true},
    {"dots, plus and digits", "ann.smith+tag9@mail.example.test", true},
    {"non-ASCII letters", QString::fromUtf8("j\xc3\xbcrgen@b\xc3\xbc\x63her.test"), true},
    {"empty", "", false},
    {"no at sign", "ann.example.test", false},
    {"only an at sign", "@", false},
    {"nothing before the at sign", "@example.test", false},
    {"nothing after the at sign", "ann@", false},
    {"two at signs", "ann@mail@example.test", false},
    {"two at signs together", "ann@@example.test", false},
    {"space inside", "ann smith@example.test", false},
    {"leading space", " ann@example.test", false},
    {"trailing space", "ann@example.test ", false},
    {"tab", "ann\t@example.test", false},
    {"CR", "ann@example.test\r", false},
    {"LF", "ann@example.test\nBcc: eve@example.test", false},
    {"CR LF and a command", "ann@example.test\r\nRCPT TO:<eve@example.test>", false},
    {"NUL", QString::fromLatin1("ann\0@example.test", 17), false},
    {"control character", "ann\x01@example.test", false},
    {"DEL", "ann\x7f@example.test", false},
    {"C1 control (next line)", QString("ann@example.test") + QChar(0x85), false},
    {"line separator", QString("ann@example.test") + QChar(0x2028), false},
    {"no-break space", QString("ann") + QChar(0xa0) + "@example.test", false},
    {"in angle brackets", "<ann@example.test>", false},
    {"closing angle bracket", "ann>@example.test", false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EmailSender::isValidEmailAddress(row.address), row.valid);
  }
}

// Each setting that disables sending gives its text as a warning; a refused
// reset also drops the sender of an earlier successful one.
TEST(TandelEmailSender, SettingsTable)
{
  struct Row
  {
    const char* name;
    QString host;
    QString sender;
    QString replyToAddress;
    QString replyToName;
    // Empty means that the settings must be accepted; the expected result of all three checks is
    // derived from this.
    QString expectedError;
  };
  // Each refused row has a single fault, so its text can be tied to one option. The reply-to pair
  // is optional as a whole: both empty is valid, but a name alone ("Help" with no address) makes
  // the empty address count as malformed.
  const std::vector<Row> rows = {
    {"valid", "mail.example.test", "noreply@example.test", "", "", ""},
    {"valid with reply-to", "mail.example.test", "noreply@example.test", "help@example.test", "Help", ""},
    {"no host", "", "noreply@example.test", "", "",
     "Configuration option 'smtp/host' is empty, email sending is disabled"},
    {"no sender", "mail.example.test", "", "", "",
     "Configuration option 'mail/sender-address' is empty, email sending is disabled"},
    {"sender with a header behind it", "mail.example.test", "noreply@example.test\r\nBcc: eve@example.test", "", "",
     "Configuration option 'mail/sender-address' is malformed, email sending is disabled"},
    {"reply-to name without address", "mail.example.test", "noreply@example.test", "", "Help",
     "Configuration option 'mail/reply-to-address' is malformed, email sending is disabled"},
    {"reply-to with a space", "mail.example.test", "noreply@example.test", "help @example.test", "",
     "Configuration option 'mail/reply-to-address' is malformed, email sending is disabled"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Settings settings;
    settings.setSmtpHost(row.host);
    // Present in accepted and refused settings alike. The log is compared as whole lines below, so
    // a password added to a message would break the match.
    settings.setSmtpPassword(secretPassword);
    settings.setMailSenderAddress(row.sender);
    settings.setMailReplyToAddress(row.replyToAddress);
    settings.setMailReplyToName(row.replyToName);
    EmailSender sender;
    // Gives the sender a working configuration first, so that a refused second reset has something
    // to drop. It succeeds with a port nobody listens on, which shows that reset does not need to
    // reach the mail server.
    ASSERT_TRUE(sender.reset(mailSettings(SmtpTest::unusedPort())));
    // Started after the first reset, so only lines from the second reset onwards are compared.
    TestSupport::LogCapture log;
    const bool valid = row.expectedError.isEmpty();
    EXPECT_EQ(sender.reset(settings), valid);
    EXPECT_EQ(sender.isEnabled(), valid);
    // The same verdict without a sender object, with the reason as the error value. The expected
    // log below holds one line although reset and this call have both judged the settings, so the
    // reason must be logged only once between them.
    const auto checked = EmailSender::validateSettings(settings);
    EXPECT_EQ(checked.has_value(), valid);
    // Accepted rows end here: they have no error to read, and a send would try to reach the host
    // named in the row.
    if (valid)
    {
      EXPECT_EQ(log.texts(), QStringList());
      continue;
    }
    EXPECT_EQ(checked.error().toStdString(), row.expectedError.toStdString());
    // No mail server at all is a routine set-up (INFO); a mail server with
    // unusable addresses is for an operator to mend (WARNING).
    const QStringList expected = {"EmailSender # " + row.expectedError};
    if (row.host.isEmpty())
    {
      EXPECT_EQ(log.texts(Torvik::Trace::INFO), expected);
      EXPECT_EQ(log.texts(Torvik::Trace::WARNING), QStringList());
    }
    else
      EXPECT_EQ(log.texts(Torvik::Trace::WARNING), expected);
    // Shows that the earlier configuration is really gone. Had the old sender survived, this send
    // would have tried the unused port and failed with a SendMessageError about connecting.
    EXPECT_EQ(outcomeOf(sender.sendMessage(messageTo("ann@example.test"))),
              "NotConfiguredError: Failed to send email. Email settings are not configured.");
  }
}

// The server's sender delivers over STARTTLS with AUTH, accepting the sink's
// self-signed certificate as the settings allow: the sink sees exactly the
// envelope and the text, with the configured sender and reply-to filled in.
// With no host the sender is disabled and nothing reaches the sink.
TEST(TandelEmailSender, SendsThroughTheSink)
{
  SmtpTest::SinkOptions options;
  options.tls = QStringLiteral("starttls");
  options.auth = true;
  SmtpTest::Sink sink(options);
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  Settings settings = mailSettings(sink.port());
  // TLS checks the certificate against this host name. The log check further down admits the
  // self-signed error alone, so a name mismatch would show there as a second warning.
  settings.setSmtpHost(QStringLiteral("localhost"));
  settings.setSmtpSecurity(Settings::SMTPSecurityStartTls);
  settings.setSmtpAllowSelfSignedCertificates(true);
  settings.setSmtpUsername(SmtpTest::sinkUser);
  settings.setSmtpPassword(SmtpTest::sinkPassword);
  settings.setMailReplyToAddress(QStringLiteral("help@example.test"));
  settings.setMailReplyToName(QStringLiteral("Help Desk"));
  EmailSender sender;
  // Begins before reset, so the password search at the end covers configuration as well as
  // sending.
  TestSupport::LogCapture log;
  ASSERT_TRUE(sender.reset(settings));
  ASSERT_TRUE(sender.isEnabled());

  // The line holding a single dot is deliberate input: in SMTP such a line ends the message. The
  // client has to double the dot and the receiver has to undo that, or the text would stop after
  // "your account is ready." and "Bye" would be lost.
  EXPECT_EQ(outcomeOf(sender.sendMessage(Email::Address("ann@example.test", "Ann"), "Welcome",
                                         "Hello Ann,\nyour account is ready.\n.\nBye")),
            "success");
  // The event list is compared whole, up to QUIT, so the session must have ended before it is
  // read.
  ASSERT_TRUE(sink.waitForEvents("QUIT"));
  // EHLO appears twice because STARTTLS discards what was agreed before encryption. AUTH must come
  // after the second one, so that the credentials travel only inside TLS.
  EXPECT_EQ(sink.eventsOf(1), QStringList({"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "message", "QUIT"}));
  // Stays empty when no message was recorded; the envelope checks after the loop then fail on
  // empty values.
  QJsonObject delivered;
  for (const QJsonObject& record : sink.records())
  {
    if (record.value("event").toString() == "AUTH")
    {
      EXPECT_EQ(record.value("login").toString(), SmtpTest::sinkUser);
      EXPECT_EQ(record.value("password").toString(), SmtpTest::sinkPassword);
    }
    if (record.value("event").toString() == "message")
      delivered = record;
  }
  EXPECT_EQ(delivered.value("mail_from").toString(), "noreply@example.test");
  EXPECT_EQ(delivered.value("rcpt_tos").toVariant().toStringList(), QStringList({"ann@example.test"}));
  // value(0) yields an empty text when nothing arrived, so the assertions on date and boundary
  // report it and no index runs out of range.
  const QString text = QString::fromUtf8(sink.messages().value(0));
  // Date and boundary differ from one message to the next, so they are read from the delivered
  // text and put back into the expected one. The date may be anything up to the line end; the
  // boundary must be 32 lower-case hex digits.
  const QString date = QRegularExpression("\r\nDate: ([^\r]*)\r\n").match(text).captured(1);
  const QString boundary = QRegularExpression("boundary=([0-9a-f]{32})\r\n").match(text).captured(1);
  ASSERT_FALSE(date.isEmpty()) << text.toStdString();
  ASSERT_FALSE(boundary.isEmpty()) << text.toStdString();
  // Compared character by character, so the two spaces after "Reply-To:" and the empty lines at
  // the end count too. The body was given with LF and is expected with CR LF, its dot line intact.
  const QString expected = "From: Zorv Server <noreply@example.test>\r\n"
                           "To: Ann <ann@example.test>\r\n"
                           "Subject: Welcome\r\n"
                           "Reply-To:  Help Desk <help@example.test>\r\n"
                           "MIME-Version: 1.0\r\n"
                           "Date: " +
                           date +
                           "\r\n"
                           "Content-Type: multipart/related; boundary=" +
                           boundary +
                           "\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n"
                           "\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n"
                           "\r\n"
                           "Hello Ann,\r\nyour account is ready.\r\n.\r\nBye\r\n"
                           "--" +
                           boundary +
                           "--\r\n"
                           "\r\n"
                           "\r\n";
  EXPECT_EQ(text.toStdString(), expected.toStdString());
  // Accepting the certificate must leave exactly one warning. Its wording is taken from QSslError,
  // so the check follows the text of the Qt library in use.
  EXPECT_EQ(
    log.texts(Torvik::Trace::WARNING),
    QStringList({"SMTP: Ignored an SSL error (" + QSslError(QSslError::SelfSignedCertificate).errorString() + ")"}));
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList());

  // Only the host changes; sender, credentials and TLS choice stay valid. The empty host alone
  // must therefore switch off a sender that has just delivered.
  settings.setSmtpHost(QString());
  EXPECT_FALSE(sender.reset(settings));
  EXPECT_FALSE(sender.isEnabled());
  EXPECT_EQ(outcomeOf(sender.sendMessage(Email::Address("ann@example.test"), "Welcome", "Hello")),
            "NotConfiguredError: Failed to send email. Email settings are not configured.");
  // Still the one message from before the reset.
  EXPECT_EQ(sink.messages().size(), 1);
  for (const QString& line : log.texts())
    EXPECT_FALSE(line.contains(SmtpTest::sinkPassword)) << line.toStdString();
}

// Every failing send reports its readable reason through the future; the
// password shows in none of them and in no log line.
TEST(TandelEmailSender, FailuresAndThePassword)
{
  struct Row
  {
    const char* name;
    SmtpTest::SinkOptions sink;
    // When false, the row's sink still runs but the settings point to an unused port, so the
    // connection itself fails.
    bool reachable;
    QString user;
    QString password;
    QString recipient;
    /// "%1" is the port.
    QString expectedOutcome;
  };
  SmtpTest::SinkOptions auth;
  auth.auth = true;
  SmtpTest::SinkOptions refusing;
  refusing.auth = true;
  refusing.refuseRecipients = QStringList{QStringLiteral("refused@example.test")};
  // The rows stop a send at successive stages: before any session, at connecting, at login and at
  // the recipient. The login failure names the user but must not name the password.
  const std::vector<Row> rows = {
    {"no recipient", auth, true, SmtpTest::sinkUser, SmtpTest::sinkPassword, QString(),
     "NoRecipientError: Failed to send message: Message has no recipient address"},
    {"nothing listening", SmtpTest::SinkOptions(), false, SmtpTest::sinkUser, secretPassword, "ann@example.test",
     "SendMessageError: SMTP: failed to connect to 127.0.0.1:%1"},
    {"wrong password", auth, true, SmtpTest::sinkUser, secretPassword, "ann@example.test",
     "SendMessageError: SMTP: failed to login to 127.0.0.1:%1 with username mailer"},
    {"refused recipient", refusing, true, SmtpTest::sinkUser, SmtpTest::sinkPassword, "refused@example.test",
     "SendMessageError: SMTP: smtp error: 5 : ClientError"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    SmtpTest::Sink sink(row.sink);
    ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
    // Taken once per row, because the same number goes into the settings and into the expected
    // text.
    const int port = row.reachable ? sink.port() : SmtpTest::unusedPort();
    Settings settings = mailSettings(port);
    settings.setSmtpUsername(row.user);
    settings.setSmtpPassword(row.password);
    TestSupport::LogCapture log;
    EmailSender sender;
    ASSERT_TRUE(sender.reset(settings));
    Email::Message message;
    if (!row.recipient.isEmpty())
      message.addRecipient(Email::Address(row.recipient), Email::Message::To);
    const std::string outcome = outcomeOf(sender.sendMessage(std::move(message)));
    // arg() is called only where a placeholder exists, as Qt prints a warning when there is none
    // to replace.
    const QString expected = row.expectedOutcome.contains("%1") ? row.expectedOutcome.arg(port) : row.expectedOutcome;
    EXPECT_EQ(outcome, expected.toStdString());
    // Needs a non-empty password in each row: an empty text is found at position 0 of any string
    // and would fail the check.
    EXPECT_EQ(outcome.find(row.password.toStdString()), std::string::npos);
    if (row.recipient.isEmpty())
    {
      // Not even a greeting is recorded, so a message without a recipient is refused before the
      // mail server sees a command.
      EXPECT_EQ(sink.records().size(), 0);
    }
    for (const QString& line : log.texts())
      EXPECT_FALSE(line.contains(row.password)) << line.toStdString();
  }
}

// The four account mails at the sink: subject, recipient, and the plain text
// with the link into the web front and the token, CR LF line ends. Disabled
// (also after a failed reset that followed a good one) each fails at once.
TEST(TandelEmailSender, AccountMails)
{
  // The outer braces matter: with parentheses, this line would declare a function named sink and
  // create no object.
  SmtpTest::Sink sink{SmtpTest::SinkOptions()};
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  Settings settings = mailSettings(sink.port());
  // The base of every link in the mails. The port is part of it and has to appear in the links as
  // well.
  settings.setExternalURL(QUrl(QStringLiteral("https://canvas.example.test:8443")));
  EmailSender sender;
  ASSERT_TRUE(sender.reset(settings));
  Tandel::User user;
  user.fullName = QStringLiteral("Ann Example");
  user.email = QStringLiteral("ann@example.test");
  // Contains "-" and "_", which are legal in Base64url tokens and must reach the link unchanged.
  const QString token = QStringLiteral("Zq3-_token-of-43-characters-aaaaaaaaaaaaaaa");
  const QString url = QStringLiteral("https://canvas.example.test:8443");

  struct Mail
  {
    const char* name;
    // A call to repeat and not a finished future: the lambdas capture by reference, so the second
    // loop runs the same four sends against the sender as it is after the refused reset.
    std::function<Async::Future<Async::Unit>()> send;
    QString recipient;
    QString subject;
    QString body;
  };
  // The address change mail goes to the new address, while the other three go to the one stored in
  // the user. The greeting uses the full name in the first three; the test mail has none.
  const std::vector<Mail> mails = {
    {"new user", [&] { return sender.sendNewUserConfirmMessage(user, token); }, "ann@example.test",
     "Confirm your email address for Tessary Connect",
     "Hi Ann Example\r\n\r\nThank you for registering to Tessary Connect. Please open the link below to confirm your "
     "email address and activate your account.\r\n\r\n" +
       url + "/users/confirm-new-user?token=" + token + "\r\n"},
    {"new address", [&] { return sender.sendEmailChangeConfirmMessage(user, "ann.new@example.test", token); },
     "ann.new@example.test", "Confirm your new email address for Tessary Connect",
     "Hi Ann Example\r\n\r\nYou asked to change your email address to ann.new@example.test.\r\n\r\nPlease open the "
     "link below to confirm this new email address.\r\n\r\n" +
       url + "/users/confirm-new-email?token=" + token + "\r\n"},
    {"password reset", [&] { return sender.sendPasswordResetMessage(user, token); }, "ann@example.test",
     "Reset your Tessary Connect password",
     "Hi Ann Example\r\n\r\nYou can reset your password using this link: " + url + "/users/password/reset?token=" +
       token + "\r\n\r\nIf you didn't request a password reset, you can just ignore this email.\r\n"},
    {"test", [&] { return sender.sendTestEmail(user); }, "ann@example.test", "Tessary test",
     "This is a test email sent by Tessary\r\nTessary URL: " + url},
  };
  for (size_t i = 0; i < mails.size(); ++i)
  {
    const Mail& mail = mails[i];
    SCOPED_TRACE(mail.name);
    ASSERT_EQ(outcomeOf(mail.send()), "success");
    // The count is cumulative: the mail at index 2 waits for three message events. Each mail is
    // sent and recorded before the next, so index i in the sink matches index i in the table.
    ASSERT_TRUE(sink.waitForEvents("message", int(i) + 1));
    const QString text = QString::fromUtf8(sink.messages().value(int(i)));
    EXPECT_TRUE(text.startsWith("From: Zorv Server <noreply@example.test>\r\nTo: Ann Example <" + mail.recipient +
                                ">\r\nSubject: " + mail.subject + "\r\n"))
      << text.toStdString();
    const QString boundary = QRegularExpression("boundary=([0-9a-f]{32})\r\n").match(text).captured(1);
    ASSERT_FALSE(boundary.isEmpty()) << text.toStdString();
    const QString part = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    // The body starts right after these part headers and their empty line, and runs to the closing
    // boundary located below.
    const qsizetype start = text.indexOf(part);
    ASSERT_GE(start, 0) << text.toStdString();
    const qsizetype end = text.indexOf("\r\n--" + boundary + "--", start);
    // The text's own last line end and the one the part adds are one.
    QString body = text.mid(start + part.size(), end - start - part.size());
    // Cutting at CR LF plus boundary removes one line end. The first three texts end in CR LF and
    // so match by the second comparison; the test mail ends with the URL, without a line end, and
    // matches by the first.
    EXPECT_TRUE(body == mail.body || body + "\r\n" == mail.body) << body.toStdString();
  }
  // Collected from the envelope and not from the To header, as the envelope decides where a mail
  // is delivered.
  QStringList recipients;
  for (const QJsonObject& record : sink.records())
    if (record.value("event").toString() == "message")
      recipients << record.value("rcpt_tos").toVariant().toStringList();
  EXPECT_EQ(recipients,
            QStringList({"ann@example.test", "ann.new@example.test", "ann@example.test", "ann@example.test"}));

  // Has no at sign, so the reset is refused although the same sender has just delivered four
  // mails.
  settings.setMailSenderAddress(QStringLiteral("not an address"));
  EXPECT_FALSE(sender.reset(settings));
  for (const Mail& mail : mails)
    EXPECT_EQ(outcomeOf(mail.send()), "NotConfiguredError: Failed to send email. Email settings are not configured.")
      << mail.name;
  // The four sends after the refused reset added nothing.
  EXPECT_EQ(sink.messages().size(), 4);
}

// The stop ends what the sender holds before it returns: the send in progress
// runs to its end and the queued ones fail, so every future has its outcome
// at once; later sends fail as with no configuration.
TEST(TandelEmailSender, StopGivesEveryQueuedSendItsOutcome)
{
  SmtpTest::Sink sink{SmtpTest::SinkOptions()};
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  EmailSender sender;
  ASSERT_TRUE(sender.reset(mailSettings(sink.port())));
  std::vector<Async::Future<Async::Unit>> sends;
  // Nothing is awaited between the sends, so the stop can meet some of them still queued. How many
  // get through depends on timing, which is why the test counts them and fixes no number.
  for (int i = 0; i < 5; ++i)
    sends.push_back(sender.sendMessage(messageTo(QStringLiteral("ann%1@example.test").arg(i))));
  sender.stop();
  EXPECT_FALSE(sender.isEnabled());
  int delivered = 0;
  for (Async::Future<Async::Unit>& send : sends)
  {
    // Checked without waiting, because stop() itself must not return before each future has its
    // outcome.
    ASSERT_TRUE(send.isReady());
    // Every send has to end in one of two ways: delivered, or failed with a broken promise. With
    // two delivered, for example, the other three must all be broken promises.
    if (send.hasValue())
      ++delivered;
    else
      EXPECT_TRUE(send.result().exception().is<Async::BrokenPromise>()) << outcomeOf(std::move(send));
  }
  // The sink records what it accepted on its own time.
  EXPECT_TRUE(TestSupport::waitUntil([&] { return sink.messages().size() >= delivered; }));
  // The wait above ends at "at least"; this demands equality, so a send whose future failed must
  // not have been recorded as a message.
  EXPECT_EQ(sink.messages().size(), delivered);
  EXPECT_EQ(outcomeOf(sender.sendMessage(messageTo(QStringLiteral("bob@example.test")))),
            "NotConfiguredError: Failed to send email. Email settings are not configured.");
}
