// Callory/core/TraceText.cpp - request texts for the REST core's trace lines.
#include <Callory/core/TraceText.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <cstdio>

namespace Callory
{
  namespace
  {
    bool isEscapedInTrace(char16_t code)
    {
      return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
    }

    /// Whether a query parameter's name, percent-decoded and compared
    /// without regard to case, names a secret.
    bool isSecretName(const QString& name)
    {
      const QString decoded = QUrl::fromPercentEncoding(name.toUtf8()).trimmed().toLower();
      return decoded == QLatin1String("token") || decoded == QLatin1String("password");
    }
  } // namespace

  QByteArray traceText(const QString& text)
  {
    // The escaped characters are all in the Basic Multilingual Plane, so a
    // surrogate pair is never one of them and passes unchanged.
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
    {
      const char16_t code = c.unicode();
      if (!isEscapedInTrace(code))
      {
        out += c;
        continue;
      }
      char escape[8];
      if (code <= 0xff)
        std::snprintf(escape, sizeof escape, "\\x%02x", unsigned(code));
      else
        std::snprintf(escape, sizeof escape, "\\u%04x", unsigned(code));
      out += QLatin1String(escape);
    }
    return out.toUtf8();
  }

  QByteArray loggedQuery(const QString& query)
  {
    QStringList pairs = query.split(QLatin1Char('&'));
    for (QString& pair : pairs)
    {
      const qsizetype equals = pair.indexOf(QLatin1Char('='));
      if (equals >= 0 && isSecretName(pair.left(equals)))
        pair.truncate(equals + 1);
    }
    return traceText(pairs.join(QLatin1Char('&')));
  }
} // namespace Callory
