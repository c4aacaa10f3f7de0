// The capture scan over an enumerator with the "video=" naming: pairing
// scores, matching, merging, hints, removals and the events they give.
#include "CaptureEvents.hpp"

#include <Screel/capture/CaptureEnumerator.hpp>
#include <Screel/capture/CaptureSource.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace
{
  using Screel::AudioInput;
  using Screel::VideoInput;

  /// Signal states of card-like sources, by video device path.
  struct DiscoverySignals
  {
    std::map<QString, Screel::Source::SignalInfo> byPath;
  };

  class DiscoverySignalSource : public Screel::Source
  {
  public:
    DiscoverySignalSource(const VideoInput& v, const AudioInput& a, std::shared_ptr<DiscoverySignals> s)
      : Source(v, a), m_signals(std::move(s))
    {
    }
    SignalInfo signalInfo() const override { return m_signals->byPath.at(video.devicePath); }

  private:
    std::shared_ptr<DiscoverySignals> m_signals;
  };

  class DiscoveryEnumerator : public Screel::CaptureEnumerator
  {
  public:
    std::vector<VideoInput> videoInputs() override { return videos; }
    std::vector<AudioInput> audioInputs() override { return audios; }
    QStringList busRelations(const QString& instanceId) override
    {
      ++relationQueries;
      return relations.value(instanceId);
    }
    std::unique_ptr<Screel::Source> createSource(const VideoInput& v, const AudioInput& a) override
    {
      if (cardSignals->byPath.count(v.devicePath))
        return std::make_unique<DiscoverySignalSource>(v, a, cardSignals);
      return CaptureEnumerator::createSource(v, a);
    }

    std::vector<VideoInput> videos;
    std::vector<AudioInput> audios;
    QMap<QString, QStringList> relations;
    int relationQueries = 0;
    std::shared_ptr<DiscoverySignals> cardSignals = std::make_shared<DiscoverySignals>();
  };

  const QString s_camGuid = QStringLiteral("{6994AD05-93EF-11D0-A3CC-00A0C9223196}");

  VideoInput discoveryCamera(const QString& name, const QString& id)
  {
    VideoInput v;
    v.name = name;
    v.devicePath = QStringLiteral("@device:pnp:\\\\?\\usb#%1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global").arg(id);
    v.instanceId = QStringLiteral("usb\\") + id;
    return v;
  }

  AudioInput discoveryMicrophone(const QString& name, const QString& tail)
  {
    AudioInput a;
    a.name = name;
    a.devicePath = QStringLiteral("@device:cm:{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_") + tail;
    return a;
  }

  struct DiscoveryFixture
  {
    TestSupport::LogCapture log;
    std::shared_ptr<DiscoveryEnumerator> enumerator = std::make_shared<DiscoveryEnumerator>();
    std::shared_ptr<Screel::VideoCaptureMonitor> monitor = std::make_shared<Screel::VideoCaptureMonitor>(enumerator);
    ScreelCaptureTest::EventLog events{*monitor};
  };
}

// Without audio devices every camera is a plain source, announced at the
// scan that first sees it at 0 x 0, with ':' turned into '_' in its device
// string and never a size change afterwards.
TEST(CaptureDiscovery, CamerasWithoutAudioArePlainSources)
{
  DiscoveryFixture f;
  TestSupport::LogCapture& log = f.log;
  f.enumerator->videos = {discoveryCamera("Front: Cam", "vid_1&pid_2&mi_00#6&1&0&0000"),
                          discoveryCamera("Back", "vid_3&pid_4&mi_00#6&2&0&0000")};
  f.monitor->scanForTesting();
  const QString front = "video=@device_pnp_\\\\?\\usb#vid_1&pid_2&mi_00#6&1&0&0000#{65e8773d-8f56-11d0-a3b9-"
                        "00a0c9223196}\\global";
  const QString back = "video=@device_pnp_\\\\?\\usb#vid_3&pid_4&mi_00#6&2&0&0000#{65e8773d-8f56-11d0-a3b9-"
                       "00a0c9223196}\\global";
  // The current list is in source order: by device path.
  EXPECT_EQ(f.events.take(),
            (QStringList{"added " + front + " 0x0 video=Front_ Cam", "added " + back + " 0x0 video=Back"}));
  EXPECT_EQ(ScreelCaptureTest::describe(f.monitor->sources()),
            (QStringList{front + " 0x0 video=Front_ Cam", back + " 0x0 video=Back"}));
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "Detected video capture source video=Back [" + back + "], 0x0"));
  EXPECT_TRUE(log.contains(Torvik::Trace::DEBUG, "VideoCaptureMonitor # addSource " + back + " 0x0"));
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList());
}

// The pairing score: the name rule, the bus-relation GUID (20 for a single
// relation, 10 each otherwise), +2 for the pairing of the last scan and +3
// for a hint.
TEST(CaptureDiscovery, PairScores)
{
  DiscoveryFixture f;
  const VideoInput cam = discoveryCamera("Cam", "vid_1&pid_2&mi_00#6&1&0&0000");
  VideoInput twoRelations = discoveryCamera("Other", "vid_5&pid_6&mi_00#6&3&0&0000");
  const VideoInput hubCamera = discoveryCamera("QCMEVB", "vid_7&pid_8&mi_00#6&4&0&0000");
  VideoInput noInstance = discoveryCamera("Cam", "x");
  noInstance.instanceId.clear();
  const AudioInput guidMic = discoveryMicrophone("Microphone (Cam)", s_camGuid);
  const AudioInput plainMic = discoveryMicrophone("Line In", "1");
  const AudioInput hubMic = discoveryMicrophone("Array (Surface Hub)", "2");
  // Relations are upper-cased before the GUID is looked for.
  f.enumerator->relations[cam.instanceId] = QStringList{"SWD\\MMDEVAPI\\" + s_camGuid.toLower()};
  f.enumerator->relations[twoRelations.instanceId] = QStringList{"SWD\\A\\" + s_camGuid, "SWD\\B\\" + s_camGuid};
  struct Row
  {
    const char* what;
    VideoInput video;
    AudioInput audio;
    float expected;
  };
  const Row rows[] = {
    {"name and single relation", cam, guidMic, 30.0f},
    {"single relation without name", cam, plainMic, 0.0f},
    {"two relations, both with the GUID", twoRelations, guidMic, 20.0f},
    {"name only", noInstance, guidMic, 10.0f},
    {"QCMEVB rule", hubCamera, hubMic, 10.0f},
    {"QCMEVB without the hub", hubCamera, plainMic, 0.0f},
  };
  for (const Row& row : rows)
    EXPECT_EQ(f.monitor->scorePairForTesting(row.video, row.audio), row.expected) << row.what;
  // Bus relations are asked once per instance id.
  const int queries = f.enumerator->relationQueries;
  (void)f.monitor->scorePairForTesting(cam, plainMic);
  EXPECT_EQ(f.enumerator->relationQueries, queries);

  // A pairing chosen at one scan scores 2 more at the next.
  f.enumerator->videos = {noInstance};
  f.enumerator->audios = {guidMic};
  f.monitor->scanForTesting();
  EXPECT_EQ(f.monitor->scorePairForTesting(noInstance, guidMic), 12.0f);
  // A hint by display label adds 3 until the next scan.
  f.monitor->addHint("video=Line In Camera:audio=Line In");
  VideoInput lineCam = noInstance;
  lineCam.name = "Line In Camera";
  lineCam.devicePath = "@device:pnp:line";
  EXPECT_EQ(f.monitor->scorePairForTesting(lineCam, plainMic), 3.0f);
  f.monitor->scanForTesting();
  EXPECT_EQ(f.monitor->scorePairForTesting(lineCam, plainMic), 0.0f);
}

// Two cameras wanting one microphone: the higher score wins; with equal
// scores the camera enumerated first, and the other takes its next choice.
TEST(CaptureDiscovery, TwoCamerasOneMicrophone)
{
  DiscoveryFixture f;
  const VideoInput first = discoveryCamera("Cam", "vid_1#a");
  const VideoInput second = discoveryCamera("Cam", "vid_1#b");
  const AudioInput mic = discoveryMicrophone("Cam Microphone", "1");
  const AudioInput line = discoveryMicrophone("Line", "2");
  f.enumerator->videos = {second, first};
  f.enumerator->audios = {mic, line};
  f.monitor->scanForTesting();
  Screel::Source pairSecond(second, mic);
  Screel::Source plainFirst(first, AudioInput{});
  const QString secondString = deviceString(pairSecond, Screel::DeviceStringForm::DIRECTSHOW);
  const QString firstString = deviceString(plainFirst, Screel::DeviceStringForm::DIRECTSHOW);
  EXPECT_TRUE(secondString.endsWith(":audio=@device_cm_{33D9A762-90C8-11D0-BD43-00A0C911CE86}\\wave_1"))
    << secondString.toStdString();
  EXPECT_EQ(f.events.take(), (QStringList{"added " + firstString + " 0x0 video=Cam",
                                          "added " + secondString + " 0x0 video=Cam:audio=Cam Microphone"}));

  // The first camera's microphone relation makes its pair the better one.
  DiscoveryFixture g;
  g.enumerator->videos = {second, first};
  g.enumerator->audios = {mic};
  g.enumerator->relations[first.instanceId] = QStringList{"X\\" + s_camGuid};
  AudioInput guidMic = mic;
  guidMic.devicePath += s_camGuid;
  g.enumerator->audios = {guidMic};
  g.monitor->scanForTesting();
  const QString won = deviceString(Screel::Source(first, guidMic), Screel::DeviceStringForm::DIRECTSHOW);
  const QString lost = deviceString(Screel::Source(second, AudioInput{}), Screel::DeviceStringForm::DIRECTSHOW);
  EXPECT_EQ(g.events.take(),
            (QStringList{"added " + won + " 0x0 video=Cam:audio=Cam Microphone", "added " + lost + " 0x0 video=Cam"}));
}

// A source with a signal of its own: announced with its size, size changes,
// retracted without signal, and removed again when its device goes while
// retracted.
TEST(CaptureDiscovery, SignalComesChangesAndGoes)
{
  DiscoveryFixture f;
  const VideoInput card = discoveryCamera("Card", "card#1");
  f.enumerator->videos = {card};
  auto& signal = f.enumerator->cardSignals->byPath[card.devicePath];
  signal = {Geomi::Vector2T<int>(0, 0), false};
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList());
  EXPECT_TRUE(f.monitor->sources().isEmpty());

  const QString device = deviceString(Screel::Source(card, AudioInput{}), Screel::DeviceStringForm::DIRECTSHOW);
  signal = {Geomi::Vector2T<int>(1280, 720), true};
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList{"added " + device + " 1280x720 video=Card"});
  signal = {Geomi::Vector2T<int>(1920, 1080), true};
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList{"changed " + device + " 1920x1080"});
  EXPECT_EQ(ScreelCaptureTest::describe(f.monitor->sources()), QStringList{device + " 1920x1080 video=Card"});
  signal = {Geomi::Vector2T<int>(0, 0), false};
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList{"removed " + device});
  EXPECT_TRUE(f.monitor->sources().isEmpty());
  f.enumerator->videos.clear();
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList{"removed " + device});
}

// `removeSource` with a published string forgets the source without an
// event; the next scan announces it again. Strings that do not parse, or
// whose video part is empty, change nothing.
TEST(CaptureDiscovery, RemoveSourceAndStringsThatDoNotParse)
{
  DiscoveryFixture f;
  const VideoInput cam = discoveryCamera("Cam", "vid_1#a");
  const AudioInput mic = discoveryMicrophone("Cam Mic", "1");
  f.enumerator->videos = {cam};
  f.enumerator->audios = {mic};
  f.monitor->scanForTesting();
  const QString device = deviceString(Screel::Source(cam, mic), Screel::DeviceStringForm::DIRECTSHOW);
  const QString added = "added " + device + " 0x0 video=Cam:audio=Cam Mic";
  EXPECT_EQ(f.events.take(), QStringList{added});

  for (const QString& text : {QString("garbage"), QString("video=:audio=Cam Mic"), QString("video=Cam"),
                              QString("video=Nobody:audio=Cam Mic"), QString()})
    f.monitor->removeSource(text);
  f.monitor->scanForTesting();
  EXPECT_EQ(f.events.take(), QStringList()) << "no request designates the source";

  f.monitor->addHint("video=Cam");
  f.monitor->addHint("audio=Cam Mic");
  EXPECT_EQ(f.monitor->hintCountForTesting(), 0);

  // By the published device string, then by the display label.
  for (const QString& text : {device, QString("video=Cam:audio=Cam Mic")})
  {
    f.monitor->removeSource(text);
    f.monitor->scanForTesting();
    EXPECT_EQ(f.events.take(), QStringList{added}) << text.toStdString();
  }
}

// The identity strings and the parser on their own.
TEST(CaptureDiscovery, IdentityStrings)
{
  Screel::Source s = Screel::parseSourceString("video=A b:audio=c:d");
  EXPECT_EQ(s.video.name, "A b");
  EXPECT_EQ(s.audio.name, "c:d");
  EXPECT_TRUE(Screel::isValid(s));
  EXPECT_FALSE(Screel::isValid(Screel::parseSourceString("video=A b")));
  EXPECT_FALSE(Screel::isValid(Screel::parseSourceString("video=a:b:audio=c")));

  VideoInput named;
  named.name = "No: path";
  AudioInput waveOnly;
  waveOnly.name = "Mic";
  waveOnly.waveInId = 2;
  const Screel::Source byName(named, waveOnly);
  EXPECT_EQ(deviceString(byName, Screel::DeviceStringForm::DIRECTSHOW), "video=No_ path");
  EXPECT_EQ(displayLabel(byName), "video=No_ path");
  EXPECT_EQ(deviceString(byName, Screel::DeviceStringForm::DEVICE_PATH), "No: path");

  // Order: inputs with paths first; audio by path, then wave id, then name.
  AudioInput byId = waveOnly;
  byId.waveInId = 1;
  AudioInput noId = waveOnly;
  noId.waveInId = -1;
  EXPECT_TRUE(Screel::sourceOrder(Screel::Source(named, byId), Screel::Source(named, waveOnly)));
  EXPECT_TRUE(Screel::sourceOrder(Screel::Source(named, waveOnly), Screel::Source(named, noId)));
  VideoInput withPath = named;
  withPath.devicePath = "z";
  EXPECT_TRUE(Screel::sourceOrder(Screel::Source(withPath, noId), Screel::Source(named, byId)));
  EXPECT_TRUE(Screel::Source(withPath, AudioInput{}) == Screel::Source(withPath, AudioInput{}));
  VideoInput renamed = withPath;
  renamed.name = "other";
  EXPECT_TRUE(renamed == withPath) << "equal by path when either has one";
}
