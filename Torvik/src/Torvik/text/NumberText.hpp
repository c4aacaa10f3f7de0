// Torvik/text/NumberText.hpp - the one place for the C number format: the "C"
// locale for the locale-taking C functions, and the general notation with six
// significant digits that every stored or sent text of a floating-point
// number uses.
#pragma once

#include <locale.h>

#include <string>

namespace Torvik::NumberText
{
  /// The "C" locale, made once, for strtol_l, strtod_l and their kin: numbers
  /// parse the same whatever locale the process (or Qt) has set.
  locale_t cLocale();

  /// `value` as "%g" prints it in the C locale: the general notation with six
  /// significant digits (exponent form below 1e-4 and from 1e6 on, trailing
  /// zeros dropped, the exponent signed with at least two digits). This is also
  /// what a default-formatted output stream writes for a double.
  std::string general(double value);
}
