// SplineRenderStepsTest.cpp - the GL-free steps of stroke drawing: levels of
// detail and their hysteresis, the visible area with its culling margin,
// in-place and appended placement in the vertex store with the dirty bytes,
// view expiry and the uniform blocks as golden bytes.
#include <Glimra/gl/spline/SplineRenderSteps.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace
{
  namespace Steps = Glimra::SplineRenderSteps;

  // Shared by the level tests below. Levels are counted from the start of the range, so level 0
  // stands for the exponent -9 and level 9 for 2^0, the scale 1.
  const Steps::LevelRange defaultRange = Steps::levelRange(0.001f, 10000.0f);

  TEST(SplineRenderSteps, DefaultOptionsGiveTwentyFourLevelsFromMinusNine)
  {
    // log2(0.001) is about -9.97 and log2(10000) about 13.29. Both round up, to -9 and 14, and the
    // exponents -9 to 14 make 24 levels.
    EXPECT_EQ(defaultRange, (Steps::LevelRange{-9, 24}));
  }

  // One call of chooseLevel: scale and storedLevel go in, the rest is expected. A storedLevel of
  // INT_MIN stands for a view that has no level yet.
  struct LevelRow
  {
    float scale;
    int storedLevel;
    int level;
    // True in each row whose chosen level differs from the stored one, which includes the first
    // frame.
    bool resetRect;
    // 2 to the power of -(level - 9): level 10 gives 0.5, level 0 gives 512.
    float factor;
  };

  // The hysteresis works only downwards. Scale 2 leaves a stored level 9 at once, while a falling
  // scale keeps it as long as scale * 1.1 reaches 1: 0.91 gives 1.001 and stays, 0.9 gives 0.99
  // and drops. Without a stored level the exponent is log2 of the scale rounded down, so 0.95
  // gives -1, which is level 8.
  TEST(SplineRenderSteps, LevelChoiceWithHysteresis)
  {
    const LevelRow rows[] = {
      // The first frame of a view always selects anew.
      {1.0f, INT_MIN, 9, true, 1.0f},
      {2.0f, INT_MIN, 10, true, 0.5f},
      {2.0f, 9, 10, true, 0.5f},
      {1.0f, 9, 9, false, 1.0f},
      // Between 1/1.1 and 1 the stored level 9 stays...
      {0.95f, 9, 9, false, 1.0f},
      {0.91f, 9, 9, false, 1.0f},
      // ... which a view without it does not get.
      {0.95f, INT_MIN, 8, true, 2.0f},
      // Below 1/1.1 the level drops.
      {0.9f, 9, 8, true, 2.0f},
      // Scales beyond the range clamp to its ends.
      {1e-6f, INT_MIN, 0, true, 512.0f},
      {1e9f, INT_MIN, 23, true, 1.0f / 16384.0f},
      {0.0f, INT_MIN, 0, true, 512.0f},
    };
    for (const LevelRow& row : rows)
    {
      SCOPED_TRACE(testing::Message() << "scale " << row.scale << " stored " << row.storedLevel);
      const Steps::LevelChoice choice = Steps::chooseLevel(row.scale, row.storedLevel, defaultRange);
      EXPECT_EQ(choice.level, row.level);
      EXPECT_EQ(choice.resetRect, row.resetRect);
      EXPECT_FLOAT_EQ(Steps::levelFactor(defaultRange, choice.level), row.factor);
    }
    // The tolerances of the option defaults at scales 1 and 2.
    EXPECT_FLOAT_EQ(0.2f * Steps::levelFactor(defaultRange, 9), 0.2f);
    // A tolerance of 0.1 in stroke units is again 0.2 once drawn at scale 2.
    EXPECT_FLOAT_EQ(0.2f * Steps::levelFactor(defaultRange, 10), 0.1f);
  }

  TEST(SplineRenderSteps, VisibleAreaIsTheClipMappedBackThroughTheTransform)
  {
    Geomi::Matrix3f transform;
    transform(0, 0) = 2.0f;
    transform(0, 2) = 10.0f;
    transform(1, 1) = 2.0f;
    transform(1, 2) = 20.0f;
    transform(2, 2) = 1.0f;
    // Undoes the translation, then the scale: x runs from (0 - 10) / 2 = -5 to (100 - 10) / 2 =
    // 45, y from (0 - 20) / 2 = -10 to (100 - 20) / 2 = 40.
    const Geomi::Rectf area = Steps::visibleArea(Geomi::Rectf({0, 0}, {100, 100}), transform);
    EXPECT_EQ(area, Geomi::Rectf({-5, -10}, {45, 40}));
    const Geomi::Rectf cull = Steps::cullingRect(area);
    EXPECT_EQ(cull, Geomi::Rectf({-10, -15}, {50, 45}));
  }

  struct CullRow
  {
    Geomi::Rectf bounds;
    bool visible;
  };

  TEST(SplineRenderSteps, CullingKeepsATenPercentMargin)
  {
    // The sides differ so that mixed-up axes would show: the margin is a tenth of each side's own
    // length, 10 in x and 5 in y.
    const Geomi::Rectf cull = Steps::cullingRect(Geomi::Rectf({0, 0}, {100, 50}));
    EXPECT_EQ(cull, Geomi::Rectf({-10, -5}, {110, 55}));
    const CullRow rows[] = {
      {Geomi::Rectf({10, 10}, {20, 20}), true},
      // Outside the visible area but inside the margin.
      {Geomi::Rectf({105, 10}, {120, 20}), true},
      {Geomi::Rectf({-30, 52}, {-9, 60}), true},
      // Touching the margin counts as visible.
      {Geomi::Rectf({110, 10}, {120, 20}), true},
      {Geomi::Rectf({-20, -20}, {-10, -5}), true},
      // Beyond the margin on each side.
      {Geomi::Rectf({111, 10}, {120, 20}), false},
      {Geomi::Rectf({-20, 10}, {-11, 20}), false},
      {Geomi::Rectf({10, 56}, {20, 60}), false},
      {Geomi::Rectf({10, -20}, {20, -6}), false},
      // Larger than the view on every side.
      {Geomi::Rectf({-1000, -1000}, {1000, 1000}), true},
    };
    for (const CullRow& row : rows)
    {
      SCOPED_TRACE(testing::Message() << row.bounds.low.x << "," << row.bounds.low.y << " - " << row.bounds.high.x
                                      << "," << row.bounds.high.y);
      // Visibility is an overlap with the edges included, so even a shared corner counts. Bounds
      // that enclose the whole view have no corner inside it and must still pass.
      EXPECT_EQ(Steps::isVisible(row.bounds, cull), row.visible);
    }
  }

  // Vertices that carry their index in x. Stores start at 100 and new vertices at 0, so a position
  // tells where a vertex came from.
  std::vector<Steps::Vertex> numbered(size_t count, float from)
  {
    std::vector<Steps::Vertex> vertices(count);
    for (size_t i = 0; i < count; ++i)
      vertices[i].position = Geomi::Vector2f(from + float(i), 0.0f);
    return vertices;
  }

  // storeSize, first, count and newCount describe the state before the call, the other numbers the
  // result. The dirty range is in bytes with its end excluded, at 24 bytes a vertex, and stays 0
  // to 0 when the vertices are appended.
  struct PlacementRow
  {
    const char* name;
    size_t storeSize;
    uint32_t first;
    uint32_t count;
    size_t newCount;
    bool appended;
    uint32_t newFirst;
    size_t newStoreSize;
    size_t dirtyBegin;
    size_t dirtyEnd;
  };

  // A record that ends the store is rewritten in place and the store resized to fit. Elsewhere it
  // stays in place only if the new vertices fit its old count; otherwise they go to the end. A new
  // record has first and count 0, so it ends an empty store (0 + 0 = 0) but not one of 5 vertices.
  TEST(SplineRenderSteps, PlacementInPlaceOrAppendedWithDirtyBytes)
  {
    const PlacementRow rows[] = {
      {"grows at the end of the store", 10, 6, 4, 6, false, 6, 12, 6 * 24, 12 * 24},
      {"shrinks at the end of the store", 10, 6, 4, 2, false, 6, 8, 6 * 24, 8 * 24},
      {"fits its range", 10, 0, 4, 3, false, 0, 10, 0, 3 * 24},
      {"outgrows its range", 10, 0, 4, 5, true, 10, 15, 0, 0},
      {"a new record on an empty store", 0, 0, 0, 7, false, 0, 7, 0, 7 * 24},
      {"a new record on a used store", 5, 0, 0, 2, true, 5, 7, 0, 0},
    };
    for (const PlacementRow& row : rows)
    {
      SCOPED_TRACE(row.name);
      std::vector<Steps::Vertex> store = numbered(row.storeSize, 100.0f);
      Steps::DrawRecord record;
      record.first = row.first;
      record.count = row.count;
      const std::vector<Steps::Vertex> vertices = numbered(row.newCount, 0.0f);
      const Steps::Placement placement = Steps::placeVertices(store, record, vertices);
      EXPECT_EQ(placement.appended, row.appended);
      EXPECT_EQ(placement.dirtyBegin, row.dirtyBegin);
      EXPECT_EQ(placement.dirtyEnd, row.dirtyEnd);
      EXPECT_EQ(record.first, row.newFirst);
      EXPECT_EQ(record.count, row.newCount);
      // Must end the test on a mismatch, since the loops below index the store by the expected
      // counts.
      ASSERT_EQ(store.size(), row.newStoreSize);
      for (size_t i = 0; i < row.newCount; ++i)
        EXPECT_EQ(store[record.first + i].position.x, float(i)) << "vertex " << i;
      // What lies before the record stays untouched.
      for (size_t i = 0; i < std::min<size_t>(record.first, row.storeSize); ++i)
        EXPECT_EQ(store[i].position.x, 100.0f + float(i)) << "vertex " << i;
    }
  }

  TEST(SplineRenderSteps, AViewExpiresAfterNineSecondsUnused)
  {
    // A whole day rather than 0, so that a check of the current time alone, without the last use,
    // would fail.
    const Torvik::TimeStamp used = Torvik::TimeStamp::createDHMS(1, 0, 0, 0);
    const Torvik::TimeStamp nine = Torvik::TimeStamp::createDHMS(0, 0, 0, 9);
    EXPECT_FALSE(Steps::isViewExpired(used, used));
    EXPECT_FALSE(Steps::isViewExpired(used, used + nine));
    // The limit itself still counts as in use; one tick more expires the view.
    EXPECT_TRUE(Steps::isViewExpired(used, used + nine + Torvik::TimeStamp(1)));
  }

  // The sixteen view entries all differ and the model's translation sits off the diagonal, so a
  // swapped or transposed matrix changes the bytes.
  void fixedMatrices(Geomi::Matrix4f& view, Geomi::Matrix4f& model)
  {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        view(r, c) = float(r * 4 + c + 1);
    model = Geomi::Matrix4f();
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        model(r, c) = r == c ? 1.0f : 0.0f;
    model(0, 0) = 2.0f;
    model(1, 1) = 2.0f;
    model(0, 3) = 3.0f;
    model(1, 3) = 4.0f;
  }

  // Lower case, as toHex writes it. The timed block's test reuses the first 256 digits, the 128
  // bytes of the two matrices.
  const char* const strokeBlockHex =
    "0000803f0000a0400000104100005041000000400000c0400000204100006041000040400000e04000003041000070410000804000000041"
    "0000404100008041000000400000000000000000000000000000000000000040000000000000000000000000000000000000803f00000000"
    "0000404000008040000000000000803f0000003f0000003f0000003f0000003f0000803e";

  TEST(SplineRenderSteps, StrokeBlockGoldenBytes)
  {
    Geomi::Matrix4f view;
    Geomi::Matrix4f model;
    fixedMatrices(view, model);
    // The filler is not zero, so a byte left unwritten shows up in the comparison instead of
    // passing as a zero.
    QByteArray block(int(Steps::strokeBlockBytes), '\x55');
    Steps::writeStrokeBlock(block.data(), view, model, 0.5f, 0.25f);
    EXPECT_EQ(block.size(), 148);
    EXPECT_EQ(block.toHex(), QByteArray(strokeBlockHex));
  }

  TEST(SplineRenderSteps, TimedBlockGoldenBytes)
  {
    Geomi::Matrix4f view;
    Geomi::Matrix4f model;
    fixedMatrices(view, model);
    QByteArray block(int(Steps::timedBlockBytes), '\x55');
    Steps::writeTimedBlock(block.data(), view, model, 0.5f, 0.25f, 7.5f);
    // Four bytes more than the stroke block, for the time at the end.
    EXPECT_EQ(block.size(), 152);
    // Matrices as in the stroke block; factor (0.25, 0.25, 0.25, 0.5), depth
    // 0.25, time 7.5.
    EXPECT_EQ(block.toHex(),
              QByteArray(strokeBlockHex).left(256) + "0000803e0000803e0000803e0000003f" + "0000803e" + "0000f040");
  }
} // namespace
