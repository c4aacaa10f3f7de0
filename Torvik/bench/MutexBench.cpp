// MutexBench.cpp - uncontended lock and unlock of Torvik::Mutex beside std::mutex.
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <benchmark/benchmark.h>

#include <mutex>

namespace
{
  // Times lock and unlock pairs on a mutex that no other thread touches, so the figures show the
  // bare cost without waiting. Argument 0 of the first case pairs with std::mutex, and argument 1
  // with std::recursive_mutex.
  void torvikMutex(benchmark::State& state)
  {
    Torvik::Mutex mutex(state.range(0) != 0);
    for (auto _ : state)
    {
      mutex.lock();
      mutex.unlock();
    }
  }
  BENCHMARK(torvikMutex)->ArgName("recursive")->Arg(0)->Arg(1);

  void torvikGuard(benchmark::State& state)
  {
    Torvik::Mutex mutex;
    for (auto _ : state)
    {
      Torvik::Guard guard(mutex);
      // The guard releases at the end of each iteration, so the barrier sits inside the locked
      // region.
      benchmark::ClobberMemory();
    }
  }
  BENCHMARK(torvikGuard);

  void stdMutex(benchmark::State& state)
  {
    std::mutex mutex;
    for (auto _ : state)
    {
      mutex.lock();
      mutex.unlock();
    }
  }
  BENCHMARK(stdMutex);

  void stdRecursiveMutex(benchmark::State& state)
  {
    std::recursive_mutex mutex;
    for (auto _ : state)
    {
      mutex.lock();
      mutex.unlock();
    }
  }
  BENCHMARK(stdRecursiveMutex);
}
