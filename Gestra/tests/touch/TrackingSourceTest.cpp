// The input transform of a source's configuration and the defaults of a
// tracking source.
#include <Gestra/touch/ServerConfiguration.hpp>
#include <Gestra/touch/TrackingSource.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

namespace
{
  // Follows configuration keys through the parsed input transform and pins the values a source
  // reports by default. Each table row fills a fresh chunk and maps one point; the defaults are
  // read through a small subclass that supplies only a tracking area.
  class TrackingSourceTestArea : public Gestra::TrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 1, 1); }
  };
} // namespace

TEST(TrackingSourceTest, ParseInputTransform)
{
  struct Row
  {
    const char* name;
    std::vector<std::pair<QString, QString>> keys;
    float x, y; // where the point (1, 2) goes
  };
  // Nine numbers form a row-major matrix that overrides the translate key: (1, 2) gives 2*1 + 5 =
  // 7 and 3*2 + 6 = 12. In the last row (1, 2) scales to (2, 4), turns to (-4, 2) and moves to (6,
  // 2).
  const Row rows[] = {
    {"no keys: identity", {}, 1, 2},
    {"nine numbers", {{"input-transform", "2 0 5  0 3 6  0 0 1"}, {"input-translate", "100 100"}}, 7, 12},
    {"eight numbers are ignored", {{"input-transform", "2 0 5 0 3 6 0 0"}, {"input-translate", "10 20"}}, 11, 22},
    {"one translate number: no translation", {{"input-translate", "10"}}, 1, 2},
    {"scale of one number", {{"input-scale", "2"}}, 2, 4},
    {"scale of two numbers", {{"input-scale", "2 3"}}, 2, 6},
    {"scale, rotate, then translate",
     {{"input-scale", "2"}, {"input-rotate", "90"}, {"input-translate", "10 0"}},
     6,
     2},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Torvik::ChunkT<Torvik::Variant> chunk;
    for (const auto& [key, value] : row.keys)
      chunk.set(key, Torvik::Variant(value));
    const Geomi::Vector2T<float> p =
      Gestra::TrackingSource::parseInputTransform(chunk).mapProjective(Geomi::Vector2T<float>(1, 2));
    EXPECT_NEAR(p.x, row.x, 1e-5f);
    EXPECT_NEAR(p.y, row.y, 1e-5f);
  }
}

TEST(TrackingSourceTest, Defaults)
{
  const TrackingSourceTestArea source;
  // The second point lies far outside the unit area, so the result must not depend on the
  // position.
  for (const auto& where : {Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(-500, 9000)})
  {
    const Gestra::TouchScreenInfo info = source.screenInfo(where);
    // Comparing bit patterns lets no rounding difference pass, unlike the tolerance used further
    // down.
    EXPECT_EQ(std::bit_cast<uint32_t>(info.dotsPerInch), 0x42203646u);
    EXPECT_EQ(std::bit_cast<uint32_t>(info.physicalWidth), 0x449832E1u);
    EXPECT_EQ(std::bit_cast<uint32_t>(info.physicalHeight), 0x442B38F6u);
  }
  EXPECT_NEAR(source.screenInfo({0, 0}).dotsPerInch, 40.053f, 1e-4f);
  const Gestra::TouchScreenInfo unknown;
  EXPECT_EQ(unknown.dotsPerInch, 0.0f);
  EXPECT_EQ(unknown.physicalWidth, -1.0f);
  const Gestra::ServerConfiguration server;
  EXPECT_TRUE(server.host.isEmpty());
  EXPECT_EQ(server.port, 0);
  EXPECT_EQ(server.writeTimeoutMs, 20000);
}
