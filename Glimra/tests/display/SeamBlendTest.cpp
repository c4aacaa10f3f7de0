/*
 * Checks the intensity and offset maps that blend neighbouring areas at their seams. The tests
 * build an area with seamArea or set one up in place, pass it to generateAreaMaps and compare
 * pixels with hand-worked values or with a Python calculation of the same map. That comparison
 * works on bit patterns: the script prints floats as integers, seamFromBits restores them and
 * seamUlps measures the remaining distance. GenerateOrderIndicesAndOff goes through generate
 * instead, which walks a whole layout and returns maps for seamed areas only.
 */
#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/SeamBlend.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace
{
  // Starts with one graphics unit per pixel. The four seam widths are ordered low x, high x, high
  // y, low y, the order in which the oracle script unpacks them. A seam extends the graphics
  // bounds outwards, so a test that needs exact bounds must move the rectangle afterwards.
  std::unique_ptr<Glimra::MultiHead::Area> seamArea(Geomi::Vector4T<float> seams, int w = 10, int h = 4)
  {
    auto area = std::make_unique<Glimra::MultiHead::Area>();
    area->setGraphicsGeometry(0, 0, w, h);
    area->setSize(Geomi::SizeT<int>(w, h));
    area->setSeams(seams);
    return area;
  }

  // The distance in units in the last place between two finite floats.
  int64_t seamUlps(float a, float b)
  {
    int32_t ia = 0, ib = 0;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    // Float bits are sign and magnitude, so negative values count backwards as integers.
    // Subtracting from INT32_MIN puts them on one rising scale: -0.0 has the bits of INT32_MIN and
    // becomes 0, equal to +0.0, and the next float below becomes -1. The 64-bit type keeps the
    // difference of two far-apart values from overflowing.
    const int64_t la = ia < 0 ? int64_t(INT32_MIN) - ia : ia;
    const int64_t lb = ib < 0 ? int64_t(INT32_MIN) - ib : ib;
    return la > lb ? la - lb : lb - la;
  }

  // The same map computed by python3 in single precision: every operation
  // is rounded to float32 through struct, as the C++ code computes it.
  const char* const seamOracle = R"PY(
import math, struct, sys
def f(x): return struct.unpack('<f', struct.pack('<f', x))[0]
def bits(x): return struct.unpack('<I', struct.pack('<f', x))[0]
def powf(a, b): return f(math.pow(a, b))
def curve(t, p):
    if not (t > 0): t = 0.0
    t = min(t, 1.0)
    if t <= 0.5: return f(0.5 * powf(f(2.0 * t), p))
    return f(1.0 - f(0.5 * powf(f(2.0 * f(1.0 - t)), p)))
W, H = 64, 36
gl = (f(10.0), f(20.0)); gs = (f(128.0), f(72.0)); s = [f(16.0), f(12.0), f(8.0), f(6.0)]
p = f(2.5); gamma = [f(2.2), f(2.4), f(1.8)]; black = f(0.03)
x0 = f(gl[0] - s[0]); y0 = f(gl[1] - s[3]); x1 = f(f(gl[0] + gs[0]) + s[1]); y1 = f(f(gl[1] + gs[1]) + s[2])
sx0, sx1, sy1, sy0 = s
px = f(f(x1 - x0) / W); py = f(f(y1 - y0) / H)
inv = [f(1.0 / g) for g in gamma]
out = []
for r in range(H):
    yc = f(y0 + f(f(r + 0.5) * py))
    rf = 1.0; rb = False
    t = f(f(yc - y0) / sy0); rf = curve(t, p); rb = t < 1
    t = f(f(y1 - yc) / sy1); rb = rb or t < 1; rf = f(rf * curve(t, p))
    for c in range(W):
        xc = f(x0 + f(f(c + 0.5) * px))
        v = rf; b = rb
        t = f(f(xc - x0) / sx0); v = f(curve(t, p) * rf); b = b or t < 1
        t = f(f(x1 - xc) / sx1); v = f(v * curve(t, p)); b = b or t < 1
        rgb = [1.0, 1.0, 1.0] if v >= 1 else [powf(v, i) for i in inv]
        o = black if not b else 0.0
        out.append('%d %d %d %d' % (bits(rgb[0]), bits(rgb[1]), bits(rgb[2]), bits(o)))
sys.stdout.write('\n'.join(out) + '\n')
)PY";

  // Takes bits rather than decimal text, so no digit is lost between the script and the
  // comparison.
  float seamFromBits(uint32_t u)
  {
    float v = 0;
    std::memcpy(&v, &u, 4);
    return v;
  }
} // namespace

TEST(SeamBlend, CurveValues)
{
  struct Row
  {
    float t, expected;
  };
  // With power 2 the lower half is 0.5 * (2t)^2, so 0.25 gives 0.125, and the upper half mirrors
  // it, so 0.75 gives 1 - 0.125 = 0.875. Input outside 0 to 1 is clamped, and NaN must come out as
  // 0 rather than spread into the map.
  const Row rows[] = {{-1, 0}, {0.25f, 0.125f}, {0.5f, 0.5f}, {0.75f, 0.875f}, {2, 1}, {NAN, 0}};
  for (const Row& row : rows)
    EXPECT_FLOAT_EQ(Glimra::SeamBlend::curve(row.t, 2), row.expected) << row.t;
  // Power 1 turns both halves into the identity.
  EXPECT_FLOAT_EQ(Glimra::SeamBlend::curve(0.3f, 1), 0.3f);
}

// Bounds 0 to 100 over 100 pixels with a 10-unit seam at the low-x edge.
TEST(SeamBlend, ColumnExample)
{
  auto area = seamArea(Geomi::Vector4T<float>(10, 0, 0, 0), 100, 2);
  // The seam widens the graphics rectangle: bounds 0 to 100 need it to start at 10.
  area->setGraphicsLocation(Geomi::Vector2T<float>(10, 0));
  // The width shrinks by the same 10 units as the start moved, which keeps the high bound at 10 +
  // 90 = 100 and makes a pixel exactly one unit wide.
  area->setGraphicsSize(Geomi::SizeT<float>(90, 2));
  ASSERT_EQ(area->graphicsBounds().low.x, 0.0f);
  ASSERT_EQ(area->graphicsBounds().high.x, 100.0f);
  Glimra::SeamBlend::Params params;
  params.blackLevel = 0.02f;
  const Glimra::SeamBlend::AreaMaps maps = Glimra::SeamBlend::generateAreaMaps(*area, params);
  ASSERT_EQ(maps.width, 100);
  ASSERT_EQ(maps.height, 2);
  ASSERT_EQ(maps.intensity.size(), 200u);
  ASSERT_EQ(maps.offsets.size(), 200u);
  for (int r = 0; r < 2; ++r)
  {
    const Geomi::Vector3T<float>* row = maps.intensity.data() + r * 100;
    // Pixels are sampled at their centres: column 0 lies at 0.5, so t = 0.5 / 10 = 0.05 and the
    // curve gives 0.5 * 0.1^2 = 0.005 before gamma. Column 4 has t = 0.45 and gives 0.5 * 0.9^2 =
    // 0.405.
    EXPECT_NEAR(row[0].x, std::pow(0.005f, 1 / 2.2f), 1e-6);
    EXPECT_NEAR(row[0].z, std::pow(0.005f, 1 / 2.2f), 1e-6);
    EXPECT_NEAR(row[4].y, std::pow(0.405f, 1 / 2.2f), 1e-6);
    // Column 10 has its centre at 10.5, so t is 1.05 and the seam no longer dims it. The black
    // level is added only there; column 9 with t = 0.95 still counts as blended and gets 0.
    for (int c = 10; c < 100; ++c)
    {
      EXPECT_EQ(row[c].x, 1.0f) << c;
      EXPECT_EQ(maps.offsets[r * 100 + c], 0.02f) << c;
    }
    for (int c = 0; c < 10; ++c)
      EXPECT_EQ(maps.offsets[r * 100 + c], 0.0f) << c;
  }
}

TEST(SeamBlend, NoSeamsAndDefaultedParams)
{
  auto area = seamArea(Geomi::Vector4T<float>(0, 0, 0, 0));
  Glimra::SeamBlend::Params params;
  params.blackLevel = 0.1f;
  Glimra::SeamBlend::AreaMaps maps = Glimra::SeamBlend::generateAreaMaps(*area, params);
  ASSERT_EQ(maps.intensity.size(), 40u);
  for (size_t i = 0; i < 40; ++i)
  {
    EXPECT_EQ(maps.intensity[i].y, 1.0f);
    EXPECT_EQ(maps.offsets[i], 0.1f);
  }

  auto seamed = seamArea(Geomi::Vector4T<float>(3, 2, 1, 1));
  // A power or gamma of 0 must act like the default, since the maps are compared with those of
  // untouched Params.
  Glimra::SeamBlend::Params zero;
  zero.power = 0;
  zero.gamma = Geomi::Vector3T<float>(0, 0, 0);
  const Glimra::SeamBlend::AreaMaps a = Glimra::SeamBlend::generateAreaMaps(*seamed, zero);
  const Glimra::SeamBlend::AreaMaps b = Glimra::SeamBlend::generateAreaMaps(*seamed, Glimra::SeamBlend::Params());
  ASSERT_EQ(a.intensity.size(), b.intensity.size());
  // The black level was left at its default here, and then the offsets stay empty instead of being
  // filled with zeros.
  EXPECT_TRUE(a.offsets.empty());
  for (size_t i = 0; i < a.intensity.size(); ++i)
    EXPECT_EQ(a.intensity[i].x, b.intensity[i].x) << i;

  // No pixels across, although the seam still gives the bounds a width of 3. The black level in
  // params is set, so the offsets would not be empty for lack of one.
  auto empty = seamArea(Geomi::Vector4T<float>(3, 0, 0, 0), 0, 4);
  maps = Glimra::SeamBlend::generateAreaMaps(*empty, params);
  EXPECT_EQ(maps.width * maps.height, 0);
  EXPECT_TRUE(maps.intensity.empty());
  EXPECT_TRUE(maps.offsets.empty());
}

// A size from a layout file beyond what a display shows allocates nothing.
TEST(SeamBlend, OversizedAreaGetsNoMaps)
{
  TestSupport::LogCapture log;
  auto area = seamArea(Geomi::Vector4T<float>(3, 0, 0, 0), 100, 4);
  // Only the pixel size changes. Its product, 4 * 10^12, does not fit 32 bits, so a limit tested
  // on an int product could miss it.
  area->setSize(Geomi::SizeT<int>(2000000, 2000000));
  const Glimra::SeamBlend::AreaMaps maps = Glimra::SeamBlend::generateAreaMaps(*area, Glimra::SeamBlend::Params());
  EXPECT_EQ(maps.width, 0);
  EXPECT_EQ(maps.height, 0);
  EXPECT_TRUE(maps.intensity.empty());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "SeamBlend::generateAreaMaps # "))
    << log.texts().join('\n').toStdString();
}

TEST(SeamBlend, GenerateOrderIndicesAndOff)
{
  Glimra::MultiHead layout;
  EXPECT_TRUE(Glimra::SeamBlend::generate(layout).empty());
  // Both windows hold three areas: one without seams, one seamed in the first window only, and one
  // always seamed. That leaves the pairs (0, 1), (0, 2) and (1, 2), in window and then area order.
  for (int i = 0; i < 2; ++i)
  {
    auto w = std::make_unique<Glimra::MultiHead::Window>();
    w->setName(i == 0 ? "w0" : "w1");
    w->addArea(seamArea(Geomi::Vector4T<float>(0, 0, 0, 0)));
    w->addArea(seamArea(Geomi::Vector4T<float>(0, i == 0 ? 2.0f : 0.0f, 0, 0)));
    w->addArea(seamArea(Geomi::Vector4T<float>(0, 0, 1, 0), 6, 3));
    layout.addWindow(std::move(w));
  }
  std::vector<Glimra::SeamBlend::OutputMaps> maps = Glimra::SeamBlend::generate(layout);
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].window, 0u);
  // The index is the area's position in its window, counting the areas that were skipped.
  EXPECT_EQ(maps[0].area, 1u);
  EXPECT_EQ(maps[1].window, 0u);
  EXPECT_EQ(maps[1].area, 2u);
  EXPECT_EQ(maps[1].maps.width, 6);
  EXPECT_EQ(maps[2].window, 1u);
  EXPECT_EQ(maps[2].area, 2u);
  layout.setSeamBlendMode(Glimra::MultiHead::SEAM_BLEND_OFF);
  EXPECT_TRUE(Glimra::SeamBlend::generate(layout).empty());

  // Switching the mode on is not enough: without seams there is still nothing to generate.
  Glimra::MultiHead plain;
  plain.setSeamBlendMode(Glimra::MultiHead::SEAM_BLEND_ON);
  plain.createFullHDConfig();
  EXPECT_TRUE(Glimra::SeamBlend::generate(plain).empty());
}

// A 64 × 36 map with seams at all four edges against a float32 oracle.
TEST(SeamBlend, MapMatchesAFloat32Oracle)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  QFile script(dir.filePath("oracle.py"));
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  ASSERT_GT(script.write(seamOracle), 0);
  // Closing flushes the buffered script to disk before Python opens it.
  script.close();
  QProcess python;
  python.start("python3", {script.fileName()});
  ASSERT_TRUE(python.waitForFinished(60000));
  ASSERT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
  // The script ends with a newline, which would otherwise add an empty last element and break the
  // count.
  const QList<QByteArray> lines = python.readAllStandardOutput().trimmed().split('\n');
  ASSERT_EQ(lines.size(), 64 * 36);

  // These numbers repeat those in the script and must change together with it. The bounds run from
  // 10 - 16 = -6 to 10 + 128 + 12 = 150 in x and from 14 to 100 in y, so a pixel is 156 / 64 =
  // 2.4375 units wide.
  Glimra::MultiHead::Area area;
  area.setGraphicsLocation(Geomi::Vector2T<float>(10, 20));
  area.setGraphicsSize(Geomi::SizeT<float>(128, 72));
  area.setSize(Geomi::SizeT<int>(64, 36));
  area.setSeams(Geomi::Vector4T<float>(16, 12, 8, 6));
  Glimra::SeamBlend::Params params;
  params.power = 2.5f;
  params.gamma = Geomi::Vector3T<float>(2.2f, 2.4f, 1.8f);
  params.blackLevel = 0.03f;
  const Glimra::SeamBlend::AreaMaps maps = Glimra::SeamBlend::generateAreaMaps(area, params);
  ASSERT_EQ(maps.intensity.size(), size_t(64 * 36));
  ASSERT_EQ(maps.offsets.size(), size_t(64 * 36));
  int64_t worst = 0;
  int blended = 0;
  for (int i = 0; i < 64 * 36; ++i)
  {
    const QList<QByteArray> v = lines[i].split(' ');
    ASSERT_EQ(v.size(), 4) << i;
    const float expected[4] = {seamFromBits(v[0].toUInt()), seamFromBits(v[1].toUInt()), seamFromBits(v[2].toUInt()),
                               seamFromBits(v[3].toUInt())};
    const float actual[4] = {maps.intensity[i].x, maps.intensity[i].y, maps.intensity[i].z, maps.offsets[i]};
    for (int k = 0; k < 4; ++k)
    {
      const int64_t ulps = seamUlps(actual[k], expected[k]);
      // The script rounds a double-precision pow to float, which may differ slightly from a float
      // power function, so exact equality would be too strict.
      EXPECT_LE(ulps, 2) << "pixel " << i << " component " << k << ": " << actual[k] << " vs " << expected[k];
      worst = std::max(worst, ulps);
    }
    blended += expected[0] < 1.0f ? 1 : 0;
  }
  // The map is not trivially uniform: the seams cover a good part of it.
  EXPECT_GT(blended, 64 * 36 / 4);
  // Some pixels in the middle must stay at full intensity, so the unblended case and its black
  // level are compared too.
  EXPECT_LT(blended, 64 * 36);
}
