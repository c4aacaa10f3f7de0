// Postwick/QuotedPrintable.cpp - the quoted-printable byte encoding.
#include <Postwick/QuotedPrintable.hpp>

namespace
{
  const char s_quotedHexDigits[] = "0123456789ABCDEF";

  /// The value of an upper-case hexadecimal digit, or -1.
  int upperHexValue(QChar c)
  {
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
      return u - '0';
    if (u >= 'A' && u <= 'F')
      return u - 'A' + 10;
    return -1;
  }
} // namespace

QString QuotedPrintable::encode(const QByteArray& input)
{
  QString out;
  out.reserve(input.size() * 3);
  for (const char ch : input)
  {
    const auto byte = static_cast<unsigned char>(ch);
    if ((byte >= 0x21 && byte <= 0x7E && byte != '=') || byte == ' ')
    {
      out.append(QLatin1Char(ch));
      continue;
    }
    out.append(QLatin1Char('='));
    out.append(QLatin1Char(s_quotedHexDigits[byte >> 4]));
    out.append(QLatin1Char(s_quotedHexDigits[byte & 0x0F]));
  }
  return out;
}

QByteArray QuotedPrintable::decode(const QString& input)
{
  QByteArray out;
  out.reserve(input.size());
  const qsizetype size = input.size();
  for (qsizetype i = 0; i < size; ++i)
  {
    const QChar c = input.at(i);
    if (c == QLatin1Char('=') && i + 2 < size)
    {
      const int high = upperHexValue(input.at(i + 1));
      const int low = upperHexValue(input.at(i + 2));
      if (high >= 0 && low >= 0)
      {
        out.append(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.append(c.unicode() > 0xFF ? '?' : static_cast<char>(c.unicode()));
  }
  return out;
}
