// Speed of the FFmpeg decoder: frames per second decoding a 1080p H.264
// file beside `ffmpeg -i f -f null -` of the same file, the cost of
// `playFrame` while other threads seek and change the rate, and the latency
// of an accurate seek beside `ffmpeg -ss 10 -i f -frames:v 1 -f null -`.
// The media are made by the ffmpeg program when the benchmark starts.
#include <Screel/capture/V4l2CaptureEnumerator.hpp>
#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/ffmpeg/FfmpegInit.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

namespace
{
  using Screel::AVDecoder;
  using Screel::FfmpegDecoder;

  QTemporaryDir& folder()
  {
    static QTemporaryDir dir;
    return dir;
  }

  bool runFfmpeg(const QStringList& arguments, double* seconds = nullptr)
  {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const auto start = std::chrono::steady_clock::now();
    process.start(QStringLiteral("ffmpeg"), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + arguments);
    const bool ok = process.waitForFinished(600000) && process.exitCode() == 0;
    if (seconds)
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok)
      std::fprintf(stderr, "ffmpeg failed: %s\n", process.readAll().constData());
    return ok;
  }

  /// 20 s of 1080p30 H.264 with key frames every 2 s.
  QString hdClip()
  {
    static const QString path = [] {
      const QString p = folder().filePath("hd.mp4");
      runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30", "-t", "20", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                 "-preset", "veryfast", "-g", "60", p});
      return p;
    }();
    return path;
  }

  QString smallClip()
  {
    static const QString path = [] {
      const QString p = folder().filePath("small.mp4");
      runFfmpeg({"-f", "lavfi", "-i", "color=s=64x64:r=30,geq=lum='mod(N,256)':cb=128:cr=128", "-t", "12", "-pix_fmt",
                 "yuv420p", "-c:v", "libx264", "-qp", "0", "-g", "60", p});
      return p;
    }();
    return path;
  }

  template <typename F>
  void waitFor(F condition)
  {
    while (!condition())
      std::this_thread::yield();
  }

  /// Decodes the whole file, taking each picture as soon as it is queued.
  void BM_DecodeHd(benchmark::State& state)
  {
    const QString file = hdClip();
    int frames = 0;
    for (auto _ : state)
    {
      AVDecoder::Options options;
      options.source = file;
      options.audioEnabled = false;
      options.videoDecodingThreads = int(state.range(0));
      auto decoder = std::dynamic_pointer_cast<FfmpegDecoder>(AVDecoder::create(options));
      const auto start = std::chrono::steady_clock::now();
      decoder->run();
      std::shared_ptr<Screel::VideoFrame> last;
      while (!decoder->finished() || decoder->bufferState().queuedFrames > 1)
      {
        AVDecoder::ErrorFlags errors;
        auto f = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, AVDecoder::PLAY_FLAG_NEWEST);
        if (f)
          last = f;
        std::this_thread::yield();
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      frames = last ? last->index + 1 : 0;
      state.SetIterationTime(seconds);
      last.reset();
    }
    state.counters["frames"] = frames;
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  }
  BENCHMARK(BM_DecodeHd)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

  /// The ffmpeg program decoding the same file to nothing.
  void BM_FfmpegDecodeHd(benchmark::State& state)
  {
    const QString file = hdClip();
    for (auto _ : state)
    {
      double seconds = 0;
      QStringList arguments;
      if (state.range(0) > 0)
        arguments << "-threads" << QString::number(state.range(0));
      runFfmpeg(arguments + QStringList{"-i", file, "-f", "null", "-"}, &seconds);
      state.SetIterationTime(seconds);
    }
    state.counters["fps"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
  }
  BENCHMARK(BM_FfmpegDecodeHd)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

  /// `playFrame` on a playing clip while one thread seeks and another changes the rate.
  void BM_PlayFrameUnderContention(benchmark::State& state)
  {
    AVDecoder::Options options;
    options.source = smallClip();
    options.audioEnabled = false;
    options.looping = true;
    options.playMode = Screel::AVSync::PLAY;
    auto decoder = std::dynamic_pointer_cast<FfmpegDecoder>(AVDecoder::create(options));
    decoder->run();
    waitFor([&] { return decoder->state().state() == AVDecoder::STATE_READY; });
    std::atomic<bool> stop{false};
    std::thread seeker([&] {
      for (int i = 0; !stop; ++i)
      {
        decoder->seek(double(i % 10), false);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread rater([&] {
      for (int i = 0; !stop; ++i)
        decoder->setPlaybackRate(0.5 + (i % 3));
    });
    for (auto _ : state)
    {
      AVDecoder::ErrorFlags errors;
      benchmark::DoNotOptimize(decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, {}));
    }
    stop = true;
    seeker.join();
    rater.join();
  }
  BENCHMARK(BM_PlayFrameUnderContention)->Unit(benchmark::kMicrosecond)->UseRealTime();

  /// From an accurate seek to 10 s until its first picture is queued.
  void BM_AccurateSeekHd(benchmark::State& state)
  {
    AVDecoder::Options options;
    options.source = hdClip();
    options.audioEnabled = false;
    auto decoder = std::dynamic_pointer_cast<FfmpegDecoder>(AVDecoder::create(options));
    decoder->run();
    waitFor([&] { return decoder->state().state() == AVDecoder::STATE_READY; });
    for (auto _ : state)
    {
      const auto start = std::chrono::steady_clock::now();
      const int generation = decoder->seek(10.0, true);
      std::shared_ptr<Screel::VideoFrame> first;
      waitFor([&] {
        AVDecoder::ErrorFlags errors;
        if (decoder->sync()->generation() != generation)
          return false;
        first = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, AVDecoder::PLAY_FLAG_PEEK);
        return bool(first);
      });
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (first->time < 10.0 - 1e-6)
        state.SkipWithError("landed before the target");
    }
  }
  BENCHMARK(BM_AccurateSeekHd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

  /// The ffmpeg program seeking to 10 s and decoding one picture (start-up included).
  void BM_FfmpegAccurateSeekHd(benchmark::State& state)
  {
    const QString file = hdClip();
    for (auto _ : state)
    {
      double seconds = 0;
      runFfmpeg({"-ss", "10", "-i", file, "-frames:v", "1", "-f", "null", "-"}, &seconds);
      state.SetIterationTime(seconds);
    }
  }
  BENCHMARK(BM_FfmpegAccurateSeekHd)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

  /// One scan of the machine's V4L2 nodes (sysfs, by-id links, one
  /// capability query per node), to be read beside BM_V4l2CtlListDevices.
  void BM_V4l2Scan(benchmark::State& state)
  {
    Screel::V4l2CaptureEnumerator enumerator;
    size_t found = 0;
    for (auto _ : state)
      found = enumerator.videoInputs().size();
    state.counters["sources"] = double(found);
  }
  BENCHMARK(BM_V4l2Scan)->Unit(benchmark::kMicrosecond);

  /// The same listing by v4l2-ctl (v4l-utils), a process per run.
  void BM_V4l2CtlListDevices(benchmark::State& state)
  {
    for (auto _ : state)
    {
      QProcess process;
      process.setProcessChannelMode(QProcess::MergedChannels);
      process.start(QStringLiteral("v4l2-ctl"), QStringList{"--list-devices"});
      if (!process.waitForStarted(10000))
      {
        state.SkipWithError("v4l2-ctl is not installed");
        break;
      }
      process.waitForFinished(30000);
    }
  }
  BENCHMARK(BM_V4l2CtlListDevices)->Unit(benchmark::kMillisecond);

  /// The sysfs part of a scan over a fixture tree of N capture nodes with
  /// by-id links (the capability answer given, no device opened).
  void BM_V4l2ScanFixture(benchmark::State& state)
  {
    QTemporaryDir dir;
    const QString sysfs = dir.path() + "/sys";
    const QString byId = dir.path() + "/by-id";
    QDir().mkpath(sysfs + "/class/video4linux");
    QDir().mkpath(byId);
    for (int n = 0; n < state.range(0); ++n)
    {
      const QString node = QStringLiteral("video%1").arg(n);
      const QString folder = sysfs + QStringLiteral("/devices/usb%1/video4linux/").arg(n) + node;
      QDir().mkpath(folder);
      QFile name(folder + "/name");
      if (name.open(QIODevice::WriteOnly))
        name.write("Camera\n");
      name.close();
      (void)::symlink("../..", QFile::encodeName(folder + "/device").constData());
      (void)::symlink(QFile::encodeName(folder).constData(),
                      QFile::encodeName(sysfs + "/class/video4linux/" + node).constData());
      (void)::symlink(QFile::encodeName("../" + node).constData(),
                      QFile::encodeName(byId + QStringLiteral("/usb-Camera_%1-video-index0").arg(n)).constData());
    }
    Screel::V4l2CaptureEnumerator::Settings settings;
    settings.sysfsRoot = sysfs;
    settings.byIdFolder = byId;
    settings.capabilities = [](const QString&) -> std::optional<uint32_t> {
      return Screel::V4l2CaptureEnumerator::videoCaptureCapability();
    };
    Screel::V4l2CaptureEnumerator enumerator(settings);
    size_t found = 0;
    for (auto _ : state)
      found = enumerator.videoInputs().size();
    state.counters["sources"] = double(found);
  }
  BENCHMARK(BM_V4l2ScanFixture)->Arg(4)->Arg(32)->Unit(benchmark::kMicrosecond);
}

int main(int argc, char** argv)
{
  Screel::init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
