// SendQueueTest.cpp - the sender's queue and worker thread against the
// recording sink and the scripted raw peer: order, the status of every
// outcome, the TLS error policy, shutdown, and where the password never shows.
#include "SmtpTestSupport.hpp"

#include <Courio/Sender.hpp>

#include <Async/FutureException.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QSslCertificate>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace SmtpTest;

namespace
{
  const char* const secretPassword = "hunter2-do-not-log";

  Email::Message messageTo(const QString& to, const QString& subject = QStringLiteral("Subject"))
  {
    Email::Message message;
    message.setSender(Email::Address("from@example.test", "From"));
    message.addRecipient(Email::Address(to), Email::Message::To);
    message.setSubject(subject);
    message.setContent("Body of " + subject);
    return message;
  }

  /// Waits for the status of one queued message.
  Email::Sender::SendStatus statusOf(Async::Future<Email::Sender::SendStatus> future)
  {
    future.wait(std::chrono::seconds(60));
    if (!future.isReady() || !future.hasValue())
    {
      ADD_FAILURE() << "no status";
      return {false, QStringLiteral("no status")};
    }
    return std::move(future).value();
  }

  void pointAt(Email::Sender& sender, const QString& host, int port, Email::Sender::EncryptionType type)
  {
    sender.setSmtpHost(host);
    sender.setSmtpPort(port);
    sender.setEncryptionType(type);
    sender.setConnectionTimeout(10.0f);
    sender.setResponseTimeout(10.0f);
    sender.setSendMessageTimeout(10.0f);
  }

  /// No status text and no log line holds the password.
  void expectNoPassword(const TestSupport::LogCapture& log, const Email::Sender::SendStatus& status)
  {
    EXPECT_FALSE(status.errorText.contains(secretPassword)) << status.errorText.toStdString();
    for (const QString& text : log.texts())
      EXPECT_FALSE(text.contains(secretPassword)) << text.toStdString();
  }
} // namespace

// Two messages queued back to back go out in that order over two connections;
// the second future completes after the first. No login without credentials.
TEST(EmailSendQueue, FifoOverTwoConnections)
{
  Sink sink;
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  Email::Sender sender;
  pointAt(sender, "127.0.0.1", sink.port(), Email::Sender::None);
  std::mutex mutex;
  std::vector<int> completed;
  auto first = sender.queueMessage(messageTo("one@example.test", "First")).thenValue([&](Email::Sender::SendStatus s) {
    std::lock_guard lock(mutex);
    completed.push_back(1);
    return s;
  });
  auto second =
    sender.queueMessage(messageTo("two@example.test", "Second")).thenValue([&](Email::Sender::SendStatus s) {
      std::lock_guard lock(mutex);
      completed.push_back(2);
      return s;
    });
  const Email::Sender::SendStatus firstStatus = statusOf(std::move(first));
  const Email::Sender::SendStatus secondStatus = statusOf(std::move(second));
  EXPECT_TRUE(firstStatus.success) << firstStatus.errorText.toStdString();
  EXPECT_TRUE(firstStatus.errorText.isEmpty());
  EXPECT_TRUE(secondStatus.success) << secondStatus.errorText.toStdString();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(completed, std::vector<int>({1, 2}));
  }
  ASSERT_TRUE(sink.waitForEvents("QUIT", 2));
  EXPECT_EQ(sink.eventsOf(1), QStringList({"EHLO", "MAIL", "RCPT", "message", "QUIT"}));
  EXPECT_EQ(sink.eventsOf(2), QStringList({"EHLO", "MAIL", "RCPT", "message", "QUIT"}));
  const QList<QByteArray> messages = sink.messages();
  ASSERT_EQ(messages.size(), 2);
  EXPECT_TRUE(messages[0].contains("Subject: First\r\n"));
  EXPECT_TRUE(messages[1].contains("Subject: Second\r\n"));
}

// The settings travel with the message as they were when it was queued.
TEST(EmailSendQueue, SettingsSnapshotAtQueueTime)
{
  Sink sink;
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  Email::Sender sender;
  pointAt(sender, "127.0.0.1", sink.port(), Email::Sender::None);
  auto future = sender.queueMessage(messageTo("one@example.test"));
  sender.setSmtpHost("host.invalid");
  sender.setSmtpPort(unusedPort());
  sender.setEncryptionType(Email::Sender::Ssl);
  const Email::Sender::SendStatus status = statusOf(std::move(future));
  EXPECT_TRUE(status.success) << status.errorText.toStdString();
  EXPECT_EQ(sink.messages().size(), 1);
}

// Every outcome gives its status text; the password shows in none of them nor
// in any log line.
TEST(EmailSendQueue, StatusOfEveryOutcome)
{
  struct Row
  {
    const char* name;
    SinkOptions sink;
    bool reachable;
    QString user;
    QString password;
    QString recipient;
    /// "%1" is the port.
    QString expectedText;
    QStringList expectedEvents;
  };
  SinkOptions auth;
  auth.auth = true;
  SinkOptions refusing;
  refusing.refuseRecipients = QStringList{QStringLiteral("refused@example.test")};
  SinkOptions busy;
  busy.mail4xx = true;
  const std::vector<Row> rows = {
    {"success with AUTH PLAIN",
     auth,
     true,
     sinkUser,
     sinkPassword,
     "to@example.test",
     QString(),
     {"EHLO", "AUTH", "MAIL", "RCPT", "message", "QUIT"}},
    {"nothing listening",
     SinkOptions(),
     false,
     "user",
     secretPassword,
     "to@example.test",
     "SMTP: failed to connect to 127.0.0.1:%1",
     {}},
    {"wrong password",
     auth,
     true,
     sinkUser,
     secretPassword,
     "to@example.test",
     "SMTP: failed to login to 127.0.0.1:%1 with username mailer",
     {"EHLO", "AUTH", "QUIT"}},
    {"refused recipient",
     refusing,
     true,
     QString(),
     QString(),
     "refused@example.test",
     "SMTP: smtp error: 5 : ClientError",
     {"EHLO", "MAIL", "RCPT", "QUIT"}},
    {"MAIL refused for now",
     busy,
     true,
     QString(),
     QString(),
     "to@example.test",
     "SMTP: smtp error: 4 : ServerError",
     {"EHLO", "MAIL", "QUIT"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    Sink sink(row.sink);
    ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
    const int port = row.reachable ? sink.port() : unusedPort();
    Email::Sender sender;
    pointAt(sender, "127.0.0.1", port, Email::Sender::None);
    sender.setSmtpUsername(row.user);
    sender.setSmtpPassword(row.password);
    const Email::Sender::SendStatus status = statusOf(sender.queueMessage(messageTo(row.recipient)));
    EXPECT_EQ(status.success, row.expectedText.isEmpty());
    const QString expectedText = row.expectedText.contains("%1") ? row.expectedText.arg(port) : row.expectedText;
    EXPECT_EQ(status.errorText.toStdString(), expectedText.toStdString());
    if (!row.expectedEvents.isEmpty())
    {
      ASSERT_TRUE(sink.waitForEvents("QUIT"));
    }
    EXPECT_EQ(sink.eventsOf(1), row.expectedEvents);
    expectNoPassword(log, status);
    // Credentials over a connection without TLS: one warning, with host and
    // port only.
    const QStringList warnings = log.texts(Torvik::Trace::WARNING);
    if (row.reachable && !row.user.isEmpty())
    {
      EXPECT_EQ(warnings,
                QStringList({QString("SMTP: logging in to 127.0.0.1:%1 over a connection without TLS").arg(port)}));
    }
    for (const QJsonObject& record : sink.records())
      if (record.value("event").toString() == "AUTH")
      {
        EXPECT_EQ(record.value("mechanism").toString(), "PLAIN");
        EXPECT_EQ(record.value("login").toString(), row.user);
        EXPECT_EQ(record.value("password").toString(), row.password);
      }
  }
}

// A send that fails without a client error signal reports the server's last
// reply line.
TEST(EmailSendQueue, FailureWithoutSignalReportsTheResponse)
{
  ScriptedPeer peer({send("220 peer\r\n"), readLine(), send("250 peer\r\n"), readLine(), send("250 ok\r\n"), readLine(),
                     send("250 ok\r\n"), readLine(), send("354 go\r\n"), readData(), send("299 odd\r\n"), readLine()});
  Email::Sender sender;
  pointAt(sender, "127.0.0.1", peer.port(), Email::Sender::None);
  const Email::Sender::SendStatus status = statusOf(sender.queueMessage(messageTo("to@example.test")));
  EXPECT_FALSE(status.success);
  EXPECT_EQ(status.errorText.toStdString(),
            QString("SMTP: failed to send message via 127.0.0.1:%1. Server response was '299 odd\r\n'")
              .arg(peer.port())
              .toStdString());
  EXPECT_TRUE(peer.transcript().endsWith("\r\n.\r\nQUIT\r\n"));
}

// Destroying the sender while a job is being sent waits for its status; the
// jobs behind it fail with BrokenPromise and are never sent.
TEST(EmailSendQueue, DestroyingTheSenderMidSend)
{
  ScriptedPeer peer({send("220 peer\r\n"), readLine(), hold()});
  auto sender = std::make_unique<Email::Sender>();
  pointAt(*sender, "127.0.0.1", peer.port(), Email::Sender::None);
  sender->setResponseTimeout(1.0f);
  auto first = sender->queueMessage(messageTo("one@example.test"));
  auto second = sender->queueMessage(messageTo("two@example.test"));
  auto third = sender->queueMessage(messageTo("three@example.test"));
  ASSERT_TRUE(peer.waitForReceived("EHLO"));
  sender.reset();
  ASSERT_TRUE(first.isReady());
  ASSERT_TRUE(first.hasValue());
  EXPECT_FALSE(first.value().success);
  EXPECT_EQ(first.value().errorText.toStdString(),
            QString("SMTP: failed to connect to 127.0.0.1:%1").arg(peer.port()).toStdString());
  for (auto* future : {&second, &third})
  {
    ASSERT_TRUE(future->isReady());
    ASSERT_TRUE(future->hasException());
    EXPECT_TRUE(future->result().exception().is<Async::BrokenPromise>());
  }
  EXPECT_EQ(peer.transcript().toStdString(), "EHLO localhost\r\n");
}

namespace
{
  struct TlsRow
  {
    const char* name;
    /// The sink's certificate: self-signed for localhost, or the test CA's for
    /// another host.
    bool otherHost;
    bool ignoreAll;
    QList<QSslError> accepted;
    bool success;
    QStringList warnings;
    QStringList errors;
  };

  QString ignored(const QString& text) { return "SMTP: Ignored an SSL error (" + text + ")"; }

  QString refused(const QString& text) { return "SMTP: SSL error (" + text + ")"; }
} // namespace

// The TLS error policy over STARTTLS: listed codes are accepted with a warning
// each, an unlisted one fails the handshake and is logged as an error.
TEST(EmailSendQueue, TlsErrorPolicy)
{
  const QString selfSigned = QSslError(QSslError::SelfSignedCertificate).errorString();
  const QString noIssuer = QSslError(QSslError::UnableToGetLocalIssuerCertificate).errorString();
  const QString firstCert = QSslError(QSslError::UnableToVerifyFirstCertificate).errorString();
  const QString mismatch = QSslError(QSslError::HostNameMismatch).errorString();
  const QList<QSslError> caErrors = {QSslError(QSslError::UnableToGetLocalIssuerCertificate),
                                     QSslError(QSslError::UnableToVerifyFirstCertificate)};
  const QList<QSslError> selfSignedCode = {QSslError(QSslError::SelfSignedCertificate)};
  const QList<QSslError> otherCode = {QSslError(QSslError::CertificateExpired)};
  const std::vector<TlsRow> rows = {
    {"listed self-signed code", false, false, selfSignedCode, true, {ignored(selfSigned)}, {}},
    {"listed self-signed code with its certificate", false, false, {}, true, {ignored(selfSigned)}, {}},
    {"an extra unlisted error",
     true,
     false,
     caErrors,
     false,
     {ignored(noIssuer), ignored(firstCert)},
     {refused(mismatch)}},
    {"the flag with an empty list",
     true,
     true,
     {},
     true,
     {ignored(noIssuer), ignored(firstCert), ignored(mismatch)},
     {}},
    {"the flag with a list: only listed errors", false, true, otherCode, false, {}, {refused(selfSigned)}},
    {"neither list nor flag", false, false, {}, false, {}, {refused(selfSigned)}},
  };
  const QSslCertificate selfSignedCertificate = QSslCertificate::fromPath(certificates().selfSignedCert).value(0);
  ASSERT_FALSE(selfSignedCertificate.isNull());
  for (const TlsRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    SinkOptions options;
    options.tls = "starttls";
    if (row.otherHost)
    {
      options.cert = certificates().otherHostCert;
      options.key = certificates().otherHostKey;
    }
    Sink sink(options);
    ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
    Email::Sender sender;
    pointAt(sender, "localhost", sink.port(), Email::Sender::Tls);
    sender.setIgnoreSslErrors(row.ignoreAll);
    QList<QSslError> accepted = row.accepted;
    if (std::string(row.name).find("with its certificate") != std::string::npos)
      accepted = {QSslError(QSslError::SelfSignedCertificate, selfSignedCertificate)};
    sender.setIgnoredSslErrors(accepted);
    TestSupport::LogCapture log;
    const Email::Sender::SendStatus status = statusOf(sender.queueMessage(messageTo("to@example.test")));
    EXPECT_EQ(status.success, row.success) << status.errorText.toStdString();
    if (!row.success)
    {
      EXPECT_EQ(status.errorText.toStdString(),
                QString("SMTP: failed to connect to localhost:%1").arg(sink.port()).toStdString());
    }
    QStringList warnings = log.texts(Torvik::Trace::WARNING);
    QStringList errors = log.texts(Torvik::Trace::ERROR);
    warnings.sort();
    errors.sort();
    QStringList expectedWarnings = row.warnings;
    expectedWarnings.sort();
    EXPECT_EQ(warnings, expectedWarnings);
    EXPECT_EQ(errors, row.errors);
    EXPECT_EQ(sink.messages().size(), row.success ? 1 : 0);
  }
}

// End to end: Cc, Bcc and an attachment over STARTTLS with AUTH PLAIN, the
// self-signed certificate accepted through the list. The sink sees exactly the
// envelope recipients and the MIME text; without the list the same send fails.
TEST(EmailSendQueue, EndToEndOverStartTls)
{
  SinkOptions options;
  options.tls = "starttls";
  options.auth = true;
  Sink sink(options);
  ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
  Email::Sender sender;
  pointAt(sender, "localhost", sink.port(), Email::Sender::Tls);
  sender.setSmtpUsername(sinkUser);
  sender.setSmtpPassword(sinkPassword);
  sender.setIgnoredSslErrors({QSslError(QSslError::SelfSignedCertificate)});
  sender.setEmailSenderAddress("noreply@example.test");
  sender.setEmailSenderName("Zorv Server");
  sender.setEmailSubject("Your report");
  sender.setEmailTemplate("Hello,\nthe report is attached.\n.\nBye");

  const auto makeMessage = [&sender]() {
    Email::Message message = sender.templateMessage();
    message.addRecipient(Email::Address("ann@example.test", "Ann"), Email::Message::To);
    message.addRecipient(Email::Address("bob@example.test"), Email::Message::Cc);
    message.addRecipient(Email::Address("hidden@example.test", "Hidden"), Email::Message::Bcc);
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData("report bytes\x01\x02");
    message.addAttachment("report.bin", std::move(buffer), "application/octet-stream");
    return message;
  };
  TestSupport::LogCapture log;
  const Email::Sender::SendStatus status = statusOf(sender.queueMessage(makeMessage()));
  ASSERT_TRUE(status.success) << status.errorText.toStdString();
  ASSERT_TRUE(sink.waitForEvents("QUIT"));
  EXPECT_EQ(sink.eventsOf(1),
            QStringList({"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "RCPT", "message", "QUIT"}));
  QJsonObject delivered;
  for (const QJsonObject& record : sink.records())
    if (record.value("event").toString() == "message")
      delivered = record;
  EXPECT_EQ(delivered.value("mail_from").toString(), "noreply@example.test");
  EXPECT_EQ(delivered.value("rcpt_tos").toVariant().toStringList(),
            QStringList({"ann@example.test", "bob@example.test", "hidden@example.test"}));
  EXPECT_EQ(
    log.texts(Torvik::Trace::WARNING),
    QStringList({"SMTP: Ignored an SSL error (" + QSslError(QSslError::SelfSignedCertificate).errorString() + ")"}));

  const QString text = QString::fromUtf8(sink.messages().value(0));
  const QString date = QRegularExpression("\r\nDate: ([^\r]*)\r\n").match(text).captured(1);
  const QString boundary = QRegularExpression("boundary=([0-9a-f]{32})\r\n").match(text).captured(1);
  ASSERT_FALSE(date.isEmpty());
  ASSERT_FALSE(boundary.isEmpty());
  const QString expected = "From: Zorv Server <noreply@example.test>\r\n"
                           "To: Ann <ann@example.test>\r\n"
                           "Cc: <bob@example.test>\r\n"
                           "Subject: Your report\r\n"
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
                           "Hello,\r\nthe report is attached.\r\n.\r\nBye\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Type: application/octet-stream; name=\"report.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n"
                           "Content-disposition: attachment\r\n"
                           "\r\n"
                           "cmVwb3J0IGJ5dGVzAQI=\r\n"
                           "--" +
                           boundary +
                           "--\r\n"
                           "\r\n"
                           "\r\n";
  EXPECT_EQ(text.toStdString(), expected.toStdString());
  EXPECT_FALSE(text.contains("hidden"));

  // With an empty list and the flag off the same send fails at the handshake.
  sender.setIgnoredSslErrors({});
  const Email::Sender::SendStatus refusedStatus = statusOf(sender.queueMessage(makeMessage()));
  EXPECT_FALSE(refusedStatus.success);
  EXPECT_EQ(refusedStatus.errorText.toStdString(),
            QString("SMTP: failed to connect to localhost:%1").arg(sink.port()).toStdString());
  EXPECT_EQ(sink.messages().size(), 1);
  for (const QString& line : log.texts())
    EXPECT_FALSE(line.contains(sinkPassword)) << line.toStdString();
}
