// The capture monitor: the singleton, providers and their events, the poll
// interval, and the task on a real background scheduler.
#include "CaptureEvents.hpp"

#include <Screel/capture/CaptureEnumerator.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace
{
  using Screel::VideoCaptureMonitor;
  using MonitorSource = VideoCaptureMonitor::VideoSource;

  /// Capture inputs for the monitor: video inputs by path, each with a
  /// fixed presence.
  class MonitorEnumerator : public Screel::CaptureEnumerator
  {
  public:
    class Input : public Screel::Source
    {
    public:
      Input(const Screel::VideoInput& v, bool present) : Source(v, Screel::AudioInput{}), m_present(present) {}
      SignalInfo signalInfo() const override { return {Geomi::Vector2T<int>(640, 480), m_present}; }

    private:
      bool m_present;
    };

    std::vector<Screel::VideoInput> videoInputs() override
    {
      std::vector<Screel::VideoInput> list;
      for (const auto& [path, present] : inputs)
      {
        Screel::VideoInput v;
        v.name = path;
        v.devicePath = path;
        list.push_back(v);
      }
      return list;
    }
    std::vector<Screel::AudioInput> audioInputs() override { return {}; }
    std::unique_ptr<Screel::Source> createSource(const Screel::VideoInput& v, const Screel::AudioInput&) override
    {
      return std::make_unique<Input>(v, inputs.at(v.devicePath));
    }
    Screel::DeviceStringForm deviceStringForm() const override { return Screel::DeviceStringForm::DEVICE_PATH; }

    std::map<QString, bool> inputs;
  };

  /// Answers the lists it is given, one per poll (the last one again when
  /// they run out), and throws while `fail` is set.
  class MonitorProvider : public VideoCaptureMonitor::SourceProvider
  {
  public:
    QList<MonitorSource> poll() override
    {
      ++polls;
      std::lock_guard<std::mutex> guard(mutex);
      if (onPoll)
        onPoll();
      if (fail)
        throw std::runtime_error("search failed");
      if (answers.size() > 1)
        return answers.takeFirst();
      return answers.value(0);
    }

    std::mutex mutex;
    QList<QList<MonitorSource>> answers;
    std::function<void()> onPoll;
    std::atomic<bool> fail{false};
    std::atomic<int> polls{0};
  };

  MonitorSource monitorSource(const char* device, int w, int h, const char* name = "n")
  {
    return MonitorSource{device, QString::fromUtf8(name), Geomi::Vector2T<int>(w, h)};
  }

  std::shared_ptr<VideoCaptureMonitor> monitorOverNothing()
  {
    return std::make_shared<VideoCaptureMonitor>(std::make_shared<MonitorEnumerator>());
  }
}

// Two first callers on two threads get one monitor; it lives while held,
// and the next one starts afresh with the default interval.
TEST(VideoCaptureMonitor, InstanceFromTwoThreads)
{
  ASSERT_TRUE(VideoCaptureMonitor::weakInstance().expired());
  std::shared_ptr<VideoCaptureMonitor> got[2];
  std::latch start(2);
  std::thread a([&] {
    start.arrive_and_wait();
    got[0] = VideoCaptureMonitor::instance();
  });
  std::thread b([&] {
    start.arrive_and_wait();
    got[1] = VideoCaptureMonitor::instance();
  });
  a.join();
  b.join();
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(VideoCaptureMonitor::weakInstance().lock(), got[0]);
  EXPECT_EQ(got[0]->pollInterval(), 1.0);
  got[0]->setPollInterval(7.0);
  got[0].reset();
  EXPECT_FALSE(VideoCaptureMonitor::weakInstance().expired());
  got[1].reset();
  EXPECT_TRUE(VideoCaptureMonitor::weakInstance().expired());
  auto fresh = VideoCaptureMonitor::instance();
  EXPECT_EQ(fresh->pollInterval(), 1.0);
  EXPECT_TRUE(fresh->providerSources().isEmpty());
}

// Provider changes as events: duplicates collapse to the later report, a
// size change is "resolution-changed", a name change alone is nothing, and
// within one poll all additions come before changes before removals.
TEST(VideoCaptureMonitor, ProviderEvents)
{
  auto monitor = monitorOverNothing();
  ScreelCaptureTest::EventLog events(*monitor);
  monitor->addProvider(nullptr);
  monitor->pollProviders();
  EXPECT_TRUE(monitor->providerSources().isEmpty());

  auto first = std::make_shared<MonitorProvider>();
  auto second = std::make_shared<MonitorProvider>();
  first->answers = {
    {monitorSource("ndi://b", 0, 0, "early"), monitorSource("ndi://b", 0, 0, "late"), monitorSource("ndi://c", 1, 1)},
    {monitorSource("ndi://b", 1920, 1080, "renamed"), monitorSource("ndi://a", 0, 0)},
  };
  second->answers = {{monitorSource("ndi://c", 2, 2, "second")}, {monitorSource("ndi://d", 5, 5)}};
  monitor->addProvider(first);
  monitor->addProvider(second);
  monitor->pollProviders();
  EXPECT_EQ(events.take(), (QStringList{"added ndi://b 0x0 late", "added ndi://c 2x2 second"}));
  EXPECT_EQ(ScreelCaptureTest::describe(monitor->providerSources()),
            (QStringList{"ndi://b 0x0 late", "ndi://c 2x2 second"}));
  monitor->pollProviders();
  EXPECT_EQ(events.take(), (QStringList{"added ndi://a 0x0 n", "added ndi://d 5x5 n", "changed ndi://b 1920x1080",
                                        "removed ndi://c"}));
  monitor->pollProviders();
  EXPECT_EQ(events.take(), QStringList());
}

// `sources` lists the announced capture sources first; one without signal
// is not listed.
TEST(VideoCaptureMonitor, SourcesCaptureBeforeProviders)
{
  TestSupport::LogCapture log;
  auto enumerator = std::make_shared<MonitorEnumerator>();
  enumerator->inputs = {{"/dev/video0", true}, {"/dev/video1", false}};
  auto monitor = std::make_shared<VideoCaptureMonitor>(enumerator);
  auto provider = std::make_shared<MonitorProvider>();
  provider->answers = {{monitorSource("ndi://a", 3, 4)}};
  monitor->addProvider(provider);
  monitor->pollProviders();
  monitor->scanForTesting();
  EXPECT_EQ(ScreelCaptureTest::describe(monitor->sources()),
            (QStringList{"/dev/video0 640x480 video=/dev/video0", "ndi://a 3x4 n"}));
}

// A provider that throws: one ERROR line, its sources go, the others stay,
// and the scheduled task keeps running.
TEST(VideoCaptureMonitor, ThrowingProvider)
{
  TestSupport::LogCapture log;
  auto monitor = monitorOverNothing();
  ScreelCaptureTest::EventLog events(*monitor);
  auto thrower = std::make_shared<MonitorProvider>();
  auto steady = std::make_shared<MonitorProvider>();
  thrower->answers = {{monitorSource("ndi://gone", 1, 1)}};
  steady->answers = {{monitorSource("ndi://stays", 1, 1)}};
  monitor->addProvider(thrower);
  monitor->addProvider(steady);
  monitor->pollProviders();
  events.take();
  thrower->fail = true;
  monitor->pollProviders();
  EXPECT_EQ(events.take(), QStringList{"removed ndi://gone"});
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith("VideoCaptureMonitor # provider ")) << errors[0].toStdString();
  EXPECT_TRUE(errors[0].endsWith("MonitorProvider failed: search failed")) << errors[0].toStdString();
  EXPECT_EQ(ScreelCaptureTest::describe(monitor->providerSources()), QStringList{"ndi://stays 1x1 n"});

  monitor->setPollInterval(0.01);
  auto scheduler = std::make_shared<Torvik::BGThread>(QStringLiteral("CaptureTest"));
  scheduler->run(1);
  const int before = steady->polls;
  scheduler->addTask(monitor);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return steady->polls >= before + 3; }, 5000));
  scheduler->shutdown();
  EXPECT_GE(thrower->polls, before + 3);
}

// The poll interval: a run scheduled in the future moves, a due one keeps
// its schedule, and a change from inside the run is what the run uses.
TEST(VideoCaptureMonitor, PollInterval)
{
  auto monitor = monitorOverNothing();
  EXPECT_LE(monitor->secondsUntilScheduled(), 0.0);
  monitor->setPollInterval(5.0);
  EXPECT_EQ(monitor->pollInterval(), 5.0);
  EXPECT_LE(monitor->secondsUntilScheduled(), 0.0);
  monitor->scheduleFromNowSecs(0.5);
  monitor->setPollInterval(5.0);
  EXPECT_GT(monitor->secondsUntilScheduled(), 4.0);
  EXPECT_LE(monitor->secondsUntilScheduled(), 5.0);

  auto inside = monitorOverNothing();
  auto provider = std::make_shared<MonitorProvider>();
  provider->onPoll = [raw = inside.get()] { raw->setPollInterval(30.0); };
  inside->addProvider(provider);
  auto scheduler = std::make_shared<Torvik::BGThread>(QStringLiteral("CaptureTest"));
  scheduler->run(1);
  scheduler->addTask(inside);
  EXPECT_TRUE(TestSupport::waitUntil([&] { return inside->secondsUntilScheduled() > 20.0; }, 5000));
  scheduler->shutdown();
  EXPECT_EQ(provider->polls, 1);
  EXPECT_EQ(inside->pollInterval(), 30.0);
}
