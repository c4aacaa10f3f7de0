// Courio/Message.cpp - one e-mail as the caller describes it.
#include <Courio/Message.hpp>

namespace Email
{
  Message::Message() = default;

  Message::Message(Message&& other) noexcept
    : m_sender(std::move(other.m_sender)),
      m_replyTo(std::move(other.m_replyTo)),
      m_subject(std::move(other.m_subject)),
      m_content(std::move(other.m_content)),
      m_to(std::move(other.m_to)),
      m_cc(std::move(other.m_cc)),
      m_bcc(std::move(other.m_bcc)),
      m_attachments(std::move(other.m_attachments)),
      m_multiPartType(other.m_multiPartType)
  {
    // A moved-from message keeps no recipients and no attachments, whatever
    // the containers' own moves leave behind.
    other.m_to.clear();
    other.m_cc.clear();
    other.m_bcc.clear();
    other.m_attachments.clear();
  }

  Message& Message::operator=(Message&& other) noexcept
  {
    if (this == &other)
      return *this;
    m_attachments.clear();
    m_sender = std::move(other.m_sender);
    m_replyTo = std::move(other.m_replyTo);
    m_subject = std::move(other.m_subject);
    m_content = std::move(other.m_content);
    m_to = std::move(other.m_to);
    m_cc = std::move(other.m_cc);
    m_bcc = std::move(other.m_bcc);
    m_attachments = std::move(other.m_attachments);
    m_multiPartType = other.m_multiPartType;
    other.m_to.clear();
    other.m_cc.clear();
    other.m_bcc.clear();
    other.m_attachments.clear();
    return *this;
  }

  Message::~Message() = default;

  void Message::setSender(const Address& sender) { m_sender = sender; }

  const Address& Message::sender() const { return m_sender; }

  void Message::setReplyTo(const Address& replyTo) { m_replyTo = replyTo; }

  std::optional<Address> Message::replyTo() const { return m_replyTo; }

  void Message::setSubject(const QString& subject) { m_subject = subject; }

  const QString& Message::subject() const { return m_subject; }

  void Message::setContent(const QString& content) { m_content = content; }

  void Message::addContent(const QString& content) { m_content += content; }

  const QString& Message::content() const { return m_content; }

  void Message::addRecipient(const Address& address, RecipientType type)
  {
    if (QList<Address>* list = recipientListByType(type))
      list->append(address);
  }

  QList<Address> Message::recipients(RecipientType type) const
  {
    if (const QList<Address>* list = recipientListByType(type))
      return *list;
    return {};
  }

  void Message::addAttachment(Attachment&& attachment) { m_attachments.push_back(std::move(attachment)); }

  void Message::addAttachment(const QString& name, std::unique_ptr<QIODevice> device, const QString& contentType)
  {
    m_attachments.emplace_back(name, std::move(device), contentType);
  }

  const std::list<Attachment>& Message::attachments() const { return m_attachments; }

  void Message::setMultiPartType(MultiPartType type) { m_multiPartType = type; }

  Message::MultiPartType Message::multiPartType() const { return m_multiPartType; }

  QList<Address>* Message::recipientListByType(RecipientType type)
  {
    return const_cast<QList<Address>*>(std::as_const(*this).recipientListByType(type));
  }

  const QList<Address>* Message::recipientListByType(RecipientType type) const
  {
    switch (type)
    {
    case To:
      return &m_to;
    case Cc:
      return &m_cc;
    case Bcc:
      return &m_bcc;
    }
    return nullptr;
  }
} // namespace Email
