// Courio/MimeConversion.cpp - an Email::Message as a MIME message of Postwick.
#include <Courio/MimeConversion.hpp>

#include <Postwick/EmailAddress.hpp>
#include <Postwick/MimeFile.hpp>
#include <Postwick/MimeMessage.hpp>
#include <Postwick/MimeText.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QMimeDatabase>

namespace Email
{
  MimeMultiPart::MultiPartType toSmtpType(Message::MultiPartType type)
  {
    switch (type)
    {
    case Message::Mixed:
      return MimeMultiPart::Mixed;
    case Message::Digest:
      return MimeMultiPart::Digest;
    case Message::Alternative:
      return MimeMultiPart::Alternative;
    case Message::Related:
      return MimeMultiPart::Related;
    case Message::Report:
      return MimeMultiPart::Report;
    case Message::Signed:
      return MimeMultiPart::Signed;
    case Message::Encrypted:
      return MimeMultiPart::Encrypted;
    }
    Torvik::Trace::error("Unknown Message::MultiPartType %d", static_cast<int>(type));
    return MimeMultiPart::Related;
  }

  std::unique_ptr<MimeMessage> createMimeMessage(const Message& message)
  {
    auto mime = std::make_unique<MimeMessage>(false);
    auto* container = new MimeMultiPart(toSmtpType(message.multiPartType()));
    container->setParent(mime.get());
    mime->setContent(container);

    const auto newAddress = [&mime](const Address& address) {
      auto* result = new EmailAddress(address.address, address.name);
      result->setParent(mime.get());
      return result;
    };
    mime->setSender(newAddress(message.sender()));
    mime->setSubject(message.subject());
    if (const std::optional<Address> replyTo = message.replyTo())
      mime->setReplyTo(newAddress(*replyTo));
    for (const auto type : {Message::To, Message::Cc, Message::Bcc})
      for (const Address& recipient : message.recipients(type))
        mime->addRecipient(newAddress(recipient), static_cast<MimeMessage::RecipientType>(type));

    auto* text = new MimeText(message.content());
    text->setParent(mime.get());
    container->addPart(text);

    const QMimeDatabase mimeDatabase;
    for (const Attachment& attachment : message.attachments())
    {
      QIODevice* device = attachment.device.get();
      if (!device)
        continue;
      if (!device->isOpen() && !device->open(QIODevice::ReadOnly))
        continue;
      const QByteArray bytes = device->readAll();
      auto* file = new MimeFile(bytes, attachment.name);
      file->setParent(mime.get());
      file->addHeaderLine(QStringLiteral("Content-disposition: %1").arg(attachment.disposition));
      file->setContentType(attachment.contentType.isEmpty()
                             ? mimeDatabase.mimeTypeForFileNameAndData(attachment.name, bytes).name()
                             : attachment.contentType);
      container->addPart(file);
      device->close();
    }
    return mime;
  }
} // namespace Email
