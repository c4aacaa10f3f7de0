// MimeConversionTest.cpp - an Email::Message as a MIME message.
#include <Courio/MimeConversion.hpp>

#include <Postwick/EmailAddress.hpp>
#include <Postwick/MimeFile.hpp>
#include <Postwick/MimeMessage.hpp>
#include <Postwick/MimeText.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QFile>
#include <QtCore/QPointer>

#include <gtest/gtest.h>

namespace
{
  QStringList addressesOf(const QList<EmailAddress*>& list)
  {
    QStringList out;
    for (const EmailAddress* a : list)
      out << a->getAddress() + "|" + a->getName();
    return out;
  }

  std::unique_ptr<QIODevice> bufferWith(const QByteArray& bytes)
  {
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    return buffer;
  }
} // namespace

// A plain message becomes a container of its type with one UTF-8 text part;
// sender, subject and recipients are copied in list order.
TEST(MimeConversion, ContainerTextAndRecipients)
{
  Email::Message message;
  message.setSender(Email::Address("from@x", "From"));
  message.setSubject("Subject");
  message.setContent(QString::fromUtf8("K\xc3\xa4se"));
  message.addRecipient(Email::Address("bcc@x"), Email::Message::Bcc);
  message.addRecipient(Email::Address("to1@x", "One"), Email::Message::To);
  message.addRecipient(Email::Address("cc@x"), Email::Message::Cc);
  message.addRecipient(Email::Address("to2@x"), Email::Message::To);
  std::unique_ptr<MimeMessage> mime = Email::createMimeMessage(message);

  auto* container = qobject_cast<MimeMultiPart*>(mime->getContent());
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->getContentType(), "multipart/related");
  ASSERT_EQ(container->getParts().size(), 1);
  auto* text = qobject_cast<MimeText*>(container->getParts().front());
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->getText(), QString::fromUtf8("K\xc3\xa4se"));
  EXPECT_EQ(text->getContentType(), "text/plain");
  EXPECT_EQ(text->getCharset(), "utf-8");
  EXPECT_EQ(mime->getSender()->getAddress(), "from@x");
  EXPECT_EQ(mime->getSender()->getName(), "From");
  EXPECT_EQ(mime->getSubject(), "Subject");
  EXPECT_EQ(mime->getReplyTo(), nullptr);
  EXPECT_EQ(addressesOf(mime->getRecipients(MimeMessage::To)), QStringList({"to1@x|One", "to2@x|"}));
  EXPECT_EQ(addressesOf(mime->getRecipients(MimeMessage::Cc)), QStringList({"cc@x|"}));
  EXPECT_EQ(addressesOf(mime->getRecipients(MimeMessage::Bcc)), QStringList({"bcc@x|"}));

  // Everything made for the message goes with it.
  QPointer<QObject> watchContainer(container);
  QPointer<QObject> watchText(text);
  message.setReplyTo(Email::Address("reply@x", "R"));
  std::unique_ptr<MimeMessage> withReplyTo = Email::createMimeMessage(message);
  ASSERT_NE(withReplyTo->getReplyTo(), nullptr);
  QPointer<const QObject> watchReplyTo(withReplyTo->getReplyTo());
  EXPECT_EQ(withReplyTo->getReplyTo()->getAddress(), "reply@x");
  withReplyTo.reset();
  EXPECT_TRUE(watchReplyTo.isNull());
  mime.reset();
  EXPECT_TRUE(watchContainer.isNull());
  EXPECT_TRUE(watchText.isNull());
}

// Attachments: unreadable ones are left out, the rest follow the text part in
// order with their disposition line and a given or detected content type; a
// device is read from its position and closed.
TEST(MimeConversion, Attachments)
{
  Email::Message message;
  message.addAttachment("report.pdf", bufferWith("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n"), QString());
  message.addAttachment("missing.bin", std::make_unique<QFile>("/nonexistent/folder/missing.bin"), "x/y");
  message.addAttachment(Email::Attachment("notes.txt", bufferWith("given type"), "text/x-given", "inline"));
  message.addAttachment(Email::Attachment("none", nullptr, QString()));
  auto partly = bufferWith("0123456789");
  ASSERT_TRUE(partly->open(QIODevice::ReadOnly));
  partly->read(4);
  QIODevice* partlyDevice = partly.get();
  message.addAttachment("tail.bin", std::move(partly), "application/octet-stream");

  const std::unique_ptr<MimeMessage> mime = Email::createMimeMessage(message);
  const QList<MimePart*> parts = qobject_cast<MimeMultiPart*>(mime->getContent())->getParts();
  ASSERT_EQ(parts.size(), 4);
  EXPECT_NE(qobject_cast<MimeText*>(parts[0]), nullptr);
  const std::vector<std::tuple<QString, QString, QByteArray, QString>> expected = {
    {"report.pdf", "application/pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n", "Content-disposition: attachment\r\n"},
    {"notes.txt", "text/x-given", "given type", "Content-disposition: inline\r\n"},
    {"tail.bin", "application/octet-stream", "456789", "Content-disposition: attachment\r\n"},
  };
  for (int i = 0; i < 3; ++i)
  {
    const auto& [name, type, bytes, header] = expected[i];
    SCOPED_TRACE(name.toStdString());
    auto* file = qobject_cast<MimeFile*>(parts[i + 1]);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getContentName(), name);
    EXPECT_EQ(file->getContentType(), type);
    EXPECT_EQ(file->getContent(), bytes);
    EXPECT_EQ(file->getHeader(), header);
  }
  EXPECT_FALSE(partlyDevice->isOpen());
  for (const Email::Attachment& attachment : message.attachments())
    if (attachment.device)
    {
      EXPECT_FALSE(attachment.device->isOpen()) << attachment.name.toStdString();
    }
}

// Multipart types map by number; any other value logs an error and is Related.
TEST(MimeConversion, MultiPartTypeMapping)
{
  for (int value = 0; value <= 6; ++value)
    EXPECT_EQ(static_cast<int>(Email::toSmtpType(static_cast<Email::Message::MultiPartType>(value))), value);
  TestSupport::LogCapture log;
  EXPECT_EQ(Email::toSmtpType(static_cast<Email::Message::MultiPartType>(9)), MimeMultiPart::Related);
  Email::Message message;
  message.setMultiPartType(static_cast<Email::Message::MultiPartType>(-2));
  EXPECT_EQ(Email::createMimeMessage(message)->getContent()->getContentType(), "multipart/related");
  message.setMultiPartType(Email::Message::Alternative);
  EXPECT_EQ(Email::createMimeMessage(message)->getContent()->getContentType(), "multipart/alternative");
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList({"Unknown Message::MultiPartType 9", "Unknown Message::MultiPartType -2"}));
}
