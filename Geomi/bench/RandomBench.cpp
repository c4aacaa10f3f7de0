#include <Geomi/RandomUniform.hpp>

#include <benchmark/benchmark.h>

using Geomi::RandomUniform;

// Draws per second of a private generator's raw 64-bit output.
static void BM_Rand64(benchmark::State& state)
{
  RandomUniform rnd(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(rnd.rand64());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rand64);

static void BM_Rand01(benchmark::State& state)
{
  RandomUniform rnd(1);
  for (auto _ : state)
    benchmark::DoNotOptimize(rnd.rand01());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rand01);

// Bounded integers; the argument is the bound.
static void BM_Rand0X(benchmark::State& state)
{
  RandomUniform rnd(1);
  const auto bound = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(rnd.rand0X(bound));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Rand0X)->Arg(50)->Arg(31744)->Arg(0x80000001);

// The process-wide instance: every draw takes its lock.
static void BM_InstanceRand0X(benchmark::State& state)
{
  RandomUniform& rnd = RandomUniform::instance();
  for (auto _ : state)
    benchmark::DoNotOptimize(rnd.rand0X(50));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstanceRand0X)->Threads(1)->Threads(4);
