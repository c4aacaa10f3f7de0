#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>

#include <benchmark/benchmark.h>

// One thenValue hop on a ready future, run inline on the calling thread; the
// argument is the length of the chain.
static void inlineHops(benchmark::State& state)
{
  const int hops = static_cast<int>(state.range(0));
  for (auto _ : state)
  {
    Async::Future<int> future = Async::makeFuture(1);
    for (int i = 0; i < hops; ++i)
    {
      future = std::move(future).thenValue([](int v) { return v + 1; });
    }
    benchmark::DoNotOptimize(future.value());
  }
  state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(inlineHops)->Arg(1)->Arg(10);

// The same chain attached to a pending promise and then fulfilled: every hop
// runs inside setValue.
static void inlineHopsPending(benchmark::State& state)
{
  const int hops = static_cast<int>(state.range(0));
  for (auto _ : state)
  {
    Async::Promise<int> promise;
    Async::Future<int> future = promise.getFuture();
    for (int i = 0; i < hops; ++i)
    {
      future = std::move(future).thenValue([](int v) { return v + 1; });
    }
    promise.setValue(1);
    benchmark::DoNotOptimize(future.value());
  }
  state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(inlineHopsPending)->Arg(10);

// Each hop through a ManualExecutor: queued on via, run by drain.
static void manualExecutorHops(benchmark::State& state)
{
  const int hops = static_cast<int>(state.range(0));
  Async::ManualExecutor executor;
  for (auto _ : state)
  {
    Async::Future<int> future = Async::makeFuture(1).via(&executor);
    for (int i = 0; i < hops; ++i)
    {
      future = std::move(future).thenValue([](int v) { return v + 1; });
    }
    executor.drain();
    benchmark::DoNotOptimize(future.value());
  }
  state.SetItemsProcessed(state.iterations() * hops);
}
BENCHMARK(manualExecutorHops)->Arg(1)->Arg(10);
