// Torvik/formats/BinaryData.hpp - a growable buffer of tagged binary values.
//
// Every value is a four-byte tag (a comma, a type letter, an optional count
// digit, zero bytes) followed by its little-endian payload. Strings are
// NUL-terminated and padded with zero bytes to whole four-byte words; blobs
// carry a signed 32-bit byte count and are not padded. The byte form is shared
// by every library of the toolkit and by what they store and send, so it must
// not change.
//
// The buffer has one cursor, the position, used both for writing and for
// reading. Readers convert between numeric kinds where a conversion is
// defined and otherwise skip the value, so a caller can read a run of values
// and check one success flag at the end.
//
// Buffers that arrive from a peer or a file are untrusted: every reader is
// bounded by the valid bytes (the total), sizes are checked in 64-bit
// arithmetic before anything is allocated, and a hostile buffer gives a failed
// read, never a crash or a huge allocation.
#pragma once

#include <Geomi/Forward.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class QByteArray;
class QString;

namespace Torvik
{
  class BinaryStream;
  class Color;
  class ColorPMA;
  class TimeStamp;

  class BinaryData
  {
  public:
    /// The tags, as 32-bit values of their four bytes in machine (little-endian) order.
    static constexpr int32_t FLOAT_MARKER = 0x0000662C;    // ",f"
    static constexpr int32_t DOUBLE_MARKER = 0x0000642C;   // ",d"
    static constexpr int32_t VECTOR2F_MARKER = 0x0032662C; // ",f2"
    static constexpr int32_t VECTOR2I_MARKER = 0x0032692C; // ",i2"
    static constexpr int32_t VECTOR3F_MARKER = 0x0033662C; // ",f3"
    static constexpr int32_t VECTOR3I_MARKER = 0x0033692C; // ",i3"
    static constexpr int32_t VECTOR4F_MARKER = 0x0034662C; // ",f4"
    static constexpr int32_t VECTOR4I_MARKER = 0x0034692C; // ",i4"
    static constexpr int32_t INT32_MARKER = 0x0000692C;    // ",i"
    static constexpr int32_t INT64_MARKER = 0x00006C2C;    // ",l"
    static constexpr int32_t TS_MARKER = 0x0000742C;       // ",t"
    static constexpr int32_t STRING_MARKER = 0x0000732C;   // ",s"
    static constexpr int32_t BLOB_MARKER = 0x0000622C;     // ",b"

    /// The default frame limit of `read(BinaryStream&, int)`, in bytes.
    static constexpr uint32_t DEFAULT_MAX_FRAME_SIZE = 500000000u;

    /// Empty: position, total and capacity 0, no storage.
    BinaryData();
    /// A deep, owned copy of the other buffer's first total bytes (never
    /// shared), with the other buffer's position.
    BinaryData(const BinaryData& other);
    /// Copies the other buffer's bytes to the start of this one (growing it)
    /// and takes its position. Growing a linked buffer is fatal.
    BinaryData& operator=(const BinaryData& other);
    /// Frees the storage unless it is linked memory.
    ~BinaryData();

    /// Copies the other buffer's first total bytes to the position; the
    /// position advances by that count. The other buffer's position is ignored.
    void append(const BinaryData& other);

    /// Position 0 and every byte of the capacity set to zero. The total stays
    /// until the next write sets it.
    void clear();
    /// Position 0.
    void rewind() { m_pos = 0; }

    uint32_t pos() const { return m_pos; }
    /// Moves the cursor; a position beyond the total makes every read report
    /// that not enough data is available.
    void setPos(int pos) { m_pos = static_cast<uint32_t>(pos); }
    /// The number of valid bytes.
    uint32_t total() const { return m_total; }
    /// Sets the total, first growing the storage so that it holds n bytes.
    void setTotal(unsigned n);
    /// The number of bytes of storage.
    uint32_t capacity() const { return m_capacity; }
    /// Whether the storage is outside memory given to `linkTo`.
    bool isShared() const { return m_shared; }

    /// The storage (null while the capacity is 0). Valid until the buffer grows.
    char* data() { return m_data; }
    const char* data() const { return m_data; }

    /// Makes room for `bytes` bytes at the position and sets the total to the
    /// position plus `bytes`.
    void ensure(size_t bytes);

    /// Uses `memory` (of `capacity` bytes) as storage from now on; the memory
    /// stays the caller's and must outlive its use here. Position and total do
    /// not change: a caller wrapping received bytes calls `setTotal` with
    /// their count and reads from position 0. Writing beyond the capacity of
    /// linked memory is fatal.
    void linkTo(void* memory, int capacity);

    /// The tag at the position, without moving it. With fewer than four bytes
    /// left it returns 0 and sets `*ok` to false; otherwise `*ok` is true.
    int32_t peekMarker(bool* ok = nullptr) const;

    // Writers: each appends one value at the position and sets the total to
    // the new position (dropping whatever followed it).

    void writeInt32(int32_t v) { writeFixed(INT32_MARKER, v); }
    void writeInt64(int64_t v) { writeFixed(INT64_MARKER, v); }
    void writeFloat32(float v) { writeFixed(FLOAT_MARKER, v); }
    void writeFloat64(double v) { writeFixed(DOUBLE_MARKER, v); }
    /// ",l" holding the address.
    void writePointer(void* p) { writeFixed(INT64_MARKER, static_cast<int64_t>(reinterpret_cast<intptr_t>(p))); }
    void writeTimeStamp(TimeStamp ts);
    void writeString(const char* text);
    /// The bytes up to the first zero byte.
    void writeString(const QByteArray& text);
    /// The UTF-8 form of the text.
    void writeString(const QString& text);
    void writeVector2Int32(const Geomi::Vector2T<int>& v);
    void writeVector2Float32(const Geomi::Vector2T<float>& v);
    void writeVector3Int32(const Geomi::Vector3T<int>& v);
    void writeVector3Float32(const Geomi::Vector3T<float>& v);
    void writeVector4Int32(const Geomi::Vector4T<int>& v);
    void writeVector4Float32(const Geomi::Vector4T<float>& v);
    /// ",b": the count, then the bytes. A negative count writes nothing.
    void writeBlob(const void* bytes, int count);

    void write(int v) { writeInt32(v); }
    /// ",i" with 0 or 1.
    void write(bool v) { writeInt32(v ? 1 : 0); }
    void write(int64_t v) { writeInt64(v); }
    void write(float v) { writeFloat32(v); }
    void write(double v) { writeFloat64(v); }
    void write(const char* text) { writeString(text); }
    void write(const QByteArray& text) { writeString(text); }
    void write(const QString& text) { writeString(text); }
    void write(const TimeStamp& ts);
    void write(const Geomi::Vector2T<int>& v) { writeVector2Int32(v); }
    void write(const Geomi::Vector2T<float>& v) { writeVector2Float32(v); }
    void write(const Geomi::Vector3T<int>& v) { writeVector3Int32(v); }
    void write(const Geomi::Vector3T<float>& v) { writeVector3Float32(v); }
    void write(const Geomi::Vector4T<int>& v) { writeVector4Int32(v); }
    void write(const Geomi::Vector4T<float>& v) { writeVector4Float32(v); }
    /// ",f4" of red, green, blue and alpha.
    void write(const Color& c);
    void write(const ColorPMA& c);

    // Readers: each sets `*ok` (when given) to true, then to false on failure,
    // and returns the kind's zero value on failure. When fewer bytes than the
    // reader's minimum are left, the position does not move; a value of a
    // kind that cannot be converted is skipped. No reader touches a byte at
    // or beyond the total.

    int32_t readInt32(bool* ok = nullptr);
    int64_t readInt64(bool* ok = nullptr);
    float readFloat32(bool* ok = nullptr);
    double readFloat64(bool* ok = nullptr);
    TimeStamp readTimeStamp(bool* ok = nullptr);
    Geomi::Vector2T<float> readVector2Float32(bool* ok = nullptr);
    Geomi::Vector2T<int> readVector2Int32(bool* ok = nullptr);
    Geomi::Vector3T<float> readVector3Float32(bool* ok = nullptr);
    Geomi::Vector3T<int> readVector3Int32(bool* ok = nullptr);
    /// Zero value (0, 0, 0, 1).
    Geomi::Vector4T<float> readVector4Float32(bool* ok = nullptr);
    /// Zero value (0, 0, 0, 1).
    Geomi::Vector4T<int> readVector4Int32(bool* ok = nullptr);

    /// On ",s" assigns the text and moves past the string. With fewer than
    /// four bytes left the target is cleared; on another tag it is left as it
    /// was and the value is skipped.
    bool readString(QByteArray& out);
    /// The same, decoding UTF-8.
    bool readString(QString& out);
    /// On ",s" moves past the string and copies the text with a closing zero
    /// when it is shorter than `size`; otherwise stores an empty text and
    /// fails. A size of 0 never writes to the buffer.
    bool readString(char* buffer, size_t size);
    /// On ",b" resizes `out` to the count and copies the bytes.
    bool readBlob(std::vector<uint8_t>& out);
    /// On ",b" copies min(count, size) bytes and moves past the blob; true
    /// only when the count equals `size`.
    bool readBlob(void* buffer, int size);
    /// On ",b" points `bytes` into the storage (no copy), moves past the blob
    /// and returns the count; -1 on failure. Valid until the storage changes.
    int readBlobPtr(void*& bytes);

    /// Sends one frame: a 4-byte count equal to the position, then the first
    /// position bytes. True when the stream took all of them.
    bool write(BinaryStream& stream) const;
    /// Receives one frame. A negative time-out waits without limit; otherwise
    /// it bounds the whole frame (0 takes only what is already there). Frames
    /// above `maxFrameSize` are refused before anything is allocated. On
    /// success the position is 0 and the total the frame's count; on failure
    /// the position is 0.
    bool read(BinaryStream& stream, int timeoutMs);

    /// The largest frame that `read(BinaryStream&, int)` accepts.
    uint32_t maxFrameSize() const { return m_maxFrameSize; }
    void setMaxFrameSize(uint32_t bytes) { m_maxFrameSize = bytes; }

    /// Writes an unsigned 64-bit count equal to the position, then the first
    /// position bytes, through a temporary file that replaces `path` only
    /// when complete. False when writing failed (the old file is then left
    /// as it was) or the buffer is empty.
    bool saveToFile(const char* path) const;
    /// Reads a file written by `saveToFile`. Fails with the buffer untouched
    /// when the file does not open, its count cannot be read, exceeds
    /// `maxSize`, the 32-bit range or the bytes the file holds. A count of 0
    /// loads as failure.
    bool loadFromFile(const char* path, size_t maxSize);

  private:
    template <typename V>
    void writeFixed(int32_t tag, const V& v)
    {
      constexpr uint32_t n = 4 + sizeof(V);
      if (uint64_t(m_pos) + n > m_capacity)
        reserveAtPos(n);
      std::memcpy(m_data + m_pos, &tag, 4);
      std::memcpy(m_data + m_pos + 4, &v, sizeof(V));
      m_pos += n;
      m_total = m_pos;
    }

    /// Grows the storage (growth rule) so that `bytes` fit at the position.
    void reserveAtPos(uint64_t bytes);
    /// Grows the storage to `newCapacity` bytes, zeroing the new ones.
    void reallocate(uint64_t newCapacity);
    void writeStringBytes(const char* text, size_t length);

    /// Bytes between the position and the total (0 when the position is beyond).
    uint64_t remaining() const { return m_pos < m_total ? m_total - m_pos : 0; }
    /// Moves the position forward, saturating at the 32-bit range.
    void advance(uint64_t bytes);
    /// The opening step of every reader: sets `*ok` (when given) to true and,
    /// when at least `minimum` bytes lie between the position and the total,
    /// takes the tag and moves past it. Otherwise logs the not-enough-data
    /// message, sets `*ok` to false and leaves the position.
    bool takeTag(const char* who, uint32_t minimum, bool* ok, int32_t& tag);
    /// Logs "<who> # Not enough data available (at pos/total)".
    void logNotEnough(const char* who) const;
    void logBadMarker(const char* who, int32_t tag) const;
    /// The length of the NUL-terminated text at the position, when its zero
    /// byte lies within the total; -1 otherwise.
    int64_t stringLengthAtPos() const;
    /// Moves past the value whose tag was just consumed.
    void skipParameter(int tag);
    /// Reads the ",b" header after its tag; -1 (and the position at the total)
    /// when the count is negative or runs past the total.
    int64_t blobCountAtPos(const char* who);

    /// The shared body of the numeric readers; `Rules` holds how the reader
    /// treats short or unexpected input.
    template <typename T, typename Rules>
    T readNumber(const char* who, bool* ok);
    template <typename V>
    V readFloatVector(const char* who, int32_t floatTag, int32_t intTag, V zero, bool* ok);
    template <typename V>
    V readIntVector(const char* who, int32_t intTag, int32_t floatTag, V zero, bool* ok);

    uint32_t m_pos = 0;
    uint32_t m_total = 0;
    uint32_t m_capacity = 0;
    bool m_shared = false;
    char* m_data = nullptr;
    uint32_t m_maxFrameSize = DEFAULT_MAX_FRAME_SIZE;
  };
} // namespace Torvik
