// Postwick/MimeMessage.cpp - a whole e-mail written out as MIME text.
#include <Postwick/MimeMessage.hpp>

#include <Postwick/EmailAddress.hpp>
#include <Postwick/HeaderTextPrivate.hpp>
#include <Postwick/MimeMultiPart.hpp>

#include <QtCore/QDateTime>

namespace
{
  const char s_hexDigits[] = "0123456789ABCDEF";

  /// The Q form of RFC 2047: letters, digits and "!*+-/" stay, a space becomes
  /// "_", every other byte of the UTF-8 form "=XX". This is stricter than the
  /// encoded-word rules require, so the word is valid in any header phrase.
  QString qForm(const QString& text)
  {
    QString out;
    // Works on UTF-8 bytes, not characters, so one letter can give several escapes: "Jörg B"
    // becomes "J=C3=B6rg_B".
    for (const char ch : text.toUtf8())
    {
      // Plain char may be signed; without the cast a byte from 0x80 up could be negative and index
      // outside the digit table below.
      const auto byte = static_cast<unsigned char>(ch);
      const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                         byte == '!' || byte == '*' || byte == '+' || byte == '-' || byte == '/';
      if (plain)
        out.append(QLatin1Char(ch));
      else if (byte == ' ')
        out.append(QLatin1Char('_'));
      else
      {
        out.append(QLatin1Char('='));
        out.append(QLatin1Char(s_hexDigits[byte >> 4]));
        out.append(QLatin1Char(s_hexDigits[byte & 0x0F]));
      }
    }
    return out;
  }

  // Wraps the whole text as one encoded word, even when it is pure ASCII: "Hi" in Base64 gives
  // "=?utf-8?B?SGk=?=".
  QString encodedText(const QString& text, MimePart::Encoding encoding)
  {
    switch (encoding)
    {
    case MimePart::Base64Encoding:
      return QLatin1String("=?utf-8?B?") + QString::fromLatin1(text.toUtf8().toBase64()) + QLatin1String("?=");
    case MimePart::QuotedPrintableEncoding:
      return QLatin1String("=?utf-8?Q?") + qForm(text) + QLatin1String("?=");
    case MimePart::SevenBitEncoding:
    case MimePart::EightBitEncoding:
      break;
    }
    // Only this unencoded form needs the line breaks replaced: the Q form escapes CR and LF as
    // "=0D" and "=0A", and Base64 has no such characters.
    return Postwick::detail::singleLine(text);
  }
} // namespace

MimeMessage::MimeMessage(bool createAutoMimeContent)
{
  if (createAutoMimeContent)
  {
    // The flag set below marks this root as the message's own, which lets setContent() delete it.
    m_content = new MimeMultiPart(MimeMultiPart::Related);
    m_content->setParent(this);
    m_autoMimeContentCreated = true;
  }
}

MimeMessage::~MimeMessage() = default;

void MimeMessage::setSender(EmailAddress* sender)
{
  // Only a sender that is a child of this message is deleted, and setting the same one again must
  // not destroy it.
  if (m_sender && m_sender->parent() == this && m_sender != sender)
    delete m_sender;
  m_sender = sender;
  if (sender)
    sender->setParent(this);
}

// Makes the message the parent, so the recipient is deleted with it. An unknown type returns early
// and leaves the recipient with its old parent.
void MimeMessage::addRecipient(EmailAddress* recipient, RecipientType type)
{
  switch (type)
  {
  case To:
    m_to.append(recipient);
    break;
  case Cc:
    m_cc.append(recipient);
    break;
  case Bcc:
    m_bcc.append(recipient);
    break;
  default:
    return;
  }
  recipient->setParent(this);
}

// Unlike addRecipient(), this sets no parent, and neither do addCc(), addBcc() and setReplyTo():
// the address must outlive the last use of the message.
void MimeMessage::addTo(EmailAddress* recipient) { m_to.append(recipient); }

void MimeMessage::addCc(EmailAddress* recipient) { m_cc.append(recipient); }

void MimeMessage::addBcc(EmailAddress* recipient) { m_bcc.append(recipient); }

void MimeMessage::setReplyTo(EmailAddress* replyTo) { m_replyTo = replyTo; }

void MimeMessage::setSubject(const QString& subject) { m_subject = subject; }

void MimeMessage::setInReplyTo(const QString& inReplyTo) { m_inReplyTo = inReplyTo; }

void MimeMessage::setHeaderEncoding(MimePart::Encoding encoding) { m_headerEncoding = encoding; }

void MimeMessage::setContent(MimePart* content)
{
  // Only the automatic root is deleted, and only once; content set by a caller is replaced without
  // being deleted.
  if (m_autoMimeContentCreated)
  {
    m_autoMimeContentCreated = false;
    delete m_content;
  }
  m_content = content;
}

void MimeMessage::addPart(MimePart* part)
{
  // The typeid test accepts exactly MimeMultiPart: with a derived class as root, another kind of
  // part or no content, the call does nothing. The cast comes first, so a null m_content is never
  // dereferenced.
  if (auto* multi = qobject_cast<MimeMultiPart*>(m_content); multi && typeid(*m_content) == typeid(MimeMultiPart))
    multi->addPart(part);
}

const EmailAddress* MimeMessage::getSender() const { return m_sender; }

const QList<EmailAddress*>& MimeMessage::getRecipients(RecipientType type) const
{
  switch (type)
  {
  case Cc:
    return m_cc;
  case Bcc:
    return m_bcc;
  case To:
    break;
  }
  // To and every value not handled above end here.
  return m_to;
}

const EmailAddress* MimeMessage::getReplyTo() const { return m_replyTo; }

const QString& MimeMessage::getSubject() const { return m_subject; }

MimePart* MimeMessage::getContent() const { return m_content; }

QList<MimePart*> MimeMessage::getParts() const
{
  if (auto* multi = qobject_cast<MimeMultiPart*>(m_content); multi && typeid(*m_content) == typeid(MimeMultiPart))
    return multi->getParts();
  // Content that is not a plain multipart is returned as the only entry, which is null when no
  // content is set.
  return {m_content};
}

// The leading space is part of the result, so callers write "From:" without one and a missing name
// leaves no double space before " <".
QString MimeMessage::nameField(const EmailAddress& address) const
{
  if (address.getName().isEmpty())
    return QString();
  return QLatin1Char(' ') + encodedText(address.getName(), m_headerEncoding);
}

QString MimeMessage::addressList(const QList<EmailAddress*>& list) const
{
  QString out;
  for (qsizetype i = 0; i < list.size(); ++i)
  {
    // No space after the comma, since each entry brings its own: a named and an unnamed recipient
    // give " Ann <a>, <b>" when names are not encoded.
    if (i > 0)
      out += QLatin1Char(',');
    out += nameField(*list[i]) + QLatin1String(" <") + Postwick::detail::singleLine(list[i]->getAddress()) +
           QLatin1Char('>');
  }
  return out;
}

// Writes the message's header lines first and then appends the root part's own text. The Bcc list
// is left out on purpose of the headers, so whoever sends the message has to take those recipients
// from getRecipients().
QString MimeMessage::toString()
{
  using Postwick::detail::singleLine;
  QString text;
  // A message without a sender or a root part is a caller's mistake; it is
  // written with an empty From address and no body rather than crashing.
  const EmailAddress noSender;
  const EmailAddress& sender = m_sender ? *m_sender : noSender;
  text += QLatin1String("From:") + nameField(sender) + QLatin1String(" <") + singleLine(sender.getAddress()) +
          QLatin1String(">\r\n");
  text += QLatin1String("To:") + addressList(m_to) + QLatin1String("\r\n");
  if (!m_cc.isEmpty())
    text += QLatin1String("Cc:") + addressList(m_cc) + QLatin1String("\r\n");
  text += QLatin1String("Subject: ") + encodedText(m_subject, m_headerEncoding) + QLatin1String("\r\n");
  if (m_replyTo)
    text += QLatin1String("Reply-To: ") + nameField(*m_replyTo) + QLatin1String(" <") +
            singleLine(m_replyTo->getAddress()) + QLatin1String(">\r\n");
  text += QLatin1String("MIME-Version: 1.0\r\n");
  if (!m_inReplyTo.isEmpty())
  {
    // The angle brackets are added here, so the stored id is expected without them.
    const QString id = singleLine(m_inReplyTo);
    text += QLatin1String("In-Reply-To: <") + id + QLatin1String(">\r\n");
    text += QLatin1String("References: <") + id + QLatin1String(">\r\n");
  }
  // The time of this call, not of the message's creation, so two calls can give different texts.
  text += QLatin1String("Date: ") + QDateTime::currentDateTime().toString(Qt::RFC2822Date) + QLatin1String("\r\n");
  if (m_content)
    text += m_content->toString();
  return text;
}
