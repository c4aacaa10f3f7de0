// CoordinateMappingsTest.cpp - quarter-turn rounding, corner pairing and the configured mappings.
#include <Gestra/touch/CoordinateMappings.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include <gtest/gtest.h>

#include <map>

using Gestra::CoordinateMappings;
using Vec = Geomi::Vector2T<float>;

namespace
{
  using CmChunk = Torvik::ChunkT<Torvik::Variant>;

  CmChunk cmMap(const std::map<QString, QString>& keys)
  {
    CmChunk map;
    for (const auto& [key, value] : keys)
      map.set(key, Torvik::Variant(value));
    return map;
  }

  CmChunk cmSection(const std::vector<CmChunk>& maps)
  {
    CmChunk section;
    for (const CmChunk& map : maps)
      section.addChunk(QStringLiteral("map"), map);
    return section;
  }

  CmChunk cmRightScreen(const QString& rotation = QString())
  {
    std::map<QString, QString> keys = {
      {"input-offset", "0 0"}, {"input-size", "1920 1080"}, {"output-offset", "1920 0"}, {"output-size", "1920 1080"}};
    if (!rotation.isEmpty())
      keys["output-rotation"] = rotation;
    return cmMap(keys);
  }

  void cmExpectPoint(const CoordinateMappings& mappings, Vec in, Vec out)
  {
    const Vec got = mappings.map(in);
    EXPECT_NEAR(got.x, out.x, 0.05f) << in.x << "," << in.y;
    EXPECT_NEAR(got.y, out.y, 0.05f) << in.x << "," << in.y;
  }
}

TEST(CoordinateMappings, QuarterTurnRounding)
{
  struct Row
  {
    int rotation;
    int q;
  };
  const Row rows[] = {{0, 0},   {90, 1},  {180, 2}, {270, 3}, {360, 0}, {45, 1},   {44, 0},
                      {350, 4}, {-90, 3}, {-45, 4}, {135, 2}, {720, 0}, {-360, 0}, {89, 1}};
  for (const Row& row : rows)
    EXPECT_EQ(Gestra::quarterTurns(row.rotation), row.q) << row.rotation;
}

TEST(CoordinateMappings, RotatedCornerPairing)
{
  const Vec offset(10, 20), size(100, 50);
  const Vec tl(10, 20), bl(10, 70), br(110, 70), tr(110, 20);
  struct Row
  {
    int q;
    std::array<Vec, 4> corners;
  };
  const Row rows[] = {
    {0, {tl, bl, br, tr}}, {1, {tr, tl, bl, br}}, {2, {br, tr, tl, bl}}, {3, {bl, br, tr, tl}}, {4, {tl, bl, br, tr}}};
  for (const Row& row : rows)
  {
    const auto got = Gestra::rotatedOutputCorners(offset, size, row.q);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(got[size_t(i)], row.corners[size_t(i)]) << "q " << row.q << " corner " << i;
  }
}

TEST(CoordinateMappings, EmptyMapsEveryPointToItself)
{
  CoordinateMappings mappings;
  cmExpectPoint(mappings, Vec(12.5f, -3), Vec(12.5f, -3));
}

TEST(CoordinateMappings, PlainAndRotatedMapping)
{
  TestSupport::LogCapture log;
  CoordinateMappings plain;
  plain.init(cmSection({cmRightScreen()}));
  ASSERT_EQ(plain.mappings().size(), 1u);
  EXPECT_EQ(plain.mappings()[0].input, Geomi::RectT<float>(0, 0, 1920, 1080));
  cmExpectPoint(plain, Vec(100, 100), Vec(2020, 100));
  cmExpectPoint(plain, Vec(1920, 1080), Vec(3840, 1080));
  cmExpectPoint(plain, Vec(2000, 100), Vec(2000, 100));

  CoordinateMappings turned;
  turned.init(cmSection({cmRightScreen("90")}));
  ASSERT_EQ(turned.mappings().size(), 1u);
  cmExpectPoint(turned, Vec(0, 0), Vec(3840, 0));
  cmExpectPoint(turned, Vec(0, 1080), Vec(1920, 0));
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).isEmpty());
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
}

TEST(CoordinateMappings, RotationsRoundedWithWarning)
{
  struct Row
  {
    const char* rotation;
    const char* warning;
    Vec topLeftGoesTo;
  };
  const Row rows[] = {
    {"45", "CoordinateMappings # Rounded rotation from 45 to 90", Vec(3840, 0)},
    {"350", "CoordinateMappings # Rounded rotation from 350 to 360", Vec(1920, 0)},
    {"-90", nullptr, Vec(1920, 1080)},
  };
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    CoordinateMappings mappings;
    mappings.init(cmSection({cmRightScreen(QString::fromLatin1(row.rotation))}));
    ASSERT_EQ(mappings.mappings().size(), 1u) << row.rotation;
    cmExpectPoint(mappings, Vec(0, 0), row.topLeftGoesTo);
    const QStringList warnings = log.texts(Torvik::Trace::WARNING);
    if (row.warning)
    {
      ASSERT_EQ(warnings.size(), 1) << row.rotation;
      EXPECT_TRUE(warnings[0].contains(QString::fromLatin1(row.warning))) << warnings[0].toStdString();
    }
    else
      EXPECT_TRUE(warnings.isEmpty()) << row.rotation;
  }
}

TEST(CoordinateMappings, FirstMappingWinsAndNegativeSizeNeverApplies)
{
  CoordinateMappings mappings;
  mappings.init(cmSection(
    {cmMap({{"input-offset", "0 0"},
            {"input-size", "-100 -100"},
            {"output-offset", "5000 5000"},
            {"output-size", "10 10"}}),
     cmMap(
       {{"input-offset", "0 0"}, {"input-size", "100 100"}, {"output-offset", "1000 0"}, {"output-size", "100 100"}}),
     cmMap({{"input-offset", "50 50"},
            {"input-size", "100 100"},
            {"output-offset", "0 1000"},
            {"output-size", "100 100"}})}));
  ASSERT_EQ(mappings.mappings().size(), 3u);
  cmExpectPoint(mappings, Vec(-50, -50), Vec(-50, -50));
  cmExpectPoint(mappings, Vec(60, 60), Vec(1060, 60));
  cmExpectPoint(mappings, Vec(120, 120), Vec(70, 1070));
}

TEST(CoordinateMappings, BrokenSubSectionsAreSkippedWithTheirError)
{
  struct Row
  {
    std::map<QString, QString> keys;
    const char* error;
  };
  const Row rows[] = {
    {{{"input-size", "1 1"}, {"output-offset", "0 0"}, {"output-size", "1 1"}},
     "CoordinateMappings # Failed to parse mandatory parameter 'input-offset'"},
    {{{"input-offset", "0 0"}}, "CoordinateMappings # Failed to parse mandatory parameter 'input-size'"},
    {{{"input-offset", "0 0"}, {"input-size", "1 x"}, {"output-size", "1 1"}},
     "CoordinateMappings # Failed to parse mandatory parameter 'input-size'"},
    {{{"input-offset", "0 0"}, {"input-size", "1 1"}, {"output-size", "1 1"}},
     "CoordinateMappings # Failed to parse mandatory parameter 'output-offset'"},
    {{{"input-offset", "0 0"}, {"input-size", "1 1"}, {"output-offset", "1 1"}},
     "CoordinateMappings # Failed to parse mandatory parameter 'output-size'"},
    {{{"input-offset", "0 0"}, {"input-size", "0 1080"}, {"output-offset", "0 0"}, {"output-size", "10 10"}},
     "CoordinateMappings # Failed to parse mapping"},
    {{{"input-offset", "0 0"}, {"input-size", "1920 0"}, {"output-offset", "0 0"}, {"output-size", "10 10"}},
     "CoordinateMappings # Failed to parse mapping"},
  };
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    CoordinateMappings mappings;
    mappings.init(cmSection({cmMap(row.keys), cmRightScreen()}));
    // The broken one is skipped, the good one after it still counts.
    EXPECT_EQ(mappings.mappings().size(), 1u) << row.error;
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    ASSERT_EQ(errors.size(), 1) << row.error;
    EXPECT_TRUE(errors[0].contains(QString::fromLatin1(row.error))) << errors[0].toStdString();
    cmExpectPoint(mappings, Vec(100, 100), Vec(2020, 100));
  }
}
