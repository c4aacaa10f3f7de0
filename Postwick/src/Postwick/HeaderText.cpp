// Postwick/HeaderText.cpp - keeping caller texts on one header or command line.
#include <Postwick/HeaderTextPrivate.hpp>

namespace Postwick::detail
{
  QString singleLine(const QString& text)
  {
    QString out = text;
    for (QChar& c : out)
    {
      const ushort u = c.unicode();
      if (u == '\r' || u == '\n' || u == 0)
        c = QLatin1Char(' ');
    }
    return out;
  }

  bool holdsControlCharacter(const QString& text)
  {
    for (const QChar c : text)
    {
      const ushort u = c.unicode();
      if (u < 0x20 || u == 0x7F)
        return true;
    }
    return false;
  }
} // namespace Postwick::detail
