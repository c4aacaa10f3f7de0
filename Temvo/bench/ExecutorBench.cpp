#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>

#include <benchmark/benchmark.h>

#include <cstdint>

namespace
{
  constexpr int kFunctions = 100000;

  // Posting 100,000 functions to the main-thread executor and running them all,
  // as the server's timer would, with priorities mixed like continuations (0)
  // and final releases (-128).
  void BM_MainThreadPostAndRun(benchmark::State& state)
  {
    Temvo::LimitedTimeExecutor* executor = Temvo::mainThread();
    uint64_t sum = 0;
    for (auto _ : state)
    {
      for (int i = 0; i < kFunctions; ++i)
      {
        executor->addWithPriority([&sum, i] { sum += uint64_t(i); }, i % 4 == 0 ? -128 : 0);
      }
      while (!executor->run(1, 1))
      {
      }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * kFunctions);
  }
  BENCHMARK(BM_MainThreadPostAndRun)->Unit(benchmark::kMillisecond);

  // Posting only, to separate the cost of the ordered insertion.
  void BM_MainThreadPost(benchmark::State& state)
  {
    Temvo::LimitedTimeExecutor* executor = Temvo::mainThread();
    for (auto _ : state)
    {
      for (int i = 0; i < kFunctions; ++i)
      {
        executor->add([] {});
      }
      state.PauseTiming();
      executor->clear();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFunctions);
  }
  BENCHMARK(BM_MainThreadPost)->Unit(benchmark::kMillisecond);
}
