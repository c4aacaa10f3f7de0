// ItemsBench.cpp - cloning a tree of 10,000 canvas elements beside making the
// same elements from the factory, and depth normalisation of 10,000 siblings
// beside sorting 10,000 floats.
#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/elements/ElementFactory.hpp>

#include <Attrix/AttributeT.hpp>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace
{
  // The count includes the root and the groups, so both tree benchmarks report the same number of
  // items.
  constexpr int ElementCount = 10000;

  // The type names registered here are the ones that CreateFromFactory asks for, and the clone
  // benchmark passes the same set of types to cloneElement.
  std::shared_ptr<Tandel::ElementFactory> factory()
  {
    auto f = std::make_shared<Tandel::ElementFactory>();
    Fabrel::registerItemType<Fabrel::Note>(*f, "tessary_note", Fabrel::SharedCanvasFactory);
    Fabrel::registerItemType<Fabrel::Anchor>(*f, "tessary_anchor", Fabrel::SharedCanvasFactory);
    Fabrel::registerItemType<Fabrel::ConnectorContainer>(*f, "tessary_connector_container",
                                                         Fabrel::SharedCanvasFactory);
    return f;
  }

  // A root with 100 groups of 99 notes each and one anchor: 10,000 elements.
  std::unique_ptr<Fabrel::ConnectorContainer> tree()
  {
    // The count starts at 1 for the root, and a full group adds 1 + 99. After 99 groups it stands
    // at 9,901; the last group brings 9,902 and has room for 98 notes, which makes exactly 10,000.
    auto root = std::make_unique<Fabrel::ConnectorContainer>();
    root->initName();
    int made = 1;
    while (made < ElementCount)
    {
      auto* group = new Fabrel::ConnectorContainer();
      // The name has to exist before addAttribute, which takes it as the key under the parent.
      group->initName();
      root->addAttribute(group->name(), group);
      ++made;
      for (int i = 0; i < 99 && made < ElementCount; ++i, ++made)
      {
        auto* note = new Fabrel::Note();
        note->initName();
        // Each note gets its own text, so the clone has values to copy.
        note->text() = QStringLiteral("note %1").arg(made);
        group->addAttribute(note->name(), note);
      }
    }
    return root;
  }

  // The source tree and the factory are made before the loop. The clone dies at the end of each
  // pass, so its destruction is part of the measured time.
  void CloneTree(benchmark::State& state)
  {
    auto f = factory();
    std::unique_ptr<Fabrel::ConnectorContainer> root = tree();
    for (auto _ : state)
    {
      std::unique_ptr<Fabrel::CanvasElement> clone = root->cloneElement(f);
      benchmark::DoNotOptimize(clone.get());
    }
    state.SetItemsProcessed(state.iterations() * ElementCount);
  }

  // The same 10,000 elements made by type name, named, and added in the same
  // shape, without copying values.
  void CreateFromFactory(benchmark::State& state)
  {
    auto f = factory();
    for (auto _ : state)
    {
      // This tree is also destroyed inside the timed pass, which keeps the comparison with
      // CloneTree even.
      std::unique_ptr<Tandel::Element> root = f->create("tessary_connector_container");
      root->initName();
      int made = 1;
      while (made < ElementCount)
      {
        Tandel::Element* group = f->create("tessary_connector_container").release();
        group->initName();
        root->addAttribute(group->name(), group);
        ++made;
        for (int i = 0; i < 99 && made < ElementCount; ++i, ++made)
        {
          Tandel::Element* note = f->create("tessary_note").release();
          note->initName();
          group->addAttribute(note->name(), note);
        }
      }
      benchmark::DoNotOptimize(root.get());
    }
    state.SetItemsProcessed(state.iterations() * ElementCount);
  }

  // The generator is made anew with a fixed seed on each call, so the normalisation and the sort
  // work on the same sequence in every run.
  std::vector<float> randomDepths()
  {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> depth(0.0f, 100.0f);
    std::vector<float> depths(ElementCount);
    for (float& d : depths)
      d = depth(random);
    return depths;
  }

  void NormalizeDepthSiblings(benchmark::State& state)
  {
    const std::vector<float> depths = randomDepths();
    Fabrel::ConnectorContainer root;
    // The pointers are kept so that the depths can be reset without searching the tree.
    std::vector<Fabrel::Note*> notes;
    for (size_t i = 0; i < depths.size(); ++i)
    {
      auto* note = new Fabrel::Note();
      note->initName();
      root.addAttribute(note->name(), note);
      notes.push_back(note);
    }
    for (auto _ : state)
    {
      // Normalisation works on the tree in place, so the random depths are put back before each
      // pass, outside the timing. Otherwise later passes would start from an already normalised
      // tree.
      state.PauseTiming();
      for (size_t i = 0; i < notes.size(); ++i)
        notes[i]->depth().setValue(depths[i], Attrix::Attribute::USER);
      state.ResumeTiming();
      Fabrel::CanvasLocation::normalizeDepth(root);
    }
    state.SetItemsProcessed(state.iterations() * ElementCount);
  }

  // The comparison: an order-keeping sort of the same floats (index as the
  // tie-break).
  void SortFloats(benchmark::State& state)
  {
    const std::vector<float> depths = randomDepths();
    std::vector<std::pair<float, int>> keyed(depths.size());
    for (auto _ : state)
    {
      // The sort leaves the array ordered, so it is refilled each time, and this copy is timed
      // too. Pairs compare by depth and then by index: (3.0, 1) comes before (3.0, 4), which keeps
      // equal depths in order.
      for (size_t i = 0; i < depths.size(); ++i)
        keyed[i] = {depths[i], int(i)};
      std::sort(keyed.begin(), keyed.end());
      benchmark::DoNotOptimize(keyed.data());
    }
    state.SetItemsProcessed(state.iterations() * ElementCount);
  }
}

BENCHMARK(CloneTree)->Unit(benchmark::kMillisecond);
BENCHMARK(CreateFromFactory)->Unit(benchmark::kMillisecond);
BENCHMARK(NormalizeDepthSiblings)->Unit(benchmark::kMicrosecond);
BENCHMARK(SortFloats)->Unit(benchmark::kMicrosecond);
