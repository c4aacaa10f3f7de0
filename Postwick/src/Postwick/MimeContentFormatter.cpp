// Postwick/MimeContentFormatter.cpp - breaks encoded part content into lines.
#include <Postwick/MimeContentFormatter.hpp>

MimeContentFormatter::MimeContentFormatter(int maxLength) : m_maxLength(maxLength) {}

MimeContentFormatter::~MimeContentFormatter() = default;

void MimeContentFormatter::setMaxLength(int length) { m_maxLength = length; }

int MimeContentFormatter::getMaxLength() const { return m_maxLength; }

QString MimeContentFormatter::format(const QString& content, bool quotedPrintable) const
{
  QString out;
  out.reserve(content.size() + content.size() / qMax(m_maxLength, 1) * 3 + 3);
  // Characters of the current output line, the current one included.
  int chars = 0;
  for (const QChar c : content)
  {
    ++chars;
    if (!quotedPrintable)
    {
      if (chars > m_maxLength)
      {
        out.append(QLatin1String("\r\n"));
        chars = 1;
      }
    }
    else if (c == QLatin1Char('\n'))
    {
      out.append(c);
      chars = 0;
      continue;
    }
    else if (chars == m_maxLength || (c == QLatin1Char('=') && chars > m_maxLength - 3))
    {
      // The break goes before the character, so an escape starting here
      // stays whole on the next line.
      out.append(QLatin1String("=\r\n"));
      chars = 1;
    }
    out.append(c);
  }
  return out;
}
