// RawInputHandlerTest.cpp - the reader thread over event nodes, and a virtual screen where uinput exists.
#include <Gestra/touch/InputDeviceProviderJson.hpp>
#include <Gestra/touch/NativeTouchSource.hpp>
#include <Gestra/touch/RawInputHandler.hpp>
#include <Gestra/touch/SampleData.hpp>

#include "UinputTestScreen.hpp"

#include <TestSupport/WaitUntil.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <mutex>
#include <sys/stat.h>
#include <vector>

using namespace Gestra;

namespace
{
  /// Records events from the reader thread under its lock.
  class RihtRecorder : public Screen::NativeTouchHandler
  {
  public:
    // Pen events are dropped without taking the lock, as the tests here look at contacts alone.
    void penEvent(const Torvik::PenEvent&) override {}
    void touchEvent(const Torvik::TouchEvent& event) override
    {
      // The handler calls this on its reader thread while the test thread polls copy(). Without
      // the lock a push_back could move the vector's storage during that read.
      std::lock_guard<std::mutex> lock(mutex);
      touches.push_back(event);
    }
    // Returns the list by value, so the caller can index it after the lock is released. A
    // reference would still point into a list that the reader thread may be growing.
    std::vector<Torvik::TouchEvent> copy()
    {
      std::lock_guard<std::mutex> lock(mutex);
      return touches;
    }
    // Guards touches; both the writing and the copying side must hold it.
    std::mutex mutex;
    std::vector<Torvik::TouchEvent> touches;
  };
}

TEST(RawInputHandler, NodesThatAreNotTouchDevicesAreLeftOut)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString plain = dir.filePath(QStringLiteral("event0"));
  QFile file(plain);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("not an event node");
  file.close();
  // Declared outside the block, so it outlives the handler whose thread calls into it and can
  // still be read once that thread has ended.
  RihtRecorder recorder;
  {
    // Three ways for a node to be unusable: an ordinary file that opens but is no event device, a
    // path that does not exist, and a character device that is not an input device. None may be
    // counted or stop the constructor.
    RawInputHandler handler(recorder, {plain, dir.filePath(QStringLiteral("missing")), QStringLiteral("/dev/null")});
    EXPECT_EQ(handler.deviceCount(), 0);
  }
  // The destructor has ended the thread; nothing was reported.
  EXPECT_TRUE(recorder.copy().empty());
}

// Needs /dev/uinput (CTest label "uinput"); skipped with the reason without it.
TEST(RawInputHandlerUinput, VirtualScreenContactsArrive)
{
  UinputTestScreen screen;
  if (!screen.uinput)
    GTEST_SKIP() << screen.reason.toStdString();
  // Declared before the handler because locals are destroyed in reverse order: the reader thread
  // has to end while its recorder still exists.
  RihtRecorder recorder;
  RawInputHandler handler(recorder, {screen.node()});
  // Checked before anything is written, since without an open device the waits below could only
  // time out.
  ASSERT_EQ(handler.deviceCount(), 1);
  // Puts two contacts into a single report, each introduced by its slot. They sit at opposite ends
  // of the axes, so 4095 and 2047 have to come out as exactly 1.0.
  screen.write(EV_ABS, ABS_MT_SLOT, 0);
  screen.write(EV_ABS, ABS_MT_TRACKING_ID, 21);
  screen.write(EV_ABS, ABS_MT_POSITION_X, 4095);
  screen.write(EV_ABS, ABS_MT_POSITION_Y, 0);
  screen.write(EV_ABS, ABS_MT_SLOT, 1);
  screen.write(EV_ABS, ABS_MT_TRACKING_ID, 22);
  screen.write(EV_ABS, ABS_MT_POSITION_X, 0);
  screen.write(EV_ABS, ABS_MT_POSITION_Y, 2047);
  screen.write(EV_KEY, BTN_TOUCH, 1);
  // Closes the report. The contacts are not complete for the reader until this arrives.
  screen.write(EV_SYN, SYN_REPORT, 0);
  // The events arrive on another thread, so the test polls for them. The ASSERT also protects the
  // indexing of the first two elements.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return recorder.copy().size() >= 2; }));
  std::vector<Torvik::TouchEvent> touches = recorder.copy();
  EXPECT_EQ(touches[0].type, Torvik::TouchEvent::TOUCH_BEGIN);
  EXPECT_EQ(touches[0].id, 21);
  EXPECT_FLOAT_EQ(touches[0].rawLocation.x, 1.0f);
  EXPECT_EQ(touches[1].id, 22);
  EXPECT_FLOAT_EQ(touches[1].rawLocation.y, 1.0f);
  EXPECT_EQ(touches[1].source, 1);
  // The device going away ends both contacts.
  screen.destroy();
  // The list is not cleared, so the two begins stay at 0 and 1 and the ends follow at 2 and 3.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return recorder.copy().size() >= 4; }));
  touches = recorder.copy();
  EXPECT_EQ(touches[2].type, Torvik::TouchEvent::TOUCH_END);
  EXPECT_EQ(touches[3].type, Torvik::TouchEvent::TOUCH_END);
  // Polled and not read once, because the reader thread may lower the count a moment after the end
  // events have been delivered.
  EXPECT_TRUE(TestSupport::waitUntil([&] { return handler.deviceCount() == 0; }));
}

// Needs /dev/uinput (CTest label "uinput"): the virtual screen's contacts
// reach the samples of a native touch source configured for raw input.
TEST(RawInputHandlerUinput, VirtualScreenContactsArriveInSamples)
{
  UinputTestScreen screen;
  if (!screen.uinput)
    GTEST_SKIP() << screen.reason.toStdString();
  // The device number of the node, st_rdev, is what ties the node to its entry in the JSON file
  // below.
  struct stat st = {};
  ASSERT_EQ(::stat(screen.node().toLocal8Bit().constData(), &st), 0);
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString devices = dir.filePath(QStringLiteral("devices.json"));
  QFile file(devices);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The handle is st_rdev as 16 hexadecimal digits padded with zeros, so 0x0D45 would read
  // 0000000000000d45. The device rectangle spans the raw maxima and the display rectangle is 1000
  // by 500, which turns a raw x of 4095 into 1000 and a raw y of 2047 into 500.
  file.write(QStringLiteral(R"({"devices": [{"handle": "%1", "rawName": "virtual", "deviceRect": [0, 0, 4095, 2047],
                                 "displayRect": [0, 0, 1000, 500]}]})")
               .arg(qulonglong(st.st_rdev), 16, 16, QLatin1Char('0'))
               .toUtf8());
  file.close();
  // Installed before source.init(), whose digitizer-id "virtual" refers to the rawName in this
  // file.
  setInputDeviceProvider(std::make_shared<InputDeviceProviderJson>(devices));
  {
    NativeTouchSource source;
    Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>> config;
    Torvik::ChunkT<Torvik::Variant> section;
    section.set(QStringLiteral("digitizer-id"), Torvik::Variant("virtual"));
    section.set(QStringLiteral("raw-input"), Torvik::Variant("1"));
    config.set(QStringLiteral("NativeTouch"), section);
    ASSERT_TRUE(source.init(config, nullptr));
    // Declared after the source, so it is destroyed first and its thread no longer feeds the
    // source when that goes away.
    RawInputHandler handler(source, {screen.node()});
    ASSERT_EQ(handler.deviceCount(), 1);
    screen.write(EV_ABS, ABS_MT_SLOT, 0);
    screen.write(EV_ABS, ABS_MT_TRACKING_ID, 31);
    screen.write(EV_ABS, ABS_MT_POSITION_X, 4095);
    screen.write(EV_ABS, ABS_MT_POSITION_Y, 0);
    screen.write(EV_ABS, ABS_MT_SLOT, 1);
    screen.write(EV_ABS, ABS_MT_TRACKING_ID, 32);
    screen.write(EV_ABS, ABS_MT_POSITION_X, 0);
    screen.write(EV_ABS, ABS_MT_POSITION_Y, 2047);
    screen.write(EV_KEY, BTN_TOUCH, 1);
    screen.write(EV_SYN, SYN_REPORT, 0);
    SampleData sample;
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      // Emptied before every try, so fingers from an earlier round cannot add up to the two that
      // are waited for.
      sample.clear(0);
      source.createSample(sample);
      return sample.fingers.size() == 2;
    }));
    EXPECT_NEAR(sample.fingers[0].location.x, 1000.0f, 0.5f);
    EXPECT_NEAR(sample.fingers[0].location.y, 0.0f, 0.5f);
    EXPECT_NEAR(sample.fingers[1].location.x, 0.0f, 0.5f);
    EXPECT_NEAR(sample.fingers[1].location.y, 500.0f, 0.5f);
  }
  // Runs after the block, when the source is gone, so that later tests do not find a provider
  // describing this temporary device.
  setInputDeviceProvider(nullptr);
}
