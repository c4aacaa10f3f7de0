// Colour correction: construction, modifiers and the display value, byte
// tables, control points in display space, the older element forms, the
// identity tolerance, the binary form and refused streams, and the cube cache.
#include <Glimra/render/ColorCorrection.hpp>
#include <Glimra/render/RGBCube.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace
{
  using Points = Glimra::ColorCorrection::Points;
  const Points IdentityPoints = {Geomi::Vector2f(0, 0), Geomi::Vector2f(1, 1)};

  /// Counts the "changed" events sent after it was made.
  struct ChangeCounter
  {
    explicit ChangeCounter(Glimra::ColorCorrection& cc)
    {
      cc.eventAddListener("changed", [this]() { ++count; });
    }
    int count = 0;
  };

  QByteArray hex(const Torvik::BinaryData& data) { return QByteArray(data.data(), int(data.total())).toHex(); }

  // A new correction is the identity and sent exactly one "changed".
  TEST(ColorCorrection, ConstructedIdentity)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    EXPECT_EQ(cc.changesSent(), 1u);
    EXPECT_TRUE(cc.isIdentity());
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(cc.controlPoints(c), IdentityPoints) << c;
    EXPECT_EQ(cc.gamma(), Geomi::Vector3f(1, 1, 1));
    EXPECT_EQ(cc.contrast(), Geomi::Vector3f(1, 1, 1));
    EXPECT_EQ(cc.brightness(), Geomi::Vector3f(0, 0, 0));
    for (float x : {0.0f, 0.1f, 0.25f, 0.5f, 0.8f, 1.0f})
    {
      const Geomi::Vector3f v = cc.value(x);
      EXPECT_NEAR(v.x, x, 1e-3f) << x;
      EXPECT_NEAR(v.y, x, 1e-3f) << x;
      EXPECT_NEAR(v.z, x, 1e-3f) << x;
    }
  }

  // Modifier rows on identity curves: the clamped display value at x.
  TEST(ColorCorrection, ModifierValues)
  {
    struct Row
    {
      const char* name;
      Geomi::Vector3f gamma;
      Geomi::Vector3f contrast;
      Geomi::Vector3f brightness;
      float x;
      float expected;
    };
    const Geomi::Vector3f one(1, 1, 1);
    const Geomi::Vector3f zero(0, 0, 0);
    const Geomi::Vector3f two(2, 2, 2);
    const Row rows[] = {
      {"gamma 2 at 0.5", two, one, zero, 0.5f, 0.25f},
      {"contrast 2 at 0", one, two, zero, 0.0f, 0.0f},
      {"contrast 2 at 0.25", one, two, zero, 0.25f, 0.0f},
      {"contrast 2 at 0.5", one, two, zero, 0.5f, 0.5f},
      {"contrast 2 at 0.75", one, two, zero, 0.75f, 1.0f},
      {"contrast 2 at 1", one, two, zero, 1.0f, 1.0f},
      {"brightness 0.1 at 0.5", one, one, Geomi::Vector3f(0.1f, 0.1f, 0.1f), 0.5f, 0.6f},
      {"brightness -0.2 at 0.1", one, one, Geomi::Vector3f(-0.2f, -0.2f, -0.2f), 0.1f, 0.0f},
      // The base of the power is negative: not a number, read as 0.
      {"contrast 3 gamma 2.2 at 0.1", Geomi::Vector3f(2.2f, 2.2f, 2.2f), Geomi::Vector3f(3, 3, 3), zero, 0.1f, 0.0f},
    };
    for (const Row& row : rows)
    {
      Glimra::ColorCorrection cc(nullptr, "cc");
      ChangeCounter changes(cc);
      cc.setGamma(row.gamma);
      cc.setContrast(row.contrast);
      cc.setBrightness(row.brightness);
      const Geomi::Vector3f v = cc.value(row.x);
      EXPECT_NEAR(v.x, row.expected, 1e-4f) << row.name;
      EXPECT_NEAR(v.z, row.expected, 1e-4f) << row.name;
      EXPECT_TRUE(cc.isIdentity()) << row.name << ": only a restore sets the flag";
      EXPECT_GE(changes.count, 1) << row.name;
    }
  }

  // One setter call that changes a value sends one "changed"; the same value
  // again sends none.
  TEST(ColorCorrection, SettersSendChanged)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    ChangeCounter changes(cc);
    cc.setGamma(Geomi::Vector3f(2, 2, 2));
    EXPECT_EQ(changes.count, 1);
    cc.setGamma(Geomi::Vector3f(2, 2, 2));
    EXPECT_EQ(changes.count, 1);
    cc.changeUniform(1, 0.1f);
    EXPECT_EQ(changes.count, 2);
    EXPECT_EQ(cc.changesSent(), 3u);
  }

  // A strong contrast makes the unclamped display value not a number; no
  // byte table entry or cube texel is made of it.
  TEST(ColorCorrection, NotANumberNeverBecomesAByte)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    cc.setGamma(Geomi::Vector3f(2.2f, 2.2f, 2.2f));
    cc.setContrast(Geomi::Vector3f(3, 3, 3));
    EXPECT_TRUE(std::isnan(cc.value(0.1f, 0, false, true)));
    EXPECT_EQ(cc.value(0.1f, 0, true, true), 0.0f);
    std::vector<Geomi::Vector3T<unsigned char>> table(16);
    cc.fill(table);
    EXPECT_EQ(table[1], Geomi::Vector3T<unsigned char>(0, 0, 0));
    EXPECT_EQ(table[15], Geomi::Vector3T<unsigned char>(255, 255, 255));
    EXPECT_EQ(cc.asRGBCube().getIndex(0), Geomi::Vector3f(0, 0, 0));
    EXPECT_EQ(Glimra::RGBCube::texelByte(std::nanf("")), 0);
  }

  // fill of the identity into 256 entries: 0 first, 254 last (255/256 is
  // the last input); an empty table stays empty.
  TEST(ColorCorrection, FillTable)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    std::vector<Geomi::Vector3T<unsigned char>> table(256, Geomi::Vector3T<unsigned char>(9, 9, 9));
    cc.fill(table);
    EXPECT_EQ(table[0], Geomi::Vector3T<unsigned char>(0, 0, 0));
    EXPECT_EQ(table[64], Geomi::Vector3T<unsigned char>(64, 64, 64));
    EXPECT_EQ(table[255], Geomi::Vector3T<unsigned char>(254, 254, 254));
    std::vector<Geomi::Vector3T<unsigned char>> empty;
    cc.fill(empty);
    EXPECT_TRUE(empty.empty());
  }

  // A point added in display space reads back as that display value; the
  // display-space copies and the nearest point map y the same way.
  TEST(ColorCorrection, ControlPointsWithModifiers)
  {
    struct Row
    {
      Geomi::Vector3f gamma;
      Geomi::Vector3f contrast;
      Geomi::Vector3f brightness;
      float x;
      float y;
    };
    const Row rows[] = {
      {Geomi::Vector3f(1, 1, 1), Geomi::Vector3f(1, 1, 1), Geomi::Vector3f(0, 0, 0), 0.4f, 0.6f},
      {Geomi::Vector3f(2, 1.5f, 0.8f), Geomi::Vector3f(1, 1, 1), Geomi::Vector3f(0, 0, 0), 0.3f, 0.2f},
      {Geomi::Vector3f(1.2f, 1.2f, 1.2f), Geomi::Vector3f(1.5f, 1.5f, 1.5f), Geomi::Vector3f(0.05f, 0.05f, 0.05f), 0.6f,
       0.7f},
    };
    for (const Row& row : rows)
    {
      for (int c = 0; c < 3; ++c)
      {
        Glimra::ColorCorrection cc(nullptr, "cc");
        cc.setGamma(row.gamma);
        cc.setContrast(row.contrast);
        cc.setBrightness(row.brightness);
        const int index = cc.addControlPoint(row.x, row.y, c, true);
        EXPECT_EQ(index, 1);
        EXPECT_NEAR(cc.value(row.x, c, false, true), row.y, 1e-4f) << "channel " << c << " x " << row.x;
        EXPECT_NEAR(cc.controlPoints(c, true)[1].y, row.y, 1e-4f);
        Geomi::Vector2f nearest;
        EXPECT_EQ(cc.nearestControlPoint(row.x + 0.01f, c, true, nearest), 1);
        EXPECT_NEAR(nearest.y, row.y, 1e-4f);
        EXPECT_EQ(cc.controlPoints((c + 1) % 3), IdentityPoints);
      }
    }
  }

  // Editing helpers: setControlPoint, removeControlPoint, multiplyRGBValues
  // with a clamp, and setIdentity with given positions.
  TEST(ColorCorrection, EditingHelpers)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    cc.setControlPoint(1, Geomi::Vector3f(0.9f, 0.8f, 0.7f));
    EXPECT_EQ(cc.controlPoint(1), Geomi::Vector3f(0.9f, 0.8f, 0.7f));
    cc.multiplyRGBValues(2.0f, true);
    EXPECT_EQ(cc.controlPoint(1), Geomi::Vector3f(1, 1, 1));
    cc.multiplyRGBValues(0.5f, false);
    EXPECT_EQ(cc.controlPoint(1), Geomi::Vector3f(0.5f, 0.5f, 0.5f));
    cc.setIdentity({1.0f, 0.5f, 0.0f});
    EXPECT_EQ(cc.controlPoints(2), (Points{Geomi::Vector2f(0, 0), Geomi::Vector2f(0.5f, 0.5f), Geomi::Vector2f(1, 1)}));
    cc.removeControlPoint(1, 2);
    EXPECT_EQ(cc.controlPoints(2), IdentityPoints);
    EXPECT_EQ(cc.controlPoints(0).size(), 3u);
  }

  QByteArray offsetsXml(int count)
  {
    QByteArray xml = "<cc><offsets>";
    for (int k = 0; k < count; ++k)
      xml += "<Vector3T>0.01 0.02 -0.01</Vector3T>";
    xml += "</offsets></cc>";
    return xml;
  }

  // The older "offsets" element: 256 vectors make 18 points per curve, any
  // other count leaves the curves; both read successfully.
  TEST(ColorCorrection, OffsetsElement)
  {
    struct Row
    {
      int count;
      size_t points;
    };
    for (const Row& row : {Row{256, 18}, Row{255, 2}, Row{257, 2}})
    {
      Glimra::ColorCorrection cc(nullptr, "cc");
      EXPECT_TRUE(cc.loadFromMemoryXML(offsetsXml(row.count))) << row.count;
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(cc.controlPoints(c).size(), row.points) << row.count << " channel " << c;
      if (row.count != 256)
        continue;
      EXPECT_FALSE(cc.isIdentity());
      EXPECT_NEAR(cc.controlPoints(0)[1].x, 15.0f / 255.0f, 1e-6f);
      EXPECT_NEAR(cc.controlPoints(0)[1].y, 15.0f / 255.0f + 0.01f, 1e-6f);
      EXPECT_NEAR(cc.controlPoints(1)[17].y, 1.02f, 1e-6f);
      EXPECT_NEAR(cc.controlPoints(2)[0].y, -0.01f, 1e-6f);
    }
  }

  // The older "red", "green" and "blue" texts, and an unknown element.
  TEST(ColorCorrection, OlderCurveTextsAndUnknownElement)
  {
    TestSupport::LogCapture log;
    Glimra::ColorCorrection cc(nullptr, "cc");
    EXPECT_TRUE(cc.loadFromMemoryXML("<cc><green>0 0 0.5 0.3 1 1</green></cc>"));
    EXPECT_EQ(cc.controlPoints(1), (Points{Geomi::Vector2f(0, 0), Geomi::Vector2f(0.5f, 0.3f), Geomi::Vector2f(1, 1)}));
    EXPECT_FALSE(cc.isIdentity());
    EXPECT_FALSE(cc.loadFromMemoryXML("<cc><purple>1</purple></cc>"));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("readElement failed for element 'purple'")));
  }

  // Curves within the identity tolerance restore as exactly the identity.
  TEST(ColorCorrection, IdentityToleranceReset)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    cc.setGamma(Geomi::Vector3f(2, 2, 2));
    ASSERT_TRUE(cc.loadFromMemoryXML("<cc><spline0><Vector2T>0 0</Vector2T><Vector2T>0.5 0.500001</Vector2T>"
                                     "<Vector2T>1 1</Vector2T></spline0></cc>"));
    EXPECT_TRUE(cc.isIdentity());
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(cc.controlPoints(c), IdentityPoints) << c;
    ASSERT_TRUE(cc.loadFromMemoryXML("<cc><spline2><Vector2T>0.5 0.6</Vector2T></spline2></cc>"));
    EXPECT_FALSE(cc.isIdentity());
    EXPECT_EQ(cc.controlPoints(2).size(), 3u) << "the end points were added";
  }

  // The binary form of the identity, byte for byte.
  TEST(ColorCorrection, BinaryFormGoldenBytes)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    Torvik::BinaryData data;
    cc.encode(data);
    const QByteArray f3one = "2c663300"
                             "0000803f0000803f0000803f";
    const QByteArray f3zero = "2c663300"
                              "000000000000000000000000";
    const QByteArray spline = "2c690000"
                              "02000000"
                              "2c620000"
                              "10000000"
                              "00000000000000000000803f0000803f";
    EXPECT_EQ(hex(data), f3one + f3one + f3zero + spline + spline + spline);
  }

  // XML and binary forms restore equal corrections.
  TEST(ColorCorrection, XmlAndBinaryRoundTrips)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    cc.setGamma(Geomi::Vector3f(1.1f, 1.2f, 1.3f));
    cc.setContrast(Geomi::Vector3f(0.9f, 1.0f, 1.25f));
    cc.setBrightness(Geomi::Vector3f(0.01f, -0.02f, 0.03f));
    cc.addControlPoint(0.25f, 0.3f, 0, false);
    cc.addControlPoint(0.75f, 0.7f, 2, false);

    QByteArray xml;
    ASSERT_TRUE(cc.saveToMemoryXML(xml));
    Glimra::ColorCorrection fromXml(nullptr, "other");
    ASSERT_TRUE(fromXml.loadFromMemoryXML(xml));

    Torvik::BinaryData data;
    cc.encode(data);
    data.rewind();
    Glimra::ColorCorrection fromBinary(nullptr, "other");
    ASSERT_TRUE(fromBinary.decode(data));

    for (const Glimra::ColorCorrection* restored : {&fromXml, &fromBinary})
    {
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ(restored->controlPoints(c), cc.controlPoints(c)) << c;
      EXPECT_EQ(restored->gamma(), cc.gamma());
      EXPECT_EQ(restored->contrast(), cc.contrast());
      EXPECT_EQ(restored->brightness(), cc.brightness());
      const Glimra::RGBCube& cube = restored->asRGBCube();
      for (size_t i = 0; i < 29; ++i)
        EXPECT_EQ(cube.getIndex(i), cc.asRGBCube().getIndex(i)) << i;
    }
    EXPECT_FALSE(fromXml.isIdentity());
  }

  /// A stream with the three vectors and then the given (count, bytes) pairs.
  Torvik::BinaryData stream(const std::vector<std::pair<int32_t, std::vector<float>>>& lists, int cutLastBlob = 0)
  {
    Torvik::BinaryData data;
    data.writeVector3Float32(Geomi::Vector3f(2, 2, 2));
    data.writeVector3Float32(Geomi::Vector3f(1, 1, 1));
    data.writeVector3Float32(Geomi::Vector3f(0, 0, 0));
    for (const auto& [count, floats] : lists)
    {
      data.writeInt32(count);
      data.writeBlob(floats.data(), int(floats.size() * 4));
    }
    if (cutLastBlob)
      data.setTotal(data.total() - unsigned(cutLastBlob));
    data.rewind();
    return data;
  }

  // Refused streams: a truncated second blob, negative and huge counts, a
  // count that does not match its blob and a missing count. Each logs the
  // warning, returns false and applies nothing, although the red list of
  // the truncated stream was read.
  TEST(ColorCorrection, RefusedStreams)
  {
    const std::vector<float> red = {0, 0, 0.5f, 0.7f, 1, 1};
    const std::vector<float> two = {0, 0, 1, 1};
    struct Row
    {
      const char* name;
      Torvik::BinaryData data;
    };
    Row rows[] = {
      {"truncated second blob", stream({{3, red}, {2, two}}, 6)},
      {"negative count", stream({{-1, two}, {2, two}, {2, two}})},
      {"huge count", stream({{0x7FFFFFFF, two}, {2, two}, {2, two}})},
      {"count beyond the blob", stream({{3, red}, {3, two}, {2, two}})},
      {"missing third list", stream({{3, red}, {2, two}})},
    };
    for (Row& row : rows)
    {
      TestSupport::LogCapture log;
      Glimra::ColorCorrection cc(nullptr, "cc");
      ChangeCounter changes(cc);
      EXPECT_FALSE(cc.decode(row.data)) << row.name;
      EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("ColorCorrection::decode # read error")))
        << row.name;
      EXPECT_EQ(cc.controlPoints(0), IdentityPoints) << row.name;
      EXPECT_EQ(cc.gamma(), Geomi::Vector3f(1, 1, 1)) << row.name;
      EXPECT_EQ(changes.count, 0) << row.name;
    }
  }

  // The cube cache follows the curves: rebuilt on the first read after a
  // change, the same cube (not rebuilt) while nothing changes.
  TEST(ColorCorrection, CubeFollowsChanges)
  {
    Glimra::ColorCorrection cc(nullptr, "cc");
    const Glimra::RGBCube& first = cc.asRGBCube();
    EXPECT_EQ(first.rgbCount(), 29u);
    EXPECT_NEAR(first.getRGB(1, 1, 1).x, 0.5f, 1e-3f);
    const int built = first.changeCount();
    EXPECT_EQ(cc.asRGBCube().changeCount(), built);
    cc.setGamma(Geomi::Vector3f(2, 2, 2));
    const Glimra::RGBCube& second = cc.asRGBCube();
    EXPECT_EQ(&second, &first);
    EXPECT_NE(second.changeCount(), built);
    EXPECT_NEAR(second.getRGB(1, 1, 1).x, 0.25f, 1e-3f);
    EXPECT_NEAR(second.getIndex(28).y, 0.5625f, 1e-3f);
    const int rebuilt = second.changeCount();
    EXPECT_EQ(cc.asRGBCube().changeCount(), rebuilt);
  }
}
