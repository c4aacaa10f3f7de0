// MipmapBench.cpp - the first mipmap level of a new image asset: one request
// beside 100 concurrent requests for the same key (which share one scan and
// one generation, so they should cost about the same as one); every level
// of an 8000 x 6000 photograph-like JPEG (detail at every scale, grain)
// through the service (decoded in an upload reader) beside the same sizes
// made by the system's vipsthumbnail, with the peak memory of each side (of
// ours also the largest the service and its readers held at one time); and
// level 0 of one and of three 8000 x 8000 pictures, opaque and transparent,
// asked at once, beside as many vipsthumbnail processes at once.
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using Tandel::ServerMipmapHandler;

namespace
{
  void BM_FirstLevel(benchmark::State& state)
  {
    static const std::shared_ptr<Torvik::BGThread> scheduler = [] {
      auto s = Torvik::BGThread::instance();
      if (s->threads() == 0)
        s->run(4);
      return s;
    }();
    const int requests = int(state.range(0));
    QTemporaryDir dir;
    QImage image(2000, 1500, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      painter.fillRect(100, 100, 800, 600, Qt::blue);
    }
    const QString source = dir.filePath(QStringLiteral("source.png"));
    image.save(source, "png");
    int round = 0;
    for (auto _ : state)
    {
      state.PauseTiming();
      auto handler = std::make_unique<ServerMipmapHandler>(dir.filePath(QStringLiteral("cache%1").arg(round)),
                                                           uint64_t(1) << 32, 2048, QSet<QByteArray>());
      const QByteArray hash = QCryptographicHash::hash(QByteArray::number(round++), QCryptographicHash::Sha256);
      std::vector<Async::Future<QString>> futures;
      futures.reserve(size_t(requests));
      state.ResumeTiming();
      for (int i = 0; i < requests; ++i)
        futures.push_back(handler->mipmapLevel(source, hash, 0, 0));
      for (auto& future : futures)
        benchmark::DoNotOptimize(std::move(future).get(std::chrono::seconds(120)));
      state.PauseTiming();
      handler.reset();
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_FirstLevel)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

  std::shared_ptr<Torvik::BGThread> scheduler()
  {
    static const std::shared_ptr<Torvik::BGThread> s = [] {
      auto made = Torvik::BGThread::instance();
      if (made->threads() == 0)
        made->run(4);
      return made;
    }();
    return s;
  }

  /// A size field ("VmHWM:", "VmRSS:") of /proc/<pid>/status in MB, or 0.
  double statusMB(const QString& pid, const QByteArray& field)
  {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
      return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith(field))
        return line.mid(field.size()).trimmed().split(' ').first().toDouble() / 1024;
    }
    return 0;
  }

  /// Peak resident size of this process in MB since `resetPeak`.
  double peakMB() { return statusMB(QStringLiteral("self"), "VmHWM:"); }

  void resetPeak()
  {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
      clear.write("5");
  }

  /// The process ids of this process's upload readers that are alive.
  QStringList readerPids()
  {
    QStringList pids;
    const QByteArray self = QByteArray::number(::getpid());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
    {
      QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
      if (!stat.open(QIODevice::ReadOnly))
        continue;
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      if (text.contains("(zorv-upload-rea") && fields.size() >= 2 && fields[1] == self)
        pids.push_back(entry);
    }
    return pids;
  }

  /// The largest peak resident size of this process's upload readers that
  /// are alive, in MB, from their /proc status (the kernel's count of a
  /// spawned child's peak would start from this process's own).
  double readerPeakMB()
  {
    double peak = 0;
    for (const QString& pid : readerPids())
      peak = std::max(peak, statusMB(pid, "VmHWM:"));
    return peak;
  }

  /// The resident size in MB of this process and of its upload readers
  /// now.
  double residentNowMB()
  {
    double total = statusMB(QStringLiteral("self"), "VmRSS:");
    for (const QString& pid : readerPids())
      total += statusMB(pid, "VmRSS:");
    return total;
  }

  /// Samples `residentNowMB` every 20 ms on a thread of its own while it
  /// lives: the largest memory the service and its readers held at once
  /// (the sum of each one's own peak counts memory held at different
  /// times: the reader's decoded image is gone before the levels are coded).
  class ResidentSampler
  {
  public:
    ResidentSampler()
      : m_thread([this] {
          std::unique_lock lock(m_mutex);
          while (!m_stop)
          {
            lock.unlock();
            const double now = residentNowMB();
            lock.lock();
            m_peak = std::max(m_peak, now);
            m_wake.wait_for(lock, std::chrono::milliseconds(20), [this] { return m_stop; });
          }
        })
    {
    }
    ~ResidentSampler() { stop(); }

    /// Ends the sampling; the largest sum seen.
    double stop()
    {
      {
        std::lock_guard lock(m_mutex);
        m_stop = true;
      }
      m_wake.notify_all();
      if (m_thread.joinable())
        m_thread.join();
      return m_peak;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    double m_peak = 0;
    std::thread m_thread;
  };

  /// A small deterministic random source (xorshift).
  struct Noise
  {
    uint32_t state;
    uint32_t next()
    {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    }
  };

  /// A picture like a photograph: smooth colour fields at every scale (random
  /// images of 12 to 1500 pixels across, enlarged smoothly and laid over each
  /// other), a gradient of light, and the grain of a sensor; with `alpha`,
  /// the transparency of a cut-out: fully clear and fully opaque regions
  /// with smooth ramps between them (grain in the alpha plane would cost
  /// libwebp's lossless alpha coder about a third more).
  QImage photographLike(int width, int height, uint32_t seed, bool alpha)
  {
    Noise noise{seed | 1};
    QImage image(width, height, alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    image.fill(qRgb(120, 110, 100));
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::SmoothPixmapTransform);
      for (const int cells : {12, 48, 190, 750, 1500})
      {
        QImage field(cells, cells * height / width + 1, QImage::Format_RGB32);
        for (int y = 0; y < field.height(); ++y)
          for (int x = 0; x < field.width(); ++x)
            field.setPixel(x, y, noise.next() | 0xFF000000u);
        painter.setOpacity(cells == 12 ? 1.0 : 0.45);
        painter.drawImage(QRect(0, 0, width, height), field);
      }
    }
    for (int y = 0; y < height; ++y)
    {
      QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
      const int light = 40 * y / height - 20;
      for (int x = 0; x < width; ++x)
      {
        const int grain = int(noise.next() % 25) - 12 + light;
        const QRgb p = line[x];
        const auto c = [&](int v) { return std::clamp(v + grain, 0, 255); };
        int a = 255;
        if (alpha)
        {
          // Bands of clear, opaque and smoothly varying alpha.
          const int along = x + y / 3;
          const int band = (along / 1000) % 3;
          a = band == 0 ? 0 : band == 1 ? 255 : 255 - (along % 1000) * 255 / 999;
        }
        line[x] = qRgba(c(qRed(p)), c(qGreen(p)), c(qBlue(p)), a);
      }
    }
    return image;
  }

  /// An 8000 x 6000 photograph-like JPEG in `dir`.
  QString writePhoto(const QTemporaryDir& dir)
  {
    const QString path = dir.filePath(QStringLiteral("photo.jpg"));
    photographLike(8000, 6000, 7, false).save(path, "jpeg", 90);
    return path;
  }

  /// `count` different 8000 x 8000 PNG pictures in `dir`, opaque or
  /// transparent.
  QStringList writePictures(const QTemporaryDir& dir, int count, bool alpha)
  {
    QStringList paths;
    for (int i = 0; i < count; ++i)
    {
      paths << dir.filePath(QStringLiteral("picture%1.png").arg(i));
      photographLike(8000, 8000, uint32_t(11 + i), alpha).save(paths.back(), "png");
    }
    return paths;
  }

  // Every level of the photograph (0 to 6) as the service makes them for a
  // new asset. Run alone (--benchmark_filter), so that the children's peak
  // is the readers'.
  void BM_PhotoAllLevels(benchmark::State& state)
  {
    scheduler();
    QTemporaryDir dir;
    const QString source = writePhoto(dir);
    resetPeak();
    const double before = peakMB();
    double readerPeak = 0;
    int round = 0;
    ResidentSampler together;
    for (auto _ : state)
    {
      auto handler = std::make_unique<ServerMipmapHandler>(dir.filePath(QStringLiteral("cache%1").arg(round)),
                                                           uint64_t(1) << 32, 2048, QSet<QByteArray>());
      const QByteArray hash = QCryptographicHash::hash(QByteArray::number(round++), QCryptographicHash::Sha256);
      auto top = handler->mipmapLevel(source, hash, 0, 6);
      top.wait(std::chrono::seconds(300));
      if (!top.isReady() || top.hasException())
      {
        state.SkipWithError("levels failed");
        return;
      }
      readerPeak = std::max(readerPeak, readerPeakMB());
      handler.reset();
    }
    state.counters["server_peak_MB"] = peakMB() - before;
    state.counters["reader_peak_MB"] = readerPeak;
    state.counters["together_peak_MB"] = together.stop();
  }
  BENCHMARK(BM_PhotoAllLevels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  // The same seven sizes made by vipsthumbnail from the photograph, one
  // process per level (as it is used), each written as WebP.
  void BM_VipsthumbnailAllLevels(benchmark::State& state)
  {
    QTemporaryDir dir;
    const QString source = writePhoto(dir);
    for (auto _ : state)
    {
      for (int level = 0; level <= 6; ++level)
      {
        QProcess process;
        process.start(QStringLiteral("vipsthumbnail"),
                      {source, QStringLiteral("--size"), QString::number(8000 >> level), QStringLiteral("-o"),
                       dir.filePath(QStringLiteral("level%1.webp[Q=85]").arg(level))});
        if (!process.waitForFinished(300000) || process.exitCode() != 0)
        {
          state.SkipWithError("vipsthumbnail failed");
          return;
        }
      }
    }
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    // QProcess forks before it runs the program, so the kernel's peak of a
    // child starts from this process's resident size at the fork: run this
    // benchmark alone, where that is small beside the program's own.
    state.counters["vips_peak_MB"] = double(usage.ru_maxrss) / 1024;
  }
  BENCHMARK(BM_VipsthumbnailAllLevels)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  /// Runs vipsthumbnail on each source at once, writing a level 0 of
  /// `side` as WebP; the most resident memory the processes held at one
  /// time in MB (sampled), or a negative number when one failed.
  double vipsAtOnce(const QTemporaryDir& dir, const QStringList& sources, int side)
  {
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int i = 0; i < sources.size(); ++i)
    {
      processes.push_back(std::make_unique<QProcess>());
      processes.back()->start(QStringLiteral("vipsthumbnail"),
                              {sources[i], QStringLiteral("--size"), QString::number(side), QStringLiteral("-o"),
                               dir.filePath(QStringLiteral("vips%1.webp[Q=85]").arg(i))});
    }
    double peak = 0;
    bool running = true;
    while (running)
    {
      running = false;
      double now = 0;
      for (const auto& process : processes)
      {
        if (process->state() == QProcess::NotRunning)
          continue;
        running = true;
        now += statusMB(QString::number(process->processId()), "VmRSS:");
      }
      peak = std::max(peak, now);
      for (const auto& process : processes)
        process->waitForFinished(20);
    }
    for (const auto& process : processes)
    {
      if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0)
        return -1;
    }
    return peak;
  }

  // Level 0 of the photograph alone (the service makes every level with
  // it; vipsthumbnail one size per process), beside vipsthumbnail.
  void BM_PhotoLevel0(benchmark::State& state)
  {
    scheduler();
    QTemporaryDir dir;
    const QString source = writePhoto(dir);
    resetPeak();
    const double before = peakMB();
    int round = 0;
    ResidentSampler together;
    for (auto _ : state)
    {
      auto handler = std::make_unique<ServerMipmapHandler>(dir.filePath(QStringLiteral("cache%1").arg(round)),
                                                           uint64_t(1) << 32, 2048, QSet<QByteArray>());
      const QByteArray hash = QCryptographicHash::hash(QByteArray::number(round++), QCryptographicHash::Sha256);
      auto level = handler->mipmapLevel(source, hash, 0, 0);
      level.wait(std::chrono::seconds(300));
      if (!level.isReady() || level.hasException())
      {
        state.SkipWithError("level 0 failed");
        return;
      }
      handler.reset();
    }
    state.counters["server_peak_MB"] = peakMB() - before;
    state.counters["together_peak_MB"] = together.stop();
  }
  BENCHMARK(BM_PhotoLevel0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  void BM_VipsthumbnailPhotoLevel0(benchmark::State& state)
  {
    QTemporaryDir dir;
    const QString source = writePhoto(dir);
    double peak = 0;
    for (auto _ : state)
    {
      const double used = vipsAtOnce(dir, {source}, 8000);
      if (used < 0)
      {
        state.SkipWithError("vipsthumbnail failed");
        return;
      }
      peak = std::max(peak, used);
    }
    state.counters["vips_peak_MB"] = peak;
  }
  BENCHMARK(BM_VipsthumbnailPhotoLevel0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

  // Level 0 of one or of three different 8000 x 8000 pictures (opaque or
  // transparent: the second argument) asked at once, through the service
  // with its default limits (the level budget among them): the time until
  // all have answered, the service's peak and the largest that it and its
  // readers held at once.
  void BM_Picture8000(benchmark::State& state)
  {
    scheduler();
    const int count = int(state.range(0));
    const bool alpha = state.range(1) != 0;
    QTemporaryDir dir;
    const QStringList sources = writePictures(dir, count, alpha);
    resetPeak();
    const double before = peakMB();
    int round = 0;
    ResidentSampler together;
    for (auto _ : state)
    {
      auto handler = std::make_unique<ServerMipmapHandler>(dir.filePath(QStringLiteral("cache%1").arg(round)),
                                                           uint64_t(1) << 34, 2048, QSet<QByteArray>());
      std::vector<Async::Future<QString>> levels;
      for (int i = 0; i < count; ++i)
      {
        const QByteArray hash =
          QCryptographicHash::hash(QByteArray::number(round * 10 + i), QCryptographicHash::Sha256);
        levels.push_back(handler->mipmapLevel(sources[i], hash, 0, 0, ServerMipmapHandler::User(i + 1)));
      }
      ++round;
      for (auto& level : levels)
      {
        level.wait(std::chrono::seconds(600));
        if (!level.isReady() || level.hasException())
        {
          state.SkipWithError("a level 0 failed");
          return;
        }
      }
      handler.reset();
    }
    state.counters["server_peak_MB"] = peakMB() - before;
    state.counters["together_peak_MB"] = together.stop();
  }
  BENCHMARK(BM_Picture8000)
    ->ArgNames({"at_once", "alpha"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

  // The same pictures through as many vipsthumbnail processes at once.
  void BM_VipsthumbnailPicture8000(benchmark::State& state)
  {
    const int count = int(state.range(0));
    const bool alpha = state.range(1) != 0;
    QTemporaryDir dir;
    const QStringList sources = writePictures(dir, count, alpha);
    double peak = 0;
    for (auto _ : state)
    {
      const double used = vipsAtOnce(dir, sources, 8000);
      if (used < 0)
      {
        state.SkipWithError("vipsthumbnail failed");
        return;
      }
      peak = std::max(peak, used);
    }
    state.counters["vips_peak_MB"] = peak;
  }
  BENCHMARK(BM_VipsthumbnailPicture8000)
    ->ArgNames({"at_once", "alpha"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
} // namespace
