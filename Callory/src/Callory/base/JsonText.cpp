// Callory/base/JsonText.cpp - pieces of compact JSON text as QJsonDocument
// writes them.
#include <Callory/base/JsonText.hpp>

#include <QtCore/QString>

#include <algorithm>
#include <charconv>

namespace Callory
{
  namespace JsonText
  {
    // Alternates between copying a whole run of plain ASCII and encoding one other character,
    // until `length` UTF-16 units are used up. Text already in `out` stays in front; a length of
    // zero appends nothing.
    void appendEscaped(std::string& out, const QChar* text, qsizetype length)
    {
      static const char hexDigits[] = "0123456789abcdef";
      const auto* unit = reinterpret_cast<const char16_t*>(text);
      const char16_t* const end = unit + length;
      while (unit != end)
      {
        // A run of characters written as they are, in one step.
        const char16_t* const run = unit;
        // 0x7f counts as plain, since only the controls below 0x20 are escaped. The bounds test
        // comes first so that the unit past the end is not read.
        while (unit != end && *unit >= 0x20 && *unit < 0x80 && *unit != u'"' && *unit != u'\\')
          ++unit;
        if (unit != run)
        {
          const size_t at = out.size();
          out.resize(at + size_t(unit - run));
          std::transform(run, unit, out.begin() + ptrdiff_t(at), [](char16_t c) { return char(c); });
          continue;
        }
        // The unit is consumed here, so in the surrogate branches below `*unit` is already the one
        // that follows.
        const char32_t u = *unit++;
        // The run above took the other ASCII characters, leaving the quote, the backslash and the
        // controls for this branch.
        if (u < 0x80)
        {
          out += '\\';
          switch (u)
          {
          case u'"':
            out += '"';
            break;
          case u'\\':
            out += '\\';
            break;
          case 0x08:
            out += 'b';
            break;
          case 0x0c:
            out += 'f';
            break;
          case 0x0a:
            out += 'n';
            break;
          case 0x0d:
            out += 'r';
            break;
          case 0x09:
            out += 't';
            break;
          default:
            out += "u00";
            out += hexDigits[u >> 4];
            out += hexDigits[u & 0xf];
            break;
          }
        }
        else if (u < 0x800)
        {
          out += char(0xc0 | (u >> 6));
          out += char(0x80 | (u & 0x3f));
        }
        else if (u < 0xd800 || u > 0xdfff)
        {
          out += char(0xe0 | (u >> 12));
          out += char(0x80 | ((u >> 6) & 0x3f));
          out += char(0x80 | (u & 0x3f));
        }
        else if (u < 0xdc00 && unit != end && *unit >= 0xdc00 && *unit <= 0xdfff)
        {
          // Each half carries ten bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600,
          // written as f0 9f 98 80. The increment consumes the low half.
          const char32_t code = 0x10000 + ((u - 0xd800) << 10) + (char32_t(*unit++) - 0xdc00);
          out += char(0xf0 | (code >> 18));
          out += char(0x80 | ((code >> 12) & 0x3f));
          out += char(0x80 | ((code >> 6) & 0x3f));
          out += char(0x80 | (code & 0x3f));
        }
        else
        {
          // A surrogate that is not part of a pair.
          out += "\\u";
          for (const int shift : {12, 8, 4, 0})
            out += hexDigits[(u >> shift) & 0xf];
        }
      }
    }

    void appendString(std::string& out, const QString& text)
    {
      out += '"';
      appendEscaped(out, text.constData(), text.size());
      out += '"';
    }

    void appendInteger(std::string& out, long long value)
    {
      char digits[24];
      // The longest 64-bit value takes 20 characters with its sign, so the buffer is large enough.
      // to_chars writes no terminator; the end comes from `result.ptr`.
      const auto result = std::to_chars(digits, digits + sizeof digits, value);
      out.append(digits, result.ptr);
    }
  } // namespace JsonText
} // namespace Callory
