// Producer-to-reader latency through the screen: a source thread produces
// samples at a fixed rate, the application thread updates and commits, and
// reader threads wait for each committed sample as the network bridge's
// sample threads do. Reports p50 and p99 in microseconds.
#include <Gestra/touch/AsyncTrackingSource.hpp>
#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/Screen.hpp>

#include <Torvik/io/TemporaryDir.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QFile>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
  using LatencyClock = std::chrono::steady_clock;

  // Supplies a tracking area and nothing else. The samples do not come from this source: the
  // producer thread hands them straight to the screen's consumer.
  class LatencyBenchSource : public Gestra::AsyncTrackingSource
  {
  public:
    Geomi::RectT<float> trackingArea() const override { return Geomi::RectT<float>(0, 0, 1, 1); }
  };

  /// Args: samples per second, reader threads. Runs one second of samples.
  void BM_ScreenLatency(benchmark::State& state)
  {
    const int rate = int(state.range(0));
    const int readerCount = int(state.range(1));
    Torvik::WatchDog::setEnabled(false);
    Torvik::TemporaryDir dir;
    const QString config = dir.path() + "/touch.cfg";
    QFile file(config);
    // Opening for writing creates the file, and it is closed again empty, so initialize gets a
    // path that exists.
    if (!file.open(QIODevice::WriteOnly))
    {
      state.SkipWithError("no configuration file");
      return;
    }
    file.close();

    std::vector<int64_t> latenciesNs;
    for (auto _ : state)
    {
      Gestra::Screen screen;
      // Must be set before initialize, which needs a source; the function ignores the
      // configuration and returns the bench source.
      screen.setTrackingSourceInitFunction(
        [](const QString&, Gestra::ServerConfiguration&) { return std::make_shared<LatencyBenchSource>(); });
      if (!screen.initialize(config, nullptr))
      {
        state.SkipWithError("the screen did not start");
        return;
      }
      const int total = rate;
      // Sized in full before the threads start, so no element moves while they run. The producer
      // writes entry k before it hands over sample k, and a reader looks at entry k only after
      // receiving that sample.
      std::vector<LatencyClock::time_point> producedAt(static_cast<size_t>(total));
      std::atomic<bool> done{false};
      std::mutex resultMutex;

      std::thread producer([&] {
        // Integer nanoseconds: 8,000,000 for 125 samples per second, 4,166,666 for 240.
        const auto period = std::chrono::nanoseconds(1'000'000'000 / rate);
        auto next = LatencyClock::now();
        for (int k = 0; k < total; ++k)
        {
          std::this_thread::sleep_until(next);
          // Deadlines follow from the first one and not from the time of waking, so a late wake-up
          // shortens the next sleep instead of delaying all later samples.
          next += period;
          Gestra::SampleData sample;
          sample.fingers.resize(1);
          // The finger id carries the sample's index, by which a reader finds the time of
          // production.
          sample.fingers[0].id = k;
          sample.dt = 1.0f / float(rate);
          // Stamped before the hand-over: afterwards a reader might already be using the entry.
          producedAt[size_t(k)] = LatencyClock::now();
          screen.sampleConsumer().consumeSample(std::move(sample));
        }
      });
      Gestra::SampleProvider* provider = screen.sampleProvider();
      std::vector<std::thread> readers;
      for (int r = 0; r < readerCount; ++r)
        readers.emplace_back([&] {
          // Each reader gathers its own results, so the shared resultMutex is not taken while
          // latencies are measured.
          std::vector<int64_t> own;
          int64_t next = 0;
          while (!done)
          {
            // The wait is bounded, so a reader returns to test done and can end when no further
            // sample comes.
            if (!provider->waitForSample(next, 50))
              continue;
            Torvik::Guard lock(provider->mutex());
            // Goes to the newest sample. A reader that wanted number 7 and finds 9 measures 9 and
            // then waits for 10; 7 and 8 are not measured.
            const int64_t latest = provider->latestSampleNumber();
            const Gestra::Sample sample = provider->sample(latest);
            if (!sample.isNull() && sample.fingerCount() == 1)
              own.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              LatencyClock::now() - producedAt[size_t(sample.finger(0).id())])
                              .count());
            next = latest + 1;
          }
          std::lock_guard lock(resultMutex);
          latenciesNs.insert(latenciesNs.end(), own.begin(), own.end());
        });
      // The application thread waits for each sample as a render loop would.
      while (screen.pendingSampleNumber() < total - 1)
        screen.update(100, true);
      // The order matters: the producer ends, then done releases the readers, and they are joined
      // before the screen and the vectors they hold by reference go out of scope.
      producer.join();
      done = true;
      for (auto& reader : readers)
        reader.join();
    }
    std::sort(latenciesNs.begin(), latenciesNs.end());
    if (latenciesNs.empty())
    {
      state.SkipWithError("no sample reached a reader");
      return;
    }
    state.counters["p50_us"] = double(latenciesNs[latenciesNs.size() / 2]) / 1000.0;
    // The index stays below the size by integer division: with 125 latencies p50 is entry 62 and
    // p99 is entry 123. Dividing by 1000 turns nanoseconds into microseconds.
    state.counters["p99_us"] = double(latenciesNs[latenciesNs.size() * 99 / 100]) / 1000.0;
    state.counters["reads"] = double(latenciesNs.size());
  }
  // One iteration already runs a second of samples, so it is not repeated. Real time is reported
  // because the threads spend most of that second waiting, which CPU time would not show.
  BENCHMARK(BM_ScreenLatency)
    ->Args({125, 1})
    ->Args({125, 4})
    ->Args({240, 1})
    ->Args({240, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
} // namespace
