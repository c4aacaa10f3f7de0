// BinaryDataTestRows.hpp - what the tests of tagged binary data share: the
// fixture, hex and contents helpers, and one golden row of every kind.
#pragma once

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/formats/ColorPMA.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/time/DateTime.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Geomi/Vector2T.hpp>
#include <Geomi/Vector3T.hpp>
#include <Geomi/Vector4T.hpp>

#include "support/TraceTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace BinaryDataTesting
{
  using Torvik::BinaryData;
  using Vec2f = Geomi::Vector2T<float>;
  using Vec2i = Geomi::Vector2T<int>;
  using Vec3f = Geomi::Vector3T<float>;
  using Vec3i = Geomi::Vector3T<int>;
  using Vec4f = Geomi::Vector4T<float>;
  using Vec4i = Geomi::Vector4T<int>;

  // "2C 69 00 00" -> bytes.
  inline QByteArray hex(const char* text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

  // Takes everything up to total(), wherever the read position is, so it gives the same bytes
  // before and after rewind(). The result is a deep copy, so later writes to `data` do not change
  // it.
  inline QByteArray contents(const BinaryData& data) { return QByteArray(data.data(), static_cast<int>(data.total())); }

  // Logging goes to the filters the tests install.
  class BinaryDataTest : public ::testing::Test
  {
  protected:
    // GoogleTest runs this once before the first test of the suite, not before each test, so what
    // it sets up is shared by them.
    static void SetUpTestSuite() { TraceTestSupport::initializeBare(); }
  };

  // A reader that reports through its `ok` argument whether it got a value.
  template <auto Reader>
  bool readsOk(BinaryData& d)
  {
    // Starts as false, so a reader that never sets the flag counts as having failed.
    bool ok = false;
    (d.*Reader)(&ok);
    // The value itself is dropped. As the reader is a template argument, each instantiation is a
    // plain function that fits GoldenRow::read without a lambda.
    return ok;
  }

  // readString is called with several kinds of target, and an `auto` template argument cannot
  // choose among overloads, so it gets a helper of its own. It returns its success directly
  // instead of through a flag.
  inline bool readsByteString(BinaryData& d)
  {
    QByteArray s;
    return d.readString(s);
  }

  // One value of every kind: how it is written, its exact bytes, the reader
  // of its kind (true when it got a value), and how it reads back.
  struct GoldenRow
  {
    // Shown in the trace of a failing test, so it should tell the rows apart.
    const char* name;
    // Appends at the current position. The same row writes into a fresh buffer and into one that
    // already holds the earlier rows, so it must not rewind or rely on starting at 0.
    std::function<void(BinaryData&)> write;
    // Tag, payload and any padding, complete: the size is also the position expected after writing
    // and after reading back.
    QByteArray bytes;
    // Also run on cut buffers, where false is the expected answer, so it must report failure by
    // its result and not through an EXPECT.
    std::function<bool(BinaryData&)> read;
    // Must consume exactly this one value, because the next row's check starts where this one
    // stops.
    std::function<void(BinaryData&)> check;
  };

  // Builds a new vector in the same order on each call, so a buffer written from one call can be
  // checked with the rows of another.
  inline std::vector<GoldenRow> goldenRows()
  {
    return {
      {"int32", [](BinaryData& d) { d.writeInt32(0x12345678); }, hex("2C690000 78563412"),
       readsOk<&BinaryData::readInt32>,
       [](BinaryData& d) {
         bool ok = false;
         // Four different bytes, so a swapped order would show: the low byte 78 comes first.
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
         // A bool has no tag of its own; it is stored as an int32 of 0 or 1.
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
         // 1.5f is 0x3FC00000 and has no rounding error, so comparing for equality is exact.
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
         // The payload equals that of the int64 row; the tag alone tells the two kinds apart.
         EXPECT_EQ(d.readTimeStamp(&ok).value(), int64_t(0x0102030405060708));
         EXPECT_TRUE(ok);
       }},
      {"empty string", [](BinaryData& d) { d.writeString(""); }, hex("2C730000 00000000"), readsByteString,
       [](BinaryData& d) {
         // Not empty at first, so the check proves that reading an empty string replaces the old
         // content.
         QByteArray s("x");
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, QByteArray());
       }},
      {"string of 3", [](BinaryData& d) { d.write("abc"); }, hex("2C730000 61626300"), readsByteString,
       [](BinaryData& d) {
         // Three characters and the zero fill four bytes, so no padding follows.
         QByteArray s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, "abc");
       }},
      {"string of 4", [](BinaryData& d) { d.writeString("abcd"); }, hex("2C730000 61626364 00000000"), readsByteString,
       [](BinaryData& d) {
         // Four characters and the zero make 5 bytes, padded to 8; with the tag the value takes
         // 12.
         QByteArray s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, "abcd");
       }},
      {"byte array up to its zero", [](BinaryData& d) { d.write(QByteArray("ab\0cd", 5)); }, hex("2C730000 61620000"),
       readsByteString,
       [](BinaryData& d) {
         // Writing stops at the embedded zero although the array holds 5 bytes: "ab", its zero and
         // one byte of padding remain, and "cd" is lost.
         QByteArray s;
         EXPECT_TRUE(d.readString(s));
         EXPECT_EQ(s, "ab");
       }},
      {"QString as UTF-8", [](BinaryData& d) { d.write(QString::fromUtf8("h\xc3\xa9llo")); },
       hex("2C730000 68C3A96C 6C6F0000"),
       [](BinaryData& d) {
         // The accented letter takes two bytes in UTF-8, so 5 characters become 6 bytes, 7 with
         // the zero and 8 with padding.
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
         // 4 bytes of tag, 4 of count and 3 of content make 11. The rows before this one are
         // multiples of four long, so in a joined buffer the rows after it start unaligned; moving
         // it to the end would lose that coverage.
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
         // readBlobPtr returns the byte count, or -1 on failure, so 0 is a success here and the
         // test has to be >= 0.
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
         // Read without a flag, so this covers the call with the default argument; the row's
         // reader covers the flag.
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
         // On failure the reader gives a w of 0 or 1, so 2 can only come from the buffer.
         EXPECT_EQ(v.w, 2.0f);
       }},
      {"vector4i", [](BinaryData& d) { d.writeVector4Int32(Vec4i(1, 2, 3, 4)); },
       hex("2C693400 01000000 02000000 03000000 04000000"), readsOk<&BinaryData::readVector4Int32>,
       [](BinaryData& d) { EXPECT_EQ(d.readVector4Int32(), Vec4i(1, 2, 3, 4)); }},
      {"colour as vector4f", [](BinaryData& d) { d.write(Torvik::Color(0.5f, 0.25f, 0.0f, 1.0f)); },
       hex("2C663400 0000003F 0000803E 00000000 0000803F"), readsOk<&BinaryData::readVector4Float32>,
       [](BinaryData& d) {
         // A colour is stored under the vector4f tag, its components in x to w, and so reads back
         // as a plain vector.
         Vec4f v = d.readVector4Float32();
         EXPECT_EQ(v.x, 0.5f);
         EXPECT_EQ(v.y, 0.25f);
         EXPECT_EQ(v.z, 0.0f);
         EXPECT_EQ(v.w, 1.0f);
       }},
      {"pre-multiplied colour", [](BinaryData& d) { d.write(Torvik::ColorPMA(Torvik::Color(1.0f, 0.5f, 0.0f, 0.5f))); },
       hex("2C663400 0000003F 0000803E 00000000 0000003F"), readsOk<&BinaryData::readVector4Float32>,
       [](BinaryData& d) {
         // Colour components are multiplied by the alpha of 0.5 and alpha is kept: (1, 0.5, 0,
         // 0.5) becomes (0.5, 0.25, 0, 0.5), exact in binary.
         Vec4f v = d.readVector4Float32();
         EXPECT_EQ(v.x, 0.5f);
         EXPECT_EQ(v.y, 0.25f);
         EXPECT_EQ(v.w, 0.5f);
       }},
    };
  }
} // namespace BinaryDataTesting
