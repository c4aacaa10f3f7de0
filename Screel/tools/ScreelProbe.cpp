// screel-probe: opens a medium with the FFmpeg decoder and prints what a
// player would get.
//
//   screel-probe FILE [--seek SECONDS] [--accurate] [--frames N] [--offline-audio SECONDS]
//   screel-probe --list-sources
//
// --list-sources runs the capture monitor once and prints every source it
// announces, one line each: the device string (what FILE takes to open it),
// the size and the display name.
//
// Prints the first N frames (default 1) after the optional seek, one line
// each: index, media time, generation, size, frame format and the Y byte at
// (0, 0). With --offline-audio the medium plays for that many seconds of
// simulated time through an offline audio network, the picture chosen for
// each 128-sample block on the same clock; every picture that turns bright
// (Y byte above 128) and every sound that turns loud (above 0.3) is printed
// with the output sample where it starts.
#include <Screel/capture/VideoCaptureMonitor.hpp>
#include <Screel/ffmpeg/FfmpegDecoder.hpp>
#include <Screel/ffmpeg/FfmpegInit.hpp>
#include <Screel/framework/VideoFrame.hpp>

#include <Auvren/CallbackTime.hpp>
#include <Auvren/DSPNetwork.hpp>
#include <Auvren/ModuleOutCollect.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace
{
  using Screel::AVDecoder;

  Torvik::TimeStamp seconds(double s)
  {
    return Torvik::TimeStamp(int64_t(s * double(Torvik::TimeStamp::FRACTIONS_PER_SECOND)));
  }

  /// Waits up to `limit` seconds for `condition`, polling every millisecond.
  template <typename F>
  bool waitFor(F condition, double limit)
  {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!condition())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  int usage()
  {
    std::fprintf(stderr, "usage: screel-probe FILE [--seek SECONDS] [--accurate] [--frames N] [--offline-audio "
                         "SECONDS]\n       screel-probe --list-sources\n");
    return 2;
  }

  /// One run of the capture monitor on a scheduler of its own; the run is
  /// over when it has scheduled the next one.
  int listSources()
  {
    auto monitor = Screel::VideoCaptureMonitor::instance();
    auto scheduler = std::make_shared<Torvik::BGThread>(QStringLiteral("ProbeMonitor"));
    scheduler->run(1);
    scheduler->addTask(monitor);
    const bool ran = waitFor([&] { return monitor->secondsUntilScheduled() > 0; }, 30.0);
    scheduler->shutdown();
    if (!ran)
    {
      std::fprintf(stderr, "the capture monitor did not finish a scan in 30 seconds\n");
      return 1;
    }
    const auto sources = monitor->sources();
    if (sources.isEmpty())
      std::fprintf(stderr, "no video sources\n");
    for (const auto& source : sources)
      std::printf("%s\t%dx%d\t%s\n", source.device.constData(), source.size.x, source.size.y,
                  source.name.toUtf8().constData());
    return 0;
  }

  void printFrame(const Screel::VideoFrame& f)
  {
    std::printf("frame %d time %.6f generation %d size %dx%d format %d y0 %d\n", f.index, f.time, f.generation,
                f.size.width, f.size.height, f.format, f.data[0] ? int(f.data[0][0]) : -1);
  }

  int offlineAudio(const QString& file, double duration)
  {
    auto network = Auvren::DSPNetwork::instance();
    network->startForTesting(2);
    float out[256] = {};
    network->collect()->setInterleavedBuffer(out);
    AVDecoder::Options options;
    options.source = file;
    options.playMode = Screel::AVSync::PLAY;
    auto decoder = std::dynamic_pointer_cast<Screel::FfmpegDecoder>(AVDecoder::create(options));
    decoder->run();
    if (!waitFor([&] { return decoder->finished() || decoder->bufferState().audioBufferedSeconds > 0.2f; }, 10.0))
      std::fprintf(stderr, "no audio decoded\n");
    const Torvik::TimeStamp t0 = Torvik::TimeStamp::currentTime();
    bool bright = false;
    bool loud = false;
    const int blocks = int(duration * 44100 / 128);
    for (int b = 0; b < blocks; ++b)
    {
      const Torvik::TimeStamp ts = t0 + seconds(double(b) * 128 / 44100);
      waitFor(
        [&] {
          AVDecoder::ErrorFlags errors;
          auto newest = decoder->playFrame(
            ts, errors, AVDecoder::PlayFlags(AVDecoder::PLAY_FLAG_PEEK | AVDecoder::PLAY_FLAG_NEWEST));
          const double clock = decoder->sync()->currentTime(ts).first;
          return decoder->finished() || (newest && (std::isnan(clock) || newest->time > clock + 0.1) &&
                                         decoder->bufferState().audioBufferedSeconds > 0.1f);
        },
        5.0);
      AVDecoder::ErrorFlags errors;
      auto shown = decoder->playFrame(ts, errors, {});
      const bool nowBright = shown && shown->data[0] && shown->data[0][0] > 128;
      if (nowBright && !bright)
        std::printf("bright picture %.6f from sample %d\n", shown->time, b * 128);
      bright = nowBright;
      Auvren::CallbackTime time;
      time.outputTime = ts;
      network->doCycle(128, time);
      for (int k = 0; k < 128; ++k)
      {
        // The collector's limiter delays the output by 29 samples.
        const bool nowLoud = std::abs(out[2 * k]) > 0.3f;
        if (nowLoud && !loud)
          std::printf("loud sound from sample %d\n", b * 128 + k - 29);
        loud = nowLoud;
      }
    }
    decoder->close();
    decoder->waitEnd(0);
    decoder.reset();
    network->flushAudioThreadWork();
    return 0;
  }
}

int main(int argc, char** argv)
{
  Torvik::Trace::initialize({});
  if (argc < 2)
    return usage();
  if (!std::strcmp(argv[1], "--list-sources"))
    return argc == 2 ? listSources() : usage();
  const QString file = QString::fromLocal8Bit(argv[1]);
  double seek = -1;
  bool accurate = false;
  int frames = 1;
  double audio = 0;
  for (int i = 2; i < argc; ++i)
  {
    if (!std::strcmp(argv[i], "--seek") && i + 1 < argc)
      seek = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--accurate"))
      accurate = true;
    else if (!std::strcmp(argv[i], "--frames") && i + 1 < argc)
      frames = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--offline-audio") && i + 1 < argc)
      audio = std::atof(argv[++i]);
    else
      return usage();
  }
  Screel::init();
  if (audio > 0)
    return offlineAudio(file, audio);

  AVDecoder::Options options;
  options.source = file;
  options.audioEnabled = false;
  auto decoder = std::dynamic_pointer_cast<Screel::FfmpegDecoder>(AVDecoder::create(options));
  const int generation = seek >= 0 ? decoder->seek(seek, accurate) : 0;
  decoder->run();
  std::shared_ptr<Screel::VideoFrame> first;
  const bool found = waitFor(
    [&] {
      AVDecoder::ErrorFlags errors;
      if (decoder->sync()->generation() == generation)
        first = decoder->playFrame(Torvik::TimeStamp::currentTime(), errors, AVDecoder::PLAY_FLAG_PEEK);
      return first || decoder->finished();
    },
    30.0);
  if (!found || !first)
  {
    std::fprintf(stderr, "no frame (state %d)\n", int(decoder->state().state()));
    return 1;
  }
  waitFor(
    [&] {
      int n = 1;
      for (auto f = first; n < frames; ++n)
      {
        auto next = decoder->peekFrame(f, 1);
        if (!next || next == f)
          break;
        f = next;
      }
      return n >= frames || decoder->finished();
    },
    10.0);
  auto f = first;
  for (int n = 0; n < frames && f; ++n)
  {
    printFrame(*f);
    auto next = decoder->peekFrame(f, 1);
    if (next == f)
      break;
    f = next;
  }
  decoder->close();
  return 0;
}
