// Torvik/formats/BinaryDataReaders.cpp - the value readers of BinaryData:
// numbers, time stamps, vectors, strings and blobs, each bounded by the bytes
// present.
#include <Torvik/formats/BinaryData.hpp>

#include <Torvik/formats/BinaryDataPrivate.hpp>

#include <Torvik/formats/BinaryStream.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/NumberText.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <locale.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

// The byte form is little-endian; it is stored and read with plain copies.
static_assert(std::endian::native == std::endian::little, "BinaryData assumes a little-endian machine");

namespace Torvik
{
  using namespace BinaryDataImpl;

  namespace
  {
    // Rounds half away from zero and saturates at the integer range; NaN gives 0.
    template <typename I>
    I roundToInt(double x)
    {
      if (std::isnan(x))
        return 0;
      const double r = x > 0 ? std::trunc(x + 0.5) : std::trunc(x - 0.5);
      // The upper bound of the 64-bit range is not exactly representable:
      // compare against 2^63 and saturate at or above it.
      constexpr double upper = -static_cast<double>(std::numeric_limits<I>::min());
      if (r >= upper)
        return std::numeric_limits<I>::max();
      if (r <= static_cast<double>(std::numeric_limits<I>::min()))
        return std::numeric_limits<I>::min();
      return static_cast<I>(r);
    }

    // Truncates toward zero and saturates at the 32-bit range; NaN gives 0.
    int truncToInt(float x)
    {
      if (std::isnan(x))
        return 0;
      const double t = std::trunc(static_cast<double>(x));
      if (t >= 2147483647.0)
        return std::numeric_limits<int>::max();
      if (t <= -2147483648.0)
        return std::numeric_limits<int>::min();
      return static_cast<int>(t);
    }

    // The "C" locale for the number parsers, whatever the process locale is.
    using NumberText::cLocale;

    // Parses a base-10 integer like strtoll in the C locale (leading white
    // space and a sign allowed, stops at the first non-digit). `text` is
    // NUL-terminated. False when no digit was read; out-of-range values
    // saturate.
    bool parseDecimal(const char* text, int64_t& out)
    {
      char* end = nullptr;
      errno = 0;
      const long long v = strtoll_l(text, &end, 10, cLocale());
      if (end == text)
        return false;
      out = v;
      return true;
    }
  } // namespace

  // ---------------------------------------------------------- numeric readers

  namespace
  {
    // The text of a string value parsed as float or double through Qt's
    // conversion, which always uses the C number format and allows white
    // space around the number.
    template <typename F>
    F parseFloatText(const char* text, bool& parsed)
    {
      const QByteArray bytes = QByteArray::fromRawData(text, static_cast<int>(std::strlen(text)));
      if constexpr (std::is_same_v<F, float>)
        return bytes.toFloat(&parsed);
      else
        return bytes.toDouble(&parsed);
    }

    // A stored number as the reader's type: integers from floating values
    // round half away from zero and saturate; integers from wider integers
    // keep the low bits; floating results take the nearest value.
    template <typename T, typename S>
    T convertNumber(S v)
    {
      if constexpr (std::is_integral_v<T> && std::is_floating_point_v<S>)
        return roundToInt<T>(v);
      else
        return static_cast<T>(v);
    }

    // The text of a string value as the reader's type: integers are parsed
    // in base 10 and saturate at the type's range, floating values go
    // through the C-format parser. False when the text is not a number.
    template <typename T>
    bool parseNumberText(const char* text, T& out)
    {
      if constexpr (std::is_integral_v<T>)
      {
        int64_t v = 0;
        if (!parseDecimal(text, v))
          return false;
        out = static_cast<T>(std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        return true;
      }
      else
      {
        bool parsed = false;
        out = parseFloatText<T>(text, parsed);
        return parsed;
      }
    }

    // How each numeric reader reacts to short or unexpected input. The
    // readers have always differed here and callers rely on it.
    struct Int32Rules
    {
      // Bytes that must remain before the tag is looked at.
      static constexpr uint32_t minimum = 4;
      // A fixed payload cut short counts as a bad marker, not as missing data.
      static constexpr bool shortPayloadIsBadMarker = true;
      // Unknown tags are logged (when the caller asks for the flag).
      static constexpr bool logsBadMarker = true;
      // Logged when a string value is not a number, or nullptr.
      static constexpr const char* parseFailure = nullptr;
    };

    struct Int64Rules
    {
      static constexpr uint32_t minimum = 8;
      static constexpr bool shortPayloadIsBadMarker = false;
      static constexpr bool logsBadMarker = true;
      static constexpr const char* parseFailure = "BinaryData::readInt64 # in strtoll";
    };

    struct FloatRules
    {
      static constexpr uint32_t minimum = 8;
      static constexpr bool shortPayloadIsBadMarker = false;
      static constexpr bool logsBadMarker = false;
      static constexpr const char* parseFailure = nullptr;
    };
  } // namespace

  // Reads an INT32, INT64, FLOAT or DOUBLE value, or a string holding a
  // number, as T. On failure the result is 0, the flag false and the value
  // passed over.
  template <typename T, typename Rules>
  T BinaryData::readNumber(const char* who, bool* ok)
  {
    int32_t tag = 0;
    if (!takeTag(who, Rules::minimum, ok, tag))
      return T{};
    const char* p = m_data + m_pos;
    const uint64_t left = remaining();
    switch (tag)
    {
    case INT32_MARKER:
    case INT64_MARKER:
    case FLOAT_MARKER:
    case DOUBLE_MARKER:
    {
      const uint32_t need = fixedPayload(tag);
      if (left >= need)
      {
        m_pos += need;
        if (tag == INT32_MARKER)
          return convertNumber<T>(loadAt<int32_t>(p));
        if (tag == INT64_MARKER)
          return convertNumber<T>(loadAt<int64_t>(p));
        if (tag == FLOAT_MARKER)
          return convertNumber<T>(loadAt<float>(p));
        return convertNumber<T>(loadAt<double>(p));
      }
      if (Rules::shortPayloadIsBadMarker)
        break;
      logNotEnough(who);
      if (ok)
        *ok = false;
      skipParameter(tag);
      return T{};
    }
    case STRING_MARKER:
    {
      const int64_t length = stringLengthAtPos();
      if (length < 0)
      {
        logNotEnough(who);
        if (ok)
          *ok = false;
        skipParameter(tag);
        return T{};
      }
      T v{};
      const bool parsed = parseNumberText(p, v);
      advance(stringArea(uint64_t(length)));
      if (parsed)
        return v;
      if (Rules::parseFailure)
        Trace::error("%s", Rules::parseFailure);
      if (ok)
        *ok = false;
      return T{};
    }
    default:
      break;
    }
    if (ok)
    {
      if (Rules::logsBadMarker)
        logBadMarker(who, tag);
      *ok = false;
    }
    skipParameter(tag);
    return T{};
  }

  int32_t BinaryData::readInt32(bool* ok) { return readNumber<int32_t, Int32Rules>("BinaryData::readInt32", ok); }

  int64_t BinaryData::readInt64(bool* ok) { return readNumber<int64_t, Int64Rules>("BinaryData::readInt64", ok); }

  float BinaryData::readFloat32(bool* ok) { return readNumber<float, FloatRules>("BinaryData::readFloat32", ok); }

  double BinaryData::readFloat64(bool* ok) { return readNumber<double, FloatRules>("BinaryData::readFloat64", ok); }

  TimeStamp BinaryData::readTimeStamp(bool* ok)
  {
    static const char* const who = "BinaryData::readTimeStamp";
    int32_t tag = 0;
    if (!takeTag(who, 4, ok, tag))
      return TimeStamp();
    const char* p = m_data + m_pos;
    const uint64_t left = remaining();
    if (tag == TS_MARKER && left >= 8)
    {
      m_pos += 8;
      return TimeStamp(loadAt<int64_t>(p));
    }
    if (tag == STRING_MARKER && left >= 10)
    {
      const int64_t length = stringLengthAtPos();
      if (length >= 0)
      {
        const QString text = QString::fromUtf8(p, static_cast<int>(length));
        advance(stringArea(uint64_t(length)));
        DateTime date;
        if (date.fromString(text, DateTime::DATE_ONLY))
          return date.asTimeStamp();
        if (ok)
        {
          *ok = false;
          return TimeStamp();
        }
        // Without a flag the caller gets what a default date converts to
        // (-1 s), as the readers of stored dates have always seen it.
        return DateTime().asTimeStamp();
      }
      logNotEnough(who);
    }
    else if (tag == TS_MARKER)
    {
      logNotEnough(who);
    }
    if (ok)
      *ok = false;
    skipParameter(tag);
    return TimeStamp();
  }

  // ----------------------------------------------------------- vector readers

  namespace
  {
    template <typename V>
    constexpr int componentCount()
    {
      return sizeof(V) / sizeof(typename V::value_type);
    }

    template <typename V>
    V vectorFrom(const typename V::value_type* c)
    {
      constexpr int n = componentCount<V>();
      if constexpr (n == 2)
        return V(c[0], c[1]);
      else if constexpr (n == 3)
        return V(c[0], c[1], c[2]);
      else
        return V(c[0], c[1], c[2], c[3]);
    }

    // The components of a vector payload, in order.
    template <typename V>
    V loadVector(const char* p)
    {
      using C = typename V::value_type;
      C c[componentCount<V>()];
      for (int i = 0; i < componentCount<V>(); ++i)
        c[i] = loadAt<C>(p + sizeof(C) * i);
      return vectorFrom<V>(c);
    }

    // The minimum number of bytes each vector reader needs before it looks at
    // the tag.
    template <typename V>
    constexpr uint32_t vectorMinimum()
    {
      constexpr int n = componentCount<V>();
      if constexpr (std::is_same_v<typename V::value_type, float>)
        return n == 2 ? 4 : n == 3 ? 16 : 12;
      else
        return n == 2 ? 12 : n == 3 ? 16 : 12;
    }
  } // namespace

  template <typename V>
  V BinaryData::readFloatVector(const char* who, int32_t floatTag, int32_t intTag, V zero, bool* ok)
  {
    constexpr int n = componentCount<V>();
    int32_t tag = 0;
    if (!takeTag(who, vectorMinimum<V>(), ok, tag))
      return zero;
    const char* p = m_data + m_pos;
    const uint64_t left = remaining();
    if (tag == floatTag || tag == intTag)
    {
      if (left < sizeof(V))
      {
        logNotEnough(who);
        if (ok)
          *ok = false;
        // The two-component reader keeps the position after the tag; the
        // others pass over the truncated value, so nothing after it is read.
        if constexpr (n != 2)
          skipParameter(tag);
        return zero;
      }
      m_pos += sizeof(V);
      if (tag == floatTag)
        return loadVector<V>(p);
      float c[n];
      for (int i = 0; i < n; ++i)
        c[i] = static_cast<float>(loadAt<int32_t>(p + 4 * i));
      return vectorFrom<V>(c);
    }
    if (tag == STRING_MARKER)
    {
      const int64_t length = stringLengthAtPos();
      if (length >= 0)
      {
        const QString text = QString::fromUtf8(p, static_cast<int>(length));
        advance(stringArea(uint64_t(length)));
        float c[n] = {};
        if (Variant(text).getFloats(c, n) == n)
          return vectorFrom<V>(c);
        if (ok)
          *ok = false;
        return V();
      }
      logNotEnough(who);
    }
    if (ok)
      *ok = false;
    skipParameter(tag);
    return zero;
  }

  template <typename V>
  V BinaryData::readIntVector(const char* who, int32_t intTag, int32_t floatTag, V zero, bool* ok)
  {
    constexpr int n = componentCount<V>();
    int32_t tag = 0;
    if (!takeTag(who, vectorMinimum<V>(), ok, tag))
      return zero;
    const char* p = m_data + m_pos;
    const uint64_t left = remaining();
    if (tag == intTag || tag == floatTag)
    {
      if (left < sizeof(V))
      {
        logNotEnough(who);
        if (ok)
          *ok = false;
        skipParameter(tag);
        return zero;
      }
      m_pos += sizeof(V);
      if (tag == intTag)
        return loadVector<V>(p);
      int c[n];
      for (int i = 0; i < n; ++i)
        c[i] = truncToInt(loadAt<float>(p + 4 * i));
      return vectorFrom<V>(c);
    }
    if (ok)
      *ok = false;
    skipParameter(tag);
    return zero;
  }

  Geomi::Vector2T<float> BinaryData::readVector2Float32(bool* ok)
  {
    return readFloatVector("BinaryData::readVector2Float32", VECTOR2F_MARKER, VECTOR2I_MARKER,
                           Geomi::Vector2T<float>(0, 0), ok);
  }

  Geomi::Vector2T<int> BinaryData::readVector2Int32(bool* ok)
  {
    return readIntVector("BinaryData::readVector2Int32", VECTOR2I_MARKER, VECTOR2F_MARKER, Geomi::Vector2T<int>(0, 0),
                         ok);
  }

  Geomi::Vector3T<float> BinaryData::readVector3Float32(bool* ok)
  {
    return readFloatVector("BinaryData::readVector3Float32", VECTOR3F_MARKER, VECTOR3I_MARKER,
                           Geomi::Vector3T<float>(0, 0, 0), ok);
  }

  Geomi::Vector3T<int> BinaryData::readVector3Int32(bool* ok)
  {
    return readIntVector("BinaryData::readVector3Int32", VECTOR3I_MARKER, VECTOR3F_MARKER,
                         Geomi::Vector3T<int>(0, 0, 0), ok);
  }

  Geomi::Vector4T<float> BinaryData::readVector4Float32(bool* ok)
  {
    return readFloatVector("BinaryData::readVector4Float32", VECTOR4F_MARKER, VECTOR4I_MARKER,
                           Geomi::Vector4T<float>(0, 0, 0, 1), ok);
  }

  Geomi::Vector4T<int> BinaryData::readVector4Int32(bool* ok)
  {
    return readIntVector("BinaryData::readVector4Int32", VECTOR4I_MARKER, VECTOR4F_MARKER,
                         Geomi::Vector4T<int>(0, 0, 0, 1), ok);
  }

  // ------------------------------------------------------ strings and blobs

  bool BinaryData::readString(QByteArray& out)
  {
    static const char* const who = "BinaryData::readString";
    int32_t tag = 0;
    if (!takeTag(who, 4, nullptr, tag))
    {
      out.clear();
      return false;
    }
    if (tag == STRING_MARKER)
    {
      const int64_t length = stringLengthAtPos();
      if (length >= 0)
      {
        out = QByteArray(m_data + m_pos, static_cast<int>(length));
        advance(stringArea(uint64_t(length)));
        return true;
      }
      logNotEnough(who);
    }
    skipParameter(tag);
    return false;
  }

  bool BinaryData::readString(QString& out)
  {
    const bool tooShort = remaining() < 4;
    QByteArray bytes;
    if (!readString(bytes))
    {
      if (tooShort)
        out.clear();
      return false;
    }
    out = QString::fromUtf8(bytes);
    return true;
  }

  bool BinaryData::readString(char* buffer, size_t size)
  {
    static const char* const who = "BinaryData::readString";
    int32_t tag = 0;
    if (!takeTag(who, 4, nullptr, tag))
    {
      if (size > 0)
        buffer[0] = 0;
      return false;
    }
    if (tag == STRING_MARKER)
    {
      const int64_t length = stringLengthAtPos();
      if (length >= 0)
      {
        const char* text = m_data + m_pos;
        advance(stringArea(uint64_t(length)));
        if (uint64_t(length) < size)
        {
          std::memcpy(buffer, text, static_cast<size_t>(length) + 1);
          return true;
        }
        if (size > 0)
          buffer[0] = 0;
        return false;
      }
      logNotEnough(who);
      if (size > 0)
        buffer[0] = 0;
    }
    skipParameter(tag);
    return false;
  }

  bool BinaryData::readBlob(std::vector<uint8_t>& out)
  {
    static const char* const who = "BinaryData::readBlob";
    int32_t tag = 0;
    if (!takeTag(who, 4, nullptr, tag))
      return false;
    if (tag != BLOB_MARKER)
    {
      skipParameter(tag);
      return false;
    }
    const int64_t count = blobCountAtPos(who);
    if (count < 0)
      return false;
    // The count has been checked against the bytes present, so this
    // allocation is bounded by the buffer itself.
    out.assign(m_data + m_pos + 4, m_data + m_pos + 4 + count);
    advance(4 + uint64_t(count));
    return true;
  }

  bool BinaryData::readBlob(void* buffer, int size)
  {
    static const char* const who = "BinaryData::readBlob";
    int32_t tag = 0;
    if (!takeTag(who, 4, nullptr, tag))
      return false;
    if (tag != BLOB_MARKER)
    {
      skipParameter(tag);
      return false;
    }
    const int64_t count = blobCountAtPos(who);
    if (count < 0)
      return false;
    const int64_t copied = std::min<int64_t>(count, std::max(size, 0));
    if (copied > 0)
      std::memcpy(buffer, m_data + m_pos + 4, static_cast<size_t>(copied));
    advance(4 + uint64_t(count));
    return count == size;
  }

  int BinaryData::readBlobPtr(void*& bytes)
  {
    static const char* const who = "BinaryData::readBlobPtr";
    int32_t tag = 0;
    if (!takeTag(who, 4, nullptr, tag))
      return -1;
    if (tag != BLOB_MARKER)
    {
      skipParameter(tag);
      return -1;
    }
    const int64_t count = blobCountAtPos(who);
    if (count < 0)
      return -1;
    bytes = m_data + m_pos + 4;
    advance(4 + uint64_t(count));
    return static_cast<int>(count);
  }

} // namespace Torvik
