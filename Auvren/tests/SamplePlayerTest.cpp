// The sample player: rendering at pitch 1, 2 and 0.5, loops, fades, seeks,
// polyphony, start times, loading on demand and the messages it sends.
#include "AuvrenTestSupport.hpp"

#include <Auvren/ModuleSamplePlayer.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/ThreadState.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sndfile.h>

using Auvren::ModuleSamplePlayer;
using AuvrenTest::tone;

namespace
{
  /// A player of `channels` outputs driven block by block with a fixed clock.
  struct Player
  {
    explicit Player(int channels = 2)
    {
      player.setId("sp");
      Torvik::BinaryData data;
      data.writeInt32(channels);
      data.rewind();
      player.eventProcess("channels", data);
      outs.assign(size_t(channels), std::vector<float>(128));
      for (auto& o : outs)
        pointers.push_back(o.data());
      player.setTimeForTesting(now);
    }
    /// A "playsample" message with the given name/value pairs (written by `fill`).
    template <typename F>
    void play(const QByteArray& file, F&& fill)
    {
      Torvik::BinaryData data;
      data.writeString(file);
      fill(data);
      data.writeString("end");
      data.rewind();
      player.eventProcess("playsample", data);
    }
    void command(const QByteArray& address, const std::function<void(Torvik::BinaryData&)>& fill)
    {
      Torvik::BinaryData data;
      fill(data);
      data.rewind();
      player.eventProcess(address, data);
    }
    /// Renders cycles until the loader delivered every waiting sample.
    void waitLoaded()
    {
      ASSERT_TRUE(TestSupport::waitUntil([&] {
        // A block of no frames only takes the finished loads over.
        player.process(nullptr, pointers.data(), 0, Auvren::CallbackTime{});
        return player.waitingVoiceCount() == 0;
      }));
    }
    std::vector<float> cycle(int channel = 0)
    {
      player.process(nullptr, pointers.data(), 128, Auvren::CallbackTime{});
      return outs[size_t(channel)];
    }
    std::vector<float> cycles(int count, int channel = 0)
    {
      std::vector<float> all;
      for (int i = 0; i < count; ++i)
      {
        auto block = cycle(channel);
        all.insert(all.end(), block.begin(), block.end());
      }
      return all;
    }

    Torvik::TimeStamp now = Torvik::TimeStamp(int64_t(1700000000) << 24);
    ModuleSamplePlayer player;
    std::vector<std::vector<float>> outs;
    std::vector<float*> pointers;
  };

  struct Files
  {
    Files()
    {
      EXPECT_TRUE(AuvrenTest::writeToneFile(mono(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 1000));
      EXPECT_TRUE(AuvrenTest::writeToneFile(shortLoop(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 44100, 100));
      EXPECT_TRUE(AuvrenTest::writeToneFile(stereo(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 1000));
      EXPECT_TRUE(AuvrenTest::writeToneFile(rate48k(), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 48000, 480));
    }
    QString mono() const { return dir.path() + "/mono.wav"; }
    QString shortLoop() const { return dir.path() + "/loop.wav"; }
    QString stereo() const { return dir.path() + "/stereo.wav"; }
    QString rate48k() const { return dir.path() + "/48k.wav"; }
    QTemporaryDir dir;
  };

  float sampleAt(int channel, int frame) { return 0.5f * tone(channel, uint64_t(frame)); }

  /// A second note of `file` (whose first note plays on output 0) on output
  /// 1: once loaded, the file was read once and both outputs play it.
  void secondNoteOnOutputOne(Player& p, const QByteArray& file)
  {
    p.play(file, [](Torvik::BinaryData& d) {
      d.writeString("targetchannel");
      d.writeInt32(1);
    });
    p.waitLoaded();
    EXPECT_EQ(p.player.loadCount(), 1);
    p.player.process(nullptr, p.pointers.data(), 128, Auvren::CallbackTime{});
    EXPECT_EQ(p.outs[0][10], sampleAt(0, 10));
    EXPECT_EQ(p.outs[1][10], sampleAt(0, 10));
  }
}

// Pitch 1 gives sample x gain exactly; 2 reads every second frame; 0.5 interpolates halfway.
TEST(ModuleSamplePlayer, RendersAtPitch)
{
  Files files;
  struct Row
  {
    const char* name;
    float pitch;
  };
  for (Row row : {Row{"pitch 1", 1.0f}, Row{"pitch 2", 2.0f}, Row{"pitch 0.5", 0.5f}})
  {
    SCOPED_TRACE(row.name);
    Player p;
    p.play(files.mono().toUtf8(), [&](Torvik::BinaryData& d) {
      d.writeString("gain");
      d.writeFloat32(0.75f);
      d.writeString("relpitch");
      d.writeFloat32(row.pitch);
    });
    p.waitLoaded();
    const auto out = p.cycles(2);
    bool exact = true;
    for (int t = 0; t < 256; ++t)
    {
      const double pos = double(t) * row.pitch;
      const int i = int(pos);
      const double u = pos - i;
      float expected =
        row.pitch == 1.0f ? sampleAt(0, t) * 0.75f : float((1 - u) * sampleAt(0, i) + u * sampleAt(0, i + 1)) * 0.75f;
      exact = exact && out[size_t(t)] == expected;
    }
    EXPECT_TRUE(exact);
  }
}

// A looping note restarts at frame 0; a stereo sample with channel -1 plays the average.
TEST(ModuleSamplePlayer, LoopsAndAveragesChannels)
{
  Files files;
  Player p;
  p.play(files.shortLoop().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("loop");
    d.writeInt32(1);
  });
  p.play(files.stereo().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("samplechannel");
    d.writeInt32(-1);
    d.writeString("targetchannel");
    d.writeInt32(1);
  });
  p.waitLoaded();
  p.player.setTimeForTesting(p.now);
  p.player.process(nullptr, p.pointers.data(), 128, Auvren::CallbackTime{});
  // The sample ends inside the block; the loop restarts with the next block.
  EXPECT_EQ(p.outs[0][99], sampleAt(0, 99));
  EXPECT_EQ(p.outs[0][100], 0.0f);
  EXPECT_EQ(p.outs[1][5], (sampleAt(0, 5) + sampleAt(1, 5)) * 0.5f);
  p.player.process(nullptr, p.pointers.data(), 128, Auvren::CallbackTime{});
  EXPECT_EQ(p.outs[0][0], sampleAt(0, 0));
  EXPECT_EQ(p.outs[0][27], sampleAt(0, 27));
  EXPECT_EQ(p.player.activeVoiceCount(), 2);
}

// A stop fades over 882 samples and ends the voice when the countdown runs
// out, also for a looping note; its note then reads as not playing.
TEST(ModuleSamplePlayer, StopFadesOver882Samples)
{
  Files files;
  Player p;
  p.play(files.mono().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("loop");
    d.writeInt32(1);
    d.writeString("note-id");
    d.writeInt32(7);
  });
  p.waitLoaded();
  p.command("stop-sample", [](Torvik::BinaryData& d) {
    d.writeString("note-id");
    d.writeInt32(7);
    d.writeString("end");
  });
  const auto out = p.cycles(6);
  EXPECT_EQ(p.player.activeVoiceCount(), 1);
  const double step = -1.0 / 882.0;
  EXPECT_NEAR(out[441], sampleAt(0, 441) * (1 + 441 * step), 1e-5);
  p.cycle();
  EXPECT_EQ(p.player.activeVoiceCount(), 0);
}

// A play-head change with 0.01 s fades out over 220 samples, jumps, and fades in over 220.
TEST(ModuleSamplePlayer, SeekFadesOutAndIn)
{
  Files files;
  Player p;
  p.play(files.mono().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("note-id");
    d.writeInt32(3);
  });
  p.waitLoaded();
  p.command("voice/3/control", [](Torvik::BinaryData& d) {
    d.writeString("playhead-seconds");
    d.writeFloat32(500.0f / 44100.0f);
    d.writeString("interpolation-time");
    d.writeFloat32(0.01f);
    d.writeString("end");
  });
  const auto out = p.cycles(4);
  const int seek = int(uint32_t(500.0f / 44100.0f * 44100.0f));
  // Fade out: gain 1 - t/220 on frames 0..219, then silence until the jump at the cycle's end.
  EXPECT_NEAR(out[110], sampleAt(0, 110) * 0.5, 1e-4);
  EXPECT_EQ(out[230], 0.0f);
  // The jump happens at the end of the second cycle (countdown 220 = 128 + 92); fade-in over 220.
  EXPECT_EQ(out[256], 0.0f);
  EXPECT_NEAR(out[256 + 110], sampleAt(0, seek + 110) * 0.5, 2e-3);
  EXPECT_NEAR(out[256 + 230], sampleAt(0, seek + 230), 1e-5);
}

// The 257th note finds no voice.
TEST(ModuleSamplePlayer, OutOfPolyphony)
{
  TestSupport::LogCapture log;
  Files files;
  Player p;
  for (int i = 0; i < 256; ++i)
    p.play(files.shortLoop().toUtf8(), [](Torvik::BinaryData& d) {
      d.writeString("loop");
      d.writeInt32(1);
    });
  EXPECT_EQ(p.player.activeVoiceCount(), 256);
  EXPECT_FALSE(log.contains("Out of polyphony"));
  p.play(files.shortLoop().toUtf8(), [](Torvik::BinaryData&) {});
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "ModuleSamplePlayer::eventProcess # Out of polyphony"));
  EXPECT_EQ(p.player.activeVoiceCount(), 256);
}

// A note one second ahead stays silent until the player's time reaches it.
TEST(ModuleSamplePlayer, StartTimeAhead)
{
  Files files;
  Player p;
  const Torvik::TimeStamp start = p.now + Torvik::TimeStamp::ticksPerSecond();
  p.play(files.mono().toUtf8(), [&](Torvik::BinaryData& d) {
    d.writeString("time");
    d.writeTimeStamp(start);
  });
  p.waitLoaded();
  const auto silent = p.cycles(3);
  EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
  p.player.setTimeForTesting(start);
  const auto out = p.cycle();
  EXPECT_EQ(out[0], sampleAt(0, 0));
  EXPECT_EQ(out[127], sampleAt(0, 127));
}

// Two notes for a file not yet loaded cause one load and both play it;
// a bad sample channel or a negative pitch is refused.
TEST(ModuleSamplePlayer, OneLoadForTwoNotesAndRefusals)
{
  TestSupport::LogCapture log;
  Files files;
  Player p;
  p.play(files.mono().toUtf8(), [](Torvik::BinaryData&) {});
  secondNoteOnOutputOne(p, files.mono().toUtf8());
  p.play(files.stereo().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("samplechannel");
    d.writeInt32(-2);
  });
  p.play(files.mono().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("relpitch");
    d.writeFloat32(-1.0f);
  });
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter("Refused").size(), 2);
  p.cycle();
  EXPECT_EQ(p.player.activeVoiceCount(), 2);
}

// A second note for a file whose load has ended but that the next cycle has
// not handed over yet joins that load: the file is read once.
TEST(ModuleSamplePlayer, NoteAfterTheLoadBeforeItsHandOverReadsTheFileOnce)
{
  Files files;
  Player p;
  p.play(files.mono().toUtf8(), [](Torvik::BinaryData&) {});
  ASSERT_TRUE(TestSupport::waitUntil([&] { return p.player.loadCount() == 1; }));
  // The loader sleeps again once it has marked the load done.
  const std::vector<int> loader = TestSupport::threadsNamed("SamplePlayerBGL");
  ASSERT_EQ(loader.size(), 1u);
  ASSERT_TRUE(TestSupport::waitUntilBlocked(loader));
  secondNoteOnOutputOne(p, files.mono().toUtf8());
}

namespace
{
  /// Stands in for a player in the network and records the messages it gets.
  class MessageProbe : public Auvren::Module
  {
  public:
    void process(float**, float**, int, const Auvren::CallbackTime&) override {}
    bool prepare(int&, int& out) override
    {
      out = 0;
      return true;
    }
    void eventProcess(const QByteArray& address, Torvik::BinaryData& data) override
    {
      addresses.push_back(address);
      QByteArray name;
      data.readString(name);
      while (data.pos() < data.total())
      {
        QByteArray key;
        if (!data.readString(key) || key == "end")
          break;
        if (key == "relpitch")
          relpitch = data.readFloat32();
        else
          data.readInt64();
      }
    }
    std::vector<QByteArray> addresses;
    float relpitch = 0;
  };
}

// playSample of a 48000 Hz file sends relpitch 48000/44100; stopSample(0) sends nothing.
TEST(ModuleSamplePlayer, PlaySampleSendsFileRatePitch)
{
  TestSupport::LogCapture log;
  Files files;
  AuvrenTest::OfflineNetwork net(2);
  auto probe = std::make_shared<MessageProbe>();
  probe->setId("probe");
  net.add(probe);
  net.cycle();
  ModuleSamplePlayer player;
  player.setId("probe");
  auto note = player.playSample(files.rate48k().toUtf8(), 1.0f, 1.0f, 0, 0, false, 0);
  EXPECT_TRUE(note.isPlaying());
  EXPECT_GT(note.noteId(), 0);
  player.stopSample(0);
  net.cycle();
  EXPECT_EQ(probe->addresses, (std::vector<QByteArray>{"playsample"}));
  EXPECT_FLOAT_EQ(probe->relpitch, 48000.0f / 44100.0f);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "ModuleSamplePlayer::stopSample # Invalid note id 0"));
  auto missing = player.playSample(QByteArray("/no/such/file.wav"), 1.0f, 1.0f, 0, 0, false, 0);
  EXPECT_EQ(missing.noteId(), -1);
}

// Preloading keeps free slots, so a later load on demand still succeeds.
TEST(ModuleSamplePlayer, LoadSamplesKeepsFreeSlots)
{
  Files files;
  Player p;
  EXPECT_TRUE(p.player.addSample(files.stereo(), "pre"));
  EXPECT_FALSE(p.player.addSample("/no/such.wav", "none"));
  p.player.loadSamples();
  p.play("pre", [](Torvik::BinaryData&) {});
  EXPECT_EQ(p.cycle()[3], sampleAt(0, 3));
  p.play(files.mono().toUtf8(), [](Torvik::BinaryData& d) {
    d.writeString("targetchannel");
    d.writeInt32(1);
  });
  p.waitLoaded();
  EXPECT_EQ(p.cycle(1)[0], sampleAt(0, 0));
}
