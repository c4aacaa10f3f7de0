// Tandel/base/PasswordComplexity.hpp - the password rules of the server configuration.
#pragma once

#include <cstdint>

namespace Tandel
{
  /// The rules that new account passwords must meet; `Settings::passwordComplexity`
  /// fills every field from the configuration.
  struct PasswordComplexity
  {
    int32_t minLength = 0;
    int32_t minLowercase = 0;
    int32_t minUppercase = 0;
    int32_t minNumeric = 0;
    int32_t minSymbol = 0;
    int32_t maxRepeats = 0;
    int32_t maxSequence = 0;
    bool excludeUsername = true;
  };
} // namespace Tandel
