// Postwick/MimeMessage.hpp - a whole e-mail: sender, recipients, subject and a
// root part, written out as the text that follows the SMTP DATA command.
#pragma once

#include <Postwick/MimePart.hpp>

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>

class EmailAddress;

class MimeMessage : public QObject
{
  Q_OBJECT

public:
  enum RecipientType
  {
    To = 0,
    Cc = 1,
    Bcc = 2,
  };

  /// With `createAutoMimeContent` the root part is a new multipart part of
  /// type Related, owned by the message.
  explicit MimeMessage(bool createAutoMimeContent = true);
  ~MimeMessage() override;

  /// Takes ownership of the address.
  void setSender(EmailAddress* sender);
  /// Appends to the type's list and takes ownership of the address.
  void addRecipient(EmailAddress* recipient, RecipientType type = To);
  /// Append without taking ownership.
  void addTo(EmailAddress* recipient);
  void addCc(EmailAddress* recipient);
  void addBcc(EmailAddress* recipient);
  /// Not owned.
  void setReplyTo(EmailAddress* replyTo);
  void setSubject(const QString& subject);
  /// A message id without angle brackets; empty for none.
  void setInReplyTo(const QString& inReplyTo);
  /// How names and the subject are written: Base64 or quoted-printable give
  /// one RFC 2047 encoded word each; any other value writes them as they are.
  void setHeaderEncoding(MimePart::Encoding encoding);
  /// Deletes the automatic root first; the given part is not owned.
  void setContent(MimePart* content);
  /// Adds to the root when the root is a multipart part; otherwise nothing.
  void addPart(MimePart* part);

  [[nodiscard]] const EmailAddress* getSender() const;
  [[nodiscard]] const QList<EmailAddress*>& getRecipients(RecipientType type = To) const;
  [[nodiscard]] const EmailAddress* getReplyTo() const;
  [[nodiscard]] const QString& getSubject() const;
  [[nodiscard]] MimePart* getContent() const;
  /// The root's parts when the root is a multipart part, else the root alone.
  [[nodiscard]] QList<MimePart*> getParts() const;

  /// The header lines (From, To, Cc, Subject, Reply-To, MIME-Version,
  /// In-Reply-To and References, Date) and the root part. Bcc recipients are
  /// never written. Line ends inside names, addresses and the subject are
  /// written as spaces, so caller texts cannot add header lines. Without a
  /// sender the From address is empty; without a root part there is no body.
  virtual QString toString();

private:
  QString nameField(const EmailAddress& address) const;
  QString addressList(const QList<EmailAddress*>& list) const;

  EmailAddress* m_sender = nullptr;
  EmailAddress* m_replyTo = nullptr;
  QList<EmailAddress*> m_to;
  QList<EmailAddress*> m_cc;
  QList<EmailAddress*> m_bcc;
  QString m_subject;
  QString m_inReplyTo;
  MimePart* m_content = nullptr;
  bool m_autoMimeContentCreated = false;
  MimePart::Encoding m_headerEncoding = MimePart::EightBitEncoding;
};
