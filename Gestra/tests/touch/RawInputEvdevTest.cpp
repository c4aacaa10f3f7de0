// RawInputEvdevTest.cpp - evdev event sequences in evemu's text form through the reader's state.
#include <Gestra/touch/RawInputEvdev.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace Gestra;

namespace
{
  // Both lists keep arrival order and take no lock, so this recorder suits tests that call feed()
  // and removed() on their own thread. Tests that run in steps clear the list first, so that one
  // comparison covers the events of one step.
  class RieRecorder : public Screen::NativeTouchHandler
  {
  public:
    void penEvent(const Torvik::PenEvent& event) override { pens.push_back(event); }
    void touchEvent(const Torvik::TouchEvent& event) override { touches.push_back(event); }
    std::vector<Torvik::PenEvent> pens;
    std::vector<Torvik::TouchEvent> touches;
  };

  // Holds the fields that differ between expected events. rieExpect checks source and device
  // against constants. x and y are positions scaled by the axis range, so a raw 1024 on an axis
  // from 0 to 4096 is 0.25.
  struct RieTouch
  {
    int32_t type;
    int32_t id;
    float x;
    float y;
    double time;
  };

  // Uses EXPECT because an ASSERT returns without a value, which a function with a result does not
  // allow. After a parse failure the caller goes on with whatever the vector holds, and the
  // parser's message is in the test output.
  std::vector<EvdevEvent> rieEvents(const char* text)
  {
    std::vector<EvdevEvent> events;
    QString error;
    EXPECT_TRUE(parseEvemuEvents(QByteArray(text), &events, &error)) << error.toStdString();
    return events;
  }

  void rieExpect(const std::vector<Torvik::TouchEvent>& got, const std::vector<RieTouch>& expected)
  {
    // The loop below indexes both lists by the size of one, so unequal sizes must stop here.
    // ASSERT leaves this helper but not the calling test, which carries on with its next step.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
    {
      EXPECT_EQ(got[i].type, expected[i].type) << i;
      EXPECT_EQ(got[i].id, expected[i].id) << i;
      EXPECT_FLOAT_EQ(got[i].rawLocation.x, expected[i].x) << i;
      EXPECT_FLOAT_EQ(got[i].rawLocation.y, expected[i].y) << i;
      EXPECT_DOUBLE_EQ(got[i].time, expected[i].time) << i;
      EXPECT_EQ(got[i].source, 1);
      EXPECT_EQ(got[i].device, 0x0D45u);
      // The state supplies the scaled raw position; location stays NaN because no mapping to a
      // display has taken place yet.
      EXPECT_TRUE(std::isnan(got[i].location.x));
    }
  }

  // The numbers after the hexadecimal axis code start with minimum and maximum. The two position
  // axes have different maxima, so a mix-up of X and Y would change the expected coordinates.
  const char* const rieTwoFingerAxes = "# two-finger screen\n"
                                       "A: 2f 0 1 0 0 0\n"
                                       "A: 35 0 4096 0 0 0\n"
                                       "A: 36 0 2048 0 0 0\n";
}

TEST(RawInputEvdev, ParsesEvemuText)
{
  std::vector<EvdevEvent> events;
  QString error;
  // The name line, the blank line and the text after # yield no event, which leaves two. Type and
  // code are read as hexadecimal, the value as decimal: "0003 0039 -1" becomes type 3, code 0x39,
  // value -1.
  ASSERT_TRUE(parseEvemuEvents("N: name\nE: 1.250000 0003 0039 -1\t# EV_ABS / ABS_MT_TRACKING_ID -1\n"
                               "\nE: 1.5 0000 0000 0000 # SYN_REPORT\n",
                               &events, &error));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_DOUBLE_EQ(events[0].time, 1.25);
  EXPECT_EQ(events[0].type, 3);
  EXPECT_EQ(events[0].code, 0x39);
  EXPECT_EQ(events[0].value, -1);
  EXPECT_EQ(events[1].type, 0);

  // Every row breaks one field: the value is left out, the time is not a number, the type 0x10000
  // is one more than 16 bits can hold, and the code is not hexadecimal. The message has to name
  // the line, here the first.
  const char* bad[] = {"E: 1.0 0003 0039\n", "E: x 0003 0039 1\n", "E: 1.0 10000 0039 1\n", "E: 1.0 0003 zz 1\n"};
  for (const char* text : bad)
  {
    std::vector<EvdevEvent> none;
    EXPECT_FALSE(parseEvemuEvents(text, &none, &error)) << text;
    EXPECT_TRUE(error.startsWith(QStringLiteral("line 1: "))) << error.toStdString();
  }

  const EvdevAxes axes = parseEvemuAxes(rieTwoFingerAxes);
  // The maximum of axis 2f is the highest slot index, so a maximum of 1 means slots 0 and 1, a
  // count of 2.
  EXPECT_EQ(axes.slotCount, 2);
  EXPECT_TRUE(axes.mtX.present);
  EXPECT_EQ(axes.mtX.maximum, 4096);
  EXPECT_EQ(axes.mtY.maximum, 2048);
  // The text describes 2f, 35 and 36 and has no line for axis 00, so the plain X axis must stay
  // marked as absent.
  EXPECT_FALSE(axes.x.present);
}

TEST(RawInputEvdev, TwoFingerLifecycle)
{
  RieRecorder recorder;
  // One state lives through all steps. Slots, tracking ids and positions left by one step are the
  // starting point of the next, so the steps cannot be reordered or run alone.
  EvdevTouchState state(recorder, 0x0D45, parseEvemuAxes(rieTwoFingerAxes));
  struct Step
  {
    const char* events;
    std::vector<RieTouch> touches;
  };
  // Code 2f selects the slot that the following 39, 35 and 36 events belong to, and 0000 0000
  // closes the report. Tracking ids are decimal, so 0010 is contact 10; its position is 1024/4096
  // = 0.25 and 512/2048 = 0.25. The fourth step skips a lift of slot 0, which is why contact 10 is
  // still there for the fifth step to end. That step sends no X for contact 12, so it takes over
  // the slot's 0.5.
  const Step steps[] = {
    {"E: 0.000000 0003 002f 0000\nE: 0.000000 0003 0039 0010\nE: 0.000000 0003 0035 1024\n"
     "E: 0.000000 0003 0036 512\nE: 0.000000 0003 002f 0001\nE: 0.000000 0003 0039 0011\n"
     "E: 0.000000 0003 0035 4096\nE: 0.000000 0003 0036 2048\nE: 0.000000 0001 014a 0001\n"
     "E: 0.000000 0000 0000 0000\n",
     {{Torvik::TouchEvent::TOUCH_BEGIN, 10, 0.25f, 0.25f, 0.0},
      {Torvik::TouchEvent::TOUCH_BEGIN, 11, 1.0f, 1.0f, 0.0}}},
    // Slot 0 moves; slot 1 stays and sends nothing.
    {"E: 0.010000 0003 002f 0000\nE: 0.010000 0003 0035 2048\nE: 0.010000 0000 0000 0000\n",
     {{Torvik::TouchEvent::TOUCH_UPDATE, 10, 0.5f, 0.25f, 0.01}}},
    // Slot 1 lifts at its last position.
    {"E: 0.020000 0003 002f 0001\nE: 0.020000 0003 0039 -1\nE: 0.020000 0000 0000 0000\n",
     {{Torvik::TouchEvent::TOUCH_END, 11, 1.0f, 1.0f, 0.02}}},
    // Events after SYN_DROPPED are skipped up to the next report.
    {"E: 0.030000 0000 0003 0000\nE: 0.030000 0003 002f 0000\nE: 0.030000 0003 0039 -1\n"
     "E: 0.030000 0000 0000 0000\n",
     {}},
    // A slot outside the device's range is ignored, and a new tracking id
    // in slot 0 ends the old contact before beginning the new one.
    {"E: 0.040000 0003 002f 0005\nE: 0.040000 0003 0039 0033\nE: 0.040000 0003 002f 0000\n"
     "E: 0.040000 0003 0039 0012\nE: 0.040000 0003 0036 0\nE: 0.040000 0000 0000 0000\n",
     {{Torvik::TouchEvent::TOUCH_END, 10, 0.5f, 0.25f, 0.04}, {Torvik::TouchEvent::TOUCH_BEGIN, 12, 0.5f, 0.0f, 0.04}}},
  };
  for (const Step& step : steps)
  {
    recorder.touches.clear();
    for (const EvdevEvent& event : rieEvents(step.events))
      state.feed(event);
    rieExpect(recorder.touches, step.touches);
  }
  recorder.touches.clear();
  // Contact 12 is still down after the last step. Removing the device has to end it, at the
  // position it had and with the time given here, or the receiver would keep a finger that can no
  // longer lift.
  state.removed(0.5);
  rieExpect(recorder.touches, {{Torvik::TouchEvent::TOUCH_END, 12, 0.5f, 0.0f, 0.5}});
  recorder.touches.clear();
  // The first removal has already ended the contact, so a repeated one finds nothing alive and
  // must not send a second end.
  state.removed(0.6);
  EXPECT_TRUE(recorder.touches.empty());
  EXPECT_TRUE(recorder.pens.empty());
}

TEST(RawInputEvdev, PenToolsAndButtons)
{
  RieRecorder recorder;
  EvdevAxes axes = parseEvemuAxes("A: 00 0 1000 0 0 0\nA: 01 0 1000 0 0 0\nA: 18 0 1000 0 0 0\n");
  // Set by hand, because the A: lines describe axes and say nothing about which tools the device
  // has.
  axes.penTool = true;
  EvdevTouchState state(recorder, 0x0D45, axes);
  // A type of -1 marks a step that must give no event. There is no field for y because it is sent
  // once, in the first step, and stays 250/1000 = 0.25.
  struct Step
  {
    const char* events;
    int32_t type;
    unsigned flags;
    float pressure;
    float x;
  };
  // Values that a step does not send carry over. The last step sends neither position nor
  // pressure, yet expects x 0.6 from the third step and pressure 0.5 from the second, although the
  // lift in between reported 0. Its flags are 0x80 for the eraser, 0x40 for inverted, 0x10 for
  // contact and 0x01 for a pressure being given, together 0xD1.
  const Step steps[] = {
    // Hovering pen: no event.
    {"E: 0.0 0001 0140 1\nE: 0.0 0003 0000 500\nE: 0.0 0003 0001 250\nE: 0.0 0000 0000 0\n", -1, 0, 0, 0},
    // Tip with pressure and the barrel button: 0x10 | 0x01 | 0x20.
    {"E: 0.1 0001 014a 1\nE: 0.1 0003 0018 500\nE: 0.1 0001 014b 1\nE: 0.1 0000 0000 0\n", Torvik::PenEvent::TYPE_DOWN,
     0x31, 0.5f, 0.5f},
    {"E: 0.2 0003 0000 600\nE: 0.2 0000 0000 0\n", Torvik::PenEvent::TYPE_UPDATE, 0x31, 0.5f, 0.6f},
    {"E: 0.3 0001 014a 0\nE: 0.3 0001 014b 0\nE: 0.3 0000 0000 0\n", Torvik::PenEvent::TYPE_UP, 0x11, 0.0f, 0.6f},
    // The rubber end touching: inverted and eraser.
    {"E: 0.4 0001 0140 0\nE: 0.4 0001 0141 1\nE: 0.4 0001 014a 1\nE: 0.4 0000 0000 0\n", Torvik::PenEvent::TYPE_DOWN,
     0xD1, 0.5f, 0.6f},
  };
  for (const Step& step : steps)
  {
    recorder.pens.clear();
    for (const EvdevEvent& event : rieEvents(step.events))
      state.feed(event);
    if (step.type < 0)
    {
      EXPECT_TRUE(recorder.pens.empty());
      continue;
    }
    // Must be an ASSERT, since the next line reads the first element. Exactly one event is wanted,
    // so button, pressure and tip changes within a report have to be merged.
    ASSERT_EQ(recorder.pens.size(), 1u) << step.events;
    const Torvik::PenEvent& pen = recorder.pens[0];
    EXPECT_EQ(pen.type, step.type) << step.events;
    EXPECT_EQ(pen.flags.value(), step.flags) << step.events;
    EXPECT_FLOAT_EQ(pen.pressure, step.pressure) << step.events;
    EXPECT_FLOAT_EQ(pen.rawLocation.x, step.x) << step.events;
    EXPECT_FLOAT_EQ(pen.rawLocation.y, 0.25f);
    EXPECT_EQ(pen.source, 1);
    EXPECT_EQ(pen.id, 1);
  }
  recorder.pens.clear();
  state.removed(1.0);
  // The rubber end is still touching after the last step, so the removal has to lift it.
  ASSERT_EQ(recorder.pens.size(), 1u);
  EXPECT_EQ(recorder.pens[0].type, Torvik::PenEvent::TYPE_UP);
  EXPECT_TRUE(recorder.touches.empty());
}

TEST(RawInputEvdev, SingleTouchWithoutSlots)
{
  RieRecorder recorder;
  // Without the axes 2f, 35 and 36 there are no slots. Position then comes from axes 00 and 01,
  // and button 014a begins and ends the one contact, which always has id 1.
  EvdevAxes axes = parseEvemuAxes("A: 00 0 100 0 0 0\nA: 01 0 100 0 0 0\n");
  axes.touchButton = true;
  EvdevTouchState state(recorder, 0x0D45, axes);
  // The lift sends no position and so ends at the last one, 30/100 = 0.3 and 40/100 = 0.4. The
  // closing report at 0.3 changes nothing with no finger down and must stay silent.
  for (const EvdevEvent& event : rieEvents("E: 0.0 0003 0000 20\nE: 0.0 0003 0001 40\nE: 0.0 0001 014a 1\n"
                                           "E: 0.0 0000 0000 0\nE: 0.1 0003 0000 30\nE: 0.1 0000 0000 0\n"
                                           "E: 0.2 0001 014a 0\nE: 0.2 0000 0000 0\nE: 0.3 0000 0000 0\n"))
    state.feed(event);
  rieExpect(recorder.touches, {{Torvik::TouchEvent::TOUCH_BEGIN, 1, 0.2f, 0.4f, 0.0},
                               {Torvik::TouchEvent::TOUCH_UPDATE, 1, 0.3f, 0.4f, 0.1},
                               {Torvik::TouchEvent::TOUCH_END, 1, 0.3f, 0.4f, 0.2}});
}

// An axis whose maximum is not above its minimum is refused with a warning:
// the contacts, pens and pressures it would place (at infinity or NaN) are
// not reported; the other axes still are.
TEST(RawInputEvdev, EmptyAxisRangesAreRefused)
{
  // One sequence serves every row. It carries slot contacts, plain axes, pressure and the pen tool
  // together, and the axes of the row decide which of them are turned into events.
  const char* const touchDown = "E: 0.0 0003 002f 0\nE: 0.0 0003 0039 5\nE: 0.0 0003 0035 100\n"
                                "E: 0.0 0003 0036 100\nE: 0.0 0003 0000 100\nE: 0.0 0003 0001 100\n"
                                "E: 0.0 0003 0018 100\nE: 0.0 0001 0140 1\nE: 0.0 0001 014a 1\n"
                                "E: 0.0 0000 0000 0\n";
  // touches is the full number of touch events expected. pens is used as a yes or no: 1 stands for
  // a down, an update and an up. A null warning means the log must stay empty.
  struct Row
  {
    const char* name;
    const char* axes;
    bool pen;
    const char* warning;
    size_t touches;
    size_t pens;
    unsigned penFlags;
  };
  // Raw x is 100, so a range from 100 to 100 would give 0/0 and one from 7 to 7 would give 93/0.
  // An empty pressure range costs the pen only its pressure: it still reports, with 0x10 in place
  // of 0x11.
  const Row rows[] = {
    {"contact x empty", "A: 2f 0 1 0 0 0\nA: 35 100 100 0 0 0\nA: 36 0 200 0 0 0\n", false,
     "axis ABS_MT_POSITION_X has an empty range (100 to 100)", 0, 0, 0},
    {"contact y inverted", "A: 2f 0 1 0 0 0\nA: 35 0 200 0 0 0\nA: 36 300 0 0 0 0\n", false,
     "axis ABS_MT_POSITION_Y has an empty range (300 to 0)", 0, 0, 0},
    {"contact ranges whole", "A: 2f 0 1 0 0 0\nA: 35 0 200 0 0 0\nA: 36 0 200 0 0 0\n", false, nullptr, 3, 0, 0},
    {"pen x empty", "A: 00 7 7 0 0 0\nA: 01 0 200 0 0 0\nA: 18 0 200 0 0 0\n", true,
     "axis ABS_X has an empty range (7 to 7)", 0, 0, 0},
    {"pressure empty", "A: 00 0 200 0 0 0\nA: 01 0 200 0 0 0\nA: 18 0 0 0 0 0\n", true,
     "axis ABS_PRESSURE has an empty range (0 to 0)", 0, 1, 0x10},
    {"ranges whole", "A: 00 0 200 0 0 0\nA: 01 0 200 0 0 0\nA: 18 0 200 0 0 0\n", true, nullptr, 0, 1, 0x11},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Has to exist before the state, because the warnings are logged by the state's constructor.
    TestSupport::LogCapture log;
    RieRecorder recorder;
    EvdevAxes axes = parseEvemuAxes(row.axes);
    axes.penTool = row.pen;
    // Set in every row, so the rows with a refused contact axis also show that the button alone
    // does not start a contact there.
    axes.touchButton = true;
    EvdevTouchState state(recorder, 0x0D45, axes);
    // The second batch moves axis 35 as well as axis 00, so the same text produces an update for a
    // contact and for a pen.
    for (const char* events : {touchDown, "E: 0.1 0003 0035 150\nE: 0.1 0003 0000 150\nE: 0.1 0000 0000 0\n"})
      for (const EvdevEvent& event : rieEvents(events))
        state.feed(event);
    state.removed(0.2);
    const QStringList warnings = log.texts(Torvik::Trace::WARNING);
    // The device number appears in hexadecimal without leading zeros, so 0x0D45 is written as d45.
    const QStringList expected =
      row.warning ? QStringList(QStringLiteral("EvdevTouchState::EvdevTouchState # device d45: %1 and is not used")
                                  .arg(QLatin1String(row.warning)))
                  : QStringList();
    EXPECT_EQ(warnings, expected);
    // Begin, update and the end of the removal.
    ASSERT_EQ(recorder.touches.size(), row.touches);
    for (const Torvik::TouchEvent& touch : recorder.touches)
      EXPECT_TRUE(std::isfinite(touch.rawLocation.x) && std::isfinite(touch.rawLocation.y));
    // Down, update and the up of the removal.
    ASSERT_EQ(recorder.pens.size(), row.pens ? 3u : 0u);
    for (const Torvik::PenEvent& pen : recorder.pens)
    {
      EXPECT_TRUE(std::isfinite(pen.rawLocation.x) && std::isfinite(pen.rawLocation.y));
      EXPECT_TRUE(std::isfinite(pen.pressure));
    }
    if (row.pens)
    {
      EXPECT_EQ(recorder.pens[0].flags.value(), row.penFlags);
    }
  }
}
