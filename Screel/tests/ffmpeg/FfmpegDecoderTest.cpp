#include "ScreelTestMedia.hpp"

#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/ffmpeg/FfmpegFramesPrivate.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

extern "C"
{
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>

namespace
{
  using Screel::AVDecoder;
  using Screel::AVSync;
  using Screel::FfmpegDecoder;
  using Screel::VideoFrame;
  using ScreelTest::media;

  AVDecoder::ErrorFlags s_ignoredErrors;
}

// Pixel-format groups by the decoder option.
TEST(FfmpegDecoderFormats, PixelFormatGroups)
{
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(0).size(), 17);
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(1), QList<int>{AV_PIX_FMT_GRAY8});
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(2), QList<int>{AV_PIX_FMT_YA8});
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(3), QList<int>{AV_PIX_FMT_BGR24});
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(4), QList<int>{AV_PIX_FMT_BGRA});
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(5).size(), 10);
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(5).first(), int(AV_PIX_FMT_YUV420P));
  EXPECT_EQ(FfmpegDecoder::supportedPixelFormats(6),
            (QList<int>{AV_PIX_FMT_YUVA420P, AV_PIX_FMT_YUVA444P, AV_PIX_FMT_YUVA422P}));
  EXPECT_TRUE(FfmpegDecoder::supportedPixelFormats(7).isEmpty());
  EXPECT_TRUE(FfmpegDecoder::supportedPixelFormats(-1).isEmpty());
}

// Plane layouts of a 63 x 31 picture (odd sizes round the chroma up).
TEST(FfmpegDecoderFormats, PlaneLayouts)
{
  using P = VideoFrame::IntPair;
  struct Row
  {
    AVPixelFormat format;
    int expectedFormat;
    int planes;
    P sizes[4];
  };
  const Row rows[] = {
    {AV_PIX_FMT_YUV420P, VideoFrame::FORMAT_YUV, 3, {{63, 31}, {32, 16}, {32, 16}, {0, 0}}},
    {AV_PIX_FMT_NV12, VideoFrame::FORMAT_YUV_NV12, 2, {{63, 31}, {32, 16}, {0, 0}, {0, 0}}},
    {AV_PIX_FMT_RGB24, VideoFrame::FORMAT_RGB, 1, {{63, 31}, {0, 0}, {0, 0}, {0, 0}}},
    {AV_PIX_FMT_YUYV422, VideoFrame::FORMAT_YUV, 1, {{63, 31}, {0, 0}, {0, 0}, {0, 0}}},
    {AV_PIX_FMT_GBRP, VideoFrame::FORMAT_RGB, 3, {{63, 31}, {63, 31}, {63, 31}, {0, 0}}},
    {AV_PIX_FMT_BGRA, VideoFrame::FORMAT_RGBA, 1, {{63, 31}, {0, 0}, {0, 0}, {0, 0}}},
    {AV_PIX_FMT_GRAY8, VideoFrame::FORMAT_GRAY, 1, {{63, 31}, {0, 0}, {0, 0}, {0, 0}}},
    {AV_PIX_FMT_YA8, VideoFrame::FORMAT_GRAY_ALPHA, 1, {{63, 31}, {0, 0}, {0, 0}, {0, 0}}},
    {AV_PIX_FMT_YUVA420P, VideoFrame::FORMAT_YUVA, 4, {{63, 31}, {32, 16}, {32, 16}, {63, 31}}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(av_get_pix_fmt_name(row.format));
    Screel::Frame frame;
    Screel::applyPlaneLayout(frame, av_pix_fmt_desc_get(row.format), 63, 31);
    EXPECT_EQ(frame.format, row.expectedFormat);
    EXPECT_EQ(frame.planes, row.planes);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(frame.planeSize[i], row.sizes[i]) << "plane " << i;
  }
}

// The colour matrix from the scaler's coefficients, limited and full range.
TEST(FfmpegDecoderFormats, YuvMatrix)
{
  const auto limited = FfmpegDecoder::yuvMatrixFor(SWS_CS_ITU601, false);
  // BT.601 limited range: the dummy decoder's rows.
  const float expected[16] = {1.16438f, 0,        1.59602f, -0.871071f, 1.16438f, -0.391769f, -0.812973f, 0.529312f,
                              1.16438f, 2.01723f, 0,        -1.08167f,  0,        0,          0,          1};
  for (int i = 0; i < 16; ++i)
    EXPECT_NEAR(limited.m[i], expected[i], 0.002) << "element " << i;
  const auto full = FfmpegDecoder::yuvMatrixFor(SWS_CS_ITU709, true);
  EXPECT_FLOAT_EQ(full(0, 0), 1.0f);
  // The scaler's BT.709 red-from-V coefficient is 117489 / 65536; full range has no offset but the chroma's.
  EXPECT_FLOAT_EQ(full(0, 2), float(117489 / 65536.0));
  EXPECT_FLOAT_EQ(full(0, 3), float(-117489 / 65536.0 * 0.5));
  // Before opening there is no video decoder: the identity.
  FfmpegDecoder decoder;
  EXPECT_EQ(decoder.yuvMatrix()(0, 0), 1.0f);
  EXPECT_EQ(decoder.yuvMatrix()(0, 2), 0.0f);
}

// Transfer ids: a name of 50 characters is used whole, 51 are shortened.
TEST(FfmpegDecoderFormats, TransferNames)
{
  const QString fifty(50, 'a');
  EXPECT_EQ(FfmpegDecoder::transferName(fifty), fifty);
  const QString fiftyOne = QStringLiteral("b") + QString(47, 'c') + QStringLiteral("xyz");
  ASSERT_EQ(fiftyOne.size(), 51);
  EXPECT_EQ(FfmpegDecoder::transferName(fiftyOne), QStringLiteral("...") + fiftyOne.right(47));
  EXPECT_EQ(FfmpegDecoder::transferName(fiftyOne).size(), 50);
}

// Opening the identity clip: header, size, duration and frames whose Y byte is their number.
TEST(FfmpegDecoderOpen, IdentityClipDecodes)
{
  const QString path = media("identity12.mp4");
  ASSERT_FALSE(path.isEmpty());
  auto decoder = ScreelTest::start(ScreelTest::videoOptions(path));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_READY; }));
  EXPECT_EQ(decoder->videoSize(), (Geomi::SizeT<int>{64, 64}));
  EXPECT_NEAR(decoder->duration(), 12.0, 0.05);
  auto first = ScreelTest::waitOldest(*decoder, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, 0.0);
  EXPECT_EQ(first->format, VideoFrame::FORMAT_YUV);
  EXPECT_EQ(first->planeSize[1], (VideoFrame::IntPair{32, 32}));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ScreelTest::queued(*decoder, first).size() >= 10; }));
  const auto frames = ScreelTest::queued(*decoder, first);
  for (size_t i = 0; i < frames.size(); ++i)
  {
    EXPECT_EQ(ScreelTest::lumaAt0(*frames[i]), int(i));
    EXPECT_EQ(frames[i]->index, int(i));
    EXPECT_NEAR(frames[i]->time, double(i) / 30.0, 1e-6);
  }
  // Peeking changed nothing: the clock has no position yet.
  EXPECT_TRUE(std::isnan(decoder->sync()->position()));
  EXPECT_EQ(ScreelTest::waitOldest(*decoder, 0), first);
}

// An accurate seek to 10 s shows first the frame of time 10.0 (Y byte 44) and nothing earlier.
TEST(FfmpegDecoderSeek, AccurateSeekLandsOnTarget)
{
  auto decoder = ScreelTest::start(ScreelTest::videoOptions(media("identity12.mp4")));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_READY; }));
  const int generation = decoder->seek(10.0, true);
  EXPECT_EQ(generation, 1);
  auto first = ScreelTest::waitOldest(*decoder, generation);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->time, 10.0, 1e-6);
  EXPECT_EQ(ScreelTest::lumaAt0(*first), 44);
  EXPECT_EQ(first->generation, generation);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ScreelTest::queued(*decoder, first).size() >= 5; }));
  for (const auto& f : ScreelTest::queued(*decoder, first))
    EXPECT_GE(f->time, 10.0 - 1e-9);
  // Showing it starts the paused clock there, and repeated calls keep the frame.
  AVDecoder::ErrorFlags errors;
  auto shown = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, {});
  EXPECT_EQ(shown, first);
  EXPECT_NEAR(decoder->sync()->position(), 10.0, 1e-6);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, {}), first);
}

// Of two seeks before the thread runs only the second executes.
TEST(FfmpegDecoderSeek, OnlyTheLatestRequestRuns)
{
  auto decoder =
    std::dynamic_pointer_cast<FfmpegDecoder>(AVDecoder::create(ScreelTest::videoOptions(media("identity12.mp4"))));
  const int a = decoder->seek(4.0, true);
  const int b = decoder->seek(8.0, true);
  EXPECT_EQ(b, a + 1);
  EXPECT_GT(a, decoder->sync()->generation());
  decoder->run();
  auto first = ScreelTest::waitOldest(*decoder, b);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->time, 8.0, 1e-6);
  EXPECT_EQ(ScreelTest::lumaAt0(*first), 240);
}

// Seeking to 0 (or anything up to 2^-52, or below) returns to the beginning in a new generation.
TEST(FfmpegDecoderSeek, ZeroRestarts)
{
  auto decoder = ScreelTest::start(ScreelTest::videoOptions(media("identity12.mp4")));
  int generation = decoder->seek(6.0, true);
  ASSERT_TRUE(ScreelTest::waitOldest(*decoder, generation));
  for (double value : {0.0, 1e-17, -3.0})
  {
    SCOPED_TRACE(value);
    generation = decoder->seek(value, false);
    auto first = ScreelTest::waitOldest(*decoder, generation);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time, 0.0);
    EXPECT_EQ(ScreelTest::lumaAt0(*first), 0);
  }
}

// A relative seek of 0.5 in a TS file lands about half way.
TEST(FfmpegDecoderSeek, RelativeSeekInTransportStream)
{
  auto decoder = ScreelTest::start(ScreelTest::videoOptions(media("identity.ts")));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_READY; }));
  const int generation = decoder->seekRelative(0.5);
  auto first = ScreelTest::waitOldest(*decoder, generation);
  ASSERT_TRUE(first);
  // The TS clock starts at the muxer's offset; what counts is the frame number.
  const int frameNumber = ScreelTest::lumaAt0(*first);
  EXPECT_GT(frameNumber, 120);
  EXPECT_LT(frameNumber, 240);
}

namespace
{
  /// Plays a decoder on its own clock at `rate`, with simulated wall times
  /// from now on in steps of `step` seconds, until `stop` holds for a shown
  /// frame or `limit` seconds of media passed.
  template <typename Stop>
  std::shared_ptr<VideoFrame> playUntil(FfmpegDecoder& decoder, double step, double limit, Stop stop,
                                        bool waitForFullQueue = false)
  {
    const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
    std::shared_ptr<VideoFrame> shown;
    double at = 0.0;
    for (int i = 0; at < limit; ++i)
    {
      AVDecoder::ErrorFlags errors;
      // Wait for the decoder to have the next picture, so a slow machine
      // shows the same sequence as a fast one.
      TestSupport::waitUntil(
        [&] {
          auto newest =
            decoder.playFrame(t0 + ScreelTest::seconds(at), errors,
                              AVDecoder::PlayFlags(AVDecoder::PLAY_FLAG_PEEK | AVDecoder::PLAY_FLAG_NEWEST));
          const double clock = decoder.sync()->currentTime(t0 + ScreelTest::seconds(at)).first;
          return decoder.finished() || (newest && (std::isnan(clock) || newest->time >= clock));
        },
        5000);
      if (waitForFullQueue)
        TestSupport::waitUntil(
          [&] {
            const auto state = decoder.bufferState();
            return decoder.finished() || state.queuedFrames >= state.maxQueuedFrames;
          },
          5000);
      shown = decoder.playFrame(t0 + ScreelTest::seconds(at), errors, {});
      if (shown && stop(*shown))
        return shown;
      at += step;
    }
    return {};
  }
}

// With looping, the second pass of a 10 s clip shows times from 10 s on, in the same generation.
TEST(FfmpegDecoderPlay, LoopingContinuesTheTimes)
{
  auto options = ScreelTest::videoOptions(media("identity10.mp4"));
  options.looping = true;
  options.playMode = AVSync::PLAY;
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_READY; }));
  EXPECT_TRUE(decoder->isLooping());
  std::vector<double> times;
  auto second = playUntil(*decoder, 1.0 / 30.0, 12.0, [&](const VideoFrame& f) {
    times.push_back(f.time);
    return f.time >= 10.0 - 1e-6;
  });
  ASSERT_TRUE(second);
  EXPECT_NEAR(second->time, 10.0, 1e-6);
  EXPECT_EQ(ScreelTest::lumaAt0(*second), 0);
  EXPECT_EQ(second->generation, 0);
  // Times never go back across the loop.
  for (size_t i = 1; i < times.size(); ++i)
    EXPECT_GE(times[i], times[i - 1]);
}

// A file whose header opens but whose media data is cut holds no frame: with
// looping on, the second pass in a row that decodes nothing ends playback in
// the error state with its reason; without looping it simply finishes.
TEST(FfmpegDecoderPlay, LoopingOverNoFrameEnds)
{
  struct Row
  {
    const char* name;
    bool looping;
    AVDecoder::State state;
    int loopMessages;
  };
  const Row rows[] = {
    {"looping", true, AVDecoder::STATE_ERROR, 1},
    {"once", false, AVDecoder::STATE_FINISHED, 0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    auto options = ScreelTest::videoOptions(media("cut-mdat.mp4"));
    options.looping = row.looping;
    options.playMode = AVSync::PLAY;
    auto decoder = ScreelTest::start(options);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->finished(); })) << decoder->state().state();
    EXPECT_EQ(decoder->state().state(), row.state);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR)
                .filter(QStringLiteral("FfmpegDecoder::D::runDecoder # %1: Looping stopped: two passes in a row "
                                       "decoded no frame")
                          .arg(options.source))
                .size(),
              row.loopMessages)
      << log.texts().join('\n').toStdString();
    decoder->close();
    ASSERT_TRUE(decoder->waitEnd(5000));
  }
}

// Joined TS files whose time stamps restart: the jump back starts a new generation.
TEST(FfmpegDecoderPlay, TimeStampResetStartsAGeneration)
{
  auto options = ScreelTest::videoOptions(media("joined.ts"));
  options.playMode = AVSync::PLAY;
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_READY; }));
  auto restarted = playUntil(*decoder, 1.0 / 30.0, 8.0, [](const VideoFrame& f) { return f.generation > 0; });
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->generation, 1);
  EXPECT_EQ(ScreelTest::lumaAt0(*restarted), 0);
}

// An own clock that runs 1.5 s ahead of the decoded pictures drops the queue
// and restarts at the last picture; 1.0 s ahead does not.
TEST(FfmpegDecoderPlay, OwnClockCatchUp)
{
  struct Row
  {
    const char* name;
    double ahead;
    bool restarts;
  };
  const Row rows[] = {{"1.5 s ahead", 1.5, true}, {"1.0 s ahead", 1.0, false}};
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto decoder = ScreelTest::start(ScreelTest::videoOptions(media("identity12.mp4")));
    auto first = ScreelTest::waitOldest(*decoder, 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ScreelTest::queued(*decoder, first).size() >= 10; }));
    const double newest = ScreelTest::queued(*decoder, first).back()->time;
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    decoder->sync()->rebase(now, newest + row.ahead, 0);
    AVDecoder::ErrorFlags errors;
    auto shown = decoder->playFrame(now, errors, {});
    ASSERT_TRUE(shown);
    EXPECT_NEAR(shown->time, newest, 1e-6);
    EXPECT_TRUE(errors.testFlag(AVDecoder::ERROR_UNDERRUN));
    EXPECT_EQ(decoder->sync()->generation(), row.restarts ? 1 : 0);
    if (row.restarts)
      EXPECT_NEAR(decoder->sync()->position(), newest, 1e-6);
    else
      EXPECT_NEAR(decoder->sync()->position(), newest + row.ahead, 1e-6);
  }
}

// Two decoders on one clock: the one that lags by more than 1 s seeks to the clock time plus 0.5 s.
TEST(FfmpegDecoderPlay, SharedClockMakesTheLaggerSeek)
{
  auto shared = std::make_shared<AVSync>();
  auto options = ScreelTest::videoOptions(media("identity12.mp4"));
  options.sync = shared;
  auto a = ScreelTest::start(options);
  auto b = ScreelTest::start(options);
  EXPECT_EQ(a->sync(), shared);
  EXPECT_EQ(b->sync(), shared);
  auto firstA = ScreelTest::waitOldest(*a, 0);
  auto firstB = ScreelTest::waitOldest(*b, 0);
  ASSERT_TRUE(firstA && firstB);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return ScreelTest::queued(*a, firstA).size() >= 10; }));
  const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
  shared->rebase(now, 5.0, 0);
  const int before = shared->generation();
  AVDecoder::ErrorFlags errors;
  a->playFrame(now, errors, {});
  auto jumped = ScreelTest::waitOldest(*a, before + 1);
  // The seek went to 5.5 s: the key frame before it is at 4 s, so the
  // pictures from there follow (an inaccurate seek).
  ASSERT_TRUE(jumped);
  EXPECT_NEAR(jumped->time, 4.0, 1e-6);
  EXPECT_EQ(ScreelTest::lumaAt0(*jumped), 120);
}

// Decoding recycles frame holders: 300 pictures played with a queue of 10
// need no more holders than the queue, the shown frame and the one being
// filled (a holder is made only when the pool is empty at that moment).
TEST(FfmpegDecoderPlay, FrameHoldersAreRecycled)
{
  auto options = ScreelTest::videoOptions(media("identity10.mp4"));
  options.playMode = AVSync::PLAY;
  const uint64_t before = FfmpegDecoder::frameHoldersCreatedForTesting();
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder->state().state() == AVDecoder::STATE_READY; }));
  int shown = 0;
  auto late = playUntil(
    *decoder, 1.0 / 30.0, 12.0,
    [&](const VideoFrame& f) {
      ++shown;
      return f.time >= 9.9;
    },
    true);
  ASSERT_TRUE(late);
  EXPECT_GE(shown, 290);
  EXPECT_LE(FfmpegDecoder::frameHoldersCreatedForTesting() - before, 12u);
}

// Seeking again and again while the queue is full and the decoder runs frame
// threads loses no packet: every seek lands on its picture without a
// decoding error.
TEST(FfmpegDecoderSeek, RepeatedSeeksLoseNoPacket)
{
  TestSupport::LogCapture log;
  auto options = ScreelTest::videoOptions(media("identity12.mp4"));
  options.videoDecodingThreads = 4;
  auto decoder = ScreelTest::start(options);
  ASSERT_TRUE(ScreelTest::waitOldest(*decoder, 0));
  for (int i = 0; i < 12; ++i)
  {
    SCOPED_TRACE(i);
    const double target = 3.0 + 0.5 * (i % 3);
    const int generation = decoder->seek(target, true);
    auto first = ScreelTest::waitOldest(*decoder, generation);
    ASSERT_TRUE(first);
    EXPECT_NEAR(first->time, target, 1e-6);
    EXPECT_EQ(ScreelTest::lumaAt0(*first), int(target * 30) % 256);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ScreelTest::queued(*decoder, first).size() >= 10; }));
    const auto frames = ScreelTest::queued(*decoder, first);
    for (size_t k = 0; k < frames.size(); ++k)
      EXPECT_EQ(ScreelTest::lumaAt0(*frames[k]), (int(target * 30) + int(k)) % 256);
  }
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
}
