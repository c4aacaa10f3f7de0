// Torvik/base/BitUtils.hpp - bit queries on words.
#pragma once

#include <cstdint>

namespace Torvik::BitUtils
{
  /// The index (0 to 31) of the lowest set bit of `word`; -1 when it is 0.
  inline int firstSetBit(uint32_t word) { return word == 0 ? -1 : __builtin_ctz(word); }
}
