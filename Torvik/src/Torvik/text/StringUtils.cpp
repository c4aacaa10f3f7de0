// Torvik/text/StringUtils.cpp - text helpers.
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cxxabi.h>

namespace
{
  // strerror_r comes in two shapes: the XSI one returns an int and fills the
  // buffer, the GNU one returns a pointer that may or may not point into the
  // buffer. Overloading on the result type picks the right reading for either.
  [[maybe_unused]] const char* strerrorResult(int rc, const char* buffer) { return rc == 0 ? buffer : ""; }

  [[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text ? text : ""; }

  bool startsWith(const char* text, const char* prefix, size_t prefixLength)
  {
    return std::strncmp(text, prefix, prefixLength) == 0;
  }
}

namespace Torvik
{
  namespace StringUtils
  {
    QByteArray demangle(const char* name)
    {
      if (!name)
        return QByteArray();

      // typeid names are encoded on this platform; decode them first. A text
      // that is not an encoded name (a plain "class Foo") is taken as it is.
      int status = 0;
      char* decoded = abi::__cxa_demangle(name, nullptr, nullptr, &status);
      QByteArray readable = (status == 0 && decoded) ? QByteArray(decoded) : QByteArray(name);
      std::free(decoded);

      const char* text = readable.constData();
      if (startsWith(text, "class ", 6))
        return readable.mid(6);
      if (startsWith(text, "struct ", 7))
        return readable.mid(7);
      if (startsWith(text, "enum ", 5))
        return readable.mid(5);
      return readable;
    }

    void eraseNonVisibles(QString& text)
    {
      int kept = 0;
      for (int i = 0; i < text.size(); ++i)
      {
        const QChar c = text.at(i);
        if (c.unicode() >= 32)
          text[kept++] = c;
      }
      text.truncate(kept);
    }

    QString getLastErrorMessage()
    {
      const int code = errno;
      char buffer[1024] = {};
      const char* message = strerrorResult(strerror_r(code, buffer, sizeof(buffer)), buffer);
      // The GNU form may hand out a static text of any length; keep the limit.
      return QString::fromUtf8(message, static_cast<int>(strnlen(message, sizeof(buffer) - 1)));
    }

    uint64_t utf8Substr(const char* data, uint64_t length, uint64_t maxLength)
    {
      if (maxLength == 0)
        return 0;
      if (length <= maxLength)
        return length;
      for (uint64_t n = maxLength; n > 0; --n)
      {
        const auto byte = static_cast<unsigned char>(data[n]);
        // A single-byte character or the first byte of a sequence starts here.
        if (byte < 0x80 || (byte & 0xc0) == 0xc0)
          return n;
      }
      return 0;
    }

    int editDistance(const QString& a, const QString& b)
    {
      // One row of the distance table at a time: row[j] is the distance
      // between the first i units of `a` and the first j units of `b`.
      std::vector<int> row(size_t(b.size()) + 1);
      for (size_t j = 0; j < row.size(); ++j)
        row[j] = int(j);
      for (qsizetype i = 1; i <= a.size(); ++i)
      {
        int diagonal = row[0];
        row[0] = int(i);
        for (qsizetype j = 1; j <= b.size(); ++j)
        {
          const int above = row[size_t(j)];
          const int change = diagonal + (a.at(i - 1) == b.at(j - 1) ? 0 : 1);
          row[size_t(j)] = std::min(std::min(above + 1, row[size_t(j - 1)] + 1), change);
          diagonal = above;
        }
      }
      return row.back();
    }
  }

  QString humanReadableByteSize(int64_t bytes, int precision)
  {
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
    double x = static_cast<double>(bytes);
    int unit = 0;
    while (x >= 1024.0 && unit < 5)
    {
      x = x * (1.0 / 1024.0);
      ++unit;
    }
    return QString::number(x, 'f', unit == 0 ? 0 : precision) + QLatin1Char(' ') + QLatin1String(units[unit]);
  }
}
