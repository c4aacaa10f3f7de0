// Torvik/formats/BinaryData.cpp - tagged binary values: writers, bounded readers,
// frames over byte streams and binary files.
#include <Torvik/formats/BinaryData.hpp>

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
  namespace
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

    template <typename T>
    T loadAt(const char* p)
    {
      T v;
      std::memcpy(&v, p, sizeof(T));
      return v;
    }

    // What a tag looks like in a message: its bytes up to the first zero
    // byte, with bytes that are not printable ASCII shown as '?', so that a
    // hostile tag cannot put control characters into the log.
    QByteArray tagText(int32_t tag)
    {
      char bytes[4];
      std::memcpy(bytes, &tag, 4);
      QByteArray text;
      for (char c : bytes)
      {
        if (c == 0)
          break;
        text.append(c >= 0x20 && c < 0x7f ? c : '?');
      }
      return text;
    }

    // Reads all `count` bytes, retrying on interruption. Returns the number
    // of bytes read.
    uint64_t readAll(int fd, char* data, uint64_t count)
    {
      uint64_t done = 0;
      while (done < count)
      {
        const ssize_t n = ::read(fd, data + done, std::min<uint64_t>(count - done, 1u << 30));
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          break;
        done += static_cast<uint64_t>(n);
      }
      return done;
    }

    // The microseconds to hand to BinaryStream::isPendingInput for a wait in
    // milliseconds; 4294967295 would mean "without limit", so a long finite
    // wait is capped just below it.
    unsigned waitMicroSeconds(int64_t ms)
    {
      if (ms <= 0)
        return 0;
      const uint64_t us = static_cast<uint64_t>(ms) * 1000;
      return static_cast<unsigned>(std::min<uint64_t>(us, 4294967294u));
    }

    // A received frame's storage grows at most this far ahead of the bytes
    // that have arrived (or by as much again as has arrived, whichever is
    // more), so that memory follows what a peer sent, not what it announced.
    constexpr uint64_t kFrameGrowthStep = 1u << 20;
  } // namespace

  BinaryData::BinaryData() = default;

  BinaryData::BinaryData(const BinaryData& other) : m_pos(other.m_pos), m_maxFrameSize(other.m_maxFrameSize)
  {
    const uint32_t n = other.m_total;
    if (n == 0)
      return;
    reallocate(uint64_t(n) + n / 16 + 128);
    std::memcpy(m_data, other.m_data, n);
    m_total = n;
  }

  BinaryData& BinaryData::operator=(const BinaryData& other)
  {
    if (this == &other)
      return *this;
    m_pos = 0;
    ensure(other.m_total);
    if (other.m_total > 0)
      std::memcpy(m_data, other.m_data, other.m_total);
    m_pos = other.m_pos;
    m_maxFrameSize = other.m_maxFrameSize;
    return *this;
  }

  BinaryData::~BinaryData()
  {
    if (!m_shared)
      std::free(m_data);
  }

  void BinaryData::append(const BinaryData& other)
  {
    const uint32_t n = other.m_total;
    ensure(n);
    // Read the source only after growing: appending a buffer to itself must
    // see the storage as it is after the reallocation.
    if (n > 0)
      std::memmove(m_data + m_pos, other.m_data, n);
    m_pos += n;
    m_total = m_pos;
  }

  void BinaryData::clear()
  {
    m_pos = 0;
    if (m_data)
      std::memset(m_data, 0, m_capacity);
  }

  void BinaryData::setTotal(unsigned n)
  {
    if (n > m_capacity)
    {
      if (m_shared)
        Trace::fatal("BinaryData::ensure # Sharing data, cannot ensure required space");
      reallocate(uint64_t(n) + n / 16 + 128);
    }
    m_total = n;
  }

  void BinaryData::ensure(size_t bytes)
  {
    reserveAtPos(bytes);
    m_total = static_cast<uint32_t>(uint64_t(m_pos) + bytes);
  }

  void BinaryData::linkTo(void* memory, int capacity)
  {
    if (!m_shared)
      std::free(m_data);
    m_data = static_cast<char*>(memory);
    m_capacity = capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
    m_shared = true;
  }

  void BinaryData::reserveAtPos(uint64_t bytes)
  {
    const uint64_t needed = uint64_t(m_pos) + bytes;
    if (needed <= m_capacity)
      return;
    if (m_shared)
      Trace::fatal("BinaryData::ensure # Sharing data, cannot ensure required space");
    if (needed > kMax32)
      throw std::length_error("BinaryData::ensure # A buffer holds less than 4 GiB");
    reallocate(needed + needed / 16 + 128);
  }

  void BinaryData::reallocate(uint64_t newCapacity)
  {
    newCapacity = std::min(newCapacity, kMax32);
    if (newCapacity <= m_capacity)
      return;
    void* grown = std::realloc(m_data, newCapacity);
    if (!grown)
      throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    // New bytes are zeroed so that `setTotal` never exposes stale memory.
    std::memset(m_data + m_capacity, 0, newCapacity - m_capacity);
    m_capacity = static_cast<uint32_t>(newCapacity);
  }

  int32_t BinaryData::peekMarker(bool* ok) const
  {
    if (remaining() < 4)
    {
      if (ok)
        *ok = false;
      return 0;
    }
    if (ok)
      *ok = true;
    return loadAt<int32_t>(m_data + m_pos);
  }

  // ---------------------------------------------------------------- writers

  void BinaryData::writeTimeStamp(TimeStamp ts) { writeFixed(TS_MARKER, ts.value()); }

  void BinaryData::write(const TimeStamp& ts) { writeTimeStamp(ts); }

  void BinaryData::writeStringBytes(const char* text, size_t length)
  {
    const uint64_t area = stringArea(length);
    reserveAtPos(4 + area);
    char* out = m_data + m_pos;
    const int32_t tag = STRING_MARKER;
    std::memcpy(out, &tag, 4);
    if (length > 0)
      std::memcpy(out + 4, text, length);
    std::memset(out + 4 + length, 0, area - length);
    m_pos += static_cast<uint32_t>(4 + area);
    m_total = m_pos;
  }

  void BinaryData::writeString(const char* text) { writeStringBytes(text, text ? std::strlen(text) : 0); }

  void BinaryData::writeString(const QByteArray& text)
  {
    writeStringBytes(text.constData(), qstrnlen(text.constData(), static_cast<uint>(text.size())));
  }

  void BinaryData::writeString(const QString& text) { writeString(text.toUtf8()); }

  void BinaryData::writeVector2Int32(const Geomi::Vector2T<int>& v) { writeFixed(VECTOR2I_MARKER, v); }

  void BinaryData::writeVector2Float32(const Geomi::Vector2T<float>& v) { writeFixed(VECTOR2F_MARKER, v); }

  void BinaryData::writeVector3Int32(const Geomi::Vector3T<int>& v) { writeFixed(VECTOR3I_MARKER, v); }

  void BinaryData::writeVector3Float32(const Geomi::Vector3T<float>& v) { writeFixed(VECTOR3F_MARKER, v); }

  void BinaryData::writeVector4Int32(const Geomi::Vector4T<int>& v) { writeFixed(VECTOR4I_MARKER, v); }

  void BinaryData::writeVector4Float32(const Geomi::Vector4T<float>& v) { writeFixed(VECTOR4F_MARKER, v); }

  void BinaryData::write(const Color& c)
  {
    writeVector4Float32(Geomi::Vector4T<float>(c.red(), c.green(), c.blue(), c.alpha()));
  }

  void BinaryData::write(const ColorPMA& c)
  {
    writeVector4Float32(Geomi::Vector4T<float>(c.red(), c.green(), c.blue(), c.alpha()));
  }

  void BinaryData::writeBlob(const void* bytes, int count)
  {
    if (count < 0)
    {
      Trace::error("BinaryData::writeBlob # Negative byte count %d", count);
      return;
    }
    reserveAtPos(8 + uint64_t(count));
    char* out = m_data + m_pos;
    const int32_t tag = BLOB_MARKER;
    std::memcpy(out, &tag, 4);
    std::memcpy(out + 4, &count, 4);
    if (count > 0)
      std::memcpy(out + 8, bytes, static_cast<size_t>(count));
    m_pos += 8 + static_cast<uint32_t>(count);
    m_total = m_pos;
  }

  // ---------------------------------------------------------- reading helpers

  void BinaryData::advance(uint64_t bytes) { m_pos = static_cast<uint32_t>(std::min(uint64_t(m_pos) + bytes, kMax32)); }

  bool BinaryData::takeTag(const char* who, uint32_t minimum, bool* ok, int32_t& tag)
  {
    if (ok)
      *ok = true;
    if (remaining() < minimum)
    {
      logNotEnough(who);
      if (ok)
        *ok = false;
      return false;
    }
    tag = loadAt<int32_t>(m_data + m_pos);
    m_pos += 4;
    return true;
  }

  void BinaryData::logNotEnough(const char* who) const
  {
    Trace::error("%s # Not enough data available (at %u/%u)", who, m_pos, m_total);
  }

  void BinaryData::logBadMarker(const char* who, int32_t tag) const
  {
    Trace::error("%s # bad marker %s", who, tagText(tag).constData());
  }

  int64_t BinaryData::stringLengthAtPos() const
  {
    const uint64_t left = remaining();
    if (left == 0)
      return -1;
    const void* zero = std::memchr(m_data + m_pos, 0, left);
    if (!zero)
      return -1;
    return static_cast<const char*>(zero) - (m_data + m_pos);
  }

  int64_t BinaryData::blobCountAtPos(const char* who)
  {
    const uint64_t left = remaining();
    if (left >= 4)
    {
      const int32_t count = loadAt<int32_t>(m_data + m_pos);
      if (count >= 0 && uint64_t(count) <= left - 4)
        return count;
      Trace::error("%s # Bad blob size %d (at %u/%u)", who, count, m_pos, m_total);
    }
    else
    {
      logNotEnough(who);
    }
    // Nothing after a broken blob can be trusted: the rest is passed over.
    m_pos = std::max(m_pos, m_total);
    return -1;
  }

  void BinaryData::skipParameter(int tag)
  {
    if (const uint32_t n = fixedPayload(tag))
    {
      advance(n);
      return;
    }
    if (tag == STRING_MARKER)
    {
      const int64_t length = stringLengthAtPos();
      if (length >= 0)
        advance(stringArea(uint64_t(length)));
      else
        m_pos = std::max(m_pos, m_total);
      return;
    }
    if (tag == BLOB_MARKER)
    {
      const uint64_t left = remaining();
      const int32_t count = left >= 4 ? loadAt<int32_t>(m_data + m_pos) : -1;
      if (count >= 0 && uint64_t(count) <= left - 4)
        advance(4 + uint64_t(count));
      else
        m_pos = std::max(m_pos, m_total);
    }
    // An unknown tag: only its four bytes are passed over.
  }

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

  // -------------------------------------------------------- streams and files

  bool BinaryData::write(BinaryStream& stream) const
  {
    const uint32_t count = m_pos;
    if (stream.write(&count, 4) != 4)
      return false;
    uint64_t sent = 0;
    while (sent < count)
    {
      const int chunk = static_cast<int>(std::min<uint64_t>(count - sent, 1u << 30));
      const int n = stream.write(m_data + sent, chunk);
      if (n <= 0)
        break;
      sent += static_cast<uint64_t>(n);
    }
    return sent == count;
  }

  bool BinaryData::read(BinaryStream& stream, int timeoutMs)
  {
    using Clock = std::chrono::steady_clock;
    m_pos = 0;
    m_total = 0;
    const auto start = Clock::now();
    const bool limited = timeoutMs >= 0;
    // Milliseconds left of the time-out (only meaningful when limited).
    auto remainingMs = [&]() -> int64_t {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return int64_t(timeoutMs) - elapsed;
    };

    if (timeoutMs > 0 && !stream.isPendingInput(waitMicroSeconds(timeoutMs)))
      return false;

    // Header: the 4-byte count.
    char header[4];
    int got = 0;
    for (;;)
    {
      const int n = stream.read(header + got, 4 - got, !limited);
      if (n > 0)
        got += n;
      if (got >= 4)
        break;
      if (!stream.isOpen())
      {
        Trace::error("BinaryData::read # Could not read the 4 header bytes");
        return false;
      }
      if (!limited)
      {
        // A read that waits for all its bytes and still brings none means
        // the stream has ended.
        if (n <= 0)
        {
          Trace::error("BinaryData::read # Could not read the 4 header bytes");
          return false;
        }
        continue;
      }
      const int64_t left = remainingMs();
      if (left <= 0)
      {
        Trace::error("BinaryData::read # Could not read the 4 header bytes");
        return false;
      }
      if (!stream.isPendingInput(waitMicroSeconds(left)))
        return false;
    }
    const uint32_t count = loadAt<uint32_t>(header);

    // The count comes from the peer: refuse it before allocating anything.
    if (count > m_maxFrameSize || uint64_t(count) + 8 > kMax32)
    {
      Trace::error("BinaryData::read # Attempting extraordinary read (%d bytes)", static_cast<int>(count));
      return false;
    }
    if (count > m_capacity && m_shared)
    {
      Trace::error("BinaryData::read # Frame of %u bytes does not fit the linked storage of %u bytes", count,
                   m_capacity);
      return false;
    }
    if (m_data)
      std::memset(m_data, 0, m_capacity);

    uint64_t done = 0;
    while (done < count)
    {
      // Grow in steps once the bytes received fill the storage; the last
      // step is the growth rule for the whole frame plus 8 bytes. New
      // storage is zeroed.
      if (done >= m_capacity)
        reserveAtPos(std::min<uint64_t>(count, done + std::max(kFrameGrowthStep, done)) + 8);
      const uint64_t room = std::min<uint64_t>(count, m_capacity) - done;
      const int chunk = static_cast<int>(std::min<uint64_t>(room, 1u << 30));
      const int n = stream.read(m_data + done, chunk, !limited);
      if (n > 0)
        done += static_cast<uint64_t>(n);
      if (done >= count)
        break;
      if (!stream.isOpen())
        break;
      if (!limited)
      {
        if (n <= 0)
          break;
        continue;
      }
      const int64_t left = remainingMs();
      if (left <= 0)
        break;
      if (!stream.isPendingInput(waitMicroSeconds(left)))
        return false;
    }
    if (done != count)
    {
      Trace::error("BinaryData::read # buffer read failed (got %d != %d)", static_cast<int>(done),
                   static_cast<int>(count));
      return false;
    }
    m_pos = 0;
    m_total = count;
    return true;
  }

  bool BinaryData::saveToFile(const char* path) const
  {
    if (!path)
      return false;
    // Through a temporary file beside the target with every write checked:
    // a failed save leaves the old file as it was.
    const uint64_t count = m_pos;
    const FileReplace::Piece pieces[] = {{reinterpret_cast<const char*>(&count), 8}, {m_data, count}};
    const auto saved = FileReplace::replaceFile(QFile::decodeName(path), pieces, FileReplace::NewFileAccess::Default);
    // An empty buffer still writes its count, but does not count as saved.
    return saved.has_value() && count > 0;
  }

  bool BinaryData::loadFromFile(const char* path, size_t maxSize)
  {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return false;
    uint64_t count = 0;
    bool ok = readAll(fd, reinterpret_cast<char*>(&count), 8) == 8 && count <= maxSize && count <= kMax32;
    // A regular file must hold the bytes it announces; nothing is allocated
    // for a count that the file cannot back.
    struct stat info = {};
    if (ok && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && count > uint64_t(info.st_size) - 8)
      ok = false;
    if (ok && m_shared && count > m_capacity)
    {
      Trace::error("BinaryData::loadFromFile # %llu bytes do not fit the linked storage of %u bytes",
                   static_cast<unsigned long long>(count), m_capacity);
      ok = false;
    }
    if (!ok)
    {
      ::close(fd);
      return false;
    }
    m_pos = 0;
    if (m_data)
      std::memset(m_data, 0, m_capacity);
    if (count > m_capacity)
      reserveAtPos(count);
    m_total = static_cast<uint32_t>(count);
    ok = count > 0 && readAll(fd, m_data, count) == count;
    ::close(fd);
    return ok;
  }
} // namespace Torvik
