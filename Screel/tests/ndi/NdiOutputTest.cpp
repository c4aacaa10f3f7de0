/*
 * Checks the NDI sender from creation to destruction against a fake runtime that copies whatever
 * it is sent. Video goes in through pushVideo and audio through the output tap; a worker thread
 * turns both into NDI calls, so tests poll the statistics or the fake's records before comparing.
 * Pausing the worker lets a test fill the video slot or the audio ring in a known order, and a
 * clock set by the test makes the rate limit independent of real time. Recorded frames are read
 * under the fake's mutex.
 */
#include "ndi/FakeNdiApi.hpp"

#include <Screel/ndi/NdiOutput.hpp>
#include <Screel/ndi/NdiRuntime.hpp>

#include <Auvren/OutputTap.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <atomic>

namespace
{
  using Screel::NdiOutput;
  using Screel::NdiRuntime;
  using ScreelTest::FakeNdiApi;

  struct NdiSenderRig
  {
    explicit NdiSenderRig(NdiOutput::Config config = defaultConfig())
    {
      runtime = NdiRuntime::createForTesting(api);
      auto created = NdiOutput::create(runtime, config);
      // The error may be read only when there is no value, hence the choice inside the message. On
      // failure `output` stays null.
      EXPECT_TRUE(created.has_value()) << (created ? std::string() : created.error().toStdString());
      if (created)
        output = std::move(*created);
    }
    static NdiOutput::Config defaultConfig()
    {
      NdiOutput::Config config;
      config.sourceName = "Wall A";
      config.width = 2;
      config.height = 3;
      return config;
    }
    /// A bottom-up picture: row r (from the bottom) holds bytes 16 * r + column
    /// byte, with `pad` filler bytes after each row.
    static std::vector<uint8_t> picture(int w, int h, int pad, uint8_t tag)
    {
      const int stride = w * 4 + pad;
      // The filler differs from the picture bytes the tests use, so padding that slipped into a
      // sent frame would show up in the comparison.
      std::vector<uint8_t> bytes(size_t(stride) * size_t(h), 0xEE);
      for (int r = 0; r < h; ++r)
        for (int x = 0; x < w * 4; ++x)
          bytes[size_t(r) * size_t(stride) + size_t(x)] = uint8_t(tag + 16 * r + x);
      return bytes;
    }

    // Members are destroyed in reverse order, so the output shuts its sender down while the
    // runtime and the fake still exist.
    std::shared_ptr<FakeNdiApi> api = std::make_shared<FakeNdiApi>();
    std::shared_ptr<NdiRuntime> runtime;
    std::unique_ptr<NdiOutput> output;
  };
}

TEST(NdiOutput, CreateFailures)
{
  auto api = std::make_shared<FakeNdiApi>();
  auto runtime = NdiRuntime::createForTesting(api);
  struct Row
  {
    bool runtime;
    const char* name;
    int width;
    int height;
    bool sendFails;
    const char* error;
  };
  // Each row breaks one condition and leaves the others valid, so the message shows which check
  // refused it.
  const Row rows[] = {
    {false, "A", 4, 4, false, "NdiOutput: no NDI runtime"},
    {true, "", 4, 4, false, "NdiOutput: source-name must not be empty"},
    {true, "Wall", 0, 720, false, "NdiOutput 'Wall': invalid size 0x720"},
    {true, "Wall", 1280, 0, false, "NdiOutput 'Wall': invalid size 1280x0"},
    {true, "Wall", 4, 4, true, "NdiOutput 'Wall': NDIlib_send_create failed"},
  };
  for (const Row& row : rows)
  {
    // Set anew for every row, since all rows share one fake.
    api->sendCreateFails = row.sendFails;
    NdiOutput::Config config;
    config.sourceName = row.name;
    config.width = row.width;
    config.height = row.height;
    auto created = NdiOutput::create(row.runtime ? runtime : nullptr, config);
    ASSERT_FALSE(created.has_value()) << row.error;
    EXPECT_EQ(created.error(), row.error);
  }
}

// The sender is made with its name, no groups and no clocking; a pushed
// frame is sent upside down in BGRA with the configured rate, and the
// destructor releases the last frame before destroying the sender.
TEST(NdiOutput, SendsFramesUpsideDown)
{
  NdiSenderRig rig;
  ASSERT_NE(rig.output, nullptr);
  EXPECT_EQ(rig.api->sendName, "Wall A");
  EXPECT_FALSE(rig.api->sendGroups.has_value());
  EXPECT_FALSE(rig.api->sendClockVideo);
  EXPECT_FALSE(rig.api->sendClockAudio);
  EXPECT_FALSE(rig.output->hasReceivers());

  // Five filler bytes per row make the stride 2 * 4 + 5 = 13, so the sender has to step by the
  // given stride and pack the rows to 8 bytes.
  const auto bytes = NdiSenderRig::picture(2, 3, 5, 1);
  rig.output->pushVideo(bytes.data(), 2, 3, 13);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return rig.api->sentVideoCount() == 1; }));
  {
    std::lock_guard lock(rig.api->mutex);
    const FakeNdiApi::SentVideo& sent = rig.api->sentVideo[0];
    EXPECT_EQ(sent.frame.xres, 2);
    EXPECT_EQ(sent.frame.yres, 3);
    EXPECT_EQ(sent.frame.lineStride, 8);
    EXPECT_EQ(sent.frame.fourCC, Screel::Ndi::FourCC_BGRA);
    EXPECT_EQ(sent.frame.frameRateN, 60);
    EXPECT_EQ(sent.frame.frameRateD, 1);
    EXPECT_EQ(sent.frame.frameFormat, Screel::Ndi::FRAME_FORMAT_PROGRESSIVE);
    EXPECT_EQ(sent.frame.timecode, Screel::Ndi::TimecodeSynthesize);
    ASSERT_EQ(sent.bytes.size(), 24u);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 8; ++x)
        EXPECT_EQ(sent.bytes[size_t(y * 8 + x)], uint8_t(1 + 16 * (2 - y) + x)) << y << "," << x;
  }
  // A push of another size is dropped and nothing is sent.
  rig.output->pushVideo(bytes.data(), 3, 2, 13);
  // Read without waiting: the wrong size is refused inside pushVideo() itself and does not reach
  // the worker.
  NdiOutput::Stats stats = rig.output->stats();
  EXPECT_EQ(stats.videoPushed, 2u);
  EXPECT_EQ(stats.videoSent, 1u);
  EXPECT_EQ(stats.videoDropped, 1u);

  rig.output.reset();
  // The one null send makes the runtime let go of the last asynchronous frame, whose buffer it may
  // use until then.
  EXPECT_EQ(rig.api->nullVideoSends.load(), 1);
  EXPECT_EQ(rig.api->sendDestroyed.load(), 1);
}

// At 30 frames per second, pushes 10 ms apart are accepted 40 ms apart.
TEST(NdiOutput, RateLimit)
{
  NdiOutput::Config config = NdiSenderRig::defaultConfig();
  config.frameRate = 30;
  config.audioEnabled = false;
  NdiSenderRig rig(config);
  std::atomic<int64_t> now{Torvik::TimeStamp::createDHMS(0, 0, 0, 1000).value()};
  rig.output->setClockForTesting([&] { return Torvik::TimeStamp(now.load()); });
  const auto bytes = NdiSenderRig::picture(2, 3, 0, 0);
  // The pushes fall at 0, 10, ... 110 ms and the frame period is about 33.3 ms. Those at 0, 40 and
  // 80 ms go out; the next would be due at 120 ms, so 3 are sent and 9 dropped.
  for (int i = 0; i < 12; ++i)
  {
    const uint64_t sent = rig.output->stats().videoSent;
    const uint64_t dropped = rig.output->stats().videoDropped;
    rig.output->pushVideo(bytes.data(), 2, 3, 8);
    // Each push must be decided before the clock moves on. Otherwise the next push could replace
    // it while it waits, and the result would depend on thread timing.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
      const NdiOutput::Stats s = rig.output->stats();
      return s.videoSent + s.videoDropped == sent + dropped + 1;
    }));
    now += Torvik::TimeStamp::FRACTIONS_PER_SECOND / 100;
  }
  const NdiOutput::Stats stats = rig.output->stats();
  EXPECT_EQ(stats.videoPushed, 12u);
  EXPECT_EQ(stats.videoSent, 3u);
  EXPECT_EQ(stats.videoDropped, 9u);
  // The counters are unsigned, so a sum of zero means that each of them is zero.
  EXPECT_EQ(stats.audioBlocksIn + stats.audioBlocksSent + stats.audioOverflows + stats.audioRejected, 0u);
  EXPECT_EQ(rig.output->audioTap(), nullptr);
}

// While paused nothing is sent and a second push replaces the first; after
// resuming the newer frame goes out.
TEST(NdiOutput, PausedPushesReplaceEachOther)
{
  NdiSenderRig rig;
  // With the worker held, both pushes meet in the single waiting slot, and the replaced frame
  // counts as dropped.
  rig.output->pauseWorkerForTesting(true);
  const auto first = NdiSenderRig::picture(2, 3, 0, 1);
  const auto second = NdiSenderRig::picture(2, 3, 0, 100);
  rig.output->pushVideo(first.data(), 2, 3, 8);
  rig.output->pushVideo(second.data(), 2, 3, 8);
  NdiOutput::Stats stats = rig.output->stats();
  EXPECT_EQ(stats.videoPushed, 2u);
  EXPECT_EQ(stats.videoDropped, 1u);
  EXPECT_EQ(stats.videoSent, 0u);
  EXPECT_EQ(rig.api->sentVideoCount(), 0u);
  rig.output->pauseWorkerForTesting(false);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return rig.api->sentVideoCount() == 1; }));
  std::lock_guard lock(rig.api->mutex);
  // The first byte sent belongs to the top row, row 2, so it is 100 + 16 * 2 = 132. The replaced
  // frame would have given 33.
  EXPECT_EQ(rig.api->sentVideo[0].bytes[0], uint8_t(100 + 32));
}

// The tap rejects what it cannot carry, keeps 11025 samples of an oversized
// first block, and the worker sends planar blocks of 1024 in order.
TEST(NdiOutput, AudioTapAndBlocks)
{
  NdiSenderRig rig;
  auto tap = rig.output->audioTap();
  ASSERT_NE(tap, nullptr);
  std::vector<std::vector<float>> planes(17, std::vector<float>(12000));
  for (size_t c = 0; c < planes.size(); ++c)
    for (size_t k = 0; k < planes[c].size(); ++k)
      planes[c][k] = float(c) * 100000.0f + float(k);
  std::vector<const float*> pointers;
  for (auto& p : planes)
    pointers.push_back(p.data());

  // The held worker cannot empty the ring, which makes the overflow counts below exact.
  rig.output->pauseWorkerForTesting(true);
  tap->processOutput(pointers.data(), 17, 128, 48000);
  tap->processOutput(pointers.data(), 2, 0, 48000);
  // Of 12000 samples per channel 11025 fit and 975 are lost. The call counts both as a block taken
  // in and as an overflow.
  tap->processOutput(pointers.data(), 2, 12000, 48000);
  NdiOutput::Stats stats = rig.output->stats();
  EXPECT_EQ(stats.audioRejected, 2u);
  EXPECT_EQ(stats.audioBlocksIn, 1u);
  EXPECT_EQ(stats.audioOverflows, 1u);
  // The ring is full: another block of the same format overflows.
  tap->processOutput(pointers.data(), 2, 1, 48000);
  EXPECT_EQ(rig.output->stats().audioOverflows, 2u);

  rig.output->pauseWorkerForTesting(false);
  // 11025 samples make 10 whole blocks.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return rig.output->stats().audioBlocksSent == 10; }));
  std::lock_guard lock(rig.api->mutex);
  // Ten blocks use 10240 samples; the remaining 785 are too few for another block and stay unsent.
  ASSERT_EQ(rig.api->sentAudio.size(), 10u);
  for (size_t b = 0; b < 10; ++b)
  {
    const FakeNdiApi::SentAudio& sent = rig.api->sentAudio[b];
    EXPECT_EQ(sent.frame.sampleRate, 48000);
    EXPECT_EQ(sent.frame.channels, 2);
    EXPECT_EQ(sent.frame.samples, 1024);
    EXPECT_EQ(sent.frame.channelStride, 4096);
    EXPECT_EQ(sent.frame.fourCC, Screel::Ndi::FourCC_FLTp);
    ASSERT_EQ(sent.samples.size(), 2048u);
    // Channel 0 fills the first 1024 samples and channel 1 the rest. Block 3 thus starts with
    // 3072, ends channel 0 with 4095 and starts channel 1 with 103072.
    EXPECT_EQ(sent.samples[0], float(b * 1024));
    EXPECT_EQ(sent.samples[1023], float(b * 1024 + 1023));
    EXPECT_EQ(sent.samples[1024], 100000.0f + float(b * 1024));
  }
}

// The receiver count is read at creation and once a second after; a tap
// still registered after the sender is gone writes into its own state.
TEST(NdiOutput, ReceiverCheckAndTapLifetime)
{
  // Built without the rig because the connection count has to be set before the output is created.
  // The check right after creation does not wait, so create() itself must have read the count.
  auto api = std::make_shared<FakeNdiApi>();
  api->connections = 2;
  auto runtime = NdiRuntime::createForTesting(api);
  auto created = NdiOutput::create(runtime, NdiSenderRig::defaultConfig());
  ASSERT_TRUE(created.has_value());
  std::unique_ptr<NdiOutput> output = std::move(*created);
  EXPECT_TRUE(output->hasReceivers());
  api->connections = 0;
  // The limit of 3000 ms leaves room for more than one of the checks made once a second.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return !output->hasReceivers(); }, 3000));
  EXPECT_GE(api->connectionChecks.load(), 2);

  std::shared_ptr<Auvren::OutputTap> tap = output->audioTap();
  output.reset();
  EXPECT_EQ(api->sendDestroyed.load(), 1);
  std::vector<float> plane(64, 0.5f);
  const float* pointers[] = {plane.data()};
  tap->processOutput(pointers, 1, 64, 44100);
  // The test holds the last reference, so the destroyed output has kept none to its tap.
  EXPECT_EQ(tap.use_count(), 1);
}
