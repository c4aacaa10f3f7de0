// Cost of setting a typed attribute with 0, 1 and 10 change listeners, and of
// building and destroying a tree of 10,000 nodes.

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace
{
  // The benchmark argument is the number of listeners registered before timing starts.
  void setWithListeners(benchmark::State& state)
  {
    Attrix::AttributeT<int64_t> a(nullptr, "a", 0);
    int64_t calls = 0;
    for (int64_t i = 0; i < state.range(0); ++i)
      a.addListener([&calls] { ++calls; });
    int64_t v = 0;
    for (auto _ : state)
    {
      // Incrementing first makes every value differ from the last, beginning with 1 against the
      // initial 0, so no iteration sets an unchanged value.
      a.setValue(++v, Attrix::Attribute::USER);
      benchmark::DoNotOptimize(a.value());
    }
    benchmark::DoNotOptimize(calls);
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(setWithListeners)->Arg(0)->Arg(1)->Arg(10);

  // Only the first iteration changes the value, from 0 to 7; later ones set what is already there.
  void setUnchanged(benchmark::State& state)
  {
    Attrix::AttributeT<int64_t> a(nullptr, "a", 0);
    a.addListener([] {});
    for (auto _ : state)
      a.setValue(7, Attrix::Attribute::USER);
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(setUnchanged);

  void nodeTree10k(benchmark::State& state)
  {
    for (auto _ : state)
    {
      auto root = std::make_unique<Attrix::Node>(nullptr, "root");
      std::vector<Attrix::Node*> level{root.get()};
      int count = 1;
      // Builds breadth first, ten children per node, with the root already counted. The levels
      // hold 1, 10, 100, 1000 and finally 8889 nodes, where the inner count test stops at exactly
      // 10000.
      while (count < 10000)
      {
        std::vector<Attrix::Node*> next;
        for (Attrix::Node* n : level)
          for (int i = 0; i < 10 && count < 10000; ++i, ++count)
            next.push_back(new Attrix::Node(n, "child"));
        level.swap(next);
      }
      // Resetting inside the loop makes teardown part of the measured time.
      root.reset();
    }
    state.SetItemsProcessed(state.iterations() * 10000);
  }
  BENCHMARK(nodeTree10k)->Unit(benchmark::kMillisecond);
}
