// Wendrel/TextForms.hpp - the text forms of the values that the typed
// attributes of this library hold. They live in the base runtime
// (Torvik/formats/StringUtilsT.hpp); this header names them for this library.
#pragma once

#include <Torvik/formats/StringUtilsT.hpp>

namespace Wendrel::TextForms
{
  using Torvik::StringUtils::fromString;
  using Torvik::StringUtils::toString;
}
