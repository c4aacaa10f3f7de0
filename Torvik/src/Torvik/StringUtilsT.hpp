// Torvik/StringUtilsT.hpp - a value's text form through a standard string stream.
//
// Each library instantiates these for its own value types; the text form is
// whatever the type's stream operators write and read. The streams are imbued
// with the classic ("C") locale, so the process locale never changes a text.
// Kept apart from StringUtils.hpp so that the stream headers are only pulled
// in where these templates are used.
#pragma once

#include <locale>
#include <sstream>
#include <string>

namespace Torvik
{
  namespace StringUtils
  {
    /// The text that `operator<<` writes for `value` (C locale, default
    /// stream settings).
    template <typename T>
    std::string toString(const T& value)
    {
      std::ostringstream stream;
      stream.imbue(std::locale::classic());
      stream << value;
      return stream.str();
    }

    /// Extracts `value` from `text` with `operator>>` (C locale); true when
    /// the extraction succeeded. What `value` holds after a failed extraction
    /// is what the type's `operator>>` leaves in it.
    template <typename T>
    bool fromString(const std::string& text, T& value)
    {
      std::istringstream stream(text);
      stream.imbue(std::locale::classic());
      stream >> value;
      return !stream.fail();
    }
  }
}
