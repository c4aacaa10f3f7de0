// RawInputHidTest.cpp - HID digitizer reports from synthesised descriptions become touch and pen events.
#include <Gestra/touch/RawInputHid.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace Gestra;

namespace
{
  /// Records every event it is given, in order.
  class RihRecorder : public Screen::NativeTouchHandler
  {
  public:
    void penEvent(const Torvik::PenEvent& event) override { pens.push_back(event); }
    void touchEvent(const Torvik::TouchEvent& event) override { touches.push_back(event); }
    std::vector<Torvik::PenEvent> pens;
    std::vector<Torvik::TouchEvent> touches;
  };

  // Builds a node on usage page 0x0D, the HID digitizer page. Siblings are given by their index in
  // linkNodes; 0 stands for none, since index 0 is the application collection.
  HidLinkCollectionNode rihNode(uint16_t usage, uint16_t nextSibling = 0)
  {
    HidLinkCollectionNode node;
    node.linkUsagePage = 0x0D;
    node.linkUsage = usage;
    node.nextSibling = nextSibling;
    return node;
  }

  // link is the position of the owning collection in linkNodes, and index is the data index by
  // which a HidDatum in a report refers to this value. min and max are the logical range used for
  // scaling.
  HidValueCaps rihValue(uint16_t page, uint16_t usage, uint16_t link, uint16_t index, int32_t min, int32_t max)
  {
    return HidValueCaps{page, usage, link, index, false, min, max};
  }

  // Buttons carry no range. One that is pressed appears in the report data, and one that is
  // released is simply left out.
  HidButtonCaps rihButton(uint16_t usage, uint16_t link, uint16_t index)
  {
    return HidButtonCaps{0x0D, usage, link, index, false};
  }

  /// An application collection and `fingers` finger collections, each with
  /// contact id, X (0..1000), Y (0..500) and tip switch; the contact count
  /// at data index 0.
  HidDescription rihMultiTouch(int fingers)
  {
    HidDescription d;
    d.linkNodes.push_back(rihNode(0x04));
    d.valueCaps.push_back(rihValue(0x0D, 0x54, 0, 0, 0, 255));
    for (int k = 1; k <= fingers; ++k)
    {
      // Each finger takes four data indices after the contact count at 0: finger 1 has 1 to 4 and
      // finger 2 has 5 to 8. Two fingers thus make nine capabilities, numbered 0 to 8 without a
      // gap.
      const uint16_t base = uint16_t(1 + 4 * (k - 1));
      // The application node was added first, so the node pushed in round k gets index k, the link
      // that its capabilities name.
      d.linkNodes.push_back(rihNode(0x22));
      d.valueCaps.push_back(rihValue(0x0D, 0x51, uint16_t(k), base, 0, 255));
      d.valueCaps.push_back(rihValue(0x01, 0x30, uint16_t(k), uint16_t(base + 1), 0, 1000));
      d.valueCaps.push_back(rihValue(0x01, 0x31, uint16_t(k), uint16_t(base + 2), 0, 500));
      d.buttonCaps.push_back(rihButton(0x42, uint16_t(k), uint16_t(base + 3)));
    }
    return d;
  }

  /// The data of one finger collection k of rihMultiTouch.
  void rihFinger(std::vector<HidDatum>& data, int k, uint32_t id, uint32_t x, uint32_t y, bool tip)
  {
    // Must stay the same formula as in rihMultiTouch, or the data would land on the capabilities
    // of another finger.
    const uint16_t base = uint16_t(1 + 4 * (k - 1));
    data.push_back({base, id});
    data.push_back({uint16_t(base + 1), x});
    data.push_back({uint16_t(base + 2), y});
    // A lifted tip is expressed by leaving its datum out, not by sending 0.
    if (tip)
      data.push_back({uint16_t(base + 3), 1});
  }

  /// An application collection and one stylus collection without contact
  /// ids: X, Y, tip pressure (0..1000) at 0, 1, 2; tip switch, barrel
  /// switch, eraser and invert at 3, 4, 5, 6.
  HidDescription rihPen()
  {
    HidDescription d;
    d.linkNodes = {rihNode(0x02), rihNode(0x20)};
    d.valueCaps = {rihValue(0x01, 0x30, 1, 0, 0, 1000), rihValue(0x01, 0x31, 1, 1, 0, 1000),
                   rihValue(0x0D, 0x30, 1, 2, 0, 1000)};
    // The data indices run on from the three values, so the buttons start at 3. With no capability
    // for a contact id (0x51), the pen is reported as id 1.
    d.buttonCaps = {rihButton(0x42, 1, 3), rihButton(0x44, 1, 4), rihButton(0x45, 1, 5), rihButton(0x3C, 1, 6)};
    return d;
  }

  struct RihTouch
  {
    int32_t type;
    int32_t id;
    float x;
    float y;
  };

  // All events of one report share device and time, so these are single arguments and not part of
  // each expected entry. A size mismatch ends this helper before it indexes past the shorter list.
  void rihExpectTouches(const std::vector<Torvik::TouchEvent>& got, const std::vector<RihTouch>& expected,
                        uint64_t device, double time)
  {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
      EXPECT_EQ(got[i].type, expected[i].type) << i;
      EXPECT_EQ(got[i].id, expected[i].id) << i;
      EXPECT_FLOAT_EQ(got[i].rawLocation.x, expected[i].x) << i;
      EXPECT_FLOAT_EQ(got[i].rawLocation.y, expected[i].y) << i;
      EXPECT_EQ(got[i].source, 1) << i;
      EXPECT_TRUE(std::isnan(got[i].location.x) && std::isnan(got[i].location.y)) << i;
      EXPECT_EQ(got[i].device, device) << i;
      EXPECT_DOUBLE_EQ(got[i].time, time) << i;
    }
  }
}

TEST(RawInputHid, SingleTouchWithoutContactIdsIsIdOne)
{
  RihRecorder recorder;
  RawInputHid hid(recorder);
  HidDescription d;
  d.linkNodes = {rihNode(0x04), rihNode(0x22)};
  // Neither a contact id (0x51) nor a contact count (0x54) is described, so the reader has to
  // assume one contact and number it itself.
  d.valueCaps = {rihValue(0x01, 0x30, 1, 0, 0, 1000), rihValue(0x01, 0x31, 1, 1, 0, 500)};
  d.buttonCaps = {rihButton(0x42, 1, 2)};
  RawInputHid::HidInfo* info = hid.describe(0x51, d);
  ASSERT_NE(info, nullptr);
  // Describing a known device again gives back the same info. The empty description passed here is
  // not applied, so the steps below still work with the first one.
  EXPECT_EQ(hid.describe(0x51, HidDescription{}), info);

  struct Step
  {
    std::vector<HidDatum> data;
    std::vector<RihTouch> events;
  };
  // Positions are scaled by the logical ranges, so 250 of 1000 and 125 of 500 both give 0.25. A
  // missing datum 2 means that the tip is up.
  const Step steps[] = {
    {{{0, 250}, {1, 125}, {2, 1}}, {{Torvik::TouchEvent::TOUCH_BEGIN, 1, 0.25f, 0.25f}}},
    {{{0, 750}, {1, 250}, {2, 1}}, {{Torvik::TouchEvent::TOUCH_UPDATE, 1, 0.75f, 0.5f}}},
    // The lift carries the position of its own report; a second lift is silent.
    {{{0, 500}, {1, 500}}, {{Torvik::TouchEvent::TOUCH_END, 1, 0.5f, 1.0f}}},
    {{{0, 500}, {1, 500}}, {}},
  };
  double time = 1.5;
  for (const Step& step : steps)
  {
    recorder.touches.clear();
    ASSERT_TRUE(hid.processHidReport(*info, time, step.data));
    rihExpectTouches(recorder.touches, step.events, 0x51, time);
    time += 0.01;
  }
  EXPECT_TRUE(recorder.pens.empty());
}

TEST(RawInputHid, FiveContactsOverThreeReports)
{
  RihRecorder recorder;
  RawInputHid hid(recorder);
  RawInputHid::HidInfo* info = hid.describe(0x52, rihMultiTouch(2));
  ASSERT_NE(info, nullptr);

  // The device has two finger collections, so a frame of five contacts needs three reports. The
  // first announces 5 and the following ones announce 0, which marks them as a continuation. Every
  // report uses up to two contacts: 5 - 2 = 3, 3 - 2 = 1, and the last takes the single one left.
  struct Step
  {
    uint32_t count;
    uint32_t ids[2];
    int remaining;
    std::vector<int32_t> begun;
  };
  const Step steps[] = {
    {5, {1, 2}, 3, {1, 2}},
    {0, {3, 4}, 1, {3, 4}},
    // Only link collection 1 is part of the frame; the slot of 2 is dropped.
    {0, {5, 6}, 0, {5}},
  };
  for (const Step& step : steps)
  {
    recorder.touches.clear();
    std::vector<HidDatum> data = {{0, step.count}};
    rihFinger(data, 1, step.ids[0], 100, 100, true);
    // Finger 2 is filled in every report, including the last, where its id 6 must not turn into a
    // contact.
    rihFinger(data, 2, step.ids[1], 200, 200, true);
    ASSERT_TRUE(hid.processHidReport(*info, 2.0, data));
    EXPECT_EQ(info->remainingContactCount, step.remaining) << step.ids[0];
    std::vector<int32_t> begun;
    for (const Torvik::TouchEvent& event : recorder.touches)
    {
      EXPECT_EQ(event.type, Torvik::TouchEvent::TOUCH_BEGIN);
      begun.push_back(event.id);
    }
    EXPECT_EQ(begun, step.begun) << step.ids[0];
  }
  // Ids 1 to 5 are alive together; none was ended by being absent from a later report of the same
  // frame.
  EXPECT_EQ(info->aliveTouches.size(), 5u);
}

TEST(RawInputHid, PenFlagsPressureAndEraser)
{
  // A type of -1 marks a row that must give no event; its flags then serve only as text in the
  // failure message.
  struct Row
  {
    std::vector<HidDatum> data;
    int32_t type;
    unsigned flags;
    float pressure;
  };
  // 0x90 is 0x80 for the eraser plus 0x10 for contact, and 0x50 is 0x40 for invert plus 0x10. The
  // bit 0x01 is missing in both because these reports carry no pressure. In the last row a
  // pressure of 10 without a switch does not count as contact.
  const Row rows[] = {
    // Tip, pressure and barrel button: 0x10 | 0x01 | 0x20.
    {{{0, 100}, {1, 900}, {2, 500}, {3, 1}, {4, 1}}, Torvik::PenEvent::TYPE_DOWN, 0x31, 0.5f},
    // The eraser alone touches.
    {{{0, 100}, {1, 900}, {5, 1}}, Torvik::PenEvent::TYPE_DOWN, 0x90, 0.0f},
    {{{0, 100}, {1, 900}, {3, 1}, {6, 1}}, Torvik::PenEvent::TYPE_DOWN, 0x50, 0.0f},
    // In range without tip or eraser: not down, no event.
    {{{0, 100}, {1, 900}, {2, 10}}, -1, 0, 0.0f},
  };
  uint64_t device = 0x60;
  for (const Row& row : rows)
  {
    RihRecorder recorder;
    RawInputHid hid(recorder);
    // Every row uses a new reader and a new device number, so a pen left down by one row cannot
    // turn the next row's down into an update.
    RawInputHid::HidInfo* info = hid.describe(++device, rihPen());
    ASSERT_NE(info, nullptr);
    ASSERT_TRUE(hid.processHidReport(*info, 3.0, row.data));
    EXPECT_TRUE(recorder.touches.empty());
    if (row.type < 0)
    {
      EXPECT_TRUE(recorder.pens.empty()) << row.flags;
      continue;
    }
    ASSERT_EQ(recorder.pens.size(), 1u) << row.flags;
    const Torvik::PenEvent& event = recorder.pens[0];
    EXPECT_EQ(event.type, row.type);
    EXPECT_EQ(event.flags.value(), row.flags);
    EXPECT_FLOAT_EQ(event.pressure, row.pressure);
    EXPECT_EQ(event.id, 1);
    EXPECT_EQ(event.source, 1);
    EXPECT_FLOAT_EQ(event.rawLocation.x, 0.1f);
    EXPECT_FLOAT_EQ(event.rawLocation.y, 0.9f);
    EXPECT_TRUE(std::isnan(event.location.x));
    EXPECT_EQ(event.device, device);
    EXPECT_DOUBLE_EQ(event.time, 3.0);
    EXPECT_EQ(info->alivePens.count(1), 1u);
  }
}

TEST(RawInputHid, RemovalEndsContactsWhereTheyWentDown)
{
  RihRecorder recorder;
  RawInputHid hid(recorder);
  RawInputHid::HidInfo* info = hid.describe(0x70, rihMultiTouch(2));
  ASSERT_NE(info, nullptr);
  std::vector<HidDatum> down = {{0, 2}};
  rihFinger(down, 1, 7, 100, 50, true);
  rihFinger(down, 2, 9, 300, 250, true);
  ASSERT_TRUE(hid.processHidReport(*info, 1.0, down));
  // The second report moves both fingers, so that the place of going down and the last place
  // differ and the removal shows which of them it uses.
  std::vector<HidDatum> moved = {{0, 2}};
  rihFinger(moved, 1, 7, 600, 400, true);
  rihFinger(moved, 2, 9, 700, 450, true);
  ASSERT_TRUE(hid.processHidReport(*info, 1.1, moved));
  // Two begins and two updates. They are cleared afterwards, so that what follows contains just
  // the events of the removal.
  ASSERT_EQ(recorder.touches.size(), 4u);
  recorder.touches.clear();

  // An unknown device number must leave the contacts of other devices alone.
  hid.handleDeviceRemoval(0x71, 1.2);
  EXPECT_TRUE(recorder.touches.empty());
  hid.handleDeviceRemoval(0x70, 1.2);
  // The ends carry the down positions: 100/1000 and 50/500 for id 7, 300/1000 and 250/500 for id
  // 9. The later 0.6 and 0.7 do not appear.
  rihExpectTouches(recorder.touches,
                   {{Torvik::TouchEvent::TOUCH_END, 7, 0.1f, 0.1f}, {Torvik::TouchEvent::TOUCH_END, 9, 0.3f, 0.5f}},
                   0x70, 1.2);
  // The removal also forgets the device, so the info pointer from describe() must not be used
  // beyond this point.
  EXPECT_EQ(hid.findInfo(0x70), nullptr);
}

TEST(RawInputHid, BrokenReportsAndDescriptions)
{
  RihRecorder recorder;
  RawInputHid hid(recorder);
  {
    // A data index past the capabilities drops the report and the frame.
    TestSupport::LogCapture log;
    RawInputHid::HidInfo* info = hid.describe(0x80, rihMultiTouch(2));
    ASSERT_NE(info, nullptr);
    // Announces five contacts without sending finger data. The two collections are still deducted,
    // which leaves 5 - 2 = 3 and an open frame for the next report to break.
    std::vector<HidDatum> data = {{0, 5}};
    ASSERT_TRUE(hid.processHidReport(*info, 1.0, data));
    EXPECT_EQ(info->remainingContactCount, 3);
    // Two fingers give capabilities 0 to 8, so 9 is the first index past the end.
    data = {{0, 0}, {9, 1}};
    EXPECT_FALSE(hid.processHidReport(*info, 1.0, data));
    // The three outstanding contacts are given up with the broken report, so the next report
    // starts a new frame and is not read as a continuation.
    EXPECT_EQ(info->remainingContactCount, 0);
    EXPECT_EQ(
      log.texts(Torvik::Trace::ERROR),
      QStringList{QStringLiteral("RawInputHandler # Failed to parse raw HID data, data index 9 >= caps size: 9")});
  }
  // Capabilities naming a link collection the device does not have.
  struct Row
  {
    HidDescription description;
    const char* error;
  };
  // Each description is otherwise valid and has nodes 0 and 1. A button names node 5, a value
  // names node 2, just past the end, and with the nodes removed even the contact count's node 0 is
  // missing.
  HidDescription badButton = rihMultiTouch(1);
  badButton.buttonCaps.push_back(rihButton(0x44, 5, 20));
  HidDescription badValue = rihMultiTouch(1);
  badValue.valueCaps.push_back(rihValue(0x0D, 0x30, 2, 20, 0, 10));
  HidDescription noNodes = rihMultiTouch(1);
  noNodes.linkNodes.clear();
  const Row rows[] = {{badButton, "RawInputHandler # Invalid link collection node index 5"},
                      {badValue, "RawInputHandler # Invalid link collection node index 2"},
                      {noNodes, "RawInputHandler # Invalid link collection node index 0"}};
  uint64_t device = 0x90;
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    // A refused description gives null and leaves nothing registered, so a later lookup must not
    // find a half-built device.
    EXPECT_EQ(hid.describe(++device, row.description), nullptr) << row.error;
    EXPECT_EQ(hid.findInfo(device), nullptr);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR), QStringList{QString::fromLatin1(row.error)});
  }
}

TEST(RawInputHid, CyclicSiblingChainLeavesUsagesUnfilled)
{
  RihRecorder recorder;
  RawInputHid hid(recorder);
  HidDescription d = rihMultiTouch(2);
  // Collections 1 and 2 have no usage and name each other as next sibling.
  d.linkNodes[1] = rihNode(0, 2);
  d.linkNodes[2] = rihNode(0, 1);
  TestSupport::LogCapture log;
  // Filling in a missing usage follows the sibling chain. Here it runs from 1 to 2 and back to 1,
  // so the walk has to notice the cycle and end.
  RawInputHid::HidInfo* info = hid.describe(0xA0, d);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->linkNodes[1].linkUsage, 0);
  EXPECT_EQ(info->linkNodes[2].linkUsage, 0);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 2);
  // Without a finger usage the contacts have no kind: no events.
  std::vector<HidDatum> data = {{0, 1}};
  rihFinger(data, 1, 1, 10, 10, true);
  // The report itself is well formed and is accepted; it is the missing kind of the collection
  // that keeps it from becoming an event.
  EXPECT_TRUE(hid.processHidReport(*info, 1.0, data));
  EXPECT_TRUE(recorder.touches.empty());

  // A run of siblings without usage takes the usage of the one after them.
  HidDescription filled = rihMultiTouch(2);
  // Collection 1 now points to collection 2, which has kept its finger usage 0x22, so the walk
  // ends there and copies it.
  filled.linkNodes[1] = rihNode(0, 2);
  RawInputHid::HidInfo* second = hid.describe(0xA1, filled);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->linkNodes[1].linkUsage, 0x22);
}

TEST(RawInputHid, ZeroLogicalRangeNeverGoesDown)
{
  RihRecorder recorder;
  RawInputHid hid(recorder);
  HidDescription d;
  d.linkNodes = {rihNode(0x04), rihNode(0x22)};
  // X has the logical range 5 to 5, and the report below sends 5, so scaling would divide 0 by 0.
  // The contact must not be reported although its tip switch is on.
  d.valueCaps = {rihValue(0x01, 0x30, 1, 0, 5, 5), rihValue(0x01, 0x31, 1, 1, 0, 500)};
  d.buttonCaps = {rihButton(0x42, 1, 2)};
  RawInputHid::HidInfo* info = hid.describe(0xB0, d);
  ASSERT_NE(info, nullptr);
  const std::vector<HidDatum> data = {{0, 5}, {1, 100}, {2, 1}};
  EXPECT_TRUE(hid.processHidReport(*info, 1.0, data));
  EXPECT_TRUE(recorder.touches.empty());
}
