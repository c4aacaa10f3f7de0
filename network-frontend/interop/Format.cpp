/*
 * Builds log and message texts by walking the format once, copying ordinary characters and turning
 * each placeholder into the next argument's text. The helpers append to the one output string, so
 * nothing already written is scanned again and a percent sign inside an argument stays literal. A
 * mismatch between placeholders and arguments is reported inside the text itself, not as an error
 * to the caller. No state is kept between calls.
 */
#include <interop/Format.hpp>

#include <charconv>
#include <cstdio>

namespace interop
{
  namespace
  {
    // Appends the form that %v and %t print. It also serves as the fallback for %q on values that
    // are not text, for %x on floats and for the list of surplus arguments.
    void appendPlain(std::string& out, const FormatArg& arg)
    {
      char buffer[64];
      switch (arg.kind())
      {
      case FormatArg::Kind::Text:
      case FormatArg::Kind::Error:
        out += arg.text();
        return;
      case FormatArg::Kind::Bytes:
        // Bytes print as a list of decimal numbers, "[1 2 3]".
        out += '[';
        for (size_t i = 0; i < arg.text().size(); ++i)
        {
          if (i)
            out += ' ';
          // The cast keeps bytes from 0x80 up positive: where char is signed, 0xff would otherwise
          // print as -1 instead of 255.
          out += std::to_string(static_cast<unsigned char>(arg.text()[i]));
        }
        out += ']';
        return;
      case FormatArg::Kind::Signed:
        out += std::to_string(arg.signedValue());
        return;
      case FormatArg::Kind::Unsigned:
        out += std::to_string(arg.unsignedValue());
        return;
      case FormatArg::Kind::Bool:
        out += arg.unsignedValue() ? "true" : "false";
        return;
      case FormatArg::Kind::Float:
      {
        // Without a precision, to_chars writes the shortest digits that read back as the same
        // double, so 0.1 prints as 0.1. That fits easily in the 64 characters, which is why the
        // result's error code is not looked at.
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, arg.floatValue());
        out.append(buffer, result.ptr);
        return;
      }
      }
    }

    // Puts the text in double quotes and escapes quotes, backslashes and control characters, so a
    // value with line breaks still takes up one line of the log.
    void appendQuoted(std::string& out, std::string_view text)
    {
      static const char hex[] = "0123456789abcdef";
      out += '"';
      for (const char c : text)
      {
        const auto u = static_cast<unsigned char>(c);
        switch (c)
        {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Control characters without a short escape become two hex digits, so byte 0x1b prints
          // as \x1b. The test uses the unsigned value because a signed char of 0x80 or more would
          // be negative and count as below 0x20. Such bytes pass unchanged, which leaves UTF-8
          // text readable.
          if (u < 0x20 || u == 0x7f)
          {
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
          }
          else
            out += c;
        }
      }
      out += '"';
    }

    // Integers print as one hexadecimal number without leading zeros, while texts, byte lists and
    // errors print two digits per byte with no separator: 10 gives a, but the text AB gives 4142.
    void appendHex(std::string& out, const FormatArg& arg)
    {
      static const char hex[] = "0123456789abcdef";
      switch (arg.kind())
      {
      case FormatArg::Kind::Signed:
      {
        // The sign is written separately and the magnitude is computed in unsigned arithmetic, so
        // -255 gives -ff. Negating the lowest int64_t directly would overflow, whereas 0 -
        // uint64_t(value) yields 2^63 as needed.
        const int64_t value = arg.signedValue();
        if (value < 0)
          out += '-';
        char buffer[32];
        const auto result =
          std::to_chars(buffer, buffer + sizeof buffer, value < 0 ? 0 - uint64_t(value) : uint64_t(value), 16);
        out.append(buffer, result.ptr);
        return;
      }
      case FormatArg::Kind::Unsigned:
      case FormatArg::Kind::Bool:
      {
        char buffer[32];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, arg.unsignedValue(), 16);
        out.append(buffer, result.ptr);
        return;
      }
      case FormatArg::Kind::Float:
        appendPlain(out, arg);
        return;
      default:
        for (const char c : arg.text())
        {
          out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 15];
        }
      }
    }

    // Names the stored kind, not the C++ type: FormatArg widens its numbers, so an int8_t also
    // reports int and a float reports float64.
    const char* typeName(const FormatArg& arg)
    {
      switch (arg.kind())
      {
      case FormatArg::Kind::Text:
        return "string";
      case FormatArg::Kind::Signed:
        return "int";
      case FormatArg::Kind::Unsigned:
        return "uint";
      case FormatArg::Kind::Float:
        return "float64";
      case FormatArg::Kind::Bool:
        return "bool";
      case FormatArg::Kind::Bytes:
        return "[]uint8";
      case FormatArg::Kind::Error:
        return "error";
      }
      return "unknown";
    }
  }

  std::string formatArgs(std::string_view format, std::span<const FormatArg> args)
  {
    std::string out;
    // The 16 characters per argument are only an estimate to save reallocations; longer values
    // still make the string grow.
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i)
    {
      const char c = format[i];
      // A percent sign at the very end has no verb after it and is copied as it stands. This test
      // also keeps the read of the next character within the text.
      if (c != '%' || i + 1 == format.size())
      {
        out += c;
        continue;
      }
      const char verb = format[++i];
      if (verb == '%')
      {
        out += '%';
        continue;
      }
      // An unknown verb takes no argument, so the next valid placeholder still gets it. With "%d
      // %v" and the value 7 the result is "%d 7".
      if (verb != 'v' && verb != 'q' && verb != 't' && verb != 'x' && verb != 'T')
      {
        // Not a placeholder of this formatter: kept as written.
        out += '%';
        out += verb;
        continue;
      }
      // For example, "%v of %v" with the single value 3 gives "3 of %!v(MISSING)".
      if (next >= args.size())
      {
        out += "%!";
        out += verb;
        out += "(MISSING)";
        continue;
      }
      const FormatArg& arg = args[next++];
      switch (verb)
      {
      case 'q':
        if (arg.kind() == FormatArg::Kind::Text || arg.kind() == FormatArg::Kind::Error)
          appendQuoted(out, arg.text());
        else
        {
          // Values that are not text are first written in plain form and then quoted, so the
          // number 5 prints as "5" with its quotes.
          std::string plain;
          appendPlain(plain, arg);
          appendQuoted(out, plain);
        }
        break;
      case 'x':
        appendHex(out, arg);
        break;
      case 'T':
        out += typeName(arg);
        break;
      default:
        // %v and %t print the plain form.
        appendPlain(out, arg);
      }
    }
    // Arguments left over are listed with their types: the text "done" with the values 1 and "b"
    // gives "done%!(EXTRA int=1, string=b)".
    if (next < args.size())
    {
      out += "%!(EXTRA ";
      for (size_t i = next; i < args.size(); ++i)
      {
        if (i > next)
          out += ", ";
        out += typeName(args[i]);
        out += '=';
        appendPlain(out, args[i]);
      }
      out += ')';
    }
    return out;
  }
}
