// BGThreadBench.cpp - throughput of empty tasks through the shared scheduler
// beside QThreadPool running the same empty work, add-to-run latency, and the
// processor time of an idle scheduler.
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <QtCore/QRunnable>
#include <QtCore/QThreadPool>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace
{
  constexpr int s_batch = 20000;

  /// Counts down a shared counter; the last one releases the waiting benchmark.
  struct Countdown
  {
    std::atomic<int> left{0};
    std::binary_semaphore done{0};

    void arrive()
    {
      if (left.fetch_sub(1, std::memory_order_acq_rel) == 1)
        done.release();
    }
  };

  class EmptyTask : public Torvik::Task
  {
  public:
    explicit EmptyTask(Countdown& countdown) : m_countdown(countdown) {}

    void doTask() override
    {
      setFinished();
      m_countdown.arrive();
    }

  private:
    Countdown& m_countdown;
  };

  class EmptyRunnable : public QRunnable
  {
  public:
    explicit EmptyRunnable(Countdown& countdown) : m_countdown(countdown) { setAutoDelete(true); }
    void run() override { m_countdown.arrive(); }

  private:
    Countdown& m_countdown;
  };

  int64_t nowNs()
  {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
  }

  double processCpuSeconds()
  {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           (double)usage.ru_stime.tv_usec / 1e6;
  }
}

// Batches of empty tasks through the shared scheduler with 1, 4 and 8 workers.
static void BM_SharedSchedulerEmptyTasks(benchmark::State& state)
{
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run((int)state.range(0));
  Countdown countdown;
  for (auto _ : state)
  {
    countdown.left.store(s_batch);
    for (int i = 0; i < s_batch; ++i)
      scheduler->addTask(std::make_shared<EmptyTask>(countdown));
    countdown.done.acquire();
  }
  state.SetItemsProcessed(state.iterations() * s_batch);
  scheduler->shutdown();
}
BENCHMARK(BM_SharedSchedulerEmptyTasks)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: the same empty work as runnables on a QThreadPool of as many threads.
static void BM_QThreadPoolEmptyTasks(benchmark::State& state)
{
  QThreadPool pool;
  pool.setMaxThreadCount((int)state.range(0));
  pool.setExpiryTimeout(-1);
  Countdown countdown;
  for (auto _ : state)
  {
    countdown.left.store(s_batch);
    for (int i = 0; i < s_batch; ++i)
      pool.start(new EmptyRunnable(countdown));
    countdown.done.acquire();
  }
  state.SetItemsProcessed(state.iterations() * s_batch);
  pool.waitForDone();
}
BENCHMARK(BM_QThreadPoolEmptyTasks)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// From addTask to the start of doTask, one task at a time, on a scheduler whose
// workers are asleep (idle) when the task arrives. Median and 99th percentile
// in microseconds.
static void BM_AddToRunLatency(benchmark::State& state)
{
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run((int)state.range(0));
  constexpr int samples = 2000;
  std::vector<int64_t> latencies;
  latencies.reserve(samples);

  class StampTask : public Torvik::Task
  {
  public:
    StampTask(int64_t added, std::atomic<int64_t>& started, std::binary_semaphore& ran)
      : m_added(added), m_started(started), m_ran(ran)
    {
    }
    void doTask() override
    {
      m_started.store(nowNs() - m_added);
      setFinished();
      m_ran.release();
    }

  private:
    int64_t m_added;
    std::atomic<int64_t>& m_started;
    std::binary_semaphore& m_ran;
  };

  std::atomic<int64_t> latency{0};
  std::binary_semaphore ran{0};
  for (auto _ : state)
  {
    latencies.clear();
    for (int i = 0; i < samples; ++i)
    {
      // Lets the worker go back to sleep before the next task arrives.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      scheduler->addTask(std::make_shared<StampTask>(nowNs(), latency, ran));
      ran.acquire();
      latencies.push_back(latency.load());
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_us"] = (double)latencies[latencies.size() / 2] / 1000.0;
  state.counters["p99_us"] = (double)latencies[latencies.size() * 99 / 100] / 1000.0;
  scheduler->shutdown();
}
BENCHMARK(BM_AddToRunLatency)->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Processor time of the whole process while a scheduler with 8 workers idles
// for 3 s, one worker waiting for a task due in an hour and the others for new
// work. Reported as processor milliseconds per second; it should be about 0.
static void BM_IdleSchedulerCpu(benchmark::State& state)
{
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run(8);
  Countdown unused;
  auto later = std::make_shared<EmptyTask>(unused);
  later->scheduleFromNowSecs(3600);
  scheduler->addTask(later);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  double cpuMsPerSecond = 0;
  for (auto _ : state)
  {
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    cpuMsPerSecond = (processCpuSeconds() - before) * 1000.0 / 3.0;
  }
  state.counters["cpu_ms_per_s"] = cpuMsPerSecond;
  scheduler->shutdown();
}
BENCHMARK(BM_IdleSchedulerCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
