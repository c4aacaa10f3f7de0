// Local object ids: the counter and the mapping of foreign ids.
#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/IdRemapper.hpp>
#include <Gestra/touch/ObjectIdFactory.hpp>
#include <Gestra/touch/SampleData.hpp>

#include "GestraTestMarkers.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using Gestra::IdRemapper;

// A fresh counter gives 0, then the ids after those reserved, and wraps to
// negative ids at 2^31 and back to 0 at 2^32.
TEST(IdRemapperTest, GenerateIdCountsAndWraps)
{
  Gestra::ObjectIdFactory factory;
  EXPECT_EQ(factory.generateId(3), 0);
  EXPECT_EQ(factory.generateId(1), 3);
  EXPECT_EQ(factory.generateId(0x80000000u - 4u), 4);
  EXPECT_EQ(factory.generateId(1), INT_MIN);
  EXPECT_EQ(factory.generateId(0x7FFFFFFFu), INT_MIN + 1);
  EXPECT_EQ(factory.generateId(1), 0);
}

TEST(IdRemapperTest, MappingsLiveWhileSeen)
{
  IdRemapper remapper;
  remapper.prepare();
  const Gestra::ObjectId finger = remapper.getMapping(Gestra::TYPE_FINGER, 7);
  EXPECT_EQ(remapper.getMapping(Gestra::TYPE_FINGER, 7), finger);
  const Gestra::ObjectId hand = remapper.getMapping(Gestra::TYPE_HAND, 7);
  EXPECT_NE(hand, finger);
  remapper.removeUnseen();

  // Seen again in the next pass: kept. The hand is not looked up: forgotten.
  remapper.prepare();
  EXPECT_EQ(remapper.getMapping(Gestra::TYPE_FINGER, 7), finger);
  remapper.removeUnseen();
  remapper.prepare();
  const Gestra::ObjectId newHand = remapper.getMapping(Gestra::TYPE_HAND, 7);
  EXPECT_NE(newHand, hand);
  EXPECT_NE(newHand, finger);

  // A finger missing from one pass gets a new id when it comes back.
  remapper.removeUnseen();
  remapper.prepare();
  const Gestra::ObjectId back = remapper.getMapping(Gestra::TYPE_FINGER, 7);
  EXPECT_NE(back, finger);

  remapper.reset();
  remapper.prepare();
  EXPECT_NE(remapper.getMapping(Gestra::TYPE_FINGER, 7), back);
}

// A remapped sample: hands and the fingers that name them agree, fingers
// without a hand share the id of no hand, and kinds never share local ids.
TEST(IdRemapperTest, RemapSample)
{
  Gestra::SampleData data;
  data.hands.resize(1);
  data.hands[0].id = 5;
  data.fingers.resize(3);
  data.fingers[0].id = 5;
  data.fingers[0].handId = 5;
  data.fingers[1].id = 6;
  data.fingers[2].id = 7;
  data.pens.resize(1);
  data.pens[0].id = 5;
  auto markers = std::make_shared<GestraTest::TestMarkers>();
  markers->add(5, 0, 0);
  data.cvResults[GestraTest::TestMarkers::typeName] = markers;
  data.fillMarkerData();

  IdRemapper remapper;
  remapper.prepare();
  data.remap(remapper);
  remapper.removeUnseen();

  EXPECT_EQ(data.fingers[0].handId, data.hands[0].id);
  EXPECT_EQ(data.fingers[1].handId, data.fingers[2].handId);
  EXPECT_NE(data.fingers[1].handId, data.hands[0].id);
  const std::set<Gestra::ObjectId> ids = {data.hands[0].id, data.fingers[0].id, data.pens[0].id, markers->marker(0)->id,
                                          data.fingers[1].handId};
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(remapper.getMapping(Gestra::TYPE_MARKER, 5), markers->marker(0)->id);
}
