// ClusterBridgeTest.cpp - the bridge's configuration, pacing on a test clock and the same-process check.
#include <Gestra/touch/ClusterBridge.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

using namespace Gestra;

namespace
{
  using CbChunk = Torvik::ChunkT<Torvik::Variant>;
  using CbConfig = Torvik::ChunkT<CbChunk>;

  // Drives the bridge with a clock that moves only when a test adds to it, and checks which
  // samples come out, when and on which thread. Tests that depend on time hand `cbClock` to the
  // bridge, step the clock, call `update` and read what `CbConsumer` recorded. The counter holds
  // nanoseconds and is atomic because the bridge's own thread may read it too. It is not set back
  // between tests, so they compare differences, not absolute times.
  std::atomic<int64_t> s_cbNow{1'000'000'000};
  int64_t cbClock() { return s_cbNow.load(); }

  /// Records the frame time, the test clock and the thread of every sample.
  class CbConsumer : public SampleConsumer
  {
  public:
    // One lock covers all four lists, so the same index in each belongs to the same sample, even
    // when samples arrive on the bridge's thread while a test is reading.
    void consumeSample(SampleData&& sample) override
    {
      std::lock_guard<std::mutex> lock(mutex);
      dts.push_back(sample.dt);
      times.push_back(s_cbNow.load());
      threads.push_back(std::this_thread::get_id());
      fingers.push_back(int(sample.fingers.size()));
    }
    size_t count()
    {
      std::lock_guard<std::mutex> lock(mutex);
      return dts.size();
    }
    // Before the first sample the caller's `fallback` stands in, so that an interval can be
    // measured from the test's start.
    int64_t lastTime(int64_t fallback)
    {
      std::lock_guard<std::mutex> lock(mutex);
      return times.empty() ? fallback : times.back();
    }
    std::mutex mutex;
    std::vector<float> dts;
    std::vector<int64_t> times;
    std::vector<std::thread::id> threads;
    std::vector<int> fingers;
  };

  /// Adds one finger to every sample.
  class CbFingerSource : public SamplingTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 10, 10); }
    void createSample(SampleData& sample) override { sample.fingers.push_back(FingerData()); }
  };

  // Stores the values as strings under "Globals", so the bridge itself has to turn "125" into a
  // number.
  CbConfig cbConfig(const std::map<QString, QString>& globals)
  {
    CbConfig config;
    CbChunk chunk;
    for (const auto& [key, value] : globals)
      chunk.set(key, Torvik::Variant(value));
    config.set(QStringLiteral("Globals"), chunk);
    return config;
  }
}

TEST(ClusterBridge, EmptyConfigurationIsUpdateDriven)
{
  CbConsumer consumer;
  ClusterBridge bridge(consumer);
  ASSERT_TRUE(bridge.init(CbConfig(), nullptr));
  EXPECT_TRUE(bridge.isUpdateDriven());
  EXPECT_TRUE(bridge.trackingArea().isEmpty());
  EXPECT_EQ(bridge.netBridgeSourcesCount(), 0u);
  EXPECT_EQ(bridge.nativeTouchHandler(), nullptr);
  EXPECT_FLOAT_EQ(bridge.maxInputFps(), 125.0f);
}

TEST(ClusterBridge, MaxInputFpsAboveZero)
{
  struct Row
  {
    const char* fps;
    float expected;
    bool warning;
  };
  // Zero and negative rates bring a warning and leave the default of 125; a fraction such as 250.5
  // is kept.
  const Row rows[] = {{"60", 60.0f, false}, {"0", 125.0f, true}, {"-5", 125.0f, true}, {"250.5", 250.5f, false}};
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    CbConsumer consumer;
    ClusterBridge bridge(consumer);
    ASSERT_TRUE(bridge.init(cbConfig({{"max-input-fps", row.fps}}), nullptr));
    EXPECT_FLOAT_EQ(bridge.maxInputFps(), row.expected) << row.fps;
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING).size(), row.warning ? 1 : 0) << row.fps;
  }
}

TEST(ClusterBridge, UpdatesAtSixtyFpsEachMakeASample)
{
  CbConsumer consumer;
  ClusterBridge bridge(consumer, &cbClock);
  bridge.addSamplingSource(std::make_shared<CbFingerSource>());
  ASSERT_TRUE(bridge.init(cbConfig({{"max-input-fps", "125"}}), nullptr));
  EXPECT_EQ(bridge.trackingArea(), Geomi::RectT<float>(0, 0, 10, 10));
  // One step is 1/60 s, about 16.7 ms. That is longer than the 8 ms that 125 samples a second put
  // between samples, so no update comes too early.
  const int64_t step = 16'666'667;
  for (int i = 1; i <= 30; ++i)
  {
    s_cbNow += step;
    bridge.update();
    // Made at once, on this thread.
    ASSERT_EQ(consumer.count(), size_t(i));
  }
  // Taken only after the loop: `count` locks the same non-recursive mutex, so holding it earlier
  // would deadlock this thread.
  std::lock_guard<std::mutex> lock(consumer.mutex);
  EXPECT_FLOAT_EQ(consumer.dts[0], 0.016666668f);
  for (size_t i = 1; i < consumer.dts.size(); ++i)
  {
    EXPECT_NEAR(consumer.dts[i], 1.0 / 60.0, 1e-6) << i;
    EXPECT_EQ(consumer.threads[i], std::this_thread::get_id());
    EXPECT_EQ(consumer.fingers[i], 1);
  }
}

TEST(ClusterBridge, UpdatesEveryTwoMillisecondsArePacedAt125Fps)
{
  CbConsumer consumer;
  ClusterBridge bridge(consumer, &cbClock);
  ASSERT_TRUE(bridge.init(cbConfig({{"max-input-fps", "125"}}), nullptr));
  const int64_t start = s_cbNow.load();
  const int64_t interval = 8'000'000;
  // Each pass lets the bridge settle before the clock moves again. Otherwise time could run on
  // while the bridge's thread still owes a sample, and the number of samples would depend on
  // scheduling.
  for (int i = 0; i < 100; ++i)
  {
    s_cbNow += 2'000'000;
    bridge.update();
    // Settled: the bridge waits for an update again, or its thread waits
    // for the interval since the last sample to pass.
    ASSERT_TRUE(TestSupport::waitUntil(
      [&] { return bridge.isUpdateDriven() || s_cbNow.load() - consumer.lastTime(start) < interval; }, 5000));
  }
  std::lock_guard<std::mutex> lock(consumer.mutex);
  // 200 ms of updates: at most one sample per 8 ms.
  EXPECT_LE(consumer.dts.size(), 26u);
  // 200 / 8 = 25 intervals, plus one, gives the upper limit of 26. The lower limit matches a
  // sample every 10 ms, each one update late: 200 / 10 = 20.
  EXPECT_GE(consumer.dts.size(), 20u);
  int fromThread = 0;
  for (size_t i = 1; i < consumer.times.size(); ++i)
  {
    EXPECT_GE(consumer.times[i] - consumer.times[i - 1], interval) << i;
    EXPECT_GE(consumer.dts[i], 0.008f - 1e-6f) << i;
    fromThread += consumer.threads[i] != std::this_thread::get_id();
  }
  // At least one paced sample must be made off the test's thread, or the bridge's own thread was
  // not exercised.
  EXPECT_GT(fromThread, 0);
}

TEST(ClusterBridge, SameProcessCheck)
{
  struct Row
  {
    const char* host;
    const char* port;
    bool dropped;
  };
  // The server port is 1 for each row, so a loopback host with port 1 is this very process, while
  // port 2 is not.
  const Row rows[] = {
    {"127.0.0.5", "1", true},
    {"localhost", "1", true},
    {"127.0.0.5", "2", false},
  };
  for (const Row& row : rows)
  {
    TestSupport::LogCapture log;
    CbConsumer consumer;
    ClusterBridge bridge(consumer);
    CbConfig config = cbConfig({{"net-bridge-server-port", "1"}});
    CbChunk netBridge;
    netBridge.set(QStringLiteral("host"), Torvik::Variant(row.host));
    netBridge.set(QStringLiteral("port"), Torvik::Variant(row.port));
    config.set(QStringLiteral("NetBridge"), netBridge);
    // A dropped connection is not a failure: `init` still returns true, and the drop shows in the
    // source count and the logged error.
    ASSERT_TRUE(bridge.init(config, nullptr)) << row.host;
    EXPECT_EQ(bridge.netBridgeSourcesCount(), row.dropped ? 0u : 1u) << row.host;
    const QString error = QStringLiteral("ClusterBridge::reloadConfiguration # NetBridge connection %1:%2 is trying to "
                                         "connect to NetBridgeServer that is running in the same process")
                            .arg(QString::fromLatin1(row.host), QString::fromLatin1(row.port));
    EXPECT_EQ(log.contains(Torvik::Trace::ERROR, error), row.dropped) << row.host;
  }
}

TEST(ClusterBridge, NativeTouchChunkMakesTheNativeSource)
{
  CbConsumer consumer;
  ClusterBridge bridge(consumer, &cbClock);
  CbConfig config = cbConfig({});
  // An empty chunk is enough, as its presence alone asks for the native source.
  config.set(QStringLiteral("NativeTouch"), CbChunk());
  ASSERT_TRUE(bridge.init(config, nullptr));
  EXPECT_EQ(bridge.samplingSourcesCount(), 1u);
  Screen::NativeTouchHandler* handler = bridge.nativeTouchHandler();
  ASSERT_NE(handler, nullptr);
  // A touch through the handler shows in the next sample.
  Torvik::TouchEvent event;
  event.type = Torvik::TouchEvent::TOUCH_BEGIN;
  event.location = Geomi::Vector2T<float>(3, 4);
  handler->touchEvent(event);
  // 20 ms is past the 8 ms interval of the default rate, so this update makes the sample at once.
  s_cbNow += 20'000'000;
  bridge.update();
  ASSERT_EQ(consumer.count(), 1u);
  std::lock_guard<std::mutex> lock(consumer.mutex);
  EXPECT_EQ(consumer.fingers[0], 1);
}
