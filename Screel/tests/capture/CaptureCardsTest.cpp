#include "capture/CaptureEvents.hpp"

#include <Screel/capture/CaptureEnumerator.hpp>
#include <Screel/capture/CaptureSource.hpp>
#include <Screel/capture/MWCaptureApi.hpp>
#include <Screel/capture/RGBEasyLib.hpp>
#include <Screel/capture/VideoCaptureMonitor.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QLibrary>

#include <gtest/gtest.h>

#include <map>

namespace
{
  using Screel::AudioInput;
  using Screel::MWCaptureApi;
  using Screel::RGBEasyLib;
  using Screel::VideoCaptureMonitor;
  using Screel::VideoInput;

  class CardsEnumerator : public Screel::CaptureEnumerator
  {
  public:
    std::vector<VideoInput> videoInputs() override { return videos; }
    std::vector<AudioInput> audioInputs() override { return audios; }
    std::vector<VideoInput> videos;
    std::vector<AudioInput> audios;
  };

  VideoInput cardsVideo(const QString& name, const QString& path)
  {
    VideoInput v;
    v.name = name;
    v.devicePath = path;
    return v;
  }

  AudioInput cardsAudio(const QString& name, const QString& path)
  {
    AudioInput a;
    a.name = name;
    a.devicePath = path;
    return a;
  }

  /// The fake "rgbeasy" loaded by the tests too, so that they set its
  /// variables; the library objects made meanwhile load it by its path.
  class RgbEasyFake
  {
  public:
    explicit RgbEasyFake(const char* path) : m_library(QString::fromUtf8(path))
    {
      EXPECT_TRUE(m_library.load()) << m_library.errorString().toStdString();
      RGBEasyLib::setLibraryNameForTesting(QString::fromUtf8(path));
    }
    ~RgbEasyFake() { RGBEasyLib::setLibraryNameForTesting({}); }
    template <typename T>
    T& var(const char* name)
    {
      auto* p = reinterpret_cast<T*>(m_library.resolve(name));
      EXPECT_NE(p, nullptr) << name;
      return *p;
    }
    uint32_t* array(const char* name) { return &var<uint32_t>(name); }

  private:
    QLibrary m_library;
  };

  /// Boards, channels and signal states of a scripted capture api.
  class FakeMWCaptureApi : public MWCaptureApi
  {
  public:
    struct FakeChannel
    {
      QString path;
      ChannelInfo info;
      SignalStatus status;
      bool opens = true;
    };

    void initInstance() override { ++inits; }
    void exitInstance() override { ++exits; }
    int channelCount() override { return int(channels.size()); }
    bool devicePath(int index, QString& path) override
    {
      if (index < 0 || index >= int(channels.size()))
        return false;
      path = channels[size_t(index)].path;
      return true;
    }
    Channel openChannelByPath(const QString& path) override
    {
      for (FakeChannel& channel : channels)
        if (channel.path == path && channel.opens)
        {
          ++open;
          return reinterpret_cast<Channel>(&channel);
        }
      return nullptr;
    }
    bool channelInfo(Channel channel, ChannelInfo& info) override
    {
      info = reinterpret_cast<FakeChannel*>(channel)->info;
      return true;
    }
    bool videoSignalStatus(Channel channel, SignalStatus& status) override
    {
      status = reinterpret_cast<FakeChannel*>(channel)->status;
      return true;
    }
    void closeChannel(Channel) override { --open; }

    std::vector<FakeChannel> channels;
    int inits = 0;
    int exits = 0;
    int open = 0;
  };

  MWCaptureApi::ChannelInfo cardsInfo(uint8_t board, uint8_t channel)
  {
    MWCaptureApi::ChannelInfo info;
    info.productName = " Pro Capture Dual HDMI ";
    info.firmwareName = "fw-main\n";
    info.boardSerialNo = " B208-01 ";
    info.hardwareVersion = 2;
    info.firmwareVersion = 70;
    info.driverVersion = 1312;
    info.boardIndex = board;
    info.channelIndex = channel;
    return info;
  }
}

// Without the library: one INFO line at the first scan, none later, and the
// inputs stay plain.
TEST(CaptureCards, WithoutRgbEasyOneInfoLine)
{
  TestSupport::LogCapture log;
  auto enumerator = std::make_shared<CardsEnumerator>();
  enumerator->videos = {cardsVideo("Card Input 02", "pci-0000:03:00.0-video-1")};
  VideoCaptureMonitor monitor(enumerator);
  ScreelCaptureTest::EventLog events(monitor);
  monitor.scanForTesting();
  monitor.scanForTesting();
  monitor.scanForTesting();
  const QStringList info = log.texts(Torvik::Trace::INFO).filter("Datapath Vision support is disabled, ");
  ASSERT_EQ(info.size(), 1) << log.texts().join("\n").toStdString();
  EXPECT_TRUE(info[0].contains("rgbeasy")) << info[0].toStdString();
  EXPECT_EQ(events.take().size(), 1);
}

// The input word 02 names input index 1; audio inputs score 100000 only when
// they name the card input and its number.
TEST(CaptureCards, RgbEasyIdentifiesAndScores)
{
  RgbEasyFake fake(SCREEL_FAKE_RGBEASY);
  auto library = RGBEasyLib::instance();
  library->initialise();
  EXPECT_EQ(library->inputCount(), 2u);
  EXPECT_EQ(fake.var<int>("fakeRgbBadRecords"), 0);

  struct Row
  {
    const char* name;
    int index;
  };
  for (Row row : {Row{"Card Input 02", 1}, Row{"Card Input 1", 0}, Row{"Card Input 002 (x)", 1}, Row{"Card Input", -1},
                  Row{"Card Input02", -1}, Row{"Other 01", -1}, Row{"Card Input 3", -1}})
  {
    VideoInput video = cardsVideo(row.name, "path");
    library->identify(video);
    EXPECT_EQ(video.rgbIndex, row.index) << row.name;
    EXPECT_EQ(video.rgbDeviceName, row.index >= 0 ? QString("Card Input") : QString()) << row.name;
  }

  VideoInput video = cardsVideo("Card Input 02", "path");
  library->identify(video);
  struct ScoreRow
  {
    const char* audio;
    float score;
  };
  for (ScoreRow row :
       {ScoreRow{"Card Input 02 Audio", 100000.0f}, ScoreRow{"Card Input 2", 100000.0f}, ScoreRow{"Card Input 1", 0.0f},
        ScoreRow{"Input 02", 0.0f}, ScoreRow{"Card Input 12", 0.0f}, ScoreRow{"Card Input 02x", 0.0f}})
    EXPECT_EQ(library->scorePair(video, cardsAudio(row.audio, "a")), row.score) << row.audio;
  library.reset();
  EXPECT_EQ(fake.var<int>("fakeRgbFreeCalls"), 1);
}

// Through the monitor: a card input pairs with its own audio input and is
// announced with its signal's size; types 0 and 6 retract it, a new size is a
// resolution change, and failing queries log one warning until one succeeds.
TEST(CaptureCards, RgbEasySignalThroughTheMonitor)
{
  RgbEasyFake fake(SCREEL_FAKE_RGBEASY);
  TestSupport::LogCapture log;
  auto enumerator = std::make_shared<CardsEnumerator>();
  enumerator->videos = {cardsVideo("Card Input 02", "card-2")};
  enumerator->audios = {cardsAudio("Card Input 01 Audio", "audio-1"), cardsAudio("Card Input 02 Audio", "audio-2")};
  VideoCaptureMonitor monitor(enumerator);
  ScreelCaptureTest::EventLog events(monitor);
  uint32_t* type = fake.array("fakeRgbSignalType");
  uint32_t* width = fake.array("fakeRgbWidth");
  uint32_t* result = fake.array("fakeRgbSignalResult");
  type[1] = 1;
  width[1] = 1920;
  monitor.scanForTesting();
  QStringList lines = events.take();
  ASSERT_EQ(lines.size(), 1);
  EXPECT_TRUE(lines[0].startsWith("added ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains(" 1920x1080 ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[0].contains("audio-2") || lines[0].contains("Card Input 02 Audio")) << lines[0].toStdString();

  struct Step
  {
    uint32_t type;
    uint32_t width;
    uint32_t result;
    const char* event;
  };
  const Step steps[] = {
    {1, 1280, 0, "changed"}, {0, 1280, 0, "removed"}, {1, 1280, 0, "added"}, {6, 1280, 0, "removed"},
    {1, 1280, 5, ""},        {1, 1280, 5, ""},        {1, 1280, 0, "added"}, {1, 1280, 5, "removed"},
  };
  for (const Step& step : steps)
  {
    type[1] = step.type;
    width[1] = step.width;
    result[1] = step.result;
    monitor.scanForTesting();
    lines = events.take();
    if (*step.event)
    {
      ASSERT_EQ(lines.size(), 1) << step.event;
      EXPECT_TRUE(lines[0].startsWith(step.event)) << lines[0].toStdString();
    }
    else
      EXPECT_TRUE(lines.isEmpty()) << lines.join("\n").toStdString();
  }
  // Two failing runs, a success, one more failure: two warnings.
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("RGBEasyMonitor # RGBGetInputSignalType failed").size(), 2);
}

TEST(CaptureCards, RgbEasyFailuresLeaveNoInputs)
{
  struct Row
  {
    const char* library;
    const char* loadVar;
    Torvik::Trace::Severity severity;
    const char* message;
  };
  const Row rows[] = {
    {SCREEL_FAKE_RGBEASY_LACKING, nullptr, Torvik::Trace::ERROR, "RGBEasyMonitor # Failed to resolve RGBSetOSDArea: "},
    {SCREEL_FAKE_RGBEASY, "fakeRgbLoadResult", Torvik::Trace::ERROR,
     "RGBEasyMonitor # Failed to initialize RGB driver"},
    {SCREEL_FAKE_RGBEASY, "fakeRgbInputsResult", Torvik::Trace::ERROR,
     "RGBEasyMonitor # Failed to get the number of inputs"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.message);
    RgbEasyFake fake(row.library);
    if (row.loadVar)
      fake.var<uint32_t>(row.loadVar) = 7;
    TestSupport::LogCapture log;
    auto library = RGBEasyLib::instance();
    library->initialise();
    EXPECT_EQ(library->inputCount(), 0u);
    EXPECT_TRUE(log.contains(row.severity, row.message)) << log.texts().join("\n").toStdString();
    VideoInput video = cardsVideo("Card Input 02", "p");
    library->identify(video);
    EXPECT_EQ(video.rgbIndex, -1);
    if (row.loadVar)
      fake.var<uint32_t>(row.loadVar) = 0;
  }
}

// A Magewell channel is announced with its size while locked and retracted
// otherwise; a channel that does not open leaves a plain input.
TEST(CaptureCards, MagewellSignal)
{
  auto api = std::make_shared<FakeMWCaptureApi>();
  api->channels.push_back({"\\\\?\\mw#ch0", cardsInfo(0, 0), {3, 1920, 1080}, true});
  api->channels.push_back({"\\\\?\\mw#ch1", cardsInfo(0, 1), {1, 0, 0}, true});
  MWCaptureApi::install(api);
  {
    auto enumerator = std::make_shared<CardsEnumerator>();
    enumerator->videos = {cardsVideo("MW 1", "@device:pnp:\\\\?\\mw#ch0"),
                          cardsVideo("MW 2", "@device:pnp:\\\\?\\mw#ch1"), cardsVideo("Camera", "cam")};
    VideoCaptureMonitor monitor(enumerator);
    ScreelCaptureTest::EventLog events(monitor);
    monitor.scanForTesting();
    QStringList lines = events.take();
    lines.sort();
    ASSERT_EQ(lines.size(), 2) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[0], "added video=@device_pnp_\\\\?\\mw#ch0 1920x1080 video=MW 1");
    EXPECT_EQ(lines[1], "added video=cam 0x0 video=Camera");

    api->channels[0].status.state = 2;
    api->channels[1].status = {3, 1280, 720};
    monitor.scanForTesting();
    lines = events.take();
    lines.sort();
    ASSERT_EQ(lines.size(), 2) << lines.join("\n").toStdString();
    EXPECT_EQ(lines[0], "added video=@device_pnp_\\\\?\\mw#ch1 1280x720 video=MW 2");
    EXPECT_EQ(lines[1], "removed video=@device_pnp_\\\\?\\mw#ch0");
    EXPECT_EQ(api->open, 0);
  }
  EXPECT_EQ(api->inits, 1);
  EXPECT_EQ(api->exits, 1);
  MWCaptureApi::install(nullptr);
}

// The cards are logged by the first monitor only; the stand-in logs nothing
// and leaves every input plain.
TEST(CaptureCards, MagewellCardsLoggedOnce)
{
  auto api = std::make_shared<FakeMWCaptureApi>();
  api->channels.push_back({"b0c0", cardsInfo(0, 0), {}, true});
  api->channels.push_back({"b0c1", cardsInfo(0, 1), {}, true});
  api->channels.push_back({"b1c0", cardsInfo(1, 0), {}, true});
  api->channels.push_back({"gone", cardsInfo(2, 0), {}, false});
  MWCaptureApi::install(api);
  TestSupport::LogCapture log;
  for (int i = 0; i < 2; ++i)
  {
    VideoCaptureMonitor monitor(std::make_shared<CardsEnumerator>());
    monitor.scanForTesting();
  }
  const QStringList lines = log.texts(Torvik::Trace::INFO).filter("Detected Magewell");
  ASSERT_EQ(lines.size(), 2) << log.texts().join("\n").toStdString();
  EXPECT_EQ(lines[0], "Detected Magewell Pro Capture Dual HDMI with fw-main and 2 channels, idx 0, sn B208-01, hw 2, "
                      "fw 70, driver 1312");
  EXPECT_EQ(lines[1], "Detected Magewell Pro Capture Dual HDMI with fw-main and 1 channel, idx 1, sn B208-01, hw 2, "
                      "fw 70, driver 1312");
  EXPECT_EQ(api->inits, 2);
  EXPECT_EQ(api->exits, 2);

  MWCaptureApi::install(nullptr);
  log.clear();
  auto enumerator = std::make_shared<CardsEnumerator>();
  enumerator->videos = {cardsVideo("MW 1", "@device:pnp:b0c0")};
  VideoCaptureMonitor monitor(enumerator);
  ScreelCaptureTest::EventLog events(monitor);
  monitor.scanForTesting();
  EXPECT_TRUE(log.texts(Torvik::Trace::INFO).filter("Magewell").isEmpty());
  const QStringList added = events.take();
  ASSERT_EQ(added.size(), 1);
  EXPECT_EQ(added[0], "added video=@device_pnp_b0c0 0x0 video=MW 1");
}
