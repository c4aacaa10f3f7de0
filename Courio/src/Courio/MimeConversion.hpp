// Courio/MimeConversion.hpp - an Email::Message as a MIME message of Postwick.
#pragma once

#include <Courio/Message.hpp>

#include <Postwick/MimeMultiPart.hpp>

#include <memory>

class MimeMessage;

namespace Email
{
  /// The MIME message of `message`: a multipart container of its type, the
  /// body as a UTF-8 text part, then one file part per readable attachment.
  /// Every object made for it is a child of the result, so releasing the
  /// result frees them all. Reads (and closes) the attachments' devices.
  [[nodiscard]] std::unique_ptr<MimeMessage> createMimeMessage(const Message& message);
  /// The value of the same number; any other value logs an error and gives
  /// Related.
  [[nodiscard]] MimeMultiPart::MultiPartType toSmtpType(Message::MultiPartType type);
} // namespace Email
