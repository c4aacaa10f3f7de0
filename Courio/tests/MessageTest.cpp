// MessageTest.cpp - the message value type: defaults, recipient lists, body,
// reply-to, attachments and moves.
#include <Courio/Message.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QPointer>

#include <gtest/gtest.h>

namespace
{
  QStringList addressesOf(const QList<Email::Address>& list)
  {
    QStringList out;
    for (const Email::Address& a : list)
      out << a.address + "|" + a.name;
    return out;
  }
} // namespace

// A new message is empty with multipart type Related.
TEST(EmailMessage, Defaults)
{
  const Email::Message message;
  EXPECT_TRUE(message.sender().address.isEmpty());
  EXPECT_TRUE(message.sender().name.isEmpty());
  EXPECT_FALSE(message.replyTo().has_value());
  EXPECT_TRUE(message.subject().isEmpty());
  EXPECT_TRUE(message.content().isEmpty());
  for (const auto type : {Email::Message::To, Email::Message::Cc, Email::Message::Bcc})
    EXPECT_TRUE(message.recipients(type).isEmpty());
  EXPECT_TRUE(message.attachments().empty());
  EXPECT_EQ(message.multiPartType(), Email::Message::Related);
  EXPECT_EQ(static_cast<int>(message.multiPartType()), 3);
}

// Recipients keep their order per list, duplicates included; other type values
// change nothing and give empty lists.
TEST(EmailMessage, RecipientLists)
{
  Email::Message message;
  message.addRecipient(Email::Address("a@x", "A"), Email::Message::To);
  message.addRecipient(Email::Address("b@x"), Email::Message::Cc);
  message.addRecipient(Email::Address("a@x", "A"), Email::Message::To);
  message.addRecipient(Email::Address("c@x"), Email::Message::Bcc);
  message.addRecipient(Email::Address("a@x"), Email::Message::Cc);
  message.addRecipient(Email::Address("z@x"), static_cast<Email::Message::RecipientType>(3));
  message.addRecipient(Email::Address("z@x"), static_cast<Email::Message::RecipientType>(-1));
  EXPECT_EQ(addressesOf(message.recipients(Email::Message::To)), QStringList({"a@x|A", "a@x|A"}));
  EXPECT_EQ(addressesOf(message.recipients(Email::Message::Cc)), QStringList({"b@x|", "a@x|"}));
  EXPECT_EQ(addressesOf(message.recipients(Email::Message::Bcc)), QStringList({"c@x|"}));
  EXPECT_TRUE(message.recipients(static_cast<Email::Message::RecipientType>(3)).isEmpty());
}

// Body, subject, reply-to and multipart type as set.
TEST(EmailMessage, TextsAndReplyTo)
{
  Email::Message message;
  message.setContent("Hello");
  message.addContent(" world");
  message.addContent("!");
  EXPECT_EQ(message.content(), "Hello world!");
  message.setSubject("S");
  EXPECT_EQ(message.subject(), "S");
  message.setReplyTo(Email::Address("first@x"));
  message.setReplyTo(Email::Address("second@x", "Second"));
  ASSERT_TRUE(message.replyTo().has_value());
  EXPECT_EQ(message.replyTo()->address, "second@x");
  EXPECT_EQ(message.replyTo()->name, "Second");
  message.setMultiPartType(static_cast<Email::Message::MultiPartType>(42));
  EXPECT_EQ(static_cast<int>(message.multiPartType()), 42);
}

// Attachments keep their order; the three-value form says "attachment"; a moved
// message keeps nothing and deletes no device, the target owns them.
TEST(EmailMessage, AttachmentsAndMoves)
{
  auto* device = new QBuffer;
  QPointer<QBuffer> watch(device);
  Email::Message message;
  message.addAttachment("a.pdf", std::unique_ptr<QIODevice>(device), "application/pdf");
  message.addAttachment(Email::Attachment("b.txt", std::make_unique<QBuffer>(), QString(), "inline"));
  message.addRecipient(Email::Address("a@x"), Email::Message::To);
  ASSERT_EQ(message.attachments().size(), 2u);
  EXPECT_EQ(message.attachments().front().name, "a.pdf");
  EXPECT_EQ(message.attachments().front().disposition, "attachment");
  EXPECT_EQ(message.attachments().front().contentType, "application/pdf");
  EXPECT_EQ(message.attachments().back().disposition, "inline");

  Email::Message moved(std::move(message));
  EXPECT_TRUE(message.attachments().empty());
  EXPECT_TRUE(message.recipients(Email::Message::To).isEmpty());
  message = Email::Message();
  EXPECT_FALSE(watch.isNull());
  ASSERT_EQ(moved.attachments().size(), 2u);
  EXPECT_EQ(moved.attachments().front().device.get(), device);

  Email::Message target;
  target.addAttachment("old", std::make_unique<QBuffer>(), QString());
  target = std::move(moved);
  EXPECT_TRUE(moved.attachments().empty());
  EXPECT_EQ(target.attachments().size(), 2u);
  EXPECT_FALSE(watch.isNull());
  target = Email::Message();
  EXPECT_TRUE(watch.isNull());
}
