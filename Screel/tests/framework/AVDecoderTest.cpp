#include <Screel/framework/AVDecoder.hpp>
#include <Screel/framework/AVDecoderRegistryPrivate.hpp>
#include <Screel/framework/DummyDecoder.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <Screel/ffmpeg/FfmpegDecoder.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <cmath>
#include <limits>

#include <unistd.h>

namespace
{
  using Screel::AVDecoder;

  /// A back end that records that its factory made it.
  class RecordingDecoder : public Screel::DummyDecoder
  {
  public:
    QString source() const override { return QStringLiteral("recording"); }
  };

  AVDecoder::Options optionsFor(const QString& source, const QString& decoder)
  {
    AVDecoder::Options options;
    options.source = source;
    options.decoder = decoder;
    return options;
  }
}

// Which back end `create` makes by source string and back-end name.
TEST(AVDecoderCreate, RoutesBySourceAndName)
{
  AVDecoder::addDecoderBackend(QStringLiteral("ndi"), [] { return std::make_shared<RecordingDecoder>(); });
  struct Row
  {
    const char* name;
    QString source;
    QString decoder;
    const char* expected;
  };
  const Row rows[] = {
    {"ndi prefix goes to the ndi back end", "ndi://Studio A", "", "recording"},
    {"the prefix test is case-sensitive", "NDI://Studio A", "", "ffmpeg"},
    {"dummy wins over the prefix", "ndi://Studio A", "dummy", "dummy"},
    {"an unknown name falls to FFmpeg", "clip.mp4", "nonesuch", "ffmpeg"},
    {"an empty name falls to FFmpeg", "clip.mp4", "", "ffmpeg"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto decoder = AVDecoder::create(optionsFor(row.source, row.decoder));
    ASSERT_TRUE(decoder);
    const char* kind = dynamic_cast<RecordingDecoder*>(decoder.get())        ? "recording"
                       : dynamic_cast<Screel::DummyDecoder*>(decoder.get())  ? "dummy"
                       : dynamic_cast<Screel::FfmpegDecoder*>(decoder.get()) ? "ffmpeg"
                                                                             : "other";
    EXPECT_STREQ(kind, row.expected);
    EXPECT_FALSE(decoder->isRunning());
    EXPECT_EQ(decoder->state().state(), AVDecoder::STATE_LOADING);
  }

  // A registration under "dummy" replaces the built-in dummy.
  AVDecoder::addDecoderBackend(QStringLiteral("dummy"), [] { return std::make_shared<RecordingDecoder>(); });
  auto registered = AVDecoder::create(optionsFor("x", "dummy"));
  EXPECT_TRUE(dynamic_cast<RecordingDecoder*>(registered.get()));
  AVDecoder::addDecoderBackend(QStringLiteral("dummy"), [] { return std::make_shared<Screel::DummyDecoder>(); });

  // An empty factory is a programming error that surfaces as the standard exception.
  AVDecoder::addDecoderBackend(QStringLiteral("empty"), {});
  EXPECT_THROW(AVDecoder::create(optionsFor("x", "empty")), std::bad_function_call);
}

// Destroyed decoders leave no dead entries behind in the live list.
TEST(AVDecoderCreate, LiveListDropsDeadEntries)
{
  {
    auto a = AVDecoder::create(optionsFor("a", "dummy"));
    auto b = AVDecoder::create(optionsFor("b", "dummy"));
  }
  auto c = AVDecoder::create(optionsFor("c", "dummy"));
  EXPECT_EQ(Screel::detail::liveDecoderEntriesForTesting(), 1u);
}

// Rates are clamped to [0.01, 1000]; non-finite and non-positive ones are refused.
TEST(AVDecoderRate, ClampsAndRefusals)
{
  struct Row
  {
    const char* name;
    double rate;
    bool accepted;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
    {"below the range", 0.001, true, 0.01},
    {"above the range", 5000, true, 1000},
    {"inside", 2.5, true, 2.5},
    {"negative", -1, false, 1.0},
    {"zero", 0, false, 1.0},
    {"NaN", std::nan(""), false, 1.0},
    {"infinite", inf, false, 1.0},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto decoder = AVDecoder::create(optionsFor("x", "dummy"));
    EXPECT_EQ(decoder->setPlaybackRate(row.rate), row.accepted);
    EXPECT_DOUBLE_EQ(decoder->playbackRate(), row.expected);
  }
}

/// A decoder that never sets a rate clock.
class ClocklessDecoder : public Screel::DummyDecoder
{
public:
  ClocklessDecoder() { setPlaybackRateSync(nullptr); }
};

TEST(AVDecoderRate, WithoutClockEveryRateIsRefused)
{
  ClocklessDecoder decoder;
  for (double rate : {0.5, 1.0, 2.0})
    EXPECT_FALSE(decoder.setPlaybackRate(rate));
  EXPECT_EQ(decoder.playbackRate(), 1.0);
}

// A rate change while playing re-bases the clock at the media time reached.
TEST(AVDecoderRate, RebasesAPlayingClock)
{
  Screel::DummyDecoder decoder;
  Screel::AVSync::Snapshot s;
  s.baseTime = Torvik::TimeStamp::currentTime() - Torvik::TimeStamp(2 * Torvik::TimeStamp::FRACTIONS_PER_SECOND);
  s.position = 5.0;
  s.playMode = Screel::AVSync::PLAY;
  decoder.syncForTesting().set(s);
  ASSERT_TRUE(decoder.setPlaybackRate(0.5));
  EXPECT_NEAR(decoder.syncForTesting().position(), 7.0, 0.05);
  EXPECT_EQ(decoder.syncForTesting().rate(), 0.5);
  EXPECT_GT(decoder.syncForTesting().baseTime(), s.baseTime);
}

// The device test over names and links (absolute and relative targets).
TEST(AVDecoderV4L2, NamesAndLinks)
{
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString absoluteLink = dir.filePath("camera-abs");
  ASSERT_EQ(::symlink("/dev/video2", absoluteLink.toLocal8Bit().constData()), 0);
  // A relative target such as udev's by-id links have, resolved against the link's folder.
  QString relativeTarget = QStringLiteral("dev/video2");
  for (int depth = QDir::cleanPath(dir.path()).count('/'); depth > 0; --depth)
    relativeTarget.prepend(QStringLiteral("../"));
  const QString relativeLink = dir.filePath("camera-rel");
  ASSERT_EQ(::symlink(relativeTarget.toLocal8Bit().constData(), relativeLink.toLocal8Bit().constData()), 0);
  const QString otherLink = dir.filePath("other");
  ASSERT_EQ(::symlink("/dev/null", otherLink.toLocal8Bit().constData()), 0);

  struct Row
  {
    const char* name;
    QString path;
    bool expected;
  };
  const Row rows[] = {
    {"video0", "/dev/video0", true},        {"vbi12", "/dev/vbi12", true},
    {"radio3", "/dev/radio3", true},        {"vtx1", "/dev/vtx1", true},
    {"no number", "/dev/video", false},     {"trailing text", "/dev/video0x", false},
    {"other folder", "/tmp/video0", false}, {"capital", "/dev/Video0", false},
    {"absolute link", absoluteLink, true},  {"relative link", relativeLink, true},
    {"link elsewhere", otherLink, false},   {"plain file", dir.path(), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(AVDecoder::looksLikeV4L2Device(row.path), row.expected);
    EXPECT_EQ(Screel::FfmpegDecoder::demuxerFor(row.path, QString()) == QLatin1String("v4l2"), row.expected);
  }
  // A demuxer given by the caller is kept.
  EXPECT_EQ(Screel::FfmpegDecoder::demuxerFor(absoluteLink, "lavfi"), QStringLiteral("lavfi"));
  EXPECT_EQ(Screel::FfmpegDecoder::demuxerFor("video=Cam", QString()), QStringLiteral("dshow"));
  EXPECT_EQ(Screel::FfmpegDecoder::demuxerFor("audio=Mic", QString()), QStringLiteral("dshow"));
  EXPECT_EQ(Screel::FfmpegDecoder::demuxerFor("Video=Cam", QString()), QString());
}

// Hints compare their rates fuzzily and the rest exactly.
TEST(AVDecoderHints, Equality)
{
  AVDecoder::VideoStreamHints a;
  AVDecoder::VideoStreamHints b;
  b.minFps = 29.0000000000001;
  EXPECT_TRUE(a == b);
  b.minFps = 29.001;
  EXPECT_FALSE(a == b);
  AVDecoder::VideoStreamHints c;
  c.minWidth = 1901;
  EXPECT_FALSE(a == c);
  AVDecoder::VideoStreamHints d;
  d.preferUncompressed = false;
  EXPECT_FALSE(a == d);
}

// The dummy back end: frame 60 after one second of play is ring slot 0; after
// a seek (no clock position) nothing is shown.
TEST(DummyDecoder, PlaysRingAndShowsNothingAfterSeek)
{
  Screel::DummyDecoder decoder;
  decoder.run();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return decoder.state().state() == AVDecoder::STATE_READY; }));
  ASSERT_TRUE(decoder.waitEnd(10000));
  Screel::AVSync::Snapshot s;
  const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
  s.baseTime = t0;
  s.position = 0.0;
  s.playMode = Screel::AVSync::PLAY;
  decoder.syncForTesting().set(s);
  AVDecoder::ErrorFlags errors;
  auto first = decoder.playFrame(t0, errors, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0);
  auto second = decoder.playFrame(t0 + Torvik::TimeStamp(Torvik::TimeStamp::FRACTIONS_PER_SECOND), errors, {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->index, 60);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(second->format, Screel::VideoFrame::FORMAT_YUV);
  EXPECT_EQ(second->planeSize[1], (Screel::VideoFrame::IntPair{960, 540}));
  auto peeked = decoder.peekFrame(second, 3);
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->index, 63);
  EXPECT_FALSE(decoder.peekFrame(nullptr, 1));

  EXPECT_EQ(decoder.seek(1.0, false), 1);
  EXPECT_EQ(decoder.seek(2.0, false), 2);
  EXPECT_FALSE(decoder.playFrame(t0, errors, {}));
  EXPECT_FALSE(errors);
  decoder.close();
  EXPECT_EQ(decoder.state().state(), AVDecoder::STATE_FINISHED);
  EXPECT_TRUE(decoder.finished());
}

namespace ScreelShutdownTest
{
  /// A back end whose thread stays until released, and that ignores `close`.
  class StuckDecoder : public Screel::DummyDecoder
  {
  public:
    ~StuckDecoder() override
    {
      letGo();
      waitEnd(0);
    }
    void letGo()
    {
      release.store(true);
      release.notify_all();
    }
    void close() override { ++closes; }
    QString source() const override { return QStringLiteral("stuck"); }
    std::atomic<bool> release{false};
    std::atomic<int> closes{0};

  protected:
    // Sleeps rather than spins, so that many stuck decoders leave the
    // cores to the thread that times their shutdown.
    void runDecoder() override { release.wait(false); }
  };
}

// shutdown closes every live decoder; with a budget it waits for them in
// total that long and names each that did not end.
TEST(AVDecoderShutdown, ClosesAndWaitsWithinOneBudget)
{
  using ScreelShutdownTest::StuckDecoder;
  AVDecoder::addDecoderBackend(QStringLiteral("stuck"), [] { return std::make_shared<StuckDecoder>(); });
  // Waiting the whole budget for each decoder would take at least
  // decoders x budget = 2.4 s; one budget for all takes 0.3 s.
  constexpr int count = 8;
  std::vector<std::shared_ptr<AVDecoder>> decoders;
  for (int i = 0; i < count; ++i)
  {
    decoders.push_back(AVDecoder::create(optionsFor("s", "stuck")));
    decoders.back()->run();
  }
  AVDecoder::shutdown(0);
  for (auto& d : decoders)
    EXPECT_EQ(static_cast<StuckDecoder&>(*d).closes.load(), 1);

  TestSupport::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  AVDecoder::shutdown(0.3);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 0.29);
  EXPECT_LT(elapsed, 0.3 * count - 0.1);
  const QStringList errors = log.texts(Torvik::Trace::ERROR);
  ASSERT_EQ(errors.size(), count);
  for (const QString& e : errors)
    EXPECT_EQ(
      e, QStringLiteral("AVDecoder::shutdown # ScreelShutdownTest::StuckDecoder stuck didn't close in 0.3 seconds, "
                        "giving up"));
  for (auto& d : decoders)
    static_cast<StuckDecoder&>(*d).letGo();
}
