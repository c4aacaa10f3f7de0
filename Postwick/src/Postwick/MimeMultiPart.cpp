// Postwick/MimeMultiPart.cpp - a container of parts with a boundary.
#include <Postwick/MimeMultiPart.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QRandomGenerator>

namespace
{
  QString contentTypeOf(MimeMultiPart::MultiPartType type)
  {
    switch (type)
    {
    case MimeMultiPart::Mixed:
      return QStringLiteral("multipart/mixed");
    case MimeMultiPart::Digest:
      return QStringLiteral("multipart/digest");
    case MimeMultiPart::Alternative:
      return QStringLiteral("multipart/alternative");
    case MimeMultiPart::Related:
      return QStringLiteral("multipart/related");
    case MimeMultiPart::Report:
      return QStringLiteral("multipart/report");
    case MimeMultiPart::Signed:
      return QStringLiteral("multipart/signed");
    case MimeMultiPart::Encrypted:
      return QStringLiteral("multipart/encrypted");
    }
    return QStringLiteral("multipart/related");
  }
} // namespace

MimeMultiPart::MimeMultiPart(MultiPartType type) : m_type(type)
{
  m_contentType = contentTypeOf(type);
  m_encoding = EightBitEncoding;
  const quint64 seed = QRandomGenerator::global()->generate64();
  m_boundary = QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(seed), QCryptographicHash::Md5).toHex());
}

MimeMultiPart::~MimeMultiPart() = default;

void MimeMultiPart::addPart(MimePart* part) { m_parts.append(part); }

const QList<MimePart*>& MimeMultiPart::getParts() const { return m_parts; }

void MimeMultiPart::setMimeType(MultiPartType type)
{
  m_type = type;
  m_contentType = contentTypeOf(type);
}

MimeMultiPart::MultiPartType MimeMultiPart::getMimeType() const { return m_type; }

void MimeMultiPart::prepare()
{
  QString text;
  for (MimePart* part : m_parts)
  {
    text += QLatin1String("--") + m_boundary + QLatin1String("\r\n");
    part->prepare();
    text += part->toString();
  }
  text += QLatin1String("--") + m_boundary + QLatin1String("--\r\n");
  m_content = text.toUtf8();
  MimePart::prepare();
}
