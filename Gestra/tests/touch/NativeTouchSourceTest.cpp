// NativeTouchSourceTest.cpp - contacts of the digitizers as fingers, hands and pens of samples.
#include <Gestra/touch/InputDeviceProviderJson.hpp>
#include <Gestra/touch/NativeTouchSource.hpp>
#include <Gestra/touch/SampleData.hpp>

#include <TestSupport/LogCapture.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace Gestra;

namespace
{
  using NtChunk = Torvik::ChunkT<Torvik::Variant>;
  using NtConfig = Torvik::ChunkT<NtChunk>;
  using NtVec = Geomi::Vector2T<float>;

  constexpr uint64_t ntScreen = 0xE0001;
  constexpr uint64_t ntOther = 0xE0002;
  constexpr uint64_t ntUnknown = 0xE0099;

  NtChunk ntSection(const std::map<QString, QString>& keys)
  {
    NtChunk section;
    for (const auto& [key, value] : keys)
      section.set(key, Torvik::Variant(value));
    return section;
  }

  Torvik::TouchEvent ntTouch(int32_t type, int32_t id, NtVec location, double time = 0.0, uint64_t device = ntUnknown,
                             int32_t source = 0)
  {
    Torvik::TouchEvent event;
    event.type = type;
    event.id = id;
    event.location = location;
    event.rawLocation = location;
    event.time = time;
    event.device = device;
    event.source = source;
    return event;
  }

  SampleData ntSample(NativeTouchSource& source, float dt = 0.01f)
  {
    SampleData sample;
    sample.dt = dt;
    source.createSample(sample);
    return sample;
  }

  /// Two digitizers of a JSON list and a private user data folder.
  class NativeTouchFixture : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(m_dir.isValid());
      m_hadUserData = qEnvironmentVariableIsSet("ZORV_USER_DATA_DIR");
      m_oldUserData = qgetenv("ZORV_USER_DATA_DIR");
      qputenv("ZORV_USER_DATA_DIR", m_dir.path().toUtf8());
      const QString devices = m_dir.filePath(QStringLiteral("devices.json"));
      QFile file(devices);
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(R"({"devices": [
        {"handle": "00000000000E0001", "rawName": "HID#NT#1", "deviceRect": [0, 0, 1000, 1000],
         "displayRect": [0, 0, 2000, 1000]},
        {"handle": "00000000000E0002", "rawName": "HID#NT#2", "deviceRect": [0, 0, 100, 100],
         "displayRect": [2000, 0, 3000, 1000]}
      ]})");
      file.close();
      setInputDeviceProvider(std::make_shared<InputDeviceProviderJson>(devices));
    }
    void TearDown() override
    {
      setInputDeviceProvider(nullptr);
      if (m_hadUserData)
        qputenv("ZORV_USER_DATA_DIR", m_oldUserData);
      else
        qunsetenv("ZORV_USER_DATA_DIR");
    }
    void init(NativeTouchSource& source, const std::vector<NtChunk>& sections)
    {
      NtConfig config;
      for (const NtChunk& section : sections)
        config.set(QStringLiteral("NativeTouch"), section);
      ASSERT_TRUE(source.init(config, nullptr));
    }

    QTemporaryDir m_dir;
    QByteArray m_oldUserData;
    bool m_hadUserData = false;
  };
}

TEST_F(NativeTouchFixture, ContactLifecycle)
{
  NativeTouchSource source;
  init(source, {});
  // An update of a contact never seen is ignored.
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_UPDATE, 1, NtVec(5, 5)));
  EXPECT_TRUE(ntSample(source).fingers.empty());

  // A begin makes a finger and its hand from one reservation of two ids.
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 1, NtVec(5, 5)));
  SampleData first = ntSample(source);
  ASSERT_EQ(first.fingers.size(), 1u);
  ASSERT_EQ(first.hands.size(), 1u);
  const ObjectId handId = first.hands[0].id;
  EXPECT_EQ(first.fingers[0].id, handId + 1);
  EXPECT_EQ(first.fingers[0].handId, handId);
  EXPECT_EQ(first.hands[0].fingerCount, 1);
  EXPECT_EQ(first.hands[0].fingerIndices[0], 0);
  EXPECT_EQ(first.hands[0].owner, &first);
  EXPECT_EQ(first.fingers[0].sampleCount, 1);
  EXPECT_EQ(first.fingers[0].location, NtVec(5, 5));

  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_UPDATE, 1, NtVec(7, 5)));
  SampleData second = ntSample(source);
  ASSERT_EQ(second.fingers.size(), 1u);
  EXPECT_EQ(second.fingers[0].sampleCount, 2);
  EXPECT_EQ(second.fingers[0].motion, NtVec(2, 0));
  EXPECT_EQ(second.fingers[0].initLocation, NtVec(5, 5));

  // An end after a sample: the contact is gone from the next one.
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_END, 1, NtVec(7, 5)));
  EXPECT_TRUE(ntSample(source).fingers.empty());

  // Begin and end between two samples: exactly one sample.
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 2, NtVec(1, 1)));
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_END, 2, NtVec(1, 1)));
  EXPECT_EQ(ntSample(source).fingers.size(), 1u);
  EXPECT_TRUE(ntSample(source).fingers.empty());

  // A begin while the ended contact is still there continues it.
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 3, NtVec(1, 1)));
  const ObjectId third = ntSample(source).fingers.at(0).id;
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_END, 3, NtVec(1, 1)));
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 3, NtVec(2, 2)));
  for (int i = 0; i < 2; ++i)
  {
    SampleData sample = ntSample(source);
    ASSERT_EQ(sample.fingers.size(), 1u);
    EXPECT_EQ(sample.fingers[0].id, third);
  }
}

TEST_F(NativeTouchFixture, StuckContactsRemovedAfterTheVerificationCount)
{
  struct Row
  {
    const char* count;
    int samplesWithFinger;
  };
  // A contact whose last event came at sample count 1 goes in the sample
  // where its count would be 1 + 201; 0 switches the check off.
  const Row rows[] = {{nullptr, 201}, {"10", 11}, {"0", 400}};
  for (const Row& row : rows)
  {
    NativeTouchSource source;
    std::map<QString, QString> keys;
    if (row.count)
      keys["touch-verification-frame-count"] = QString::fromLatin1(row.count);
    init(source, {ntSection(keys)});
    TestSupport::LogCapture log;
    source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 1, NtVec(5, 5)));
    Torvik::PenEvent pen;
    pen.type = Torvik::PenEvent::TYPE_DOWN;
    pen.device = ntUnknown;
    source.penEvent(pen);
    int withFinger = 0;
    int withPen = 0;
    for (int i = 0; i < 400; ++i)
    {
      SampleData sample = ntSample(source);
      withFinger += int(sample.fingers.size());
      withPen += int(sample.pens.size());
    }
    EXPECT_EQ(withFinger, row.samplesWithFinger) << (row.count ? row.count : "default");
    EXPECT_EQ(withPen, row.samplesWithFinger);
    EXPECT_EQ(
      log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("NativeTouchSource # removing stuck finger ")).size(),
      row.samplesWithFinger < 400 ? 1 : 0);
    EXPECT_EQ(
      log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("NativeTouchSource # removing stuck pen ")).size(),
      row.samplesWithFinger < 400 ? 1 : 0);
  }
}

TEST_F(NativeTouchFixture, FilterStrengths)
{
  struct Row
  {
    const char* strength;
    double t0;
    double t1;
    NtVec expected;
  };
  // Strength 1 and events 40 ms apart: the mean of old and new; events
  // without time are smoothed per sample with the sample's step.
  const Row rows[] = {{"0", 1.0, 1.04, NtVec(10, 20)},
                      {"1", 1.0, 1.04, NtVec(5, 10)},
                      {"0", 0.0, 0.0, NtVec(10, 20)},
                      {"1", 0.0, 0.0, NtVec(5, 10)},
                      {"3", 1.0, 1.04, NtVec(5, 10)}};
  for (const Row& row : rows)
  {
    NativeTouchSource source;
    init(source, {ntSection({{"filter-strength", row.strength}})});
    source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 1, NtVec(0, 0), row.t0));
    source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_UPDATE, 1, NtVec(10, 20), row.t1));
    SampleData sample = ntSample(source, 0.04f);
    ASSERT_EQ(sample.fingers.size(), 1u);
    EXPECT_NEAR(sample.fingers[0].location.x, row.expected.x, 1e-4f) << row.strength << " " << row.t0;
    EXPECT_NEAR(sample.fingers[0].location.y, row.expected.y, 1e-4f) << row.strength << " " << row.t0;
  }
  EXPECT_EQ(NativeTouchSource::filter(0.0f, 0.5f, NtVec(1, 1), NtVec(3, 3)), NtVec(3, 3));
}

TEST_F(NativeTouchFixture, RawInputRoutingAndTrackingArea)
{
  NativeTouchSource source;
  init(source, {ntSection({{"digitizer-id", "hid#nt#1"}, {"raw-input", "1"}})});
  EXPECT_TRUE(source.hasRawInputHandler());
  EXPECT_TRUE(source.trackingArea().isEmpty());

  // The raw digitizer takes only events of source 1; the other only the rest.
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 1, NtVec(0.5f, 0.5f), 1.0, ntScreen, 0));
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 2, NtVec(0.5f, 0.5f), 1.0, ntScreen, 1));
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 3, NtVec(50, 50), 1.0, ntOther, 1));
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 4, NtVec(50, 50), 1.0, ntOther, 0));
  SampleData sample = ntSample(source);
  ASSERT_EQ(sample.fingers.size(), 2u);
  // Key order: id 2 then id 4; raw (0.5, 0.5) of the unit square onto the
  // display rectangle, device (50, 50) onto the other's.
  EXPECT_NEAR(sample.fingers[0].location.x, 1000.0f, 0.01f);
  EXPECT_NEAR(sample.fingers[0].location.y, 500.0f, 0.01f);
  EXPECT_NEAR(sample.fingers[1].location.x, 2500.0f, 0.01f);
  EXPECT_NEAR(sample.fingers[1].location.y, 500.0f, 0.01f);

  const Geomi::RectT<float> area = source.trackingArea();
  EXPECT_NEAR(area.low.x, 0.0f, 0.01f);
  EXPECT_NEAR(area.low.y, 0.0f, 0.01f);
  EXPECT_NEAR(area.high.x, 3000.0f, 0.01f);
  EXPECT_NEAR(area.high.y, 1000.0f, 0.01f);
  const TouchScreenInfo info = source.screenInfo(NtVec(-100000, -100000));
  EXPECT_EQ(info.dotsPerInch, 0.0f);
  EXPECT_EQ(info.physicalWidth, -1.0f);
  EXPECT_EQ(info.physicalHeight, -1.0f);
}

TEST_F(NativeTouchFixture, PensTakeOneIdAndLoseTheRawLocationFlag)
{
  NativeTouchSource source;
  init(source, {ntSection({})});
  Torvik::PenEvent update;
  update.type = Torvik::PenEvent::TYPE_UPDATE;
  update.device = ntUnknown;
  source.penEvent(update);
  EXPECT_TRUE(ntSample(source).pens.empty());

  Torvik::PenEvent down;
  down.type = Torvik::PenEvent::TYPE_DOWN;
  down.device = ntUnknown;
  down.id = 1;
  down.location = NtVec(3, 4);
  down.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(0x31u);
  down.pressure = 0.5f;
  source.penEvent(down);
  source.touchEvent(ntTouch(Torvik::TouchEvent::TOUCH_BEGIN, 1, NtVec(5, 5)));
  SampleData sample = ntSample(source);
  ASSERT_EQ(sample.pens.size(), 1u);
  ASSERT_EQ(sample.hands.size(), 1u);
  // The pen's one id came before the touch's two.
  EXPECT_EQ(sample.hands[0].id, sample.pens[0].id + 1);
  EXPECT_EQ(sample.pens[0].flags.value(), 0x21u);
  EXPECT_FLOAT_EQ(sample.pens[0].pressure, 0.5f);
  EXPECT_EQ(sample.pens[0].sourceDevice, ntUnknown);
  EXPECT_EQ(sample.pens[0].location, NtVec(3, 4));
}
