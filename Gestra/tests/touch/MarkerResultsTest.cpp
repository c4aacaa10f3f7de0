// The square, pen and circle marker results: payloads, lookups, copies and
// hostile payloads.
#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/CircleMarkerResults.hpp>
#include <Gestra/touch/Pen.hpp>
#include <Gestra/touch/PenData.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using Gestra::CircleMarkerResults;
using Gestra::PenMarkerResults;
using Gestra::SquareMarkerResults;

namespace
{
  SquareMarkerResults::SquareMarker& markerTestSquare(SquareMarkerResults& results, Gestra::ObjectId id, float x)
  {
    SquareMarkerResults::SquareMarker& marker = results.findOrCreate(id);
    marker.id = id;
    marker.location = Geomi::Vector2T<float>(x, x + 1);
    marker.setCode(static_cast<uint64_t>(id) * 10);
    marker.setRotation(0.25f);
    marker.sampleCount = 3;
    marker.setCorners({Geomi::Vector2T<float>(x, 0), Geomi::Vector2T<float>(x + 1, 0), Geomi::Vector2T<float>(x + 1, 1),
                       Geomi::Vector2T<float>(x, 1)});
    return marker;
  }

  Gestra::PenData markerTestPen(Gestra::ObjectId id, float x, float y)
  {
    Gestra::PenData pen;
    pen.id = id;
    pen.location = Geomi::Vector2T<float>(x, y);
    pen.sampleCount = 9;
    return pen;
  }
} // namespace

TEST(MarkerResultsTest, FactoryMakesEveryKind)
{
  auto& factory = Gestra::CVFactory<Gestra::CVResults>::instance();
  for (const char* name : {"SquareMarkerTracker", "PenTracker", "CircleTracker"})
  {
    SCOPED_TRACE(name);
    std::unique_ptr<Gestra::CVResults> results(factory.create(name));
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->type(), name);
    EXPECT_EQ(results->markerCount(), 0u);
    EXPECT_TRUE(results->canReadAndWrite());
  }
  EXPECT_EQ(factory.create("circletracker"), nullptr);
  EXPECT_FALSE(factory.registerFactory("PenTracker", [] { return new CircleMarkerResults(); }));
  std::unique_ptr<Gestra::CVResults> pen(factory.create("PenTracker"));
  EXPECT_NE(dynamic_cast<PenMarkerResults*>(pen.get()), nullptr);
}

TEST(MarkerResultsTest, SquarePayloadRoundTrip)
{
  SquareMarkerResults written;
  markerTestSquare(written, 1, 10);
  markerTestSquare(written, 2, 20);
  Torvik::BinaryData data;
  written.write(&data);
  EXPECT_EQ(data.total(), 16u + 2 * SquareMarkerResults::markerBytes);
  data.rewind();
  SquareMarkerResults read;
  ASSERT_TRUE(read.read(&data));
  ASSERT_EQ(read.markerCount(), 2u);
  const auto& second = *read.markers()[1];
  EXPECT_EQ(second.id, 2);
  EXPECT_EQ(second.code(), 20u);
  EXPECT_EQ(second.rotation(), 0.25f);
  EXPECT_EQ(second.sampleCount, 3);
  EXPECT_EQ(second.location.y, 21.0f);
  EXPECT_EQ(second.corners[2].x, 21.0f);
  EXPECT_EQ(second.origin(), &read);

  // One above the check value: refused, shown in hexadecimal, markers kept.
  Torvik::BinaryData bad;
  bad.writeInt32(SquareMarkerResults::checkValue + 1);
  bad.writeInt32(0);
  bad.rewind();
  TestSupport::LogCapture capture;
  EXPECT_FALSE(read.read(&bad));
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), QStringList{"SquareMarkerResults::read # Bad check value 74abc9"});
  EXPECT_EQ(read.markerCount(), 2u);
}

// Pens travel as square markers with the pen code and four equal corners.
TEST(MarkerResultsTest, WriteWithPens)
{
  SquareMarkerResults squares;
  markerTestSquare(squares, 1, 10);
  markerTestSquare(squares, 2, 20);
  Torvik::BinaryData data;
  squares.writeWithPens(&data, {markerTestPen(7, 1, 2), markerTestPen(8, 3, 4), markerTestPen(9, 5, 6)});
  data.rewind();
  SquareMarkerResults read;
  ASSERT_TRUE(read.read(&data));
  ASSERT_EQ(read.markerCount(), 5u);
  for (int i = 2; i < 5; ++i)
  {
    const auto& marker = *read.markers()[static_cast<size_t>(i)];
    EXPECT_EQ(marker.code(), 0xFFFFFFFFFFD00D1Eull);
    EXPECT_EQ(marker.id, 5 + i);
    EXPECT_EQ(marker.sampleCount, 9);
    for (const auto& corner : marker.corners)
      EXPECT_EQ(corner, marker.location);
  }
  EXPECT_EQ(read.markers()[4]->location.x, 5.0f);
}

// Markers keep their addresses however many are added: a sample's marker
// list may point at the first while the 40th is created.
TEST(MarkerResultsTest, MarkersNeverMove)
{
  SquareMarkerResults results;
  std::vector<const Gestra::MarkerData*> seen;
  for (int id = 1; id <= 40; ++id)
    seen.push_back(&markerTestSquare(results, id, float(id)));
  ASSERT_EQ(results.markerCount(), 40u);
  for (int i = 0; i < 40; ++i)
  {
    EXPECT_EQ(seen[static_cast<size_t>(i)], results.marker(i));
    EXPECT_EQ(seen[static_cast<size_t>(i)]->id, i + 1);
  }
  EXPECT_EQ(&results.findOrCreate(33), seen[32]);

  PenMarkerResults pens;
  const Gestra::MarkerData* first = &pens.findOrCreate(1);
  for (int id = 2; id <= 40; ++id)
    pens.findOrCreate(id).id = id;
  EXPECT_EQ(first, pens.marker(0));
  EXPECT_EQ(first->origin(), &pens);
}

TEST(MarkerResultsTest, RemoveAndCopy)
{
  SquareMarkerResults squares;
  markerTestSquare(squares, 1, 1);
  squares.findOrCreate(99).id = 2;
  squares.markers().push_back(std::make_unique<SquareMarkerResults::SquareMarker>());
  squares.markers().back()->id = 1;
  squares.markers().back()->setCode(77);
  EXPECT_FALSE(squares.removeMarker(5));
  EXPECT_EQ(squares.markerCount(), 3u);
  EXPECT_TRUE(squares.removeMarker(1));
  ASSERT_EQ(squares.markerCount(), 2u);
  EXPECT_EQ(squares.markers()[0]->id, 2);
  EXPECT_EQ(squares.markers()[1]->code(), 77u);

  PenMarkerResults pens;
  pens.findOrCreate(1).id = 1;
  pens.findOrCreate(2).id = 2;
  CircleMarkerResults circles;
  circles.copyResults(&pens, 0);
  EXPECT_EQ(circles.markerCount(), 0u);
  PenMarkerResults copies;
  copies.copyResults(&pens, 1000);
  ASSERT_EQ(copies.markerCount(), 2u);
  EXPECT_EQ(copies.marker(0)->id, 1001);
  EXPECT_EQ(copies.marker(1)->id, 1002);
  EXPECT_EQ(copies.marker(1)->origin(), &copies);

  // Copies of results own copies of the markers.
  const PenMarkerResults copied = copies;
  EXPECT_EQ(copied.type(), "PenTracker");
  EXPECT_EQ(copied.markerCount(), 2u);
}

TEST(MarkerResultsTest, NamedPayloads)
{
  PenMarkerResults pens;
  Gestra::PenData pen = markerTestPen(4, 1.5f, 2.5f);
  pens.markers().push_back(
    std::make_unique<PenMarkerResults::PenMarker>(PenMarkerResults::penToPenMarker(Gestra::Pen(&pen))));
  EXPECT_EQ(pens.marker(0)->code(), 0xFFFFFFFFFFD00D1Eull);
  EXPECT_EQ(pens.marker(0)->origin(), nullptr);
  Torvik::BinaryData data;
  pens.write(&data);
  data.rewind();
  PenMarkerResults read;
  ASSERT_TRUE(read.read(&data));
  ASSERT_EQ(read.markerCount(), 1u);
  EXPECT_EQ(read.marker(0)->id, 4);
  EXPECT_EQ(read.marker(0)->location.y, 2.5f);
  EXPECT_EQ(read.marker(0)->origin(), &read);
  const Gestra::PenData back = Gestra::PenData::fromPenMarker(*read.marker(0));
  EXPECT_EQ(back.id, 4);
  EXPECT_EQ(back.sampleCount, 9);
  EXPECT_EQ(back.type, Gestra::TYPE_PEN);

  // A circle payload read as pens is refused and leaves the markers.
  CircleMarkerResults circles;
  Torvik::BinaryData circleData;
  circles.write(&circleData);
  circleData.rewind();
  TestSupport::LogCapture capture;
  EXPECT_FALSE(read.read(&circleData));
  EXPECT_EQ(read.markerCount(), 1u);
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR),
            QStringList{"PenMarkerResults::read # Bad type name \"CircleTracker\""});
}

// Hostile payloads fail before anything is made for their counts, and a
// marker with a missing value fails its read.
TEST(MarkerResultsTest, HostilePayloads)
{
  TestSupport::LogCapture capture;
  Torvik::BinaryData squares;
  squares.writeInt32(SquareMarkerResults::checkValue);
  squares.writeInt32(0x7FFFFFFF);
  squares.writeInt32(0);
  squares.rewind();
  ASSERT_EQ(squares.total(), 24u);
  SquareMarkerResults results;
  EXPECT_FALSE(results.read(&squares));
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR),
            QStringList{"SquareMarkerResults::read # Bad marker count 2147483647"});

  // Every proper prefix of a valid payload fails.
  SquareMarkerResults written;
  markerTestSquare(written, 1, 10);
  Torvik::BinaryData valid;
  written.write(&valid);
  for (uint32_t size = 0; size < valid.total(); ++size)
  {
    SCOPED_TRACE(size);
    Torvik::BinaryData prefix;
    prefix.setTotal(size);
    if (size > 0)
      std::memcpy(prefix.data(), valid.data(), size);
    prefix.rewind();
    SquareMarkerResults target;
    EXPECT_FALSE(target.read(&prefix));
  }

  PenMarkerResults pens;
  pens.findOrCreate(1);
  Torvik::BinaryData penValid;
  pens.write(&penValid);
  for (uint32_t size = 0; size < penValid.total(); ++size)
  {
    SCOPED_TRACE(size);
    Torvik::BinaryData prefix;
    prefix.setTotal(size);
    if (size > 0)
      std::memcpy(prefix.data(), penValid.data(), size);
    prefix.rewind();
    PenMarkerResults target;
    EXPECT_FALSE(target.read(&prefix));
  }
  Torvik::BinaryData manyPens;
  manyPens.writeString("PenTracker");
  manyPens.writeInt32(0x7FFFFFFF);
  manyPens.rewind();
  EXPECT_FALSE(pens.read(&manyPens));
}
