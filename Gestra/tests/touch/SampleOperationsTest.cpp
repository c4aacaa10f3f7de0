// Merging, combining, motion, transformation and erasing of samples.
#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleData.hpp>

#include "GestraTestMarkers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

using Gestra::FingerData;
using Gestra::HandData;
using Gestra::Sample;
using Gestra::SampleData;

namespace
{
  // A finger without a hand has -1. Fields not set here keep their defaults, among them the first
  // location (0, 0) that the transformation test relies on.
  FingerData opsFinger(Gestra::ObjectId id, float x, float y, Gestra::ObjectId hand = -1)
  {
    FingerData finger;
    finger.id = id;
    finger.location = Geomi::Vector2T<float>(x, y);
    finger.handId = hand;
    return finger;
  }

  // `positions` index the owner's finger list and are not ids; -1 is passed through as an entry
  // without a finger. The list must fit into `fingerIndices`.
  HandData opsHand(SampleData& owner, Gestra::ObjectId id, std::initializer_list<int> positions)
  {
    HandData hand;
    hand.id = id;
    hand.owner = &owner;
    for (int position : positions)
      hand.fingerIndices[hand.fingerCount++] = position;
    return hand;
  }

  // The sample and the caller share the results, so markers added through the returned pointer
  // show up in the sample. They reach `data.markers` only with a later `fillMarkerData`.
  std::shared_ptr<GestraTest::TestMarkers> opsMarkers(SampleData& data)
  {
    auto results = std::make_shared<GestraTest::TestMarkers>();
    data.cvResults[GestraTest::TestMarkers::typeName] = results;
    return results;
  }

  // Keeps the order of the records, so comparing the ids also checks the order.
  std::vector<Gestra::ObjectId> opsIds(const auto& records)
  {
    std::vector<Gestra::ObjectId> ids;
    for (const auto& record : records)
      ids.push_back(record.id);
    return ids;
  }

  // Takes only the first `fingerCount` entries of each hand; what lies behind them has no meaning.
  std::vector<std::vector<int>> opsHandSlots(const SampleData& data)
  {
    std::vector<std::vector<int>> handSlots;
    for (const HandData& hand : data.hands)
      handSlots.emplace_back(hand.fingerIndices, hand.fingerIndices + hand.fingerCount);
    return handSlots;
  }
} // namespace

// Merged hands point past the fingers already there, at the merged fingers.
TEST(SampleOperationsTest, MergeMovesFingerPositions)
{
  SampleData target;
  // Three fingers are already there, so positions of the merged hands move up by 3: {0, 1} becomes
  // {3, 4}. The entry -1 must stay -1 and not turn into 2.
  target.fingers = {opsFinger(1, 0, 0), opsFinger(2, 0, 0), opsFinger(3, 0, 0)};
  target.index = 9;
  target.dt = 0.5f;
  SampleData other;
  other.fingers = {opsFinger(10, 1, 1, 20), opsFinger(11, 2, 2, 20)};
  other.hands = {opsHand(other, 20, {0, 1}), opsHand(other, 21, {-1})};
  other.pens.resize(1);
  other.pens[0].id = 30;

  target.merge(other);
  EXPECT_EQ(opsIds(target.fingers), (std::vector<Gestra::ObjectId>{1, 2, 3, 10, 11}));
  EXPECT_EQ(opsHandSlots(target), (std::vector<std::vector<int>>{{3, 4}, {-1}}));
  EXPECT_EQ(target.hands[0].owner, &target);
  // Resolves the position through the hand's owner, so it fails if either the shift or the owner
  // is wrong.
  EXPECT_EQ(Sample(&target).hand(0).finger(0).data(), &target.fingers[3]);
  EXPECT_EQ(opsIds(target.pens), (std::vector<Gestra::ObjectId>{30}));
  // Index and `dt` stay those of the target.
  EXPECT_EQ(target.index, 9);
  EXPECT_EQ(target.dt, 0.5f);
}

// Markers are copied (into results the factory creates) only when the other
// sample lists them; types the factory does not know are skipped.
TEST(SampleOperationsTest, MergeCopiesListedMarkers)
{
  // The factory has to know the type before the first merge that is to copy its markers. Being
  // static, the registration is made once and lasts until the program ends.
  static const Gestra::CVFactory<Gestra::CVResults>::FactoryRegistrator registration(
    GestraTest::TestMarkers::typeName, [] { return new GestraTest::TestMarkers(); });

  SampleData other;
  auto results = opsMarkers(other);
  results->add(40, 1, 2);
  results->add(41, 3, 4);
  SampleData unlisted;
  unlisted.merge(other);
  // The results hold two markers, but `fillMarkerData` has not run on `other`, so its list is
  // empty and nothing is merged.
  EXPECT_TRUE(unlisted.cvResults.empty());

  other.fillMarkerData();
  SampleData target;
  target.merge(other);
  // Merging fills the results only; the target's own list stays as it was until `fillMarkerData`
  // is called.
  EXPECT_TRUE(target.markers.empty());
  target.fillMarkerData();
  ASSERT_EQ(target.markers.size(), 2u);
  EXPECT_EQ(target.markers[1]->id, 41);
  EXPECT_EQ(target.markers[1]->origin(), target.findCVResults("TestMarkers").get());
  // The target has its own marker objects, so either sample can go away without harming the other.
  EXPECT_NE(target.markers[1], other.markers[1]);

  class UnknownResults : public GestraTest::TestMarkers
  {};
  SampleData strange;
  auto unknown = std::make_shared<UnknownResults>();
  unknown->add(50, 0, 0);
  strange.cvResults["NoSuchTracker"] = unknown;
  // The marker is listed, so a missing list cannot be why the merge below leaves it out.
  strange.fillMarkerData();
  SampleData skipped;
  skipped.merge(strange);
  EXPECT_TRUE(skipped.cvResults.empty());

  Sample first(&other);
  Sample second(&strange);
  // The null sample in the middle adds nothing and does not stop the rest. Markers 40 and 41 come
  // from `first`, while marker 50 is dropped again, which gives 2.
  Sample combined = Sample::combine({first, Sample(), second}, -3);
  EXPECT_EQ(combined.data()->index, -3);
  EXPECT_EQ(combined.markerCount(), 2);
  EXPECT_EQ(combined.dt(), 0.0f);
  // The combined sample has its own data and must be released; `first` and `second` only refer to
  // local variables.
  combined.destroy();
}

// Motion from the previous sample: an unmatched finger keeps its motion, an
// unmatched hand gets (0, 0); velocity is motion over dt.
TEST(SampleOperationsTest, UpdateMotionAndVelocity)
{
  SampleData previous;
  previous.fingers = {opsFinger(1, 10, 10)};
  previous.hands = {opsHand(previous, 5, {})};
  previous.hands[0].location = Geomi::Vector2T<float>(1, 1);
  auto before = opsMarkers(previous);
  before->add(8, 0, 0);
  previous.fillMarkerData();

  SampleData current;
  current.dt = 0.5f;
  // Finger 1 moves from (10, 10) to (12, 9), so its motion is (2, -1), and over 0.5 its velocity
  // is (4, -2).
  current.fingers = {opsFinger(1, 12, 9), opsFinger(2, 0, 0)};
  // Finger 2 has no predecessor, so this motion survives, and its velocity is still computed from
  // it: 3 / 0.5 = 6.
  current.fingers[1].motion = Geomi::Vector2T<float>(3, 3);
  current.hands = {opsHand(current, 5, {}), opsHand(current, 6, {})};
  current.hands[0].location = Geomi::Vector2T<float>(2, 4);
  // A leftover value that must be overwritten, since an unmatched hand is reset, unlike an
  // unmatched finger.
  current.hands[1].motion = Geomi::Vector2T<float>(7, 7);
  auto now = opsMarkers(current);
  now->add(8, 1, -1);
  current.fillMarkerData();

  current.update(previous);
  EXPECT_EQ(current.fingers[0].motion, Geomi::Vector2T<float>(2, -1));
  EXPECT_EQ(current.fingers[0].velocity.x, 4.0f);
  EXPECT_EQ(current.fingers[0].velocity.y, -2.0f);
  EXPECT_EQ(current.fingers[1].motion.x, 3.0f);
  EXPECT_EQ(current.fingers[1].velocity.x, 6.0f);
  EXPECT_EQ(current.hands[0].motion.y, 3.0f);
  EXPECT_EQ(current.hands[1].motion.x, 0.0f);
  EXPECT_EQ(current.hands[1].motion.y, 0.0f);
  EXPECT_EQ(current.markers[0]->motion.x, 1.0f);
  EXPECT_EQ(current.markers[0]->velocity.y, -2.0f);

  // The division is not guarded: with `dt` 0 a motion of 2 gives an infinite velocity, and users
  // of the velocity have to expect that.
  current.dt = 0.0f;
  current.update(previous);
  EXPECT_TRUE(std::isinf(current.fingers[0].velocity.x));
}

// Every location follows the matrix; tip directions and finger motion turn
// with it; a pen's raw location and every velocity stay.
TEST(SampleOperationsTest, TransformMapsLocations)
{
  SampleData data;
  data.fingers = {opsFinger(1, 1, 2)};
  data.fingers[0].rawLocation = Geomi::Vector2T<float>(3, 4);
  data.fingers[0].tipDirection = Geomi::Vector2T<float>(0, 1);
  data.fingers[0].motion = Geomi::Vector2T<float>(1, 0);
  data.fingers[0].velocity = Geomi::Vector2T<float>(5, 5);
  data.hands = {opsHand(data, 2, {0})};
  data.hands[0].location = Geomi::Vector2T<float>(6, 6);
  data.hands[0].motion = Geomi::Vector2T<float>(1, 1);
  data.pens.resize(1);
  data.pens[0].location = Geomi::Vector2T<float>(7, 8);
  data.pens[0].rawLocation = Geomi::Vector2T<float>(70, 80);
  auto results = opsMarkers(data);
  results->add(4, 1, 0, 0.0f);
  results->add(5, 0, 1, std::numbers::pi_v<float> / 2);
  data.fillMarkerData();

  // A default matrix acts as the identity and must leave locations, directions and rotations
  // exactly as they are.
  data.transform(Geomi::Matrix3T<float>());
  EXPECT_EQ(data.fingers[0].location.x, 1.0f);
  EXPECT_EQ(data.fingers[0].tipDirection.y, 1.0f);
  EXPECT_EQ(data.markers[1]->rotation(), std::numbers::pi_v<float> / 2);

  // Rows come first, so the 10 in third place shifts x.
  data.transform(Geomi::Matrix3T<float>(1, 0, 10, 0, 1, 0, 0, 0, 1));
  EXPECT_EQ(data.fingers[0].location.x, 11.0f);
  EXPECT_EQ(data.fingers[0].rawLocation.x, 13.0f);
  // The first location was never set, so (0, 0) becomes (10, 0); it moves along with the current
  // one.
  EXPECT_EQ(data.fingers[0].initLocation.x, 10.0f);
  // Directions and motions are turned but not shifted, so a pure translation leaves them alone.
  EXPECT_EQ(data.fingers[0].tipDirection.x, 0.0f);
  EXPECT_EQ(data.fingers[0].tipDirection.y, 1.0f);
  EXPECT_EQ(data.fingers[0].motion.x, 1.0f);
  EXPECT_EQ(data.hands[0].location.x, 16.0f);
  EXPECT_EQ(data.pens[0].location.x, 17.0f);
  EXPECT_EQ(data.pens[0].rawLocation.x, 70.0f);
  EXPECT_EQ(data.markers[0]->location.x, 11.0f);

  // A quarter turn: (x, y) -> (-y, x).
  data.transform(Geomi::Matrix3T<float>(0, -1, 0, 1, 0, 0, 0, 0, 1));
  // (11, 2) turns into (-2, 11). Whole numbers in the matrix keep locations exact, while
  // directions and angles get a tolerance for rounding.
  EXPECT_EQ(data.fingers[0].location.x, -2.0f);
  EXPECT_EQ(data.fingers[0].location.y, 11.0f);
  EXPECT_NEAR(data.fingers[0].tipDirection.x, -1.0f, 1e-6f);
  EXPECT_NEAR(data.fingers[0].motion.y, 1.0f, 1e-6f);
  EXPECT_EQ(data.fingers[0].velocity.x, 5.0f);
  // A turned (1, 1) would have x = -1, so this shows that hand motion stays, unlike finger motion.
  EXPECT_EQ(data.hands[0].motion.x, 1.0f);
  EXPECT_NEAR(data.markers[0]->rotation(), std::numbers::pi_v<float> / 2, 1e-6f);
  EXPECT_NEAR(data.markers[1]->rotation(), std::numbers::pi_v<float>, 1e-6f);

  // A half turn takes π/2 to 3π/2, never to -π/2.
  data.transform(Geomi::Matrix3T<float>(-1, 0, 0, 0, -1, 0, 0, 0, 1));
  EXPECT_NEAR(data.markers[0]->rotation(), 3 * std::numbers::pi_v<float> / 2, 1e-5f);
  EXPECT_GE(data.markers[1]->rotation(), 0.0f);
  // Marker 5 goes from π to a full turn, which must wrap to the range from 0 up to, but not
  // including, 2π. The constant is 2π as a float.
  EXPECT_LT(data.markers[1]->rotation(), 6.2831855f);
}

// Erasing by id, one row per edge case: a hand takes its fingers; a hand
// that loses its last finger goes (and so does one that never had any); an
// id held by a pen and a marker erases only the pen.
TEST(SampleOperationsTest, EraseObjects)
{
  struct Row
  {
    const char* name;
    std::set<Gestra::ObjectId> ids;
    // Counts the erased ids and the fingers a hand takes with it, each once. Hands that go because
    // they have no fingers left are not counted: erasing finger 12 removes hands 21 and 22 as
    // well, yet gives 1.
    int erased;
    std::vector<Gestra::ObjectId> hands, fingers, pens, markers;
    // Positions after erasing, closed up over the gaps. Without finger 10, finger 11 moves to
    // position 0 and finger 12 to 1, so the hands hold {0} and {1}. Hand 22 stays when no finger
    // was erased, as the pen rows show.
    std::vector<std::vector<int>> handSlots;
  };
  // Hands 20 (fingers 10, 11) and 21 (finger 12), 22 without fingers; pen 30
  // and marker 30, marker 31.
  const Row rows[] = {
    {"nothing", {99}, 0, {20, 21, 22}, {10, 11, 12}, {30}, {30, 31}, {{0, 1}, {2}, {}}},
    {"hand with two fingers", {20}, 3, {21}, {12}, {30}, {30, 31}, {{0}}},
    {"only finger of a hand", {12}, 1, {20}, {10, 11}, {30}, {30, 31}, {{0, 1}}},
    {"first finger of a hand", {10}, 1, {20, 21}, {11, 12}, {30}, {30, 31}, {{0}, {1}}},
    {"pen before marker", {30}, 1, {20, 21, 22}, {10, 11, 12}, {}, {30, 31}, {{0, 1}, {2}, {}}},
    {"pen and marker", {30, 31}, 2, {20, 21, 22}, {10, 11, 12}, {}, {30}, {{0, 1}, {2}, {}}},
    {"hand and its finger twice", {20, 10}, 3, {21}, {12}, {30}, {30, 31}, {{0}}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Built anew for each row, because erasing changes the sample.
    SampleData data;
    data.fingers = {opsFinger(10, 0, 0, 20), opsFinger(11, 0, 0, 20), opsFinger(12, 0, 0, 21)};
    data.hands = {opsHand(data, 20, {0, 1}), opsHand(data, 21, {2}), opsHand(data, 22, {})};
    data.pens.resize(1);
    data.pens[0].id = 30;
    auto results = opsMarkers(data);
    results->add(30, 0, 0);
    results->add(31, 0, 0);
    data.fillMarkerData();

    EXPECT_EQ(Sample(&data).eraseObjects(row.ids), row.erased);
    EXPECT_EQ(opsIds(data.hands), row.hands);
    EXPECT_EQ(opsIds(data.fingers), row.fingers);
    EXPECT_EQ(opsIds(data.pens), row.pens);
    std::vector<Gestra::ObjectId> markerIds;
    // The list is read without another `fillMarkerData`, so erasing has to keep it in step with
    // the results by itself.
    for (const auto* marker : data.markers)
      markerIds.push_back(marker->id);
    EXPECT_EQ(markerIds, row.markers);
    EXPECT_EQ(opsHandSlots(data), row.handSlots);
  }
}
