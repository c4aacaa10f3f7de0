// ServerIndexBench.cpp - a change of the explicit permissions at the root of
// a server-index replica of 10,000 canvas entries in 1,000 folders (every
// node's derived permissions and access recomputed) beside building that
// replica afresh, entries, names, owners and all.
#include <Fabrel/serverindex/CanvasEntry.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
  constexpr int FolderCount = 1000;
  constexpr int CanvasesPerFolder = 10;

  struct Replica
  {
    std::unique_ptr<Fabrel::ServerIndex> root;
    std::unique_ptr<Fabrel::User> user;
  };

  /// The root, 1,000 named folders below it and ten entries in each, with
  /// the owners a real index has and a connected user.
  Replica build()
  {
    Replica replica;
    replica.root = std::make_unique<Fabrel::ServerIndex>();
    replica.root->setName("root");
    replica.root->owner.setValue(1, Attrix::Attribute::USER);
    for (int f = 0; f < FolderCount; ++f)
    {
      auto* folder = new Fabrel::ServerIndexFolder();
      folder->setName("folder-" + QByteArray::number(f));
      folder->owner.setValue(1000 + f % 50, Attrix::Attribute::USER);
      replica.root->addAttribute(folder);
      folder->folderName.setValue(QStringLiteral("Folder %1").arg(f), Attrix::Attribute::USER);
      for (int c = 0; c < CanvasesPerFolder; ++c)
      {
        auto* entry = new Fabrel::CanvasDocument();
        entry->setName("canvas-" + QByteArray::number(f * CanvasesPerFolder + c));
        entry->owner.setValue(1000 + f % 50, Attrix::Attribute::USER);
        folder->addAttribute(entry);
      }
    }
    replica.user = std::make_unique<Fabrel::User>();
    replica.user->setName("1007");
    return replica;
  }

  Tandel::ResourcePermissions rootEntries(Tandel::Permission level)
  {
    Tandel::ResourcePermissions value;
    value.users[1007] = {level, 0};
    value.groups[1] = {Tandel::Permission::View, 0};
    return value;
  }

  // One override change at the root: view and edit in turn, so every
  // iteration changes the list of every node below.
  void OverrideChangeAtRoot(benchmark::State& state)
  {
    Replica replica = build();
    bool edit = false;
    for (auto _ : state)
    {
      edit = !edit;
      replica.root->permissionOverrides.setValue(
        rootEntries(edit ? Tandel::Permission::Edit : Tandel::Permission::View));
    }
    state.counters["nodes"] = double(FolderCount * (CanvasesPerFolder + 1) + 1);
  }

  void BuildReplicaAfresh(benchmark::State& state)
  {
    for (auto _ : state)
    {
      Replica replica = build();
      replica.root->permissionOverrides.setValue(rootEntries(Tandel::Permission::View));
      benchmark::DoNotOptimize(replica.root.get());
    }
  }
} // namespace

BENCHMARK(OverrideChangeAtRoot)->Unit(benchmark::kMillisecond);
BENCHMARK(BuildReplicaAfresh)->Unit(benchmark::kMillisecond);
