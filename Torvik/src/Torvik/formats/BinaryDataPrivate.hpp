// Torvik/formats/BinaryDataPrivate.hpp - byte-level helpers shared by the
// sources of BinaryData (its storage and writers, and its readers). Not API.
#pragma once

#include <Torvik/formats/BinaryData.hpp>

#include <cstdint>
#include <cstring>
#include <limits>

namespace Torvik::BinaryDataImpl
{
  constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

  // Number of bytes of a string area: the text, its zero byte, then zero
  // bytes up to the next four-byte boundary.
  constexpr uint64_t stringArea(uint64_t length) { return (length + 1 + 3) & ~uint64_t(3); }

  // The payload size of the fixed-size tags, or 0 for strings, blobs and
  // unknown tags.
  constexpr uint32_t fixedPayload(int32_t tag)
  {
    switch (tag)
    {
    case BinaryData::INT32_MARKER:
    case BinaryData::FLOAT_MARKER:
      return 4;
    case BinaryData::INT64_MARKER:
    case BinaryData::DOUBLE_MARKER:
    case BinaryData::TS_MARKER:
    case BinaryData::VECTOR2F_MARKER:
    case BinaryData::VECTOR2I_MARKER:
      return 8;
    case BinaryData::VECTOR3F_MARKER:
    case BinaryData::VECTOR3I_MARKER:
      return 12;
    case BinaryData::VECTOR4F_MARKER:
    case BinaryData::VECTOR4I_MARKER:
      return 16;
    default:
      return 0;
    }
  }

  template <typename T>
  T loadAt(const char* p)
  {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
} // namespace Torvik::BinaryDataImpl
