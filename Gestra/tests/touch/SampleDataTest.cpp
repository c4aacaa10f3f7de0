// The sample records, the sample container and the views over them.
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/Sample.hpp>
#include <Gestra/touch/SampleData.hpp>

#include "GestraTestMarkers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <stdexcept>

using Gestra::FingerData;
using Gestra::HandData;
using Gestra::MarkerData;
using Gestra::PenData;
using Gestra::Sample;
using Gestra::SampleData;

namespace
{
  // A hand of -1 means that the finger belongs to none, the same as the record's default.
  FingerData sampleTestFinger(Gestra::ObjectId id, float x, float y, Gestra::ObjectId hand = -1)
  {
    FingerData finger;
    finger.id = id;
    finger.location = Geomi::Vector2T<float>(x, y);
    finger.handId = hand;
    return finger;
  }

  // The positions are indices into the fingers of the owning sample, not finger ids. They are not
  // checked here, and owner stays null until the test sets it.
  HandData sampleTestHand(Gestra::ObjectId id, std::initializer_list<int> positions)
  {
    HandData hand;
    hand.id = id;
    for (int position : positions)
      hand.fingerIndices[hand.fingerCount++] = position;
    return hand;
  }

  // Compares exactly, which works because the expected values, such as 3.5, have an exact float
  // representation.
  void expectPoint(const Geomi::Vector2T<float>& p, float x, float y)
  {
    EXPECT_EQ(p.x, x);
    EXPECT_EQ(p.y, y);
  }
} // namespace

// The records' defaults: ids -1 (markers 0), no quality (a quiet NaN), and
// each record's own type.
TEST(SampleDataTest, RecordDefaults)
{
  const FingerData finger;
  const HandData hand;
  const PenData pen;
  const MarkerData marker;
  EXPECT_EQ(finger.id, -1);
  EXPECT_EQ(hand.id, -1);
  EXPECT_EQ(pen.id, -1);
  EXPECT_EQ(marker.id, 0);
  EXPECT_EQ(finger.type, Gestra::TYPE_FINGER);
  EXPECT_EQ(hand.type, Gestra::TYPE_HAND);
  EXPECT_EQ(pen.type, Gestra::TYPE_PEN);
  EXPECT_EQ(marker.type, Gestra::TYPE_MARKER);
  // A NaN is unequal to itself, so the bit pattern is compared instead of the value.
  EXPECT_EQ(std::bit_cast<uint32_t>(finger.trackingQuality), 0x7FC00000u);
  EXPECT_EQ(finger.handId, -1);
  EXPECT_FALSE(finger.isVirtual);
  EXPECT_EQ(finger.virtualFlags.value(), 0u);
  EXPECT_EQ(hand.fingerCount, 0);
  EXPECT_EQ(hand.owner, nullptr);
  EXPECT_EQ(pen.flags.value(), 0u);
  EXPECT_EQ(pen.sourceDevice, 0u);
  EXPECT_EQ(marker.origin(), nullptr);
  // The four kinds are separate bits, 1 + 2 + 4 + 8 = 15, so they can be combined into a mask.
  EXPECT_EQ(Gestra::TYPE_FINGER | Gestra::TYPE_HAND | Gestra::TYPE_PEN | Gestra::TYPE_MARKER, 15);

  SampleData sample;
  EXPECT_EQ(sample.index, -1);
  EXPECT_EQ(sample.dt, 0.0f);
  sample.dt = 0.5f;
  sample.fingers.push_back(sampleTestFinger(1, 0, 0));
  // A new sample has index -1, whereas reset() sets it to 0 and clear() to the number passed. Both
  // empty states can thus be told apart.
  sample.reset();
  EXPECT_EQ(sample.index, 0);
  EXPECT_EQ(sample.dt, 0.0f);
  EXPECT_TRUE(sample.fingers.empty());
  sample.clear(42);
  EXPECT_EQ(sample.index, 42);
}

TEST(SampleDataTest, IdModifyAndMarkerFields)
{
  FingerData finger = sampleTestFinger(4, 0, 0);
  finger.idModify(10);
  EXPECT_EQ(finger.id, 14);
  // The offset is added to the hand id without looking at it, so even the -1 for no hand becomes
  // 9.
  EXPECT_EQ(finger.handId, 9);

  HandData hand = sampleTestHand(3, {0, -1, 2});
  hand.fingerIndices[3] = 7; // past fingerCount: untouched
  // The first offset goes to the hand's id, 3 + 5 = 8, and the second to its finger positions, 0 +
  // 10 and 2 + 10. A position of -1 means no finger and is kept.
  hand.idModify(5, 10);
  EXPECT_EQ(hand.id, 8);
  EXPECT_EQ(hand.fingerIndices[0], 10);
  EXPECT_EQ(hand.fingerIndices[1], -1);
  EXPECT_EQ(hand.fingerIndices[2], 12);
  EXPECT_EQ(hand.fingerIndices[3], 7);

  GestraTest::TestMarkers results;
  MarkerData marker;
  marker.setDepth(2.5f);
  EXPECT_TRUE(marker.hasExtraFeature(MarkerData::EXTRA_FEATURE_DEPTH));
  EXPECT_EQ(marker.extraFeatures(), 2u);
  EXPECT_EQ(marker.depth(), 2.5f);
  marker.initLocation = Geomi::Vector2T<float>(9, 9);
  // set() starts the marker afresh for a new detection: the depth and its feature bit are dropped.
  // initLocation is not touched, so the place of first sight survives updates.
  marker.set(&results, Geomi::Vector2T<float>(1, 2), 0.5f, 77, 6, 3);
  EXPECT_EQ(marker.extraFeatures(), 0u);
  EXPECT_EQ(marker.depth(), 0.0f);
  EXPECT_EQ(marker.code(), 77u);
  EXPECT_EQ(marker.id, 6);
  EXPECT_EQ(marker.sampleCount, 3);
  EXPECT_EQ(marker.origin(), &results);
  expectPoint(marker.centerLocation(), 1, 2);
  expectPoint(marker.initLocation, 9, 9);
  marker.motion = Geomi::Vector2T<float>(4, 4);
  // reset() also clears initLocation, but it leaves motion as it was; code that reuses a record
  // cannot rely on motion being zero.
  marker.reset();
  EXPECT_EQ(marker.id, 0);
  EXPECT_EQ(marker.code(), 0u);
  EXPECT_EQ(marker.origin(), nullptr);
  expectPoint(marker.location, 0, 0);
  expectPoint(marker.initLocation, 0, 0);
  expectPoint(marker.motion, 4, 4);
}

// Moving a sample makes its hands read the moved sample's fingers.
TEST(SampleDataTest, MoveKeepsHandsOnTheirFingers)
{
  SampleData first;
  first.fingers = {sampleTestFinger(10, 1, 5, 20), sampleTestFinger(11, 3, 2, 20)};
  first.hands = {sampleTestHand(20, {0, 1})};
  // Hands find their fingers through this pointer to the sample, so it has to be set whenever
  // hands are filled in by hand.
  first.hands[0].owner = &first;
  first.index = 7;
  first.dt = 0.25f;

  SampleData moved(std::move(first));
  EXPECT_EQ(moved.index, 7);
  EXPECT_EQ(moved.dt, 0.25f);
  ASSERT_EQ(moved.hands.size(), 1u);
  EXPECT_EQ(moved.hands[0].owner, &moved);
  // Compares addresses, not values: a hand still pointing to the old sample would read from a list
  // that has been moved away.
  EXPECT_EQ(&moved.hands[0].finger(0), &moved.fingers[0]);

  SampleData assigned;
  assigned = std::move(moved);
  EXPECT_EQ(assigned.hands[0].owner, &assigned);
  const Sample sample(&assigned);
  EXPECT_EQ(sample.hand(0).finger(1).id(), 11);
  EXPECT_EQ(sample.hand(0).finger(1).data(), &assigned.fingers[1]);
}

// Hand bounds, averages and finger access, with the edge cases of a hand
// without fingers and a finger position outside the owner's list.
TEST(SampleDataTest, HandGeometry)
{
  SampleData data;
  data.fingers = {sampleTestFinger(10, 1, 5, 20), sampleTestFinger(11, 3, 2, 20)};
  data.fingers[0].initLocation = Geomi::Vector2T<float>(0, 1);
  data.fingers[1].motion = Geomi::Vector2T<float>(2, -4);
  data.hands = {sampleTestHand(20, {0, 1}), sampleTestHand(21, {}), sampleTestHand(22, {5})};
  for (HandData& hand : data.hands)
    hand.owner = &data;
  data.hands[1].location = Geomi::Vector2T<float>(4, 6);
  const Sample sample(&data);

  const Gestra::Hand hand = sample.hand(0);
  // The fingers are at (1, 5) and (3, 2), so the bounds run from the smallest to the largest of
  // each coordinate and belong to no single finger. The averages are (1 + 3)/2 = 2 and (5 + 2)/2 =
  // 3.5.
  EXPECT_EQ(hand.bounds(), Geomi::RectT<float>(1, 2, 3, 5));
  expectPoint(hand.averageFingerLocation(), 2, 3.5f);
  expectPoint(hand.averageFingerInitLocation(), 0, 0.5f);
  expectPoint(hand.averageFingerMotion(), 1, -2);
  // Maps x to 2x + 1 and y to 3y, so the corners (1, 2) and (3, 5) become (3, 6) and (7, 15). The
  // fives in the last row must have no influence.
  const Geomi::Matrix3T<float> scaleShift(2, 0, 1, 0, 3, 0, 5, 5, 5);
  EXPECT_EQ(hand.bounds(scaleShift), Geomi::RectT<float>(3, 6, 7, 15));
  EXPECT_EQ(hand.findFinger(11).data(), &data.fingers[1]);
  EXPECT_TRUE(hand.findFinger(12).isNull());

  const Gestra::Hand empty = sample.hand(1);
  EXPECT_EQ(empty.bounds(), Geomi::RectT<float>(0, 0, 0, 0));
  // With a matrix, a hand without fingers gives its own location as an empty rectangle: (4, 6)
  // becomes 2 * 4 + 1 = 9 and 3 * 6 = 18. Without a matrix it gives zeros.
  EXPECT_EQ(empty.bounds(scaleShift), Geomi::RectT<float>(9, 18, 9, 18));
  // The average divides a zero sum by zero fingers, so callers have to expect NaN here.
  EXPECT_TRUE(std::isnan(empty.averageFingerLocation().x));
  EXPECT_TRUE(std::isnan(empty.averageFingerMotion().y));

  // The hand's position 0 exists but refers to finger 5 of a sample with two fingers. The next two
  // lines fail earlier, on the position within the hand.
  EXPECT_THROW(sample.hand(2).finger(0), std::out_of_range);
  EXPECT_THROW(hand.finger(5), std::out_of_range);
  EXPECT_THROW(hand.finger(-1), std::out_of_range);
}

// Positional access past the end gives null views, and the tracked objects
// count fingers, then hands, pens and markers.
TEST(SampleDataTest, SampleViewsAndLookups)
{
  SampleData data;
  data.fingers = {sampleTestFinger(1, 0, 0), sampleTestFinger(2, 0, 0)};
  data.hands = {sampleTestHand(7, {0})};
  data.hands[0].owner = &data;
  data.pens.resize(1);
  data.pens[0].id = 7;
  auto results = std::make_shared<GestraTest::TestMarkers>();
  results->add(8, 1, 1);
  results->add(-1, 2, 2);
  data.cvResults[GestraTest::TestMarkers::typeName] = results;
  // Builds the marker list from the results registered above, so it has to run after they are
  // added.
  data.fillMarkerData();
  data.index = (int64_t(1) << 32) | 5;
  Sample sample(&data);

  // The view returns the lower 32 bits of the sample's 64-bit index, so 2^32 + 5 reads as 5.
  EXPECT_EQ(sample.index(), 5);
  // Two fingers, one hand, one pen and two markers. Positions 0 and 1 are therefore fingers, 2 the
  // hand, 3 the pen, and 4 and 5 the markers.
  EXPECT_EQ(sample.trackedObjectCount(), 6);
  EXPECT_TRUE(sample.finger(2).isNull());
  EXPECT_TRUE(sample.hand(1).isNull());
  EXPECT_TRUE(sample.pen(1).isNull());
  EXPECT_TRUE(sample.marker(2).isNull());
  EXPECT_TRUE(sample.finger(-1).isNull());
  EXPECT_EQ(sample.trackedObject(2).type(), Gestra::TYPE_HAND);
  EXPECT_EQ(sample.trackedObject(3).type(), Gestra::TYPE_PEN);
  EXPECT_EQ(sample.trackedObject(4).id(), 8);
  EXPECT_TRUE(sample.trackedObject(6).isNull());
  // Id 7 is held by a hand and a pen: the hand is found first.
  EXPECT_EQ(sample.findTrackedObject(7).type(), Gestra::TYPE_HAND);
  EXPECT_EQ(sample.findTrackedObject(8).type(), Gestra::TYPE_MARKER);
  EXPECT_TRUE(sample.findTrackedObject(99).isNull());
  EXPECT_EQ(sample.findMarker(8).type(), "TestMarkers");
  EXPECT_EQ(data.findCVResults("TestMarkers"), results);
  // Result names are matched with regard to case.
  EXPECT_EQ(data.findCVResults("testmarkers"), nullptr);

  // A null view equals a view of id -1 and sorts before id 0.
  const Gestra::TrackedObject none;
  // The second marker was added with id -1, the id that a null view stands for.
  EXPECT_TRUE(none == sample.marker(1));
  EXPECT_TRUE(none < Gestra::TrackedObject(sample.finger(0)));
  EXPECT_FALSE(Gestra::TrackedObject(sample.finger(0)) < none);

  // Kinds convert only to their own view.
  EXPECT_FALSE(sample.trackedObject(0).asFinger().isNull());
  EXPECT_TRUE(sample.trackedObject(0).asHand().isNull());
  EXPECT_FALSE(sample.trackedObject(4).asMarker().isNull());
  EXPECT_TRUE(sample.trackedObject(4).asPen().isNull());
  EXPECT_TRUE(none.asFinger().isNull());

  // A marker takes its type name from the results it came from; without an origin the name is
  // empty.
  MarkerData orphan;
  EXPECT_EQ(Gestra::Marker(&orphan).type(), QByteArray());
}

TEST(SampleDataTest, HandleDoesNotOwn)
{
  Sample sample(new SampleData());
  Sample copy = sample;
  EXPECT_EQ(copy.data(), sample.data());
  // Frees the sample and sets this one handle to null. The other handle still holds the old
  // address, so it does not look null but must no longer be followed.
  copy.destroy();
  EXPECT_TRUE(copy.isNull());
  EXPECT_FALSE(sample.isNull());
  Sample none;
  EXPECT_TRUE(none.isNull());
  // Destroying a null handle has to be harmless.
  none.destroy();
}
