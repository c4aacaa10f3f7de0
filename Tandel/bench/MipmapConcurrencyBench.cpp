// MipmapConcurrencyBench.cpp - the first mipmap level of a new image asset
// for one request, for 100 requests made back to back from one thread, and
// for 100 requests from 10 threads at once, measured in turns within each
// iteration (the order rotates), so that a loaded machine's drift hits all
// three alike. Every key is new, so every case pays one scan and one
// generation; the counters give the medians, the ratios to one request, the
// time to make the requests from ten threads, and the scans and generations
// per key (which must be 1). ZORV_MIPMAP_BENCH_ITERATIONS sets the number of
// iterations (default 10).
#include <Tandel/assets/ServerMipmapHandler.hpp>

#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtGui/QPainter>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

using Tandel::ServerMipmapHandler;

namespace
{
  enum class Mode
  {
    One,
    HundredFromOneThread,
    HundredFromTenThreads,
  };

  double median(std::vector<double> values)
  {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
  }

  /// Milliseconds until every request of the mode has its level file;
  /// `issued` receives the milliseconds until every request was made.
  double firstLevel(ServerMipmapHandler& handler, const QString& source, const QByteArray& hash, Mode mode,
                    double& issued)
  {
    std::vector<Async::Future<QString>> futures(mode == Mode::One ? 1 : 100);
    const auto started = std::chrono::steady_clock::now();
    if (mode == Mode::HundredFromTenThreads)
    {
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int t = 0; t < 10; ++t)
      {
        threads.emplace_back([&, t] {
          while (!go.load())
            std::this_thread::yield();
          for (int i = 0; i < 10; ++i)
            futures[size_t(t * 10 + i)] = handler.mipmapLevel(source, hash, 0, 0);
        });
      }
      go.store(true);
      for (auto& thread : threads)
        thread.join();
    }
    else
    {
      for (auto& future : futures)
        future = handler.mipmapLevel(source, hash, 0, 0);
    }
    issued = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    for (auto& future : futures)
    {
      if (std::move(future).get(std::chrono::seconds(300)).isEmpty())
        std::abort();
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  }

  void BM_FirstLevelInTurns(benchmark::State& state)
  {
    static const std::shared_ptr<Torvik::BGThread> scheduler = [] {
      auto s = Torvik::BGThread::instance();
      if (s->threads() == 0)
        s->run(4);
      return s;
    }();
    QTemporaryDir dir;
    QImage image(2000, 1500, QImage::Format_RGB32);
    image.fill(Qt::white);
    {
      QPainter painter(&image);
      painter.fillRect(100, 100, 800, 600, Qt::blue);
    }
    const QString source = dir.filePath(QStringLiteral("source.png"));
    image.save(source, "png");

    const Mode modes[] = {Mode::One, Mode::HundredFromOneThread, Mode::HundredFromTenThreads};
    std::vector<double> times[3];
    std::vector<double> issueTimes[3];
    qulonglong keys = 0;
    uint64_t scans = 0;
    uint64_t generations = 0;
    int round = 0;
    for (auto _ : state)
    {
      for (int turn = 0; turn < 3; ++turn)
      {
        const Mode mode = modes[(round + turn) % 3];
        state.PauseTiming();
        const QString cache = dir.filePath(QStringLiteral("cache%1").arg(keys));
        auto handler = std::make_unique<ServerMipmapHandler>(cache, uint64_t(1) << 32, 2048, QSet<QByteArray>());
        const QByteArray hash = QCryptographicHash::hash(QByteArray::number(keys++), QCryptographicHash::Sha256);
        state.ResumeTiming();
        double issued = 0;
        times[int(mode)].push_back(firstLevel(*handler, source, hash, mode, issued));
        issueTimes[int(mode)].push_back(issued);
        state.PauseTiming();
        scans += handler->statistics().scans;
        generations += handler->statistics().generations;
        handler.reset();
        QDir(cache).removeRecursively();
        state.ResumeTiming();
      }
      ++round;
    }
    const double one = median(times[0]);
    state.counters["one_ms"] = one;
    state.counters["hundred_ms"] = median(times[1]);
    state.counters["hundred_10threads_ms"] = median(times[2]);
    state.counters["ratio"] = one > 0 ? median(times[1]) / one : 0;
    state.counters["ratio_10threads"] = one > 0 ? median(times[2]) / one : 0;
    state.counters["issue_10threads_ms"] = median(issueTimes[2]);
    state.counters["scans_per_key"] = keys ? double(scans) / double(keys) : 0;
    state.counters["generations_per_key"] = keys ? double(generations) / double(keys) : 0;
  }
  BENCHMARK(BM_FirstLevelInTurns)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(qEnvironmentVariableIntValue("ZORV_MIPMAP_BENCH_ITERATIONS") > 0
                   ? qEnvironmentVariableIntValue("ZORV_MIPMAP_BENCH_ITERATIONS")
                   : 10);
} // namespace
