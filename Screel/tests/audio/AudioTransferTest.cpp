#include <Screel/audio/AudioTransfer.hpp>
#include <Screel/framework/AVSync.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
  using Screel::AudioTransfer;
  using Screel::AVSync;
  using Torvik::TimeStamp;

  /// The collector's limiter looks 29 samples ahead, so the output is that late.
  constexpr int kCollectorDelay = 29;
  constexpr int kBlock = 128;
  const TimeStamp kAudioT0 = TimeStamp::createDHMS(20000, 12, 0, 0);

  /// Input sample k carries a value that names it (never 0, below full scale).
  float sampleValue(int k) { return 0.001f + float(k) * 0.000005f; }

  /// The input sample a value names, or -1 for silence.
  int sampleIndex(float v)
  {
    if (v == 0.0f)
      return -1;
    return int(std::lround((double(v) - 0.001) / 0.000005));
  }

  /// A transfer of one channel in a fresh offline network of two channels,
  /// cycled block by block with output times that follow the clock exactly.
  struct TransferRig
  {
    TransferRig()
    {
      network = Auvren::DSPNetwork::instance();
      network->startForTesting(2);
      out.assign(2 * kBlock, 0.0f);
      network->collect()->setInterleavedBuffer(out.data());
      transfer = std::make_shared<AudioTransfer>(nullptr, 1, sync);
      transfer->setId("transfer-test");
      auto item = std::make_shared<Auvren::DSPNetwork::Item>();
      item->setModule(std::shared_ptr<Auvren::Module>(transfer));
      item->setTargetChannel(0);
      item->setUsePanner(false);
      network->addModule(item);
    }
    ~TransferRig()
    {
      Auvren::DSPNetwork::markDone(transfer);
      network->doCycle(kBlock, Auvren::CallbackTime{});
      network->flushAudioThreadWork();
    }

    /// Playing from position 0 at kAudioT0.
    void play(double position = 0.0)
    {
      AVSync::Snapshot s;
      s.baseTime = kAudioT0;
      s.position = position;
      s.playMode = AVSync::PLAY;
      s.generation = sync->generation();
      sync->set(s);
    }

    /// Commits `count` slots of `samples` samples each, media times following
    /// on from `startTime` (the first call) and numbered on from the last one.
    void fill(int count, int samples, double startTime, int generation = 0)
    {
      if (std::isnan(nextTime))
        nextTime = startTime;
      std::vector<float> plane(size_t(samples), 0.0f);
      for (int i = 0; i < count; ++i)
      {
        AudioTransfer::Slot* slot = transfer->acquireSlot(1 << 30);
        ASSERT_NE(slot, nullptr);
        for (int k = 0; k < samples; ++k)
          plane[size_t(k)] = sampleValue(nextSample + k);
        const float* planes[] = {plane.data()};
        AudioTransfer::fillSlotFromPlanar(*slot, {nextTime, generation}, 1, samples, planes);
        transfer->commit(samples);
        nextSample += samples;
        nextTime += double(samples) / 44100.0;
      }
    }

    /// Runs `blocks` cycles; the output of channel 0 is appended to `played`.
    void cycle(int blocks, int flags = 0)
    {
      for (int b = 0; b < blocks; ++b)
      {
        Auvren::CallbackTime time;
        const double seconds = double(cycles) * kBlock / 44100.0;
        time.outputTime = kAudioT0 + TimeStamp(int64_t(std::llround(seconds * TimeStamp::FRACTIONS_PER_SECOND)));
        time.flags = flags;
        network->doCycle(kBlock, time);
        for (int k = 0; k < kBlock; ++k)
          played.push_back(out[size_t(2 * k)]);
        ++cycles;
      }
    }

    /// The output sample at which input sample `first` appeared (without the collector's delay), or -1.
    int outputIndexOf(int first) const
    {
      for (size_t i = 0; i < played.size(); ++i)
        if (sampleIndex(played[i]) == first)
          return int(i) - kCollectorDelay;
      return -1;
    }
    /// The first input sample heard, or -1.
    int firstHeard() const
    {
      for (float v : played)
        if (v != 0.0f)
          return sampleIndex(v);
      return -1;
    }

    std::shared_ptr<Auvren::DSPNetwork> network;
    std::shared_ptr<AVSync> sync = std::make_shared<AVSync>();
    std::shared_ptr<AudioTransfer> transfer;
    std::vector<float> out;
    std::vector<float> played;
    int cycles = 0;
    int nextSample = 0;
    double nextTime = std::nan("");
  };
}

// The first block after play starts evaluates the offset without tolerance
// and corrects at once: late audio is dropped, early audio waits in silence.
TEST(AudioTransfer, ResyncCorrectsAtOnce)
{
  struct Row
  {
    const char* name;
    /// Media time of the first sample; the clock is at 0 on the first block.
    double start;
    /// The input sample heard first, and the output sample it lands on.
    int firstHeard;
    int landsAt;
  };
  const Row rows[] = {
    {"0.3 s late drops 13230 samples", -0.3, 13230, 0},
    {"0.1 s late drops 4410 samples", -0.1, 4410, 0},
    {"0.3 s early inserts 13230 samples of silence", 0.3, 0, 13230},
    {"in step plays at once", 0.0, 0, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TransferRig rig;
    rig.fill(100, 1024, row.start);
    rig.play();
    rig.cycle(120);
    EXPECT_EQ(rig.firstHeard(), row.firstHeard);
    EXPECT_NEAR(rig.outputIndexOf(row.firstHeard), row.landsAt, 1);
    // From there on the samples follow one another.
    const int at = rig.outputIndexOf(row.firstHeard) + kCollectorDelay;
    ASSERT_GE(at, 0);
    EXPECT_EQ(sampleIndex(rig.played[size_t(at) + 1000]), row.firstHeard + 1000);
  }
}

// Paused: silence, nothing consumed; playing again evaluates at once.
TEST(AudioTransfer, PauseGivesSilenceAndResync)
{
  TransferRig rig;
  rig.fill(20, 1024, -0.1);
  rig.play();
  rig.sync->setPlayMode(AVSync::PAUSE, kAudioT0);
  const float before = rig.transfer->bufferedSeconds();
  rig.cycle(10);
  EXPECT_EQ(rig.firstHeard(), -1);
  EXPECT_EQ(rig.transfer->bufferedSeconds(), before);
  rig.play();
  rig.cycles = 0;
  rig.played.clear();
  rig.cycle(10);
  EXPECT_EQ(rig.firstHeard(), 4410);
}

// Over a three-second window an offset of +0.1 s stays within tolerance;
// +0.3 s is dropped at the window's end.
TEST(AudioTransfer, DriftWindowTolerance)
{
  struct Row
  {
    const char* name;
    double late;
    bool dropped;
  };
  const Row rows[] = {{"+0.1 s is tolerated", 0.1, false}, {"+0.3 s is dropped", 0.3, true}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TransferRig rig;
    rig.fill(150, 1024, 0.0);
    rig.play();
    rig.cycle(1);
    // The clock jumps ahead: the audio now plays `late` seconds late.
    rig.play(row.late);
    int expected = kBlock;
    bool jumped = false;
    for (int b = 1; b < 1100; ++b)
    {
      if (rig.transfer->bufferedSeconds() < 1.5f)
        rig.fill(50, 1024, 0.0);
      rig.cycle(1);
      const int heard = sampleIndex(rig.played.back());
      if (heard != expected + kBlock - 1 - kCollectorDelay && b > 1)
        jumped = true;
      expected += kBlock;
    }
    EXPECT_EQ(jumped, row.dropped);
  }
}

// Slots of an older generation are skipped unplayed; newer ones play.
TEST(AudioTransfer, OlderGenerationsAreSkipped)
{
  TransferRig rig;
  rig.sync->startGeneration(4);
  rig.fill(2, 1024, 0.0, 3);
  rig.fill(2, 1024, 0.0, 5);
  rig.sync->update([](AVSync::Snapshot& s) {
    s.playMode = AVSync::PLAY;
    s.baseTime = kAudioT0;
  });
  rig.cycle(4);
  EXPECT_EQ(rig.firstHeard(), 2048);
}

// Scrubbing: 0.35 of the gain until more than 1837.5 samples played in the
// generation, silence afterwards until the next generation.
TEST(AudioTransfer, ScrubbingPlaysShortSlices)
{
  TransferRig rig;
  rig.transfer->setRealTimeSeeking(true);
  rig.fill(10, 1024, 0.0);
  rig.sync->update([](AVSync::Snapshot& s) { s.playMode = AVSync::PLAY; });
  rig.cycle(30);
  int heard = 0;
  for (size_t i = 0; i < rig.played.size(); ++i)
    if (rig.played[i] != 0.0f)
    {
      ++heard;
      EXPECT_FLOAT_EQ(rig.played[i], sampleValue(int(i) - kCollectorDelay) * 0.35f);
    }
  // 15 blocks: after 14 (1792 samples) the budget is not yet spent.
  EXPECT_EQ(heard, 15 * kBlock);
  rig.sync->startGeneration(1);
  rig.fill(2, 1024, 0.0, 1);
  rig.played.clear();
  rig.cycle(4);
  EXPECT_NE(rig.firstHeard(), -1);
}

// Running dry counts silence until the decoder finished; then playback ends by itself.
TEST(AudioTransfer, UnderrunsAndFinish)
{
  TransferRig rig;
  rig.fill(1, 256, 0.0);
  rig.sync->update([](AVSync::Snapshot& s) { s.playMode = AVSync::PLAY; });
  const uint64_t before = AudioTransfer::bufferUnderrun();
  rig.cycle(4);
  EXPECT_EQ(AudioTransfer::bufferUnderrun() - before, uint64_t(4 * kBlock - 256));
  rig.transfer->setDecoderFinished(true);
  rig.cycle(2);
  EXPECT_EQ(AudioTransfer::bufferUnderrun() - before, uint64_t(4 * kBlock - 256));
  EXPECT_FALSE(rig.transfer->playbackEnabled());
}

// With no room, a producer gets no slot unless late slots can be dropped.
TEST(AudioTransfer, AcquireSlotDropsOnlyLateAudio)
{
  TransferRig rig;
  rig.fill(2, 1024, 0.0);
  // The clock is playing from now, so nothing is late yet.
  AVSync::Snapshot s;
  s.baseTime = TimeStamp::currentTime();
  s.position = 0.0;
  s.playMode = AVSync::PLAY;
  rig.sync->set(s);
  EXPECT_EQ(rig.transfer->acquireSlot(1024), nullptr);
  EXPECT_FLOAT_EQ(rig.transfer->bufferedSeconds(), 2048.0f / 44100.0f);
  // A playing clock without a position says nothing about lateness.
  rig.sync->startGeneration(0);
  EXPECT_EQ(rig.transfer->acquireSlot(1024), nullptr);
  EXPECT_FLOAT_EQ(rig.transfer->bufferedSeconds(), 2048.0f / 44100.0f);
  // Ten seconds on, both slots ended long ago: they are dropped and a slot is free.
  s.position = 10.0;
  rig.sync->set(s);
  EXPECT_NE(rig.transfer->acquireSlot(1024), nullptr);
  EXPECT_EQ(rig.transfer->bufferedSeconds(), 0.0f);
}

// A clock without a position never causes a correction.
TEST(AudioTransfer, NoPositionNoCorrection)
{
  TransferRig rig;
  rig.fill(4, 1024, 5.0);
  rig.sync->update([](AVSync::Snapshot& s) { s.playMode = AVSync::PLAY; });
  rig.cycle(4);
  EXPECT_EQ(rig.firstHeard(), 0);
  EXPECT_EQ(rig.outputIndexOf(0), 0);
}

// A slot taken but given back without samples stays out of the ring: the
// slot committed next is played right after the one before it.
TEST(AudioTransfer, ReleasedSlotIsNotPlayed)
{
  TransferRig rig;
  rig.fill(1, 1024, 0.0);
  // A stale block in the slot that is taken and given back: if it were
  // played, its samples would be heard between the committed ones.
  AudioTransfer::Slot* taken = rig.transfer->acquireSlot(1 << 30);
  ASSERT_NE(taken, nullptr);
  std::vector<float> stale(1024, 0.5f);
  const float* stalePlanes[] = {stale.data()};
  AudioTransfer::fillSlotFromPlanar(*taken, {0.0, 0}, 1, 1024, stalePlanes);
  rig.transfer->releaseSlot();
  rig.fill(1, 1024, 0.0);
  rig.play();
  rig.cycle(17);
  std::vector<int> heard;
  for (float v : rig.played)
    if (v != 0.0f)
      heard.push_back(v == 0.5f ? -2 : sampleIndex(v));
  ASSERT_EQ(heard.size(), 2048u);
  for (int k = 0; k < 2048; ++k)
    ASSERT_EQ(heard[size_t(k)], k) << "at " << k;
}
