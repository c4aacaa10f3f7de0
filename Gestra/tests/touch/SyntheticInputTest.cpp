// Fingers, hands, markers and pens that the application adds to a stored
// sample before it is committed.
#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/Screen.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <TestSupport/LogCapture.hpp>

#include <Torvik/io/TemporaryDir.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using Gestra::SampleData;
using Gestra::Screen;

namespace
{
  class SyntheticTestSource : public Gestra::AsyncTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 100, 100); }
  };

  const Torvik::FlagsT<Gestra::VirtualFlag, unsigned> syntheticFlags(0x5u);

  class SyntheticInputTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      m_watchDogWasEnabled = Torvik::WatchDog::isEnabled();
      Torvik::WatchDog::setEnabled(false);
      const QString config = m_dir.path() + "/touch.cfg";
      QFile file(config);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write("Globals {\n}\n");
      file.close();
      m_screen.setTrackingSourceInitFunction(
        [](const QString&, Gestra::ServerConfiguration&) { return std::make_shared<SyntheticTestSource>(); });
      ASSERT_TRUE(m_screen.initialize(config, nullptr));
    }

    void TearDown() override { Torvik::WatchDog::setEnabled(m_watchDogWasEnabled); }

    /// Stores one empty sample (not committed) and returns its number.
    int64_t nextSample()
    {
      SampleData sample;
      sample.dt = 0.5f;
      m_screen.sampleConsumer().consumeSample(std::move(sample));
      m_screen.update(0, false);
      return m_screen.pendingSampleNumber();
    }

    SampleData& stored(int64_t number) { return *m_screen.sample(number).data(); }

    Torvik::TemporaryDir m_dir;
    Screen m_screen;
    bool m_watchDogWasEnabled = true;
  };
} // namespace

TEST_F(SyntheticInputTest, MarkerCorners)
{
  const int64_t n = nextSample();
  m_screen.synthesizeMarkerInput(n, 7, 3, 1234, {100, 100}, 0.0f, syntheticFlags);
  const SampleData& sample = stored(n);
  ASSERT_EQ(sample.markers.size(), 1u);
  const auto* marker = dynamic_cast<const Gestra::SquareMarkerResults::SquareMarker*>(sample.markers[0]);
  ASSERT_NE(marker, nullptr);
  char text[128];
  std::snprintf(text, sizeof text, "(%.2f, %.2f) (%.2f, %.2f) (%.2f, %.2f) (%.2f, %.2f)", marker->corners[0].x,
                marker->corners[0].y, marker->corners[1].x, marker->corners[1].y, marker->corners[2].x,
                marker->corners[2].y, marker->corners[3].x, marker->corners[3].y);
  EXPECT_STREQ(text, "(135.36, 135.36) (135.36, 64.64) (64.64, 64.64) (64.64, 135.36)");
  EXPECT_EQ(marker->code(), 1234u);
  EXPECT_EQ(marker->sampleCount, 3);
  EXPECT_TRUE(marker->isVirtual);
  EXPECT_EQ(marker->virtualFlags.value(), 5u);
  EXPECT_EQ(marker->origin(), sample.findCVResults("SquareMarkerTracker").get());

  // Synthesized again, the marker moves and stays listed once.
  m_screen.synthesizeMarkerInput(n, 7, 4, 1234, {10, 10}, 0.0f, syntheticFlags);
  EXPECT_EQ(sample.markers.size(), 1u);
  EXPECT_EQ(sample.markers[0]->location.x, 10.0f);
}

// A finger without its hand makes the hand at the finger plus its tip
// direction; ids seen in the sample before keep their first location.
TEST_F(SyntheticInputTest, FingersAndHands)
{
  const int64_t first = nextSample();
  m_screen.synthesizeFingerInput(first, 20, 1, 10, 2, {5, 5}, {0, 0}, {0, 3}, syntheticFlags);
  m_screen.commitUpdate();
  {
    const SampleData& sample = stored(first);
    ASSERT_EQ(sample.hands.size(), 1u);
    ASSERT_EQ(sample.fingers.size(), 1u);
    EXPECT_EQ(sample.hands[0].location, Geomi::Vector2T<float>(5, 8));
    EXPECT_EQ(sample.hands[0].initLocation, Geomi::Vector2T<float>(5, 8));
    EXPECT_EQ(sample.hands[0].fingerCount, 1);
    EXPECT_EQ(sample.hands[0].fingerIndices[0], 0);
    EXPECT_EQ(sample.hands[0].owner, &sample);
    EXPECT_EQ(sample.fingers[0].handId, 20);
    EXPECT_TRUE(sample.fingers[0].isVirtual);
    EXPECT_EQ(sample.fingers[0].virtualFlags.value(), 5u);
    EXPECT_EQ(Gestra::Sample(m_screen.sample(first)).hand(0).finger(0).id(), 10);
  }

  const int64_t second = nextSample();
  m_screen.synthesizeFingerInput(second, 20, 2, 10, 3, {7, 9}, {2, 4}, {0, 3}, syntheticFlags);
  m_screen.synthesizeHandInput(second, 21, 1, {50, 50}, syntheticFlags);
  m_screen.commitUpdate();
  const SampleData& sample = stored(second);
  EXPECT_EQ(sample.fingers[0].initLocation, Geomi::Vector2T<float>(5, 5));
  EXPECT_EQ(sample.hands[1].initLocation, Geomi::Vector2T<float>(50, 50));
  EXPECT_TRUE(sample.hands[1].isVirtual);
  // Motion and velocity come from the sample before, like for sensed objects.
  EXPECT_EQ(sample.fingers[0].motion, Geomi::Vector2T<float>(2, 4));
  EXPECT_EQ(sample.fingers[0].velocity, Geomi::Vector2T<float>(4, 8));
  EXPECT_EQ(sample.hands[0].motion, Geomi::Vector2T<float>(2, 4));
}

// A hand holds five fingers: the sixth is refused.
TEST_F(SyntheticInputTest, SixthFingerRefused)
{
  const int64_t n = nextSample();
  for (int finger = 0; finger < 5; ++finger)
    m_screen.synthesizeFingerInput(n, 20, 1, 100 + finger, 1, {float(finger), 0}, {0, 0}, {0, 1}, syntheticFlags);
  TestSupport::LogCapture capture;
  m_screen.synthesizeFingerInput(n, 20, 1, 105, 1, {9, 9}, {0, 0}, {0, 1}, syntheticFlags);
  EXPECT_EQ(capture.texts(Torvik::Trace::WARNING),
            QStringList{"Screen::synthesizeFingerInput # Hand 20 has 5 fingers: finger 105 refused"});
  const SampleData& sample = stored(n);
  EXPECT_EQ(sample.fingers.size(), 5u);
  EXPECT_EQ(sample.hands[0].fingerCount, 5);
  // A finger already held is updated in place.
  m_screen.synthesizeFingerInput(n, 20, 1, 102, 1, {9, 9}, {0, 0}, {0, 1}, syntheticFlags);
  EXPECT_EQ(sample.fingers[2].location.x, 9.0f);
}

// Forty synthetic square markers in one sample: every listed pointer stays valid.
TEST_F(SyntheticInputTest, FortyMarkers)
{
  const int64_t n = nextSample();
  for (int id = 1; id <= 40; ++id)
    m_screen.synthesizeMarkerInput(n, id, 1, id, {float(id), float(id)}, 0.0f, syntheticFlags);
  m_screen.commitUpdate();
  const Gestra::Sample sample = m_screen.sample(n);
  ASSERT_EQ(sample.markerCount(), 40);
  for (int i = 0; i < 40; ++i)
  {
    EXPECT_EQ(sample.marker(i).id(), i + 1);
    EXPECT_EQ(sample.marker(i).centerLocation().x, float(i + 1));
    EXPECT_EQ(sample.marker(i).type(), "SquareMarkerTracker");
  }
}

TEST_F(SyntheticInputTest, Pens)
{
  const int64_t n = nextSample();
  m_screen.synthesizePenInput(n, 30, 2, {4, 5}, Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(1u), 0.5f, 99,
                              syntheticFlags);
  const SampleData& sample = stored(n);
  ASSERT_EQ(sample.pens.size(), 1u);
  EXPECT_EQ(sample.pens[0].pressure, 0.5f);
  EXPECT_EQ(sample.pens[0].sourceDevice, 99u);
  EXPECT_EQ(sample.pens[0].flags.value(), 1u);
  EXPECT_TRUE(sample.pens[0].isVirtual);
  const auto penMarkers = sample.findCVResults("PenTracker");
  ASSERT_NE(penMarkers, nullptr);
  ASSERT_EQ(penMarkers->markerCount(), 1u);
  EXPECT_EQ(penMarkers->marker(0)->id, 30);
  EXPECT_TRUE(sample.markers.empty());

  TestSupport::LogCapture capture;
  m_screen.synthesizePenInput(-1, 30, 2, {4, 5}, {}, 0.5f, 99, syntheticFlags);
  EXPECT_EQ(capture.texts(Torvik::Trace::WARNING), QStringList{"Screen::synthesizePenInput # No sample -1"});
}
