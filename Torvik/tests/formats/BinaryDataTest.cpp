// BinaryDataTest.cpp - tagged binary data: exact bytes of every kind,
// conversions, bounded reading of truncated and hostile buffers, frames over
// streams and loopback TCP, and binary files.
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

using Torvik::BinaryData;
using Vec2f = Geomi::Vector2T<float>;
using Vec2i = Geomi::Vector2T<int>;
using Vec3f = Geomi::Vector3T<float>;
using Vec3i = Geomi::Vector3T<int>;
using Vec4f = Geomi::Vector4T<float>;
using Vec4i = Geomi::Vector4T<int>;

namespace
{
  // "2C 69 00 00" -> bytes.
  QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

  QByteArray contents(const BinaryData& data) { return QByteArray(data.data(), static_cast<int>(data.total())); }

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

  // Logging goes to the filters the tests install.
  class BinaryDataTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }
  };

  // A reader that reports through its `ok` argument whether it got a value.
  template <auto Reader>
  bool readsOk(BinaryData& d)
  {
    bool ok = false;
    (d.*Reader)(&ok);
    return ok;
  }

  bool readsByteString(BinaryData& d)
  {
    QByteArray s;
    return d.readString(s);
  }

  // One value of every kind: how it is written, its exact bytes, the reader
  // of its kind (true when it got a value), and how it reads back.
  struct GoldenRow
  {
    const char* name;
    std::function<void(BinaryData&)> write;
    QByteArray bytes;
    std::function<bool(BinaryData&)> read;
    std::function<void(BinaryData&)> check;
  };

  std::vector<GoldenRow> goldenRows()
  {
    return {
      {"int32", [](BinaryData& d) { d.writeInt32(0x12345678); }, hex("2C690000 78563412"),
       readsOk<&BinaryData::readInt32>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readInt32(&ok), 0x12345678);
         EXPECT_TRUE(ok);
       }},
      {"negative int32 through write(int)", [](BinaryData& d) { d.write(-2); }, hex("2C690000 FEFFFFFF"),
       readsOk<&BinaryData::readInt32>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readInt32(&ok), -2);
         EXPECT_TRUE(ok);
       }},
      {"bool", [](BinaryData& d) { d.write(true); }, hex("2C690000 01000000"), readsOk<&BinaryData::readInt32>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readInt32(&ok), 1);
         EXPECT_TRUE(ok);
       }},
      {"int64", [](BinaryData& d) { d.writeInt64(int64_t(0x0102030405060708)); }, hex("2C6C0000 0807060504030201"),
       readsOk<&BinaryData::readInt64>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readInt64(&ok), int64_t(0x0102030405060708));
         EXPECT_TRUE(ok);
       }},
      {"pointer", [](BinaryData& d) { d.writePointer(reinterpret_cast<void*>(uintptr_t(0x1122334455667788))); },
       hex("2C6C0000 8877665544332211"), readsOk<&BinaryData::readInt64>,
       [](BinaryData& d) { EXPECT_EQ(d.readInt64(), int64_t(0x1122334455667788)); }},
      {"float", [](BinaryData& d) { d.writeFloat32(1.5f); }, hex("2C660000 0000C03F"),
       readsOk<&BinaryData::readFloat32>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readFloat32(&ok), 1.5f);
         EXPECT_TRUE(ok);
       }},
      {"double", [](BinaryData& d) { d.write(-2.0); }, hex("2C640000 00000000000000C0"),
       readsOk<&BinaryData::readFloat64>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readFloat64(&ok), -2.0);
         EXPECT_TRUE(ok);
       }},
      {"time stamp", [](BinaryData& d) { d.write(Torvik::TimeStamp(int64_t(0x0102030405060708))); },
       hex("2C740000 0807060504030201"), readsOk<&BinaryData::readTimeStamp>,
       [](BinaryData& d) {
         bool ok = false;
         EXPECT_EQ(d.readTimeStamp(&ok).value(), int64_t(0x0102030405060708));
         EXPECT_TRUE(ok);
       }},
      {"empty string", [](BinaryData& d) { d.writeString(""); }, hex("2C730000 00000000"), readsByteString,
       [](BinaryData& d) {
         QByteArray s("x");
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, QByteArray());
       }},
      {"string of 3", [](BinaryData& d) { d.write("abc"); }, hex("2C730000 61626300"), readsByteString,
       [](BinaryData& d) {
         QByteArray s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, "abc");
       }},
      {"string of 4", [](BinaryData& d) { d.writeString("abcd"); }, hex("2C730000 61626364 00000000"), readsByteString,
       [](BinaryData& d) {
         QByteArray s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, "abcd");
       }},
      {"byte array up to its zero", [](BinaryData& d) { d.write(QByteArray("ab\0cd", 5)); }, hex("2C730000 61620000"),
       readsByteString,
       [](BinaryData& d) {
         QByteArray s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, "ab");
       }},
      {"QString as UTF-8", [](BinaryData& d) { d.write(QString::fromUtf8("h\xc3\xa9llo")); },
       hex("2C730000 68C3A96C 6C6F0000"),
       [](BinaryData& d) {
         QString s;
         return d.readString(s);
       },
       [](BinaryData& d) {
         QString s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, QString::fromUtf8("h\xc3\xa9llo"));
       }},
      {"blob, unpadded",
       [](BinaryData& d) {
         const char b[3] = {1, 2, 3};
         d.writeBlob(b, 3);
       },
       hex("2C620000 03000000 010203"),
       [](BinaryData& d) {
         std::vector<uint8_t> b;
         return d.readBlob(b);
       },
       [](BinaryData& d) {
         std::vector<uint8_t> b;
         EXPECT_TRUE(d.readBlob(b));
         EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3}));
       }},
      {"empty blob", [](BinaryData& d) { d.writeBlob(nullptr, 0); }, hex("2C620000 00000000"),
       [](BinaryData& d) {
         void* p = nullptr;
         return d.readBlobPtr(p) >= 0;
       },
       [](BinaryData& d) {
         void* p = nullptr;
         EXPECT_EQ(d.readBlobPtr(p), 0);
       }},
      {"vector2f", [](BinaryData& d) { d.write(Vec2f(1.5f, -2.0f)); }, hex("2C663200 0000C03F 000000C0"),
       readsOk<&BinaryData::readVector2Float32>,
       [](BinaryData& d) {
         bool ok = false;
         Vec2f v = d.readVector2Float32(&ok);
         EXPECT_TRUE(ok);
         EXPECT_EQ(v.x, 1.5f);
         EXPECT_EQ(v.y, -2.0f);
       }},
      {"vector2i", [](BinaryData& d) { d.write(Vec2i(1, -1)); }, hex("2C693200 01000000 FFFFFFFF"),
       readsOk<&BinaryData::readVector2Int32>,
       [](BinaryData& d) {
         bool ok = false;
         Vec2i v = d.readVector2Int32(&ok);
         EXPECT_TRUE(ok);
         EXPECT_EQ(v, Vec2i(1, -1));
       }},
      {"vector3f", [](BinaryData& d) { d.writeVector3Float32(Vec3f(1.0f, 2.0f, 0.5f)); },
       hex("2C663300 0000803F 00000040 0000003F"), readsOk<&BinaryData::readVector3Float32>,
       [](BinaryData& d) {
         Vec3f v = d.readVector3Float32();
         EXPECT_EQ(v.x, 1.0f);
         EXPECT_EQ(v.y, 2.0f);
         EXPECT_EQ(v.z, 0.5f);
       }},
      {"vector3i", [](BinaryData& d) { d.write(Vec3i(7, 0, -7)); }, hex("2C693300 07000000 00000000 F9FFFFFF"),
       readsOk<&BinaryData::readVector3Int32>, [](BinaryData& d) { EXPECT_EQ(d.readVector3Int32(), Vec3i(7, 0, -7)); }},
      {"vector4f", [](BinaryData& d) { d.write(Vec4f(0.0f, 1.0f, -1.0f, 2.0f)); },
       hex("2C663400 00000000 0000803F 000080BF 00000040"), readsOk<&BinaryData::readVector4Float32>,
       [](BinaryData& d) {
         Vec4f v = d.readVector4Float32();
         EXPECT_EQ(v.x, 0.0f);
         EXPECT_EQ(v.y, 1.0f);
         EXPECT_EQ(v.z, -1.0f);
         EXPECT_EQ(v.w, 2.0f);
       }},
      {"vector4i", [](BinaryData& d) { d.writeVector4Int32(Vec4i(1, 2, 3, 4)); },
       hex("2C693400 01000000 02000000 03000000 04000000"), readsOk<&BinaryData::readVector4Int32>,
       [](BinaryData& d) { EXPECT_EQ(d.readVector4Int32(), Vec4i(1, 2, 3, 4)); }},
      {"colour as vector4f", [](BinaryData& d) { d.write(Torvik::Color(0.5f, 0.25f, 0.0f, 1.0f)); },
       hex("2C663400 0000003F 0000803E 00000000 0000803F"), readsOk<&BinaryData::readVector4Float32>,
       [](BinaryData& d) {
         Vec4f v = d.readVector4Float32();
         EXPECT_EQ(v.x, 0.5f);
         EXPECT_EQ(v.y, 0.25f);
         EXPECT_EQ(v.z, 0.0f);
         EXPECT_EQ(v.w, 1.0f);
       }},
      {"pre-multiplied colour", [](BinaryData& d) { d.write(Torvik::ColorPMA(Torvik::Color(1.0f, 0.5f, 0.0f, 0.5f))); },
       hex("2C663400 0000003F 0000803E 00000000 0000003F"), readsOk<&BinaryData::readVector4Float32>,
       [](BinaryData& d) {
         Vec4f v = d.readVector4Float32();
         EXPECT_EQ(v.x, 0.5f);
         EXPECT_EQ(v.y, 0.25f);
         EXPECT_EQ(v.w, 0.5f);
       }},
    };
  }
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

namespace
{
  // A byte stream over memory: reads hand out `input` (at most `chunk`
  // bytes per call), writes collect into `output`. Once the input is used up
  // the stream counts as closed when `closeAtEnd` is set.
  class MemoryStream : public Torvik::BinaryStream
  {
  public:
    QByteArray input;
    QByteArray output;
    int chunk = 1 << 30;
    bool closeAtEnd = true;
    int readPos = 0;

    int read(void* buffer, int bytes, bool) override
    {
      const int n = std::min({bytes, chunk, static_cast<int>(input.size()) - readPos});
      if (n <= 0)
        return 0;
      std::memcpy(buffer, input.constData() + readPos, static_cast<size_t>(n));
      readPos += n;
      return n;
    }
    int write(const void* buffer, int bytes) override
    {
      output.append(static_cast<const char*>(buffer), bytes);
      return bytes;
    }
    bool isPendingInput(unsigned) override { return readPos < input.size(); }
    bool isOpen() const override { return !closeAtEnd || readPos < input.size(); }
  };

  QByteArray frame(uint32_t count, const QByteArray& body)
  {
    return QByteArray(reinterpret_cast<const char*>(&count), 4) + body;
  }
} // namespace

TEST_F(BinaryDataTest, FramesOverAStream)
{
  BinaryData out;
  out.write(1);
  out.write(2);
  out.write(3);
  MemoryStream stream;
  ASSERT_TRUE(out.write(stream));
  EXPECT_EQ(stream.output, frame(24, contents(out)));

  // Delivered in pieces of 5 bytes, with and without a time-out.
  for (int timeout : {-1, 5000})
  {
    SCOPED_TRACE(timeout);
    MemoryStream in;
    in.input = stream.output;
    in.chunk = 5;
    BinaryData received;
    received.write("old contents");
    ASSERT_TRUE(received.read(in, timeout));
    EXPECT_EQ(received.pos(), 0u);
    EXPECT_EQ(received.total(), 24u);
    EXPECT_EQ(received.readInt32(), 1);
    EXPECT_EQ(received.readInt32(), 2);
    EXPECT_EQ(received.readInt32(), 3);
  }

  // An empty frame.
  MemoryStream empty;
  empty.input = frame(0, QByteArray());
  BinaryData received;
  received.write(5);
  EXPECT_TRUE(received.read(empty, 0));
  EXPECT_EQ(received.pos(), 0u);
  EXPECT_EQ(received.total(), 0u);
}

// Frames from a hostile or broken peer fail before anything large is
// allocated, and never stop the process.
TEST_F(BinaryDataTest, BadFramesFail)
{
  TraceTestSupport::Capture capture;
  struct Row
  {
    const char* name;
    QByteArray input;
    uint32_t limit;
    QString message;
  };
  const Row rows[] = {
    {"absurd count", frame(600000000, "abc"), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # Attempting extraordinary read (600000000 bytes)"},
    {"count with the sign bit", frame(0xFFFFFFF0u, "abc"), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # Attempting extraordinary read (-16 bytes)"},
    {"above the reader's limit", frame(200, QByteArray(200, 'x')), 100,
     "BinaryData::read # Attempting extraordinary read (200 bytes)"},
    {"body cut short", frame(100, QByteArray(50, 'x')), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # buffer read failed (got 50 != 100)"},
    {"header cut short", QByteArray("\x10\x00", 2), BinaryData::DEFAULT_MAX_FRAME_SIZE,
     "BinaryData::read # Could not read the 4 header bytes"},
  };
  for (const Row& row : rows)
  {
    for (int timeout : {-1, 0, 1000})
    {
      SCOPED_TRACE(std::string(row.name) + " " + std::to_string(timeout));
      MemoryStream in;
      in.input = row.input;
      BinaryData data;
      data.setMaxFrameSize(row.limit);
      const size_t before = capture.texts().size();
      EXPECT_FALSE(data.read(in, timeout));
      EXPECT_EQ(data.pos(), 0u);
      // Refused counts leave the buffer as small as it was.
      if (row.message.contains("extraordinary"))
      {
        EXPECT_EQ(data.capacity(), 0u);
      }
      const QStringList texts = capture.texts();
      ASSERT_EQ(static_cast<size_t>(texts.size()), before + 1);
      EXPECT_EQ(texts.last(), row.message);
    }
  }

  // Linked memory cannot grow: a larger frame is refused, not fatal.
  char memory[16];
  BinaryData linked;
  linked.linkTo(memory, sizeof(memory));
  MemoryStream in;
  in.input = frame(32, QByteArray(32, 'x'));
  EXPECT_FALSE(linked.read(in, -1));
  MemoryStream fits;
  fits.input = frame(8, hex("2C690000 2A000000"));
  EXPECT_TRUE(linked.read(fits, -1));
  EXPECT_EQ(linked.readInt32(), 42);

  // No input within the time-out: false without a message.
  MemoryStream silent;
  silent.closeAtEnd = false;
  const size_t before = capture.texts().size();
  EXPECT_FALSE(BinaryData().read(silent, 10));
  EXPECT_EQ(static_cast<size_t>(capture.texts().size()), before);
}

namespace
{
  // The port a listening socket is bound to.
  int boundPort(int fd)
  {
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return -1;
    return ntohs(address.sin_port);
  }
} // namespace

// Frames over a real loopback TCP connection, and a hostile header on it.
TEST_F(BinaryDataTest, FramesOverLoopbackTcp)
{
  Torvik::TCPServerSocket server;
  ASSERT_EQ(server.open("127.0.0.1", 0, 4), 0);
  const int port = boundPort(server.socket());
  ASSERT_GT(port, 0);

  Torvik::TCPSocket client;
  ASSERT_EQ(client.open("127.0.0.1", port), 0);
  std::unique_ptr<Torvik::TCPSocket> peer(server.accept());
  ASSERT_TRUE(peer);

  BinaryData out;
  for (const GoldenRow& row : goldenRows())
    row.write(out);
  std::vector<char> large(300000, 'z');
  out.writeBlob(large.data(), static_cast<int>(large.size()));

  std::thread sender([&] { EXPECT_TRUE(out.write(client)); });
  BinaryData in;
  const bool received = in.read(*peer, 10000);
  sender.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(in.total(), out.total());
  EXPECT_EQ(contents(in), contents(out));
  for (const GoldenRow& row : goldenRows())
  {
    SCOPED_TRACE(row.name);
    row.check(in);
  }

  // A header announcing 2 GiB is refused as it arrives.
  const uint32_t hostile = 0x7FFFFFFF;
  ASSERT_EQ(client.write(&hostile, 4), 4);
  BinaryData refused;
  EXPECT_FALSE(refused.read(*peer, 10000));
  EXPECT_EQ(refused.capacity(), 0u);

  // The peer going away ends a read that waits without limit.
  client.close();
  EXPECT_FALSE(BinaryData().read(*peer, -1));
}

namespace
{
  // Resident memory of this process, in bytes.
  uint64_t residentBytes()
  {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
      return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toULongLong() * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
  }
} // namespace

// Storage for a frame grows as its bytes arrive: a peer that announces a
// frame just under the limit and sends nothing more costs no memory, and a
// frame that does arrive ends with the capacity the growth rule gives it.
TEST_F(BinaryDataTest, FrameStorageFollowsTheBytesReceived)
{
  Torvik::TCPServerSocket server;
  ASSERT_EQ(server.open("127.0.0.1", 0, 4), 0);
  Torvik::TCPSocket client;
  ASSERT_EQ(client.open("127.0.0.1", boundPort(server.socket())), 0);
  std::unique_ptr<Torvik::TCPSocket> peer(server.accept());
  ASSERT_TRUE(peer);

  const uint32_t announced = BinaryData::DEFAULT_MAX_FRAME_SIZE - 1;
  ASSERT_EQ(client.write(&announced, 4), 4);
  const uint64_t residentBefore = residentBytes();
  BinaryData idle;
  EXPECT_FALSE(idle.read(*peer, 300));
  EXPECT_LT(idle.capacity(), 4u << 20);
  EXPECT_LT(residentBytes(), residentBefore + (64u << 20));

  // A real frame of several growth steps, delivered in small pieces.
  BinaryData out;
  std::vector<char> blob(5 * 1024 * 1024 + 3);
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = static_cast<char>(i * 7);
  out.writeBlob(blob.data(), static_cast<int>(blob.size()));
  MemoryStream stream;
  ASSERT_TRUE(out.write(stream));
  MemoryStream in;
  in.input = stream.output;
  in.chunk = 64 * 1024;
  BinaryData received;
  ASSERT_TRUE(received.read(in, 10000));
  EXPECT_EQ(contents(received), contents(out));
  const uint32_t needed = out.total() + 8;
  EXPECT_EQ(received.capacity(), needed + needed / 16 + 128);
  // Bytes past the frame are zero.
  const char* tail = received.data() + received.total();
  const char* end = received.data() + received.capacity();
  EXPECT_TRUE(std::all_of(tail, end, [](char c) { return c == 0; }));
}

TEST_F(BinaryDataTest, Files)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray path = QFile::encodeName(dir.filePath("values.bin"));

  BinaryData out;
  out.write(7);
  out.write("seven");
  ASSERT_TRUE(out.saveToFile(path.constData()));
  QFile file(QString::fromUtf8(path));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("\x14\0\0\0\0\0\0\0", 8) + contents(out));
  file.close();

  BinaryData in;
  ASSERT_TRUE(in.loadFromFile(path.constData(), 1000));
  EXPECT_EQ(in.pos(), 0u);
  EXPECT_EQ(in.total(), 20u);
  EXPECT_EQ(in.readInt32(), 7);

  // Too large for the caller's limit: untouched.
  BinaryData limited;
  limited.write(1);
  EXPECT_FALSE(limited.loadFromFile(path.constData(), 19));
  EXPECT_EQ(limited.pos(), 8u);
  EXPECT_EQ(limited.total(), 8u);
  EXPECT_FALSE(limited.loadFromFile(dir.filePath("missing").toUtf8().constData(), 1000));

  // A count that the file cannot back, or beyond 32 bits: refused before
  // anything is allocated.
  const auto writeFile = [&](const char* name, const QByteArray& bytes) {
    QFile f(dir.filePath(QString::fromLatin1(name)));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return QFile::encodeName(f.fileName());
  };
  const QByteArray lying = writeFile("lying.bin", hex("FFFFFF7F00000000 2C690000"));
  BinaryData fresh;
  EXPECT_FALSE(fresh.loadFromFile(lying.constData(), size_t(1) << 40));
  EXPECT_EQ(fresh.capacity(), 0u);
  const QByteArray huge = writeFile("huge.bin", hex("0000000001000000"));
  EXPECT_FALSE(fresh.loadFromFile(huge.constData(), size_t(1) << 40));
  const QByteArray shortCount = writeFile("short.bin", hex("0100"));
  EXPECT_FALSE(fresh.loadFromFile(shortCount.constData(), 1000));
  EXPECT_EQ(fresh.capacity(), 0u);

  // Empty buffers write only the count and report failure; a zero count
  // does not load.
  const QByteArray emptyPath = QFile::encodeName(dir.filePath("empty.bin"));
  EXPECT_FALSE(BinaryData().saveToFile(emptyPath.constData()));
  EXPECT_EQ(QFileInfo(QString::fromUtf8(emptyPath)).size(), 8);
  EXPECT_FALSE(fresh.loadFromFile(emptyPath.constData(), 1000));
}

namespace
{
  // Limits the size of files this process may write, for the life of the
  // object; writes beyond it fail with EFBIG instead of raising SIGXFSZ.
  class FileSizeLimit
  {
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
      getrlimit(RLIMIT_FSIZE, &m_saved);
      m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit = m_saved;
      limit.rlim_cur = bytes;
      m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
      setrlimit(RLIMIT_FSIZE, &m_saved);
      std::signal(SIGXFSZ, m_savedHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool isActive() const { return m_active; }

  private:
    rlimit m_saved = {};
    void (*m_savedHandler)(int) = SIG_DFL;
    bool m_active = false;
  };
} // namespace

// A save that cannot be completed leaves the old file whole and no
// temporary file behind.
TEST_F(BinaryDataTest, FailedSaveKeepsTheOldFile)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray path = QFile::encodeName(dir.filePath("values.bin"));
  BinaryData old;
  old.write(7);
  old.write("seven");
  ASSERT_TRUE(old.saveToFile(path.constData()));

  BinaryData larger;
  const std::vector<char> blob(256 * 1024, 'x');
  larger.writeBlob(blob.data(), static_cast<int>(blob.size()));
  {
    FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.isActive());
    EXPECT_FALSE(larger.saveToFile(path.constData()));
  }

  BinaryData in;
  ASSERT_TRUE(in.loadFromFile(path.constData(), 1000));
  EXPECT_EQ(contents(in), contents(old));
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("values.bin")});

  // Without the limit the same save replaces the file.
  ASSERT_TRUE(larger.saveToFile(path.constData()));
  ASSERT_TRUE(in.loadFromFile(path.constData(), 1u << 20));
  EXPECT_EQ(contents(in), contents(larger));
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
