// Postwick/MimePart.cpp - one part of a MIME message.
#include <Postwick/MimePart.hpp>

#include <Postwick/HeaderTextPrivate.hpp>
#include <Postwick/QuotedPrintable.hpp>

namespace
{
  QLatin1String encodingText(MimePart::Encoding encoding)
  {
    switch (encoding)
    {
    case MimePart::SevenBitEncoding:
      return QLatin1String("7bit");
    case MimePart::EightBitEncoding:
      return QLatin1String("8bit");
    case MimePart::Base64Encoding:
      return QLatin1String("base64");
    case MimePart::QuotedPrintableEncoding:
      return QLatin1String("quoted-printable");
    }
    return QLatin1String("7bit");
  }

  /// A parameter value between double quotes: a quote or backslash of the
  /// value is escaped, and line ends become spaces, so that the value cannot
  /// end the parameter or the header line.
  QString quotedParameter(const QString& value)
  {
    QString out = Postwick::detail::singleLine(value);
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
  }
} // namespace

MimePart::MimePart() = default;

MimePart::~MimePart() = default;

QString MimePart::toString()
{
  if (!m_prepared)
    prepare();
  return m_mimeString;
}

void MimePart::prepare()
{
  using Postwick::detail::singleLine;
  QString text;
  text += QLatin1String("Content-Type: ") + singleLine(m_contentType);
  if (!m_contentName.isEmpty())
    text += QLatin1String("; name=") + quotedParameter(m_contentName);
  if (!m_charset.isEmpty())
    text += QLatin1String("; charset=") + singleLine(m_charset);
  if (!m_boundary.isEmpty())
    text += QLatin1String("; boundary=") + m_boundary;
  text += QLatin1String("\r\n");
  text += QLatin1String("Content-Transfer-Encoding: ") + encodingText(m_encoding) + QLatin1String("\r\n");
  if (!m_contentId.isEmpty())
    text += QLatin1String("Content-ID: <") + singleLine(m_contentId) + QLatin1String(">\r\n");
  text += m_header + QLatin1String("\r\n");

  switch (m_encoding)
  {
  case SevenBitEncoding:
    // Expected to be 7-bit ASCII; anything else is carried as Latin-1.
    text += QString::fromLatin1(m_content);
    break;
  case EightBitEncoding:
    text += QString::fromUtf8(m_content);
    break;
  case Base64Encoding:
    text += m_formatter.format(QString::fromLatin1(m_content.toBase64()), false);
    break;
  case QuotedPrintableEncoding:
    text += m_formatter.format(QuotedPrintable::encode(m_content), true);
    break;
  }
  text += QLatin1String("\r\n");
  m_mimeString = text;
  m_prepared = true;
}

void MimePart::setHeader(const QString& header) { m_header = header; }

const QString& MimePart::getHeader() const { return m_header; }

void MimePart::addHeaderLine(const QString& line)
{
  m_header += Postwick::detail::singleLine(line) + QLatin1String("\r\n");
}

void MimePart::setContent(const QByteArray& content) { m_content = content; }

const QByteArray& MimePart::getContent() const { return m_content; }

void MimePart::setContentId(const QString& id) { m_contentId = id; }

const QString& MimePart::getContentId() const { return m_contentId; }

void MimePart::setContentName(const QString& name) { m_contentName = name; }

const QString& MimePart::getContentName() const { return m_contentName; }

void MimePart::setContentType(const QString& type) { m_contentType = type; }

const QString& MimePart::getContentType() const { return m_contentType; }

void MimePart::setCharset(const QString& charset) { m_charset = charset; }

const QString& MimePart::getCharset() const { return m_charset; }

void MimePart::setEncoding(Encoding encoding) { m_encoding = encoding; }

MimePart::Encoding MimePart::getEncoding() const { return m_encoding; }

MimeContentFormatter& MimePart::getContentFormatter() { return m_formatter; }
