// SmtpClientTest.cpp - the SMTP client against a scripted raw peer (exact
// bytes, refusals, silence, trickling and flooding replies) and against the
// recording sink (the three connection types).
#include "SmtpTestSupport.hpp"

#include <Postwick/EmailAddress.hpp>
#include <Postwick/MimeMessage.hpp>
#include <Postwick/MimeText.hpp>
#include <Postwick/SmtpClient.hpp>

#include <QtCore/QRegularExpression>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <vector>

using namespace SmtpTest;

namespace
{
  // Turns bytes into a std::string with its full length, so gtest prints them readably and
  // embedded NUL bytes count in the comparison.
  std::string str(const QByteArray& bytes) { return bytes.toStdString(); }

  /// The errors a client signalled, in order.
  struct SignalLog
  {
    explicit SignalLog(SmtpClient& client)
    {
      // The lambda keeps a pointer to this log and the connection has no context object, so it
      // lasts as long as the client. The log must not be moved, and must outlive every signal the
      // client can still emit.
      QObject::connect(&client, &SmtpClient::smtpError, [this](SmtpClient::SmtpError e) { errors.push_back(e); });
    }
    // Repeated errors are kept, since several tests expect two signals for a single failure,
    // sometimes the same one twice.
    std::vector<SmtpClient::SmtpError> errors;
  };

  const QByteArray greeting = "220 peer.test ready\r\n";
  // A "-" after the code marks a line with more to follow, a space the last one. The client has to
  // read all three lines before its next command.
  const QByteArray ehloReply = "250-peer.test\r\n250-AUTH PLAIN LOGIN\r\n250 OK\r\n";

  /// Sender, To a and b, Cc c, Bcc d, and a plain-text root.
  struct TestMessage
  {
    // The message stores a pointer to the body member. Members are destroyed in reverse order, so
    // with body declared first the message goes before the text it points to.
    explicit TestMessage(const QString& bodyText = "Body") : body(bodyText)
    {
      message.setContent(&body);
      message.setSender(new EmailAddress("from@example.test", "From"));
      message.addRecipient(new EmailAddress("a@example.test"));
      message.addRecipient(new EmailAddress("b@example.test"));
      message.addRecipient(new EmailAddress("c@example.test"), MimeMessage::Cc);
      message.addRecipient(new EmailAddress("d@example.test"), MimeMessage::Bcc);
    }
    MimeText body;
    // Built without the automatic multipart root, so the text set in the constructor is the whole
    // content.
    MimeMessage message{false};
  };

  // Returns the client by pointer so that a test can destroy it at a chosen moment, normally just
  // before it reads the peer's transcript.
  std::unique_ptr<SmtpClient> clientFor(const ScriptedPeer& peer, int responseTimeoutMs = 5000)
  {
    auto client = std::make_unique<SmtpClient>("127.0.0.1", peer.port(), SmtpClient::PlainConnection);
    client->setResponseTimeout(responseTimeoutMs);
    client->setConnectionTimeout(5000);
    return client;
  }
} // namespace

// A whole plain conversation with AUTH PLAIN, byte for byte: recipients in the
// order To, Cc, Bcc (with its space), the text with every line end as CR LF and
// every line starting with "." doubled, even behind a bare LF or CR.
TEST(SmtpClient, PlainConversationBytes)
{
  // The steps pair each reply with the line the client sends next. Replies go out by position and
  // not by what was received, so a command added or dropped in the client shifts the whole script.
  // The final readLine takes QUIT.
  ScriptedPeer peer({send(greeting),           readLine(), send(ehloReply),        readLine(),
                     send("235 2.7.0 ok\r\n"), readLine(), send("250 ok\r\n"),     readLine(),
                     send("250 ok\r\n"),       readLine(), send("250 ok\r\n"),     readLine(),
                     send("250 ok\r\n"),       readLine(), send("250 ok\r\n"),     readLine(),
                     send("354 go\r\n"),       readData(), send("250 queued\r\n"), readLine()});
  auto client = clientFor(peer);
  SignalLog log(*client);
  // Mixes LF, CR LF and a bare CR with leading dots. The line ".first" must arrive as "..first", a
  // line of just "." as "..", and "..two" as "...two".
  TestMessage test(".first\nline\n.hidden\r\n.\nlast\r.x\r\n..two");
  ASSERT_TRUE(client->connectToHost());
  // The last line of a multi-line reply stays readable.
  EXPECT_EQ(client->getResponseCode(), 250);
  EXPECT_EQ(client->getResponseText().toStdString(), "250 OK\r\n");
  ASSERT_TRUE(client->login(sinkUser, sinkPassword, SmtpClient::AuthPlain));
  ASSERT_TRUE(client->sendMail(test.message));
  // After sendMail the readable reply is the one to the final ".", not the 354 that answered DATA.
  EXPECT_EQ(client->getResponseText().toStdString(), "250 queued\r\n");
  client->quit();
  // Destroying the client closes its socket, so the conversation is over before the transcript is
  // read. The log is still alive at this point.
  client.reset();
  const QByteArray transcript = peer.transcript();
  EXPECT_TRUE(log.errors.empty());

  // PLAIN carries user and password in one token on the command line, so login takes a single
  // reply. There is one RCPT for each recipient, and d, the Bcc one, is among them.
  const QByteArray commands = "EHLO localhost\r\n"
                              "AUTH PLAIN AG1haWxlcgBzM2NyZXQgcGFzcw==\r\n"
                              "MAIL FROM: <from@example.test>\r\n"
                              "RCPT TO:<a@example.test>\r\n"
                              "RCPT TO:<b@example.test>\r\n"
                              "RCPT TO:<c@example.test>\r\n"
                              "RCPT TO: <d@example.test>\r\n"
                              "DATA\r\n";
  // The commands are compared as a prefix, because the data after them holds a date that cannot be
  // written down in advance.
  ASSERT_TRUE(transcript.startsWith(commands)) << str(transcript);
  const QByteArray data = transcript.mid(commands.size());
  // The date line is taken from the received text and put into the expected one, so its value is
  // not checked here, only its place among the headers.
  const QByteArray date = QRegularExpression("Date: [^\r]*\r\n").match(QString::fromUtf8(data)).captured(0).toUtf8();
  ASSERT_FALSE(date.isEmpty()) << str(data);
  // The Bcc recipient is missing from the headers although it had its RCPT command. The text
  // already ends with CR LF and another follows it, which gives the empty line before the final
  // "."; that dot is the only one left single.
  const QByteArray expectedData = "From: From <from@example.test>\r\n"
                                  "To: <a@example.test>, <b@example.test>\r\n"
                                  "Cc: <c@example.test>\r\n"
                                  "Subject: \r\n"
                                  "MIME-Version: 1.0\r\n" +
                                  date +
                                  "Content-Type: text/plain; charset=utf-8\r\n"
                                  "Content-Transfer-Encoding: 8bit\r\n"
                                  "\r\n"
                                  "..first\r\nline\r\n..hidden\r\n..\r\nlast\r\n..x\r\n...two\r\n"
                                  "\r\n"
                                  ".\r\n"
                                  "QUIT\r\n";
  EXPECT_EQ(str(data), str(expectedData));
}

// AUTH LOGIN sends the user and the password each in Base64 after a 334.
TEST(SmtpClient, AuthLoginBytes)
{
  // LOGIN takes three round trips: the command, the user and the password. The two 334 replies ask
  // for the values, and the 235 accepts them.
  ScriptedPeer peer({send(greeting), readLine(), send(ehloReply), readLine(), send("334 VXNlcm5hbWU6\r\n"), readLine(),
                     send("334 UGFzc3dvcmQ6\r\n"), readLine(), send("235 ok\r\n"), readLine()});
  auto client = clientFor(peer);
  // Here the credentials and the method come from the setters, and login is called without
  // arguments.
  client->setUser(sinkUser);
  client->setPassword(sinkPassword);
  client->setAuthMethod(SmtpClient::AuthLogin);
  ASSERT_TRUE(client->connectToHost());
  ASSERT_TRUE(client->login());
  client->quit();
  client.reset();
  EXPECT_EQ(str(peer.transcript()), "EHLO localhost\r\nAUTH LOGIN\r\nbWFpbGVy\r\nczNjcmV0IHBhc3M=\r\nQUIT\r\n");
}

// A method that is neither PLAIN nor LOGIN sends nothing and succeeds.
TEST(SmtpClient, UnknownAuthMethodSendsNothing)
{
  // The script has no reply for a login, and after EHLO it reads one more line, which has to be
  // QUIT. A client that sent something here would show it in the transcript.
  ScriptedPeer peer({send(greeting), readLine(), send(ehloReply), readLine()});
  auto client = clientFor(peer);
  ASSERT_TRUE(client->connectToHost());
  EXPECT_TRUE(client->login("u", "p", static_cast<SmtpClient::AuthMethod>(2)));
  client->quit();
  client.reset();
  EXPECT_EQ(str(peer.transcript()), "EHLO localhost\r\nQUIT\r\n");
}

namespace
{
  // The step that a row expects to fail. The steps before it must succeed, and those after it are
  // not tried.
  enum class Stage
  {
    Connect,
    Login,
    Send,
  };

  // One refused conversation: what the peer says, where the client must stop, and what it must
  // have signalled and sent by then.
  struct RefusalRow
  {
    const char* name;
    std::vector<Step> script;
    Stage failingStage;
    // Compared as a whole list, so both the order and the number of signals count.
    std::vector<SmtpClient::SmtpError> expectedSignals;
    // All the client sent, from its first byte on; empty when the greeting itself is refused.
    QByteArray transcript;
    int responseCode;
  };
} // namespace

// Each refusal fails its step with the signals in this order, and nothing is
// sent after it but QUIT.
TEST(SmtpClient, Refusals)
{
  using E = SmtpClient::SmtpError;
  const QByteArray upToRcpt = "EHLO localhost\r\nMAIL FROM: <from@example.test>\r\n";
  // A 4xx reply signals ServerError and a 5xx reply ClientError. After that, a failed connection
  // step adds ServerError and a failed login AuthenticationFailedError, while a failed sendMail
  // adds nothing. A 421 greeting therefore gives ServerError twice, and the 200 greeting only the
  // one of the step.
  const std::vector<RefusalRow> rows = {
    {"greeting 554", {send("554 go away\r\n"), readLine()}, Stage::Connect, {E::ClientError, E::ServerError}, "", 554},
    {"greeting 421", {send("421 busy\r\n"), readLine()}, Stage::Connect, {E::ServerError, E::ServerError}, "", 421},
    {"greeting of another code", {send("200 hm\r\n"), readLine()}, Stage::Connect, {E::ServerError}, "", 200},
    {"EHLO 550",
     {send(greeting), readLine(), send("550 no\r\n"), readLine()},
     Stage::Connect,
     {E::ClientError, E::ServerError},
     "EHLO localhost\r\n",
     550},
    {"login 535",
     {send(greeting), readLine(), send(ehloReply), readLine(), send("535 bad credentials\r\n"), readLine()},
     Stage::Login,
     {E::ClientError, E::AuthenticationFailedError},
     "EHLO localhost\r\nAUTH PLAIN AG1haWxlcgBzM2NyZXQgcGFzcw==\r\nQUIT\r\n",
     535},
    {"login 454",
     {send(greeting), readLine(), send(ehloReply), readLine(), send("454 later\r\n"), readLine()},
     Stage::Login,
     {E::ServerError, E::AuthenticationFailedError},
     "EHLO localhost\r\nAUTH PLAIN AG1haWxlcgBzM2NyZXQgcGFzcw==\r\nQUIT\r\n",
     454},
    {"MAIL 451",
     {send(greeting), readLine(), send(ehloReply), readLine(), send("451 later\r\n"), readLine()},
     Stage::Send,
     {E::ServerError},
     upToRcpt + "QUIT\r\n",
     451},
    {"second To recipient refused: no Cc is tried",
     {send(greeting), readLine(), send(ehloReply), readLine(), send("250 ok\r\n"), readLine(), send("250 ok\r\n"),
      readLine(), send("550 no such user\r\n"), readLine()},
     Stage::Send,
     {E::ClientError},
     upToRcpt + "RCPT TO:<a@example.test>\r\nRCPT TO:<b@example.test>\r\nQUIT\r\n",
     550},
    {"DATA 554",
     {send(greeting), readLine(), send(ehloReply), readLine(), send("250 ok\r\n"), readLine(), send("250 ok\r\n"),
      readLine(), send("250 ok\r\n"), readLine(), send("250 ok\r\n"), readLine(), send("250 ok\r\n"), readLine(),
      send("554 no data\r\n"), readLine()},
     Stage::Send,
     {E::ClientError},
     upToRcpt + "RCPT TO:<a@example.test>\r\nRCPT TO:<b@example.test>\r\nRCPT TO:<c@example.test>\r\n"
                "RCPT TO: <d@example.test>\r\nDATA\r\nQUIT\r\n",
     554},
  };
  for (const RefusalRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    ScriptedPeer peer(row.script);
    auto client = clientFor(peer);
    SignalLog log(*client);
    TestMessage test;
    bool connected = client->connectToHost();
    EXPECT_EQ(connected, row.failingStage != Stage::Connect);
    if (connected)
    {
      // Login is attempted only in the rows that expect it to fail. The Send rows skip it through
      // the short circuit, which is why their scripts go straight from EHLO to MAIL.
      const bool loggedIn = row.failingStage != Stage::Login || client->login(sinkUser, sinkPassword);
      EXPECT_EQ(loggedIn, row.failingStage != Stage::Login);
      if (loggedIn)
      {
        EXPECT_FALSE(client->sendMail(test.message));
      }
      // Reached only after a successful connection, so the transcripts of refused greetings and of
      // the refused EHLO end without QUIT.
      client->quit();
    }
    // Must be read before the client is destroyed on the next line.
    EXPECT_EQ(client->getResponseCode(), row.responseCode);
    client.reset();
    EXPECT_EQ(log.errors, row.expectedSignals);
    EXPECT_EQ(str(peer.transcript()), str(row.transcript));
  }
}

// A message with only Bcc recipients sends "RCPT TO: <" lines only.
TEST(SmtpClient, OnlyBccRecipients)
{
  // The 451 answers DATA, so the test ends before any message text is sent and the script needs no
  // step to read it. By then both RCPT lines have been recorded, and sendMail is expected to fail.
  ScriptedPeer peer({send(greeting), readLine(), send(ehloReply), readLine(), send("250 ok\r\n"), readLine(),
                     send("250 ok\r\n"), readLine(), send("250 ok\r\n"), readLine(), send("451 stop here\r\n"),
                     readLine()});
  auto client = clientFor(peer);
  MimeText body("b");
  MimeMessage message(false);
  message.setContent(&body);
  message.setSender(new EmailAddress("from@example.test"));
  message.addRecipient(new EmailAddress("x@example.test"), MimeMessage::Bcc);
  message.addRecipient(new EmailAddress("y@example.test"), MimeMessage::Bcc);
  ASSERT_TRUE(client->connectToHost());
  EXPECT_FALSE(client->sendMail(message));
  client->quit();
  client.reset();
  EXPECT_EQ(str(peer.transcript()), "EHLO localhost\r\nMAIL FROM: <from@example.test>\r\n"
                                    "RCPT TO: <x@example.test>\r\nRCPT TO: <y@example.test>\r\nDATA\r\nQUIT\r\n");
}

// An address that could end a command or add one is refused before MAIL FROM.
TEST(SmtpClient, RefusesHostileAddressesBeforeMailFrom)
{
  // The type has no effect in the sender row. The NUL row gives its length: 14 characters of
  // address, the NUL and "x" make 16, while a conversion without a length would stop at the NUL.
  const std::vector<std::tuple<const char*, QString, MimeMessage::RecipientType>> rows = {
    {"CR LF in the sender", "from@example.test>\r\nRCPT TO:<evil@x", MimeMessage::To},
    {"LF in a To recipient", "a@example.test\nDATA", MimeMessage::To},
    {"CR in a Cc recipient", "c@example.test\rQUIT", MimeMessage::Cc},
    {"NUL in a Bcc recipient", QString::fromUtf8("d@example.test\0x", 16), MimeMessage::Bcc},
    {"angle bracket in a recipient", "d@example.test> SIZE=1", MimeMessage::Bcc},
    {"tab in a recipient", "d@example\t.test", MimeMessage::Cc},
  };
  for (const auto& [name, address, type] : rows)
  {
    SCOPED_TRACE(name);
    ScriptedPeer peer({send(greeting), readLine(), send(ehloReply), readLine()});
    auto client = clientFor(peer);
    SignalLog log(*client);
    TestMessage test;
    // The row's name is more than a label here: if it contains "sender" the address replaces the
    // sender, otherwise it is added as a recipient. Renaming a row can change what it tests.
    if (std::string(name).find("sender") != std::string::npos)
      test.message.setSender(new EmailAddress(address));
    else
      test.message.addRecipient(new EmailAddress(address), type);
    ASSERT_TRUE(client->connectToHost());
    // The connection itself succeeds, so the refusal comes from sendMail. It must look at every
    // address before its first command, or MAIL FROM would show up in the transcript.
    EXPECT_FALSE(client->sendMail(test.message));
    client->quit();
    client.reset();
    EXPECT_EQ(log.errors, std::vector<SmtpClient::SmtpError>{SmtpClient::ClientError});
    EXPECT_EQ(str(peer.transcript()), "EHLO localhost\r\nQUIT\r\n");
  }
}

// An EHLO name with a line end is refused before anything is sent.
TEST(SmtpClient, RefusesHostileGreetingName)
{
  // The greeting is there for whoever connects; the client under test is expected to fail before
  // it opens a connection.
  ScriptedPeer peer({send(greeting), hold()});
  auto client = clientFor(peer);
  SignalLog log(*client);
  // With this name the EHLO line would end early and a second command would follow it.
  client->setName("me\r\nMAIL FROM:<x@y>");
  EXPECT_FALSE(client->connectToHost());
  client.reset();
  // The client never connected; a bare connection lets the peer finish.
  QTcpSocket release;
  release.connectToHost("127.0.0.1", static_cast<quint16>(peer.port()));
  EXPECT_TRUE(release.waitForConnected(5000));
  release.close();
  EXPECT_EQ(log.errors, std::vector<SmtpClient::SmtpError>{SmtpClient::ClientError});
  EXPECT_EQ(str(peer.transcript()), "");
}

namespace
{
  // One greeting that never arrives properly, and the signals it must lead to.
  struct StallRow
  {
    const char* name;
    std::vector<Step> script;
    std::vector<SmtpClient::SmtpError> expectedSignals;
  };
} // namespace

// A reply must arrive whole within the response time-out from the start of its
// wait, and a line beyond the limit fails the step: neither silence, nor a
// trickle that would end well after the time-out, nor a flood holds the client.
TEST(SmtpClient, SilentTricklingAndFloodingServers)
{
  using E = SmtpClient::SmtpError;
  // The line has 306 bytes, far below the limit of 4096, so only the time-out can end this row.
  const QByteArray longGreeting = "220 " + QByteArray(300, 'x') + "\r\n";
  QByteArray continuation;
  // Every line here is complete and short. If the time-out started again with each line, the
  // client would go on waiting as long as lines kept coming.
  for (int i = 0; i < 40; ++i)
    continuation += "220-line " + QByteArray::number(i) + "\r\n";
  continuation += "220 done\r\n";
  // The last two rows exceed the limit of 4096 bytes. The one without a line end shows that the
  // limit applies while the line is still being collected: waiting for its end would give
  // ResponseTimeoutError instead of ServerError.
  const std::vector<StallRow> rows = {
    {"silence", {hold()}, {E::ResponseTimeoutError}},
    {"trickled greeting", {trickle(longGreeting, 20), readLine(), send(ehloReply)}, {E::ResponseTimeoutError}},
    {"trickled continuation lines",
     {trickle(continuation, 20), readLine(), send(ehloReply)},
     {E::ResponseTimeoutError}},
    {"line beyond the limit", {send("220 " + QByteArray(5000, 'x') + "\r\n"), hold()}, {E::ServerError}},
    {"endless line without a line end", {send("220 " + QByteArray(5000, 'x')), hold()}, {E::ServerError}},
  };
  for (const StallRow& row : rows)
  {
    SCOPED_TRACE(row.name);
    ScriptedPeer peer(row.script);
    // Only the response time-out is cut to 400 ms, which keeps the rows short; the connection
    // time-out stays at 5000 ms.
    auto client = clientFor(peer, 400);
    SignalLog log(*client);
    EXPECT_FALSE(client->connectToHost());
    client.reset();
    EXPECT_EQ(log.errors, row.expectedSignals);
    // The greeting never counted as received, so EHLO must not have been sent.
    EXPECT_EQ(str(peer.transcript()), "");
  }
}

// A last reply line of just its code ends the reply.
TEST(SmtpClient, CodeOnlyLastLineEndsTheReply)
{
  // The last line has neither "-" nor a space after its code. A client that looked for the space
  // would take it for an unfinished reply and wait on.
  ScriptedPeer peer({send(greeting), readLine(), send("250-peer.test\r\n250\r\n"), readLine()});
  auto client = clientFor(peer, 20000);
  SignalLog log(*client);
  ASSERT_TRUE(client->connectToHost());
  EXPECT_EQ(client->getResponseCode(), 250);
  // The stored line is the bare code with its CR LF, and the code is still read from it as 250.
  EXPECT_EQ(client->getResponseText().toStdString(), "250\r\n");
  client->quit();
  client.reset();
  EXPECT_TRUE(log.errors.empty());
  EXPECT_EQ(str(peer.transcript()), "EHLO localhost\r\nQUIT\r\n");
}

// Nothing listening: the connection step fails with its signal.
TEST(SmtpClient, ConnectionRefused)
{
  SmtpClient client("127.0.0.1", unusedPort());
  SignalLog log(client);
  EXPECT_FALSE(client.connectToHost());
  // A refused connection is reported with the same signal as one that times out, so a receiver
  // cannot tell the two apart by it.
  EXPECT_EQ(log.errors, std::vector<SmtpClient::SmtpError>{SmtpClient::ConnectionTimeoutError});
}

// The three connection types as a real server sees them: EHLO once for plain
// and TLS from the first byte, EHLO, STARTTLS and EHLO for STARTTLS.
TEST(SmtpClient, ConnectionTypesAtTheSink)
{
  // The string configures the sink and the enum value the client, and the two must agree within a
  // row. The events are compared in full, so a missing second EHLO after STARTTLS would fail the
  // test.
  const std::vector<std::tuple<const char*, QString, SmtpClient::ConnectionType, QStringList>> rows = {
    {"plain", "none", SmtpClient::PlainConnection, {"EHLO", "MAIL", "RCPT", "message", "QUIT"}},
    {"TLS from the first byte", "implicit", SmtpClient::SslConnection, {"EHLO", "MAIL", "RCPT", "message", "QUIT"}},
    {"STARTTLS",
     "starttls",
     SmtpClient::StartTlsConnection,
     {"EHLO", "STARTTLS", "EHLO", "MAIL", "RCPT", "message", "QUIT"}},
  };
  for (const auto& [name, tls, type, events] : rows)
  {
    SCOPED_TRACE(name);
    SinkOptions options;
    options.tls = tls;
    // Each row starts its own sink, so events and messages of one connection type cannot mix with
    // those of another.
    Sink sink(options);
    ASSERT_TRUE(sink.isRunning()) << sink.error().toStdString();
    SmtpClient client("localhost", sink.port(), type);
    // For the plain type the cast gives null and no handler is needed. For the TLS types it must
    // be connected before connectToHost, because the handshake runs inside that call, and
    // ignoreSslErrors has to be called while sslErrors is being emitted.
    if (auto* ssl = qobject_cast<QSslSocket*>(client.getSocket()))
      QObject::connect(ssl, QOverload<const QList<QSslError>&>::of(&QSslSocket::sslErrors), ssl,
                       [ssl](const QList<QSslError>&) { ssl->ignoreSslErrors(); });
    SignalLog log(client);
    MimeText body("Hello sink");
    MimeMessage message(false);
    message.setContent(&body);
    message.setSender(new EmailAddress("from@example.test"));
    message.addRecipient(new EmailAddress("to@example.test"));
    ASSERT_TRUE(client.connectToHost());
    ASSERT_TRUE(client.sendMail(message));
    client.quit();
    // quit returns without waiting for a reply, so the sink may not have seen the command yet.
    // Without this wait the event list could be read too early and lack its last entry.
    ASSERT_TRUE(sink.waitForEvents("QUIT"));
    EXPECT_EQ(sink.eventsOf(1), events);
    EXPECT_TRUE(log.errors.empty());
    ASSERT_EQ(sink.messages().size(), 1);
    // The received text ends with the empty line after the headers, the body with its CR LF, and
    // the additional CR LF sent before the final ".". The dot itself is not part of the message.
    EXPECT_TRUE(sink.messages().front().endsWith("\r\n\r\nHello sink\r\n\r\n")) << str(sink.messages().front());
  }
}
