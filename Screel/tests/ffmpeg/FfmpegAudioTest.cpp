#include "ScreelTestMedia.hpp"

#include <Screel/audio/AudioTransfer.hpp>
#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
  using Screel::AVDecoder;
  using Screel::AVSync;
  using Screel::FfmpegDecoder;
  using Screel::VideoFrame;
  using ScreelTest::media;

  constexpr int kLimiterDelay = 29;

  /// The process's audio network run offline: two channels into `out`.
  struct OfflineAudio
  {
    OfflineAudio()
    {
      network = Auvren::DSPNetwork::instance();
      network->startForTesting(2);
      network->collect()->setInterleavedBuffer(out.data());
    }
    ~OfflineAudio() { network->flushAudioThreadWork(); }
    void cycle(Torvik::TimeStamp outputTime)
    {
      Auvren::CallbackTime time;
      time.outputTime = outputTime;
      network->doCycle(128, time);
      for (int k = 0; k < 128; ++k)
        left.push_back(out[size_t(2 * k)]);
    }
    std::shared_ptr<Auvren::DSPNetwork> network;
    std::array<float, 256> out{};
    std::vector<float> left;
  };

  Torvik::TimeStamp blockTime(Torvik::TimeStamp t0, int block)
  {
    return t0 + ScreelTest::seconds(double(block) * 128.0 / 44100.0);
  }
}

// The click of the A/V clip lands within one 128-sample block of the white
// frame: the picture and the sound follow one clock.
TEST(FfmpegDecoderAudio, ClickLandsWithTheFlash)
{
  OfflineAudio audio;
  AVDecoder::Options options;
  options.source = media("av.mkv");
  options.playMode = AVSync::PLAY;
  auto decoder = ScreelTest::start(options);
  // Ten pictures ahead (a third of a second) hold the audio at about as much.
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->bufferState().audioBufferedSeconds > 0.2f; }));
  EXPECT_FALSE(decoder->audioPannerSourceId().isEmpty());
  const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
  int flashBlock = -1;
  const int blocks = int(2.5 * 44100 / 128);
  for (int b = 0; b < blocks; ++b)
  {
    const Torvik::TimeStamp ts = blockTime(t0, b);
    // Let the decoder keep ahead of the simulated clock.
    TestSupport::waitUntil(
      [&] {
        AVDecoder::ErrorFlags errors;
        auto newest =
          decoder->playFrame(ts, errors, AVDecoder::PlayFlags(AVDecoder::PLAY_FLAG_PEEK | AVDecoder::PLAY_FLAG_NEWEST));
        const double clock = decoder->sync()->currentTime(ts).first;
        return decoder->finished() || (newest && (std::isnan(clock) || newest->time > clock + 0.1) &&
                                       decoder->bufferState().audioBufferedSeconds > 0.1f);
      },
      5000);
    AVDecoder::ErrorFlags errors;
    auto shown = decoder->playFrame(ts, errors, {});
    if (flashBlock < 0 && shown && shown->time > 0.5 && ScreelTest::lumaAt0(*shown) > 128)
      flashBlock = b;
    audio.cycle(ts);
  }
  int clickSample = -1;
  for (size_t i = size_t(0.5 * 44100); i < audio.left.size(); ++i)
    if (std::abs(audio.left[i]) > 0.3f)
    {
      clickSample = int(i) - kLimiterDelay;
      break;
    }
  ASSERT_GE(flashBlock, 0);
  ASSERT_GE(clickSample, 0);
  RecordProperty("flashSample", flashBlock * 128);
  RecordProperty("clickSample", clickSample);
  // The flash of second 1 is shown from the block whose time reaches 1.0 s.
  EXPECT_NEAR(flashBlock, 1.0 * 44100 / 128, 1.5);
  EXPECT_LE(std::abs(clickSample - flashBlock * 128), 128);
  decoder->close();
}

// A finished decoder's transfer runs dry without counting silence and leaves
// the network when the decoder closes.
TEST(FfmpegDecoderAudio, FinishedTransferLeavesTheNetwork)
{
  OfflineAudio audio;
  AVDecoder::Options options;
  options.source = media("audio.wav");
  options.playMode = AVSync::PLAY;
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_FINISHED; }));
  auto transfer =
    std::dynamic_pointer_cast<Screel::AudioTransfer>(audio.network->findModule(decoder->audioPannerSourceId()));
  ASSERT_TRUE(transfer);
  EXPECT_TRUE(transfer->decoderFinished());
  const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
  const uint64_t underrun = Screel::AudioTransfer::bufferUnderrun();
  for (int b = 0; b < int(2.2 * 44100 / 128) && transfer->playbackEnabled(); ++b)
    audio.cycle(blockTime(t0, b));
  EXPECT_FALSE(transfer->playbackEnabled());
  EXPECT_EQ(Screel::AudioTransfer::bufferUnderrun(), underrun);
  // The sine (amplitude 1/8, mixed down to two channels) was heard.
  float peak = 0;
  for (float v : audio.left)
    peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.05f);
  EXPECT_EQ(audio.network->placement(transfer).state, Auvren::DSPNetwork::Placement::Compiled);
  decoder->close();
  ASSERT_TRUE(decoder->waitEnd(5000));
  decoder.reset();
  audio.cycle(t0);
  EXPECT_TRUE(transfer->isDetached());
  EXPECT_EQ(audio.network->placement(transfer).state, Auvren::DSPNetwork::Placement::Absent);
}

// What opening each kind of medium gives.
TEST(FfmpegDecoderAudio, MediaKinds)
{
  struct Row
  {
    const char* name;
    const char* file;
    int pixelFormat;
    AVDecoder::State state;
    int frameFormat;
    double audioSeconds;
  };
  const Row rows[] = {
    {"audio only", "audio.wav", 0, AVDecoder::STATE_FINISHED, -1, 2.0},
    {"48 kHz 5.1 resampled and mixed down", "surround.wav", 0, AVDecoder::STATE_FINISHED, -1, 1.0},
    {"rgb24 converted to BGR", "rgb.mkv", 0, AVDecoder::STATE_READY, VideoFrame::FORMAT_RGB, 0},
    {"rgb24 converted to planar YUV", "rgb.mkv", 5, AVDecoder::STATE_READY, VideoFrame::FORMAT_YUV, 0},
    {"raw H.264", "raw.h264", 0, AVDecoder::STATE_READY, VideoFrame::FORMAT_YUV, 0},
    {"truncated file", "truncated.mp4", 0, AVDecoder::STATE_ERROR, -1, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    AVDecoder::Options options;
    options.source = media(row.file);
    options.pixelFormat = row.pixelFormat;
    options.audioBufferSeconds = 4.0;
    auto decoder = ScreelTest::start(options);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == row.state; }));
    if (row.frameFormat >= 0)
    {
      auto first = ScreelTest::waitOldest(*decoder, 0);
      ASSERT_TRUE(first);
      EXPECT_EQ(first->format, row.frameFormat);
      EXPECT_EQ(first->size, (VideoFrame::IntPair{64, 64}));
    }
    if (row.audioSeconds > 0)
    {
      EXPECT_NEAR(decoder->bufferState().audioBufferedSeconds, row.audioSeconds, 0.03);
      EXPECT_EQ(decoder->videoSize(), (Geomi::SizeT<int>{-1, -1}));
    }
    decoder->close();
  }
}

// A video codec that refuses its options leaves the stream without video:
// the clip has no other stream, so the open fails with both messages.
TEST(FfmpegDecoderAudio, RefusedCodecOptionsFailTheOpen)
{
  TestSupport::LogCapture log;
  auto options = ScreelTest::videoOptions(media("identity10.mp4"));
  options.videoCodecOptions.insert(QStringLiteral("threads"), QStringLiteral("many"));
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_ERROR; }));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral(": Failed to open video codec - ")));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral(": Failed to open any media stream codecs")));
}

// playFrame, seek and setPlaybackRate on three threads at once (run under the
// thread checker): frames never come from a generation the clock has not reached.
TEST(FfmpegDecoderAudio, ConcurrentControl)
{
  auto options = ScreelTest::videoOptions(media("identity12.mp4"));
  options.playMode = AVSync::PLAY;
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(ScreelTest::waitOldest(*decoder, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread seeker([&] {
    for (int i = 0; i < 200 && !stop; ++i)
    {
      decoder->seek(double(i % 11), i % 2 == 0);
      std::this_thread::yield();
    }
  });
  std::thread rater([&] {
    for (int i = 0; i < 2000 && !stop; ++i)
      decoder->setPlaybackRate(0.5 + (i % 4));
  });
  for (int i = 0; i < 2000; ++i)
  {
    AVDecoder::ErrorFlags errors;
    auto frame = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, {});
    if (frame && frame->generation > decoder->sync()->generation())
      ++wrong;
  }
  stop = true;
  seeker.join();
  rater.join();
  EXPECT_EQ(wrong.load(), 0);
  const double rate = decoder->playbackRate();
  // The initial rate, or one of those set.
  EXPECT_TRUE(rate == 1.0 || rate == 0.5 || rate == 1.5 || rate == 2.5 || rate == 3.5);
}

// A WAV declared at 1,044,389,632 Hz cannot be resampled to 44100 Hz: its
// audio stream is refused with the reason (its 16-bit samples are never read
// as floats), and with no other stream the open fails.
TEST(FfmpegDecoderAudio, StreamWithoutConversionIsRefused)
{
  TestSupport::LogCapture log;
  OfflineAudio audio;
  AVDecoder::Options options;
  options.source = media("hostile-rate.wav");
  options.playMode = AVSync::PLAY;
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->finished(); }));
  EXPECT_EQ(decoder->state().state(), AVDecoder::STATE_ERROR);
  const QString prefix = QStringLiteral("FfmpegDecoder::D::open # %1: ").arg(options.source);
  const QStringList refused =
    log.texts(Torvik::Trace::ERROR)
      .filter(prefix + "Audio stream refused: its conversion to planar float at 44100 Hz cannot be built (");
  ASSERT_EQ(refused.size(), 1) << log.texts().join('\n').toStdString();
  // The reason names the step that failed and FFmpeg's text for it.
  EXPECT_TRUE(refused[0].contains(QStringLiteral(" - "))) << refused[0].toStdString();
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, prefix + "Failed to open any media stream codecs"));
  EXPECT_TRUE(decoder->audioPannerSourceId().isEmpty());
  decoder->close();
  ASSERT_TRUE(decoder->waitEnd(5000));
}
