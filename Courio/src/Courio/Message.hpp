// Courio/Message.hpp - one e-mail as the caller describes it.
#pragma once

#include <Courio/Address.hpp>
#include <Courio/Attachment.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

#include <list>
#include <memory>
#include <optional>

namespace Email
{
  /// Sender, reply-to, recipients, subject, plain-text body and attachments.
  /// Nothing is checked here; it becomes MIME text only on the sender's worker
  /// thread. Moves but does not copy (the attachments own their devices).
  class Message
  {
  public:
    enum RecipientType
    {
      To = 0,
      Cc = 1,
      Bcc = 2,
    };

    /// Numbered as the MIME library's multipart types.
    enum MultiPartType
    {
      Mixed = 0,
      Digest = 1,
      Alternative = 2,
      Related = 3,
      Report = 4,
      Signed = 5,
      Encrypted = 6,
    };

    Message();
    Message(Message&& other) noexcept;
    Message& operator=(Message&& other) noexcept;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message();

    void setSender(const Address& sender);
    [[nodiscard]] const Address& sender() const;
    /// Sets or replaces the reply-to address; nothing clears it.
    void setReplyTo(const Address& replyTo);
    [[nodiscard]] std::optional<Address> replyTo() const;
    void setSubject(const QString& subject);
    [[nodiscard]] const QString& subject() const;
    void setContent(const QString& content);
    /// Appends to the body with nothing in between.
    void addContent(const QString& content);
    [[nodiscard]] const QString& content() const;

    /// Appends to the list of the type; any other type value does nothing.
    void addRecipient(const Address& address, RecipientType type);
    /// A copy of the list of the type; empty for any other type value.
    [[nodiscard]] QList<Address> recipients(RecipientType type) const;

    void addAttachment(Attachment&& attachment);
    /// An attachment with disposition "attachment".
    void addAttachment(const QString& name, std::unique_ptr<QIODevice> device, const QString& contentType);
    [[nodiscard]] const std::list<Attachment>& attachments() const;

    /// Any value is stored as it is; one outside the table is sent as Related.
    void setMultiPartType(MultiPartType type);
    [[nodiscard]] MultiPartType multiPartType() const;

  private:
    QList<Address>* recipientListByType(RecipientType type);
    const QList<Address>* recipientListByType(RecipientType type) const;

    Address m_sender;
    std::optional<Address> m_replyTo;
    QString m_subject;
    QString m_content;
    QList<Address> m_to;
    QList<Address> m_cc;
    QList<Address> m_bcc;
    std::list<Attachment> m_attachments;
    MultiPartType m_multiPartType = Related;
  };
} // namespace Email
