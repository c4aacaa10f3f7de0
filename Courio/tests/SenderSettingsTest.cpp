// SenderSettingsTest.cpp - the sender's settings node: defaults, the port and
// connection rules, the encryption-type names, the snapshot and the template.
#include <Courio/Sender.hpp>

#include <Attrix/Attribute.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// A new sender has the documented defaults.
TEST(EmailSenderSettings, Defaults)
{
  // The object is const, so each read below goes through a const accessor, including the lookup of
  // attributes by name.
  const Email::Sender sender;
  // The default port is a real number, so the fallback for port 0 tested in the next case does not
  // apply to a fresh sender.
  EXPECT_EQ(sender.smtpPort(), 587);
  EXPECT_EQ(sender.encryptionType(), Email::Sender::None);
  EXPECT_FALSE(sender.ignoreSslErrors());
  // The timeouts are float seconds. 60 and 120 have exact float forms, so plain equality is enough
  // here.
  EXPECT_EQ(sender.connectionTimeout(), 60.0f);
  EXPECT_EQ(sender.responseTimeout(), 60.0f);
  EXPECT_EQ(sender.sendMessageTimeout(), 120.0f);
  EXPECT_TRUE(sender.ignoredSslErrors().isEmpty());
  // No proxy is an empty optional, which differs from a set proxy object of the type NoProxy.
  EXPECT_FALSE(sender.networkProxy().has_value());
  for (const QString& text : {sender.smtpUsername(), sender.smtpPassword(), sender.smtpHost(), sender.emailSenderName(),
                              sender.emailSenderAddress(), sender.emailSubject(), sender.emailTemplate()})
    EXPECT_TRUE(text.isEmpty());
  // Building a message from an unconfigured sender must still work and give empty fields.
  const Email::Message message = sender.templateMessage();
  EXPECT_TRUE(message.sender().address.isEmpty());
  EXPECT_TRUE(message.subject().isEmpty());
  EXPECT_TRUE(message.content().isEmpty());
  // The thirteen attributes under their names.
  for (const char* name : {"smtp-username", "smtp-password", "smtp-host", "smtp-port", "encryption-type",
                           "ignore-ssl-errors", "sender-name", "sender-address", "subject", "template",
                           "connection-timeout", "response-timeout", "send-message-timeout"})
    EXPECT_NE(sender.attribute(name), nullptr) << name;
}

// The port and connection rules, one row per case.
TEST(EmailSenderSettings, PortAndConnectionRules)
{
  // One input pair of port and encryption type with both results expected from it. Port 0 stands
  // for "choose by the type".
  struct Row
  {
    int port;
    Email::Sender::EncryptionType type;
    int expectedPort;
    SmtpClient::ConnectionType expectedType;
  };
  // A port other than 0 is kept as it is; port 0 becomes 465 for Ssl and 25 for the other types.
  // Ssl, Tls and None fix the connection type whatever the port, so Tls on 465 stays STARTTLS.
  // Auto looks at the port: 465 gives SSL, while 587 and the fallback 25 give STARTTLS. The value
  // 7 has no name in the enum and must act as Auto does, on both kinds of port.
  const std::vector<Row> rows = {
    {0, Email::Sender::Ssl, 465, SmtpClient::SslConnection},
    {0, Email::Sender::None, 25, SmtpClient::PlainConnection},
    {0, Email::Sender::Tls, 25, SmtpClient::StartTlsConnection},
    {0, Email::Sender::Auto, 25, SmtpClient::StartTlsConnection},
    {465, Email::Sender::Auto, 465, SmtpClient::SslConnection},
    {465, Email::Sender::Tls, 465, SmtpClient::StartTlsConnection},
    {465, Email::Sender::None, 465, SmtpClient::PlainConnection},
    {587, Email::Sender::Auto, 587, SmtpClient::StartTlsConnection},
    {587, Email::Sender::Ssl, 587, SmtpClient::SslConnection},
    {0, static_cast<Email::Sender::EncryptionType>(7), 25, SmtpClient::StartTlsConnection},
    {465, static_cast<Email::Sender::EncryptionType>(7), 465, SmtpClient::SslConnection},
  };
  for (const Row& row : rows)
  {
    // Both checks of a row share this trace, so a failure shows its input, for example "465 / 3"
    // with the type as its number.
    SCOPED_TRACE(std::to_string(row.port) + " / " + std::to_string(row.type));
    // The other fields keep their defaults: the two functions have to decide from the port and the
    // type.
    Email::Sender::SMTPSettings settings;
    settings.port = row.port;
    settings.encryptionType = row.type;
    EXPECT_EQ(Email::connectionPort(settings), row.expectedPort);
    EXPECT_EQ(Email::connectionType(settings), row.expectedType);
  }
}

// The encryption type reads and writes its names; other texts are refused.
TEST(EmailSenderSettings, EncryptionTypeNames)
{
  Email::Sender sender;
  // The attribute and the typed accessors are two views of one value. The test writes through one
  // side and reads through the other.
  Attrix::Attribute* attribute = sender.attribute("encryption-type");
  // The pointer is dereferenced below, so a missing attribute has to end the test here.
  ASSERT_NE(attribute, nullptr);
  const std::vector<std::pair<Email::Sender::EncryptionType, const char*>> names = {{Email::Sender::None, "none"},
                                                                                    {Email::Sender::Ssl, "ssl"},
                                                                                    {Email::Sender::Tls, "tls"},
                                                                                    {Email::Sender::Auto, "auto"}};
  // From typed value to text: the names come out in lower case.
  for (const auto& [type, name] : names)
  {
    sender.setEncryptionType(type);
    // The conversion to std::string makes this compare the characters; a comparison of two char
    // pointers would compare addresses.
    EXPECT_EQ(attribute->asString().toStdString(), name);
  }
  // From text to typed value: case is ignored, so "SSL" and "Auto" are accepted although they are
  // written as "ssl" and "auto".
  EXPECT_TRUE(attribute->set(QStringLiteral("SSL")));
  EXPECT_EQ(sender.encryptionType(), Email::Sender::Ssl);
  // A refused text returns false and must leave the former value, Ssl, in place. The connection
  // type's name is no alias for "tls".
  EXPECT_FALSE(attribute->set(QStringLiteral("starttls")));
  EXPECT_EQ(sender.encryptionType(), Email::Sender::Ssl);
  EXPECT_TRUE(attribute->set(QStringLiteral("Auto")));
  EXPECT_EQ(sender.encryptionType(), Email::Sender::Auto);
  EXPECT_EQ(attribute->type().toStdString(), "enum:Email::Sender::EncryptionType");
}

// The settings snapshot holds the current values; the flag and the list are
// independent; the template message takes the default sender and texts.
TEST(EmailSenderSettings, SnapshotAndTemplate)
{
  // The values set here differ from the defaults, so a field that the snapshot forgets to copy
  // shows up as its default.
  Email::Sender sender;
  sender.setSmtpHost("mail.example.test");
  sender.setSmtpPort(2525);
  sender.setEncryptionType(Email::Sender::Tls);
  sender.setSmtpUsername("user");
  sender.setSmtpPassword("pw");
  // Filling the list must not switch on the flag that ignores errors in general, and switching on
  // the flag must not clear the list.
  sender.setIgnoredSslErrors({QSslError(QSslError::SelfSignedCertificate)});
  EXPECT_FALSE(sender.ignoreSslErrors());
  sender.setIgnoreSslErrors(true);
  EXPECT_EQ(sender.ignoredSslErrors().size(), 1);
  QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, "proxy.test", 1080);
  sender.setNetworkProxy(proxy);
  // Three different values reveal swapped timeouts, and halves are exact in a float, so they can
  // be compared with equality.
  sender.setConnectionTimeout(1.5f);
  sender.setResponseTimeout(2.5f);
  sender.setSendMessageTimeout(3.5f);
  sender.setEmailSenderAddress("noreply@example.test");
  sender.setEmailSenderName("Server");
  sender.setEmailSubject("Hello");
  sender.setEmailTemplate("Dear user,");

  const Email::Sender::SMTPSettings s = sender.settings();
  EXPECT_EQ(s.host, "mail.example.test");
  EXPECT_EQ(s.port, 2525);
  EXPECT_EQ(s.encryptionType, Email::Sender::Tls);
  EXPECT_EQ(s.username, "user");
  EXPECT_EQ(s.password, "pw");
  EXPECT_TRUE(s.ignoreSslErrors);
  // An assertion, because front() on an empty list is undefined.
  ASSERT_EQ(s.ignoredSslErrors.size(), 1);
  EXPECT_EQ(s.ignoredSslErrors.front().error(), QSslError::SelfSignedCertificate);
  // An assertion for the same reason: the next line dereferences the optional.
  ASSERT_TRUE(s.networkProxy.has_value());
  EXPECT_EQ(s.networkProxy->hostName(), "proxy.test");
  EXPECT_EQ(s.connectionTimeout, 1.5f);
  EXPECT_EQ(s.responseTimeout, 2.5f);
  EXPECT_EQ(s.sendMessageTimeout, 3.5f);

  const Email::Message message = sender.templateMessage();
  EXPECT_EQ(message.sender().address, "noreply@example.test");
  EXPECT_EQ(message.sender().name, "Server");
  EXPECT_EQ(message.subject(), "Hello");
  EXPECT_EQ(message.content(), "Dear user,");
  // The template settles the sender and the texts; the recipients are left for whoever sends the
  // message.
  EXPECT_TRUE(message.recipients(Email::Message::To).isEmpty());
}

// Seconds become whole milliseconds, truncated toward zero.
TEST(EmailSenderSettings, TimeoutMilliseconds)
{
  // Truncation shows in 0.0019 s, which is 1.9 ms and gives 1, and in 0.0005 s, which gives 0.
  // Negative values and NaN give 0. 1e12 s would be 1e15 ms, far above the largest int, so the
  // result stops at that limit; a plain cast of NaN or of such a value to int would be undefined.
  const std::vector<std::pair<float, int>> rows = {{0.0005f, 0},
                                                   {60.0f, 60000},
                                                   {120.0f, 120000},
                                                   {0.0019f, 1},
                                                   {1.5f, 1500},
                                                   {0.0f, 0},
                                                   {-3.0f, 0},
                                                   {std::numeric_limits<float>::quiet_NaN(), 0},
                                                   {1e12f, std::numeric_limits<int>::max()}};
  for (const auto& [seconds, msec] : rows)
    EXPECT_EQ(Email::timeoutMilliseconds(seconds), msec) << seconds;
}

// A failed status becomes a failed future with its text; success a done one.
TEST(EmailSenderSettings, ToFuture)
{
  // The future is ready as soon as it is returned, with no event loop running in the test.
  Async::Future<Async::Unit> done = Email::Sender::toFuture({true, QString()});
  ASSERT_TRUE(done.isReady());
  EXPECT_TRUE(done.hasValue());
  // The host name holds one letter outside ASCII, two bytes in UTF-8. The same two bytes must come
  // back from what(), so a conversion through Latin-1 would fail the test.
  Async::Future<Async::Unit> failed =
    Email::Sender::toFuture({false, QString::fromUtf8("SMTP: failed to connect to h\xc3\xb6st:25")});
  ASSERT_TRUE(failed.isReady());
  ASSERT_TRUE(failed.hasException());
  try
  {
    std::move(failed).get();
    // Reached when get() returns normally. An exception of a type other than runtime_error passes
    // the handler and fails the test as well.
    FAIL() << "no exception";
  }
  catch (const std::runtime_error& e)
  {
    EXPECT_EQ(std::string(e.what()), "SMTP: failed to connect to h\xc3\xb6st:25");
  }
}
