// Torvik/formats/Variant.cpp - formatting and parsing of configuration values in the
// C number format.
#include <Torvik/formats/Variant.hpp>

#include <Torvik/text/NumberText.hpp>

#include <QtCore/QByteArray>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <locale.h>
#include <locale>
#include <ostream>
#include <sstream>

namespace Torvik
{
  namespace
  {
    using NumberText::cLocale;

    // What "%f" prints in the C locale: six decimals, the whole number.
    void appendFixed(QString& out, double value)
    {
      // The longest finite double needs a sign, 309 whole digits, a point and six decimals, 317
      // characters in all, so 400 leave room and the conversion's error code needs no test.
      char buffer[400];
      const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
      out += QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
    }

    QString fromDoc(const char* doc) { return doc ? QString::fromUtf8(doc) : QString(); }
  } // namespace

  Variant::Variant(const QString& value, const char* doc) : m_value(value), m_documentation(fromDoc(doc)) {}

  Variant::Variant(const char* value, const char* doc)
    : m_value(value ? QString::fromUtf8(value) : QString()), m_documentation(fromDoc(doc))
  {
  }

  Variant::Variant(int value, const char* doc) : m_value(QString::number(value)), m_documentation(fromDoc(doc)) {}

  Variant::Variant(unsigned value, const char* doc) : m_value(QString::number(value)), m_documentation(fromDoc(doc)) {}

  // Six decimals bound the precision: 0.1 is kept as "0.100000", but 1e-7 becomes "0.000000" and
  // getDouble then reads 0.
  Variant::Variant(double value, const char* doc) : m_documentation(fromDoc(doc)) { appendFixed(m_value, value); }

  Variant::Variant(const int* values, int count, const char* doc) : m_documentation(fromDoc(doc))
  {
    // {1, 2} gives "1 2 ", which getInts reads back; a count of zero or less leaves the value
    // empty.
    for (int i = 0; i < count; ++i)
    {
      m_value += QString::number(values[i]);
      m_value += QLatin1Char(' ');
    }
  }

  Variant::Variant(const float* values, int count, const char* doc) : m_documentation(fromDoc(doc))
  {
    for (int i = 0; i < count; ++i)
    {
      appendFixed(m_value, values[i]);
      m_value += QLatin1Char(' ');
    }
  }

  QString Variant::getString(const QString& fallback) const { return m_value.isEmpty() ? fallback : m_value; }

  void Variant::dump(std::ostream& stream) const
  {
    const QByteArray bytes = m_value.toUtf8();
    stream.write(bytes.constData(), bytes.size());
  }

  int Variant::getInt(int fallback) const
  {
    // Must stay a named local: `text` and `end` point into its buffer.
    const QByteArray bytes = m_value.toUtf8();
    const char* text = bytes.constData();
    char* end = nullptr;
    const long v = strtol_l(text, &end, 0, cLocale());
    // strtol_l leaves `end` at the start when it read no digit; its result of 0 alone could not be
    // told from a real "0".
    if (end == text)
      return fallback;
    // long can be wider than int, so "3000000000" gives 2147483647 instead of a wrapped number.
    // Text beyond the range of long arrives as LONG_MAX or LONG_MIN and ends at the same limits.
    if (v > INT_MAX)
      return INT_MAX;
    if (v < INT_MIN)
      return INT_MIN;
    return static_cast<int>(v);
  }

  Variant::operator int() const { return getInt(0); }

  float Variant::getFloat(float fallback) const
  {
    bool ok = false;
    // QString's conversion always uses the C number format.
    const float v = m_value.toFloat(&ok);
    // Unlike getInt, trailing text spoils the whole conversion: "12abc" gives the fallback here
    // but 12 there.
    return ok ? v : fallback;
  }

  double Variant::getDouble(double fallback) const
  {
    bool ok = false;
    const double v = m_value.toDouble(&ok);
    return ok ? v : fallback;
  }

  Variant::operator double() const { return getDouble(0.0); }

  int Variant::getInts(int* out, int n) const
  {
    const QByteArray bytes = m_value.toUtf8();
    const char* text = bytes.constData();
    int count = 0;
    while (count < n)
    {
      char* end = nullptr;
      // Base 10 is fixed here, so "010" reads as 10, where getInt gives 8.
      const long v = strtol_l(text, &end, 10, cLocale());
      if (end == text)
        break;
      out[count++] = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
      // The next round starts right after the digits just read, so "1 2 x" stores 1 and 2 and
      // returns 2.
      text = end;
    }
    return count;
  }

  namespace
  {
    template <typename F>
    int readNumbers(const QString& value, F* out, int n)
    {
      std::istringstream stream(value.toUtf8().toStdString());
      // A new stream takes the global C++ locale, which may expect a decimal comma or digit
      // grouping.
      stream.imbue(std::locale::classic());
      int count = 0;
      while (count < n)
      {
        F v;
        // Tested before storing, so elements of `out` from the returned count on stay untouched.
        if (!(stream >> v))
          break;
        out[count++] = v;
      }
      return count;
    }
  } // namespace

  int Variant::getFloats(float* out, int n) const { return readNumbers(m_value, out, n); }

  int Variant::getDoubles(double* out, int n) const { return readNumbers(m_value, out, n); }

  uint64_t Variant::getFromHex64(uint64_t fallback) const
  {
    // Tested first because the conversion below would turn an empty text into 0 and hide the
    // fallback.
    if (m_value.isEmpty())
      return fallback;
    // The sign survives as two's complement: "1F" gives 31, "-1" gives FFFFFFFFFFFFFFFF.
    return static_cast<uint64_t>(m_value.toLongLong(nullptr, 16));
  }
} // namespace Torvik
