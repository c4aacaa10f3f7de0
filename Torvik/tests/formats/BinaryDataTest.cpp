// BinaryDataTest.cpp - tagged binary data: exact bytes of every kind,
// conversions, bounded reading of truncated and hostile buffers (frames and
// files are in BinaryDataFramesTest.cpp).
#include <Torvik/formats/BinaryData.hpp>

#include <Torvik/formats/BinaryStream.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <limits>
#include <netinet/in.h>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BinaryDataTestRows.hpp"

using namespace BinaryDataTesting;

namespace
{
  // Bytes placed so that they end exactly where an inaccessible page begins:
  // a read at or beyond the end crashes the test instead of passing unseen.
  class GuardedBytes
  {
  public:
    GuardedBytes()
    {
      m_page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      m_base =
        static_cast<char*>(mmap(nullptr, 2 * m_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
      mprotect(m_base + m_page, m_page, PROT_NONE);
    }
    ~GuardedBytes() { munmap(m_base, 2 * m_page); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    // Links `data` to a copy of `bytes` and makes them its whole contents.
    void link(BinaryData& data, const char* bytes, size_t size)
    {
      char* start = m_base + m_page - size;
      std::memcpy(start, bytes, size);
      data.linkTo(start, static_cast<int>(size));
      data.setTotal(static_cast<unsigned>(size));
      data.rewind();
    }

  private:
    size_t m_page = 0;
    char* m_base = nullptr;
  };

} // namespace


// Every kind writes its exact tag and little-endian payload, and reads back.
TEST_F(BinaryDataTest, GoldenBytesOfEveryKind)
{
  BinaryData all;
  QByteArray expectedAll;
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    BinaryData data;
    row.write(data);
    EXPECT_EQ(contents(data).toHex(' '), row.bytes.toHex(' '));
    EXPECT_EQ(data.pos(), static_cast<uint32_t>(row.bytes.size()));
    EXPECT_EQ(data.total(), data.pos());
    data.rewind();
    row.check(data);
    EXPECT_EQ(data.pos(), static_cast<uint32_t>(row.bytes.size()));

    row.write(all);
    expectedAll += row.bytes;
  }

  // The same values one after another: blobs leave later tags unaligned.
  EXPECT_EQ(contents(all).toHex(' '), expectedAll.toHex(' '));
  all.rewind();
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    row.check(all);
  }
  EXPECT_EQ(all.pos(), all.total());
}

TEST_F(BinaryDataTest, TagConstantsAreTheirBytes)
{
  const std::pair<int32_t, const char*> tags[] = {
    {BinaryData::FLOAT_MARKER, ",f"},     {BinaryData::DOUBLE_MARKER, ",d"},    {BinaryData::VECTOR2F_MARKER, ",f2"},
    {BinaryData::VECTOR2I_MARKER, ",i2"}, {BinaryData::VECTOR3F_MARKER, ",f3"}, {BinaryData::VECTOR3I_MARKER, ",i3"},
    {BinaryData::VECTOR4F_MARKER, ",f4"}, {BinaryData::VECTOR4I_MARKER, ",i4"}, {BinaryData::INT32_MARKER, ",i"},
    {BinaryData::INT64_MARKER, ",l"},     {BinaryData::TS_MARKER, ",t"},        {BinaryData::STRING_MARKER, ",s"},
    {BinaryData::BLOB_MARKER, ",b"},
  };
  for (const auto& [tag, text] : tags)
  {
    char bytes[4] = {};
    std::memcpy(bytes, text, std::strlen(text));
    int32_t expected = 0;
    std::memcpy(&expected, bytes, 4);
    EXPECT_EQ(tag, expected) << text;
  }
}

// Growth adds a sixteenth plus 128 bytes; copies own their storage.
TEST_F(BinaryDataTest, GrowthCopyAndAssignment)
{
  BinaryData data;
  EXPECT_EQ(data.capacity(), 0u);
  EXPECT_EQ(data.data(), nullptr);
  data.writeInt32(5);
  EXPECT_EQ(data.capacity(), 136u);
  EXPECT_EQ(data.pos(), 8u);
  EXPECT_EQ(data.total(), 8u);
  EXPECT_EQ(contents(data), hex("2C690000 05000000"));

  for (int i = 0; i < 100; ++i)
    data.writeInt32(i);
  const uint32_t n = data.total();
  ASSERT_EQ(n, 808u);

  BinaryData copy(data);
  EXPECT_EQ(copy.capacity(), n + n / 16 + 128);
  EXPECT_EQ(copy.total(), n);
  EXPECT_EQ(copy.pos(), data.pos());
  EXPECT_NE(copy.data(), data.data());
  EXPECT_EQ(contents(copy), contents(data));
  EXPECT_EQ(BinaryData(BinaryData()).capacity(), 0u);

  BinaryData assigned;
  assigned.writeString("to be replaced");
  assigned = data;
  EXPECT_EQ(contents(assigned), contents(data));
  EXPECT_EQ(assigned.pos(), data.pos());
  assigned = assigned;
  EXPECT_EQ(contents(assigned), contents(data));

  // Appending a buffer to itself sees its bytes as they were.
  BinaryData twice;
  twice.writeInt32(1);
  twice.writeString("abc");
  const QByteArray once = contents(twice);
  twice.append(twice);
  EXPECT_EQ(contents(twice), once + once);
  EXPECT_EQ(twice.pos(), twice.total());
}

// Writing after rewind overwrites and drops what followed; clear keeps the
// total until the next write.
TEST_F(BinaryDataTest, PositionTotalAndClear)
{
  BinaryData data;
  data.writeInt32(1);
  data.writeInt32(2);
  data.writeInt32(3);
  data.setPos(8);
  data.writeFloat32(1.0f);
  EXPECT_EQ(data.total(), 16u);

  data.clear();
  EXPECT_EQ(data.pos(), 0u);
  EXPECT_EQ(data.total(), 16u);
  EXPECT_EQ(contents(data), QByteArray(16, '\0'));
  data.writeInt32(9);
  EXPECT_EQ(data.total(), 8u);

  bool ok = true;
  EXPECT_EQ(data.peekMarker(&ok), 0);
  EXPECT_FALSE(ok);
  data.rewind();
  EXPECT_EQ(data.peekMarker(&ok), BinaryData::INT32_MARKER);
  EXPECT_TRUE(ok);
  EXPECT_EQ(data.pos(), 0u);
}

// The readers convert between numeric kinds and say when they could not.
TEST_F(BinaryDataTest, NumericConversions)
{
  struct Row
  {
    const char* name;
    std::function<void(BinaryData&)> write;
    double expected;
    bool ok;
  };
  const auto check = [](const char* reader, const std::vector<Row>& rows,
                        const std::function<double(BinaryData&, bool*)>& read) {
    for (const Row& row : rows)
    {
      SCOPED_TRACE(std::string(reader) + ": " + row.name);
      BinaryData data;
      row.write(data);
      data.writeInt32(777); // a marker value after it: the next read starts there
      data.rewind();
      bool ok = !row.ok;
      EXPECT_EQ(read(data, &ok), row.expected);
      EXPECT_EQ(ok, row.ok);
      EXPECT_EQ(data.readInt32(), 777);
    }
  };

  check("readInt32",
        {{"float 2.5 rounds away from zero", [](BinaryData& d) { d.write(2.5f); }, 3, true},
         {"float -2.5", [](BinaryData& d) { d.write(-2.5f); }, -3, true},
         {"float 2.4", [](BinaryData& d) { d.write(2.4f); }, 2, true},
         {"double -0.4", [](BinaryData& d) { d.write(-0.4); }, 0, true},
         {"int64 keeps the low 32 bits", [](BinaryData& d) { d.writeInt64(0x100000005ll); }, 5, true},
         {"huge double saturates", [](BinaryData& d) { d.write(1e300); }, 2147483647, true},
         {"NaN", [](BinaryData& d) { d.write(std::nan("")); }, 0, true},
         {"text 42abc", [](BinaryData& d) { d.write("42abc"); }, 42, true},
         {"text with blanks and sign", [](BinaryData& d) { d.write("  -17"); }, -17, true},
         {"text without digits", [](BinaryData& d) { d.write("abc"); }, 0, false},
         {"vector3f is skipped", [](BinaryData& d) { d.write(Vec3f(1, 2, 3)); }, 0, false},
         {"blob is skipped", [](BinaryData& d) { d.writeBlob("0123456789", 10); }, 0, false},
         {"time stamp is skipped", [](BinaryData& d) { d.write(Torvik::TimeStamp(5)); }, 0, false}},
        [](BinaryData& d, bool* ok) { return double(d.readInt32(ok)); });

  check("readInt64",
        {{"int32 sign-extended", [](BinaryData& d) { d.write(-5); }, -5, true},
         {"double beyond 32 bits", [](BinaryData& d) { d.write(3000000000000.5); }, 3000000000001.0, true},
         {"float -1.5", [](BinaryData& d) { d.write(-1.5f); }, -2, true},
         {"text", [](BinaryData& d) { d.write("9000000000"); }, 9000000000.0, true},
         {"text without digits", [](BinaryData& d) { d.write("x1"); }, 0, false},
         {"vector2i is skipped", [](BinaryData& d) { d.write(Vec2i(1, 2)); }, 0, false}},
        [](BinaryData& d, bool* ok) { return double(d.readInt64(ok)); });

  check("readFloat32",
        {{"int32", [](BinaryData& d) { d.write(3); }, 3, true},
         {"int64", [](BinaryData& d) { d.writeInt64(-4); }, -4, true},
         {"double", [](BinaryData& d) { d.write(0.1); }, double(0.1f), true},
         {"text with blanks", [](BinaryData& d) { d.write(" 2.5 "); }, 2.5, true},
         {"text with a comma", [](BinaryData& d) { d.write("2,5"); }, 0, false},
         {"vector4i is skipped", [](BinaryData& d) { d.write(Vec4i(1, 2, 3, 4)); }, 0, false}},
        [](BinaryData& d, bool* ok) { return double(d.readFloat32(ok)); });

  check("readFloat64",
        {{"float", [](BinaryData& d) { d.write(0.1f); }, double(0.1f), true},
         {"int32", [](BinaryData& d) { d.write(-8); }, -8, true},
         {"text in exponent form", [](BinaryData& d) { d.write("1.25e2"); }, 125, true},
         {"text that is not a number", [](BinaryData& d) { d.write("one"); }, 0, false},
         {"empty string", [](BinaryData& d) { d.write(""); }, 0, false}},
        [](BinaryData& d, bool* ok) { return d.readFloat64(ok); });
}

TEST_F(BinaryDataTest, VectorConversions)
{
  BinaryData data;
  data.write(Vec2i(3, -4));
  data.write(Vec2f(1.9f, -1.9f));
  data.write(Vec3i(1, 2, 3));
  data.write(Vec3f(2.7f, -0.2f, 5.0f));
  data.write(Vec4i(1, 2, 3, 4));
  data.write(Vec4f(-3.9f, 0.0f, 1.0f, 7.99f));
  data.write("1.5 2.5");
  data.write("1 2 3 4 5");
  data.rewind();

  bool ok = false;
  Vec2f v2 = data.readVector2Float32(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v2.x, 3.0f);
  EXPECT_EQ(v2.y, -4.0f);
  EXPECT_EQ(data.readVector2Int32(&ok), Vec2i(1, -1));
  EXPECT_TRUE(ok);
  Vec3f v3 = data.readVector3Float32(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v3.z, 3.0f);
  EXPECT_EQ(data.readVector3Int32(&ok), Vec3i(2, 0, 5));
  Vec4f v4 = data.readVector4Float32(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v4.w, 4.0f);
  EXPECT_EQ(data.readVector4Int32(&ok), Vec4i(-3, 0, 1, 7));
  v2 = data.readVector2Float32(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v2.x, 1.5f);
  EXPECT_EQ(v2.y, 2.5f);
  // More numbers than components: the extra ones are ignored.
  v4 = data.readVector4Float32(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v4.x, 1.0f);
  EXPECT_EQ(v4.w, 4.0f);
  EXPECT_EQ(data.pos(), data.total());
}

// A string of too few numbers gives a zero w; another kind gives (0, 0, 0, 1).
TEST_F(BinaryDataTest, Vector4ReaderFailures)
{
  BinaryData data;
  data.write("1 2 3");
  data.write(5);
  data.write(6);
  data.write(Vec2f(1, 2));
  data.write(7);
  data.rewind();

  bool ok = true;
  Vec4f v = data.readVector4Float32(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.w, 0.0f);
  EXPECT_EQ(data.readInt32(), 5);

  ok = true;
  v = data.readVector4Float32(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(v.x, 0.0f);
  EXPECT_EQ(v.w, 1.0f);
  ok = true;
  EXPECT_EQ(data.readVector4Int32(&ok), Vec4i(0, 0, 0, 1));
  EXPECT_FALSE(ok);
  EXPECT_EQ(data.readInt32(), 7);
}

TEST_F(BinaryDataTest, TimeStampFromDateText)
{
  Torvik::DateTime date;
  ASSERT_TRUE(date.fromString(QStringLiteral("2024-01-31"), Torvik::DateTime::DATE_ONLY));
  const Torvik::TimeStamp midnight = date.asTimeStamp();

  BinaryData data;
  data.write("2024-01-31");
  data.write("not a date");
  data.write("not a date");
  data.write(1);
  data.rewind();

  bool ok = false;
  EXPECT_EQ(data.readTimeStamp(&ok), midnight);
  EXPECT_TRUE(ok);
  EXPECT_EQ(data.readTimeStamp(&ok).value(), 0);
  EXPECT_FALSE(ok);
  // Without a flag the result is what a default date converts to: -1 s.
  EXPECT_EQ(data.readTimeStamp().value(), -16777216);
  ok = true;
  EXPECT_EQ(data.readTimeStamp(&ok).value(), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(data.pos(), data.total());
}

// Values of another kind are passed over so the next read starts after them;
// an unknown tag is passed over by its four bytes.
TEST_F(BinaryDataTest, SkippingValues)
{
  BinaryData data;
  data.write(Vec3f(1, 2, 3));
  const int32_t unknown = 0x0000782C; // ",x"
  data.writeBlob(&unknown, 4);
  data.write(11);
  data.writeBlob("0123456789", 10);
  data.write(12);
  data.write("text");
  data.write(13);
  data.rewind();

  bool ok = true;
  EXPECT_EQ(data.readInt32(&ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(data.pos(), 16u);

  // Step into the first blob so that its content is taken as a tag.
  data.setPos(static_cast<int>(data.pos()) + 8);
  EXPECT_EQ(data.readInt32(&ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(data.readInt32(&ok), 11);
  EXPECT_TRUE(ok);

  char buffer[8] = {};
  EXPECT_FALSE(data.readBlob(buffer, 8));
  EXPECT_EQ(QByteArray(buffer, 8), "01234567");
  EXPECT_EQ(data.readInt32(), 12);
  EXPECT_EQ(data.readInt32(&ok), 0); // "text" is no number, but it is consumed
  EXPECT_FALSE(ok);
  EXPECT_EQ(data.readInt32(), 13);

  // A string reader on another kind leaves its target and skips the value.
  data.rewind();
  QByteArray target("kept");
  EXPECT_FALSE(data.readString(target));
  EXPECT_EQ(target, "kept");
  EXPECT_EQ(data.pos(), 16u);
}

TEST_F(BinaryDataTest, StringIntoCharBuffer)
{
  BinaryData data;
  data.write("abc");
  data.write("abcd");
  data.write(7);
  data.rewind();

  char buffer[5];
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_TRUE(data.readString(buffer, 4));
  EXPECT_STREQ(buffer, "abc");
  // "abcd" needs 5 bytes with its zero: an empty text, but the string is consumed.
  std::memset(buffer, 'x', sizeof(buffer));
  EXPECT_FALSE(data.readString(buffer, 4));
  EXPECT_STREQ(buffer, "");
  // Another kind leaves the buffer alone; a size of 0 never writes.
  std::memcpy(buffer, "keep", 5);
  EXPECT_FALSE(data.readString(buffer, 5));
  EXPECT_STREQ(buffer, "keep");
  EXPECT_FALSE(data.readString(buffer, 0));
  EXPECT_STREQ(buffer, "keep");
}

// The messages name the reader, the position and the total.
TEST_F(BinaryDataTest, FailureMessages)
{
  TraceTestSupport::Capture capture;
  BinaryData empty;
  bool ok = true;
  EXPECT_EQ(empty.readInt32(&ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(empty.pos(), 0u);

  BinaryData data;
  data.write(Vec3f(1, 2, 3));
  data.write("zz");
  data.write(Vec3f(1, 2, 3));
  data.rewind();
  data.readInt32(&ok);
  data.readInt64(&ok);
  data.readInt32(); // no flag: no bad-marker message
  EXPECT_EQ(data.pos(), data.total());

  EXPECT_EQ(capture.texts().join('\n').toStdString(), "BinaryData::readInt32 # Not enough data available (at 0/0)\n"
                                                      "BinaryData::readInt32 # bad marker ,f3\n"
                                                      "BinaryData::readInt64 # in strtoll");
}

// Every prefix of a valid buffer: the complete values read back, the cut
// one fails, and nothing at or beyond the total is touched (the bytes end at
// an inaccessible page).
TEST_F(BinaryDataTest, EveryPrefixOfAValidBufferFailsCleanly)
{
  const std::vector<GoldenRow> rows = goldenRows();
  BinaryData full;
  // Where each value's bytes end; a string counts as complete once its zero
  // byte is there (its padding may be cut).
  std::vector<uint32_t> ends;
  for (const GoldenRow& row : rows)
  {
    const uint32_t start = full.pos();
    row.write(full);
    uint32_t end = full.pos();
    int32_t tag = 0;
    std::memcpy(&tag, full.data() + start, 4);
    if (tag == BinaryData::STRING_MARKER)
      end = start + 4 + static_cast<uint32_t>(std::strlen(full.data() + start + 4)) + 1;
    ends.push_back(end);
  }

  GuardedBytes guarded;
  for (uint32_t length = 0; length < full.total(); ++length)
  {
    SCOPED_TRACE(length);
    BinaryData cut;
    guarded.link(cut, full.data(), length);
    for (size_t i = 0; i < rows.size(); ++i)
    {
      const bool complete = ends[i] <= length;
      const bool got = rows[i].read(cut);
      if (complete)
      {
        EXPECT_TRUE(got) << rows[i].name;
        continue;
      }
      EXPECT_FALSE(got) << rows[i].name;
      break;
    }
  }
}

// Counts from a hostile peer: negative, absurd, or beyond the bytes present.
TEST_F(BinaryDataTest, HostileCountsFailWithoutAllocating)
{
  GuardedBytes guarded;
  const QByteArray cases[] = {
    hex("2C620000 FFFFFFFF 00000000"), // blob of -1 bytes
    hex("2C620000 00000080 00000000"), // blob of INT_MIN bytes
    hex("2C620000 FFFFFF7F 01020304"), // blob of 2^31 - 1 bytes, 4 present
    hex("2C620000 05000000 01020304"), // one byte short
    hex("2C620000 0400"),              // count cut in half
    hex("2C730000 61626364"),          // string without its zero byte
  };
  for (const QByteArray& bytes : cases)
  {
    SCOPED_TRACE(bytes.toHex(' ').constData());
    BinaryData data;
    guarded.link(data, bytes.constData(), static_cast<size_t>(bytes.size()));

    std::vector<uint8_t> blob{9};
    EXPECT_FALSE(data.readBlob(blob));
    EXPECT_EQ(blob, std::vector<uint8_t>{9});
    EXPECT_GE(data.pos(), data.total());

    data.rewind();
    void* p = nullptr;
    EXPECT_EQ(data.readBlobPtr(p), -1);
    data.rewind();
    char small[4];
    EXPECT_FALSE(data.readBlob(small, 4));
    data.rewind();
    QByteArray s("kept");
    EXPECT_FALSE(data.readString(s));
    data.rewind();
    bool ok = true;
    data.readInt32(&ok);
    EXPECT_FALSE(ok);
    data.rewind();
    data.readVector4Float32(&ok);
    EXPECT_FALSE(ok);
    // Whatever happened, reading on never gets past the end.
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(data.readInt64(&ok), 0);
  }

  // A position set beyond the total only reports missing data.
  BinaryData data;
  data.write(1);
  data.setPos(-1);
  bool ok = true;
  EXPECT_EQ(data.readInt32(&ok), 0);
  EXPECT_FALSE(ok);
  QByteArray s("x");
  EXPECT_FALSE(data.readString(s));
  EXPECT_TRUE(s.isEmpty());
}

// Random bytes, sprinkled with real tags, through every reader: no crash, no
// read past the end, no allocation beyond the buffer (fixed seed).
TEST_F(BinaryDataTest, RandomBuffersNeverReadPastTheEnd)
{
  std::mt19937 random(12345);
  const int32_t tags[] = {BinaryData::INT32_MARKER,    BinaryData::STRING_MARKER, BinaryData::BLOB_MARKER,
                          BinaryData::VECTOR4F_MARKER, BinaryData::TS_MARKER,     BinaryData::DOUBLE_MARKER};
  GuardedBytes guarded;
  for (int round = 0; round < 3000; ++round)
  {
    QByteArray bytes;
    const int length = static_cast<int>(random() % 80);
    while (bytes.size() < length)
    {
      if (random() % 3 == 0)
      {
        const int32_t tag = tags[random() % std::size(tags)];
        bytes.append(reinterpret_cast<const char*>(&tag), 4);
      }
      else
      {
        bytes.append(static_cast<char>(random() % 4 == 0 ? 0 : random()));
      }
    }
    bytes.truncate(length);
    BinaryData data;
    guarded.link(data, bytes.constData(), static_cast<size_t>(bytes.size()));
    for (int step = 0; step < 64 && data.pos() < data.total(); ++step)
    {
      bool ok = false;
      std::vector<uint8_t> blob;
      QByteArray text;
      char buffer[8];
      void* p = nullptr;
      switch (random() % 12)
      {
      case 0:
        data.readInt32(&ok);
        break;
      case 1:
        data.readInt64(&ok);
        break;
      case 2:
        data.readFloat32(&ok);
        break;
      case 3:
        data.readFloat64();
        break;
      case 4:
        data.readTimeStamp(&ok);
        break;
      case 5:
        data.readVector2Float32(&ok);
        break;
      case 6:
        data.readVector3Int32(&ok);
        break;
      case 7:
        data.readVector4Float32();
        break;
      case 8:
        data.readString(text);
        break;
      case 9:
        data.readString(buffer, sizeof(buffer));
        break;
      case 10:
        if (data.readBlob(blob))
        {
          ASSERT_LE(blob.size(), static_cast<size_t>(length));
        }
        break;
      default:
        if (data.readBlobPtr(p) >= 0)
        {
          ASSERT_LE(static_cast<char*>(p), data.data() + data.total());
        }
        break;
      }
    }
  }
}

// Growing memory given to linkTo stops the process; within it, writes go to
// the caller's memory.
TEST_F(BinaryDataTest, LinkedMemory)
{
  char memory[16] = {};
  BinaryData data;
  data.linkTo(memory, sizeof(memory));
  EXPECT_TRUE(data.isShared());
  data.writeInt32(0x01020304);
  EXPECT_EQ(QByteArray(memory, 8), hex("2C690000 04030201"));

  {
    BinaryData copy(data);
    EXPECT_FALSE(copy.isShared());
    EXPECT_NE(copy.data(), memory);
  }

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
    {
      Torvik::Trace::addFilter(
        [](Torvik::Trace::Message& m) {
          std::fprintf(stderr, "%s\n", m.text.toUtf8().constData());
          return false;
        },
        1.0f);
      data.writeInt64(1);
    },
    "BinaryData::ensure # Sharing data, cannot ensure required space");
}

// Text numbers read (and configuration values print) the same whatever the
// process locale says.
TEST_F(BinaryDataTest, NumbersIgnoreTheProcessLocale)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray command =
    "localedef -i de_DE -f UTF-8 " + QFile::encodeName(dir.filePath("de_DE.UTF-8")) + " >/dev/null 2>&1";
  if (std::system(command.constData()) != 0 && !QFileInfo::exists(dir.filePath("de_DE.UTF-8/LC_NUMERIC")))
    GTEST_SKIP() << "no locale with a decimal comma can be built here";
  qputenv("LOCPATH", QFile::encodeName(dir.path()));
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  char probe[16];
  std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
  EXPECT_STREQ(probe, "1,5"); // the locale is really in force

  BinaryData data;
  data.write("2.5");
  data.write("2,5");
  data.write("1.5 2.5");
  data.rewind();
  bool ok = false;
  EXPECT_EQ(data.readFloat32(&ok), 2.5f);
  EXPECT_TRUE(ok);
  EXPECT_EQ(data.readFloat64(&ok), 0.0);
  EXPECT_FALSE(ok);
  const Vec2f v = data.readVector2Float32(&ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v.y, 2.5f);

  // Configuration values format and parse numbers the same way.
  EXPECT_EQ(Torvik::Variant(1.5).getString(), "1.500000");
  const float floats[] = {0.25f};
  EXPECT_EQ(Torvik::Variant(floats, 1).getString(), "0.250000 ");
  EXPECT_EQ(Torvik::Variant("2.5").getDouble(0), 2.5);
  float parsed[2] = {};
  EXPECT_EQ(Torvik::Variant("0.5 1.5").getFloats(parsed, 2), 2);
  EXPECT_EQ(parsed[1], 1.5f);

  std::setlocale(LC_ALL, previous.c_str());
  qunsetenv("LOCPATH");
}
