// The screen's sample pipeline: input queue, numbering, the readable window,
// commit and post-process filters, pens of a pen tracker, and threads.
#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/Screen.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/io/TemporaryDir.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

using Gestra::SampleData;
using Gestra::Screen;

namespace
{
  class ScreenTestSource : public Gestra::AsyncTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 1920, 1080); }
    void update() override { ++updates; }
    void setActive(bool active) override { this->active = active; }

    std::atomic<int> updates{0};
    bool active = true;
  };

  /// A sample of one finger at (k, k), with frame time 0.01.
  SampleData screenTestSample(int k)
  {
    SampleData sample;
    sample.fingers.resize(1);
    sample.fingers[0].id = k;
    sample.fingers[0].location = {float(k), float(k)};
    sample.dt = 0.01f;
    return sample;
  }

  class RecordingFilter : public Screen::PostProcessFilter
  {
  public:
    void process(SampleData& sample) override { seen.push_back(sample.index); }
    std::vector<int64_t> seen;
  };

  /// A screen set up with a test source, the watchdog off.
  class ScreenTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      m_watchDogWasEnabled = Torvik::WatchDog::isEnabled();
      Torvik::WatchDog::setEnabled(false);
      m_config = m_dir.path() + "/touch.cfg";
      QFile file(m_config);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("Globals {\n}\n");
      file.close();
      m_screen = std::make_unique<Screen>();
      m_screen->setTrackingSourceInitFunction([this](const QString& path, Gestra::ServerConfiguration&) {
        m_path = path;
        m_source = std::make_shared<ScreenTestSource>();
        return m_source;
      });
      ASSERT_TRUE(m_screen->initialize(m_config, nullptr));
    }

    void TearDown() override
    {
      m_screen.reset();
      Torvik::WatchDog::setEnabled(m_watchDogWasEnabled);
    }

    void produce(int k) { m_screen->sampleConsumer().consumeSample(screenTestSample(k)); }

    /// Produces samples 0..last, taking them into the history in batches
    /// that fit the input queue.
    void produceUpTo(int last)
    {
      for (int k = 0; k <= last; ++k)
      {
        produce(k);
        if (k % 8 == 7 || k == last)
          m_screen->update(0, true);
      }
    }

    Torvik::TemporaryDir m_dir;
    QString m_config, m_path;
    std::unique_ptr<Screen> m_screen;
    std::shared_ptr<ScreenTestSource> m_source;
    bool m_watchDogWasEnabled = true;
  };
} // namespace

TEST(ScreenBareTest, NotInitialized)
{
  TestSupport::LogCapture capture;
  Screen screen;
  screen.update(0, true);
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), QStringList{"Gestra::Screen::update # Not initialized"});
  EXPECT_TRUE(screen.sample(0).isNull());
  EXPECT_EQ(screen.ringBufferSize(), 0u);
  EXPECT_TRUE(screen.totalOutputArea().isEmpty());
  EXPECT_EQ(screen.screenInfo({0, 0}).physicalWidth, -1.0f);
  EXPECT_FALSE(screen.waitForSample(0, 0));
  EXPECT_EQ(screen.latestSampleNumber(), -1);

  capture.clear();
  EXPECT_FALSE(screen.initialize("", nullptr));
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), QStringList{"Screen::initialize # no configuration file specified"});
}

TEST_F(ScreenTest, InitializedThroughTheInitFunction)
{
  EXPECT_EQ(m_path, m_config);
  EXPECT_EQ(m_screen->ringBufferSize(), 256u);
  EXPECT_EQ(m_screen->totalOutputArea(), Geomi::RectT<float>(0, 0, 1920, 1080));
  EXPECT_EQ(m_screen->sampleProvider()->screen(), m_screen.get());
  EXPECT_EQ(m_screen->sampleProvider()->trackingArea(), Geomi::RectT<float>(0, 0, 1920, 1080));
  m_screen->setActive(false);
  EXPECT_FALSE(m_source->active);

  Screen other;
  other.setTrackingSourceInitFunction([](const QString&, Gestra::ServerConfiguration&) { return nullptr; });
  TestSupport::LogCapture capture;
  EXPECT_FALSE(other.initialize(m_config, nullptr));
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), QStringList{"Failed to initialize touch"});
}

// With 300 pending, samples 47 to 300 are readable; only numbers divisible
// by 100 log a request outside the window.
TEST_F(ScreenTest, ReadableWindow)
{
  produceUpTo(300);
  EXPECT_EQ(m_screen->pendingSampleNumber(), 300);
  EXPECT_EQ(m_screen->latestSampleNumber(), 300);
  Gestra::Sample oldest = m_screen->sample(47);
  ASSERT_FALSE(oldest.isNull());
  EXPECT_EQ(oldest.index(), 47);
  EXPECT_EQ(oldest.finger(0).id(), 47);
  EXPECT_EQ(m_screen->sample(300).finger(0).id(), 300);
  EXPECT_EQ(m_screen->latestSample().index(), 300);

  TestSupport::LogCapture capture;
  EXPECT_TRUE(m_screen->sample(46).isNull());
  EXPECT_TRUE(m_screen->sample(301).isNull());
  EXPECT_TRUE(capture.texts().isEmpty());
  EXPECT_TRUE(m_screen->sample(400).isNull());
  EXPECT_TRUE(m_screen->sample(401).isNull());
  EXPECT_TRUE(m_screen->sample(0).isNull());
  EXPECT_EQ(capture.texts(Torvik::Trace::ERROR), (QStringList{"Screen::sample # Asking for a future sample 400 > 300",
                                                              "Screen::sample # Asking for a too old sample 0 < 47"}));
  EXPECT_GT(m_source->updates.load(), 0);
}

// The queue holds 16: a 17th sample before the update is lost.
TEST_F(ScreenTest, FullQueueDropsTheNewSample)
{
  for (int k = 0; k < 17; ++k)
    produce(k);
  m_screen->update(0, true);
  EXPECT_EQ(m_screen->pendingSampleNumber(), 15);
  EXPECT_EQ(m_screen->sample(15).finger(0).id(), 15);
  m_screen->update(0, true);
  EXPECT_EQ(m_screen->pendingSampleNumber(), 15);
  EXPECT_NEAR(m_screen->framesPerSecond(), 100.0f, 0.01f);
}

// Sample 0 has no predecessor and passes no filter; motion comes from the
// sample before.
TEST_F(ScreenTest, CommitRunsFiltersFromSampleOne)
{
  auto filter = std::make_shared<RecordingFilter>();
  m_screen->addPostProcessFilter(filter);
  produce(0);
  produce(3);
  produce(5);
  m_screen->update(0, false);
  EXPECT_EQ(m_screen->latestSampleNumber(), -1);
  EXPECT_TRUE(filter->seen.empty());
  m_screen->commitUpdate();
  EXPECT_EQ(filter->seen, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m_screen->latestSampleNumber(), 2);
  // Fingers 0, 3, 5 have different ids: no match, motion stays (0, 0).
  EXPECT_EQ(m_screen->sample(2).finger(0).motion().x, 0.0f);

  m_screen->removePostProcessFilter(filter);
  SampleData moved = screenTestSample(5);
  moved.fingers[0].location = {7, 5};
  m_screen->sampleConsumer().consumeSample(std::move(moved));
  m_screen->update(0, true);
  EXPECT_EQ(filter->seen.size(), 2u);
  EXPECT_EQ(m_screen->sample(3).finger(0).motion().x, 2.0f);
}

// Markers of a pen tracker arrive as pens; other markers stay.
TEST_F(ScreenTest, PenTrackerMarkersBecomePens)
{
  SampleData sample = screenTestSample(1);
  auto pens = std::make_shared<Gestra::PenMarkerResults>();
  pens->findOrCreate(70).id = 70;
  pens->findOrCreate(71).id = 71;
  pens->marker(1)->location = {5, 6};
  auto squares = std::make_shared<Gestra::SquareMarkerResults>();
  squares->findOrCreate(80).id = 80;
  sample.cvResults["PenTracker"] = pens;
  sample.cvResults["SquareMarkerTracker"] = squares;
  sample.fillMarkerData();
  m_screen->sampleConsumer().consumeSample(std::move(sample));
  m_screen->update(0, true);
  const Gestra::Sample read = m_screen->sample(0);
  ASSERT_EQ(read.penCount(), 2);
  EXPECT_EQ(read.pen(0).id(), 70);
  EXPECT_EQ(read.pen(1).location().y, 6.0f);
  ASSERT_EQ(read.markerCount(), 1);
  EXPECT_EQ(read.marker(0).id(), 80);
  EXPECT_EQ(read.data()->findCVResults("PenTracker"), nullptr);
}

// update(0) never waits; update(100) waits about 100 ms for a sample that
// does not come, and returns as soon as one arrives.
TEST_F(ScreenTest, UpdateWaitsForTheFirstSample)
{
  const auto start = std::chrono::steady_clock::now();
  m_screen->update(0, true);
  m_screen->update(100, true);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(90));
  EXPECT_EQ(m_screen->pendingSampleNumber(), -1);

  std::thread producer([this] { produce(9); });
  m_screen->update(60000, true);
  producer.join();
  EXPECT_EQ(m_screen->pendingSampleNumber(), 0);
  EXPECT_TRUE(m_screen->waitForSample(0, 0));
  EXPECT_FALSE(m_screen->waitForSample(1, 0));
}

// A producer thread and two reader threads: readers see committed samples
// whole, numbered in order, while the application thread updates.
TEST_F(ScreenTest, ProducerAndReadersOnTheirThreads)
{
  constexpr int total = 400;
  std::atomic<bool> produced{false};
  std::thread producer([&] {
    for (int k = 0; k < total; ++k)
    {
      produce(k);
      std::this_thread::yield();
    }
    produced = true;
  });
  // Readers go on until they have read the last committed sample.
  std::atomic<int64_t> last{INT64_MAX};
  std::atomic<int> reads{0}, bad{0};
  Gestra::SampleProvider* provider = m_screen->sampleProvider();
  auto reader = [&] {
    int64_t next = 0;
    while (next <= last.load())
    {
      if (!provider->waitForSample(next, 20))
        continue;
      Torvik::Guard lock(provider->mutex());
      const int64_t latest = provider->latestSampleNumber();
      const Gestra::Sample sample = provider->sample(latest);
      if (sample.isNull() || sample.index() != latest || sample.fingerCount() != 1 ||
          sample.finger(0).location().x != sample.finger(0).location().y)
        ++bad;
      ++reads;
      next = latest + 1;
    }
  };
  std::thread first(reader), second(reader);
  while (!produced || m_screen->sampleProvider()->pendingSampleNumber() < 0)
    m_screen->update(5, true);
  m_screen->update(0, true);
  m_screen->update(0, true);
  producer.join();
  last = m_screen->latestSampleNumber();
  first.join();
  second.join();
  EXPECT_GE(reads.load(), 2);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(m_screen->latestSampleNumber(), 0);
  EXPECT_LE(m_screen->latestSampleNumber(), total - 1);
}
