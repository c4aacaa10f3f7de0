// PermissionBench.cpp - the permission manager's costs on a started engine
// server:
//
// - `hasPermission` for a View right that only a group entry at the top of
//   a chain of 5 or 50 folders grants, for a user in 1 or 50 groups (so the
//   walk goes all the way up and looks up every group at every level),
//   beside one lookup in an ordered map of the same key type;
// - the send decision for a 50,000-entry index (every folder and canvas
//   entry asked `isNodeVisibleToUser`, nodes before their children, as a
//   subscription's first write asks it) for a user with few shares, beside
//   the same walk for an administrator;
// - the refresh of every node's "permission-overrides" over that index (what
//   a user's deletion costs);
// - the initial load of 1,000,000 permission rows from PostgreSQL (a new
//   manager until `whenLoaded`), beside `psql` copying the same table out.
//
// The server runs on the benchmark's thread with its event loop.
#include "../tests/support/DocumentTablesTestSupport.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Promise.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr int AllUsersGroupId = 1;

  void pumpUntil(const std::function<bool()>& done)
  {
    while (!done())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  template <typename T>
  bool settle(Async::Future<T>& future)
  {
    pumpUntil([&] { return future.isReady(); });
    return future.hasValue();
  }

  /// A started file-mode server with the installation's folder-tree types.
  struct FileServer
  {
    QTemporaryDir folder;
    std::shared_ptr<TandelServer> server;

    FileServer()
    {
      Settings settings = TandelBench::fileModeSettings(folder);
      settings.setDocumentTypeDirectory(settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                        QStringLiteral(";wideshare:server"));
      server = TandelServer::create(settings, {});
      if (!server->start())
      {
        server.reset();
        return;
      }
      auto ready = server->serverIndex()->whenReady();
      if (!settle(ready))
        server.reset();
    }
    ~FileServer()
    {
      if (server)
        server->stop();
    }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
  };

  std::shared_ptr<ServerNode> addFolder(ServerIndex& index, const std::shared_ptr<ServerNode>& parent, int owner)
  {
    auto folder = ServerIndex::makeFolderNode(*index.document(), QByteArray(), QStringLiteral("Folder"), owner);
    parent->addChildNode(folder, false);
    return folder;
  }

  std::shared_ptr<ServerNode> addEntry(ServerIndex& index, const std::shared_ptr<ServerNode>& parent, int owner)
  {
    auto entry = std::make_shared<ServerNode>(index.document().get());
    entry->setTypeName("canvas_document");
    entry->setGuid(generateUuid());
    entry->setName(entry->guid());
    entry->setStringAttributeValue("canvas-id", QString::fromUtf8(generateUuid()));
    entry->setIntAttributeValue("owner", owner);
    parent->addChildNode(entry, false);
    return entry;
  }

  /// A user who is no administrator, in `groups` groups of which only the
  /// last ("All Users") has entries.
  ActingUser memberOf(int groups)
  {
    ActingUser user;
    user.user.id = 5000;
    for (int i = 1; i < groups; ++i)
    {
      Group group;
      group.id = 3000 + i;
      user.user.groups << group;
    }
    Group all;
    all.id = AllUsersGroupId;
    user.user.groups << all;
    return user;
  }

  void hasPermissionDeep(benchmark::State& state)
  {
    const int depth = int(state.range(0));
    const int groups = int(state.range(1));
    FileServer host;
    if (!host.server)
    {
      state.SkipWithError("the server did not start");
      return;
    }
    ServerIndex& index = *host.server->serverIndex();
    PermissionManager& permissions = *host.server->permissionManager();
    std::shared_ptr<ServerNode> node = addFolder(index, index.rootFolder(), 1);
    (void)permissions.setGroupPermissionOverride(AllUsersGroupId, node, Permission::View);
    for (int level = 1; level < depth; ++level)
      node = addFolder(index, node, 1);
    const ActingUser user = memberOf(groups);
    if (!permissions.hasPermission(user, Permission::View, *node, nullptr) ||
        permissions.hasPermission(user, Permission::Edit, *node, nullptr))
    {
      state.SkipWithError("the walk does not reach the group entry");
      return;
    }
    for (auto _ : state)
      benchmark::DoNotOptimize(permissions.hasPermission(user, Permission::View, *node, nullptr));
    state.counters["levels"] = depth;
    state.counters["groups"] = groups;
  }
  BENCHMARK(hasPermissionDeep)
    ->ArgNames({"depth", "groups"})
    ->Args({5, 1})
    ->Args({5, 50})
    ->Args({50, 1})
    ->Args({50, 50});

  /// What one level of the walk costs at least: one search in an ordered
  /// map of (guid, id) keys, of as many entries as the argument, for a key
  /// that is looked up again and again (hot, as in the walk above).
  void oneMapLookup(benchmark::State& state)
  {
    std::map<std::pair<QByteArray, int32_t>, Permission> map;
    std::vector<QByteArray> guids;
    for (int64_t i = 0; i < state.range(0); ++i)
    {
      guids.push_back(generateUuid());
      map.emplace(std::make_pair(guids.back(), 1), Permission::View);
    }
    const auto key = std::make_pair(guids[guids.size() / 2], int32_t(1));
    for (auto _ : state)
      benchmark::DoNotOptimize(map.find(key));
  }
  BENCHMARK(oneMapLookup)->ArgName("entries")->Arg(16)->Arg(100000);

  /// The send decision over a 50,000-entry index: 500 folders of 100 canvas
  /// entries in 10 home folders, one folder and 20 entries shared with the
  /// user. Argument 0: the user with few shares; 1: an administrator.
  void indexSendDecision(benchmark::State& state)
  {
    const bool admin = state.range(0) == 1;
    FileServer host;
    if (!host.server)
    {
      state.SkipWithError("the server did not start");
      return;
    }
    ServerIndex& index = *host.server->serverIndex();
    PermissionManager& permissions = *host.server->permissionManager();
    const auto root = index.rootFolder();
    std::vector<std::shared_ptr<ServerNode>> entries;
    for (int home = 0; home < 10; ++home)
    {
      auto homeFolder = addFolder(index, root, 6000 + home);
      for (int folder = 0; folder < 50; ++folder)
      {
        auto inner = addFolder(index, homeFolder, 6000 + home);
        for (int canvas = 0; canvas < 100; ++canvas)
          entries.push_back(addEntry(index, inner, 6000 + home));
      }
    }
    (void)permissions.setUserPermissionOverride(UserManager::guestUserId(), entries[1234]->parent()->shared_from_this(),
                                                Permission::View);
    for (int i = 0; i < 20; ++i)
      (void)permissions.setUserPermissionOverride(UserManager::guestUserId(),
                                                  entries[size_t(i) * 2477 % entries.size()], Permission::Edit);
    ActingUser user;
    user.user.id = UserManager::guestUserId();
    user.user.admin = admin;
    int64_t visible = 0;
    for (auto _ : state)
    {
      visible = 0;
      std::vector<std::shared_ptr<ServerNode>> stack{root};
      while (!stack.empty())
      {
        std::shared_ptr<ServerNode> node = std::move(stack.back());
        stack.pop_back();
        if (!permissions.isNodeVisibleToUser(user, *node))
          continue;
        ++visible;
        for (const auto& [name, child] : node->childNodes())
          stack.push_back(child);
      }
      benchmark::DoNotOptimize(visible);
    }
    state.counters["entries"] = double(entries.size());
    state.counters["visible_nodes"] = double(visible);
  }
  BENCHMARK(indexSendDecision)->ArgName("admin")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

  /// The refresh of every node's "permission-overrides" that a user's
  /// deletion makes, over the same 50,000-entry index (the attributes exist
  /// already; each node's value is built, encoded and compared).
  void mirrorRefreshWholeIndex(benchmark::State& state)
  {
    FileServer host;
    if (!host.server)
    {
      state.SkipWithError("the server did not start");
      return;
    }
    ServerIndex& index = *host.server->serverIndex();
    PermissionManager& permissions = *host.server->permissionManager();
    const auto root = index.rootFolder();
    for (int home = 0; home < 10; ++home)
    {
      auto homeFolder = addFolder(index, root, 6000 + home);
      for (int folder = 0; folder < 50; ++folder)
      {
        auto inner = addFolder(index, homeFolder, 6000 + home);
        for (int canvas = 0; canvas < 100; ++canvas)
          (void)addEntry(index, inner, 6000 + home);
      }
    }
    ServerIndex::writeAllPermissionOverrides(root, permissions);
    for (auto _ : state)
      ServerIndex::writeAllPermissionOverrides(root, permissions);
    state.counters["nodes"] = 50511;
  }
  BENCHMARK(mirrorRefreshWholeIndex)->Unit(benchmark::kMillisecond);

  TandelBench::BenchCluster& cluster()
  {
    static TandelBench::BenchCluster running;
    return running;
  }

  constexpr int LoadRows = 1000000;

  /// A server on the cluster whose group_permissions holds `LoadRows` rows.
  std::shared_ptr<TandelServer> clusterServer(const QTemporaryDir& folder, Settings& settings)
  {
    if (!cluster().running)
      return nullptr;
    settings = TandelBench::fileModeSettings(folder);
    const Settings& pg = cluster().settings;
    settings.setSqlEnabled(true);
    settings.setJsonStorageEnabled(false);
    settings.setSqlHost(pg.sqlHost());
    settings.setSqlPort(pg.sqlPort());
    settings.setSqlUserName(pg.sqlUserName());
    settings.setSqlPassword(pg.sqlPassword());
    settings.setSqlDatabaseName(pg.sqlDatabaseName());
    settings.setSqlSchemaName(QStringLiteral("permission_bench"));
    settings.setDocumentTypeDirectory(settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                      QStringLiteral(";wideshare:server"));
    auto server = TandelServer::create(settings, TandelTest::withDocumentTablesForTest({}));
    if (!server->start())
      return nullptr;
    pumpUntil([&] { return server->isReady(); });
    Async::Promise<bool> promise;
    auto filled = promise.getFuture();
    SqlConnection* sql = server->sqlConnection().get();
    sql->add([sql, promise = std::move(promise)]() mutable {
      QSqlQuery query(sql->db());
      promise.setValue(query.exec("DELETE FROM group_permissions") &&
                       query.exec(QStringLiteral("INSERT INTO group_permissions (group_id, server_index_node_id, "
                                                 "permission) SELECT 1, md5(i::text), 'View' FROM "
                                                 "generate_series(1, %1) AS i")
                                    .arg(LoadRows)));
    });
    if (!std::move(filled).get(std::chrono::seconds(600)))
      return nullptr;
    return server;
  }

  void loadMillionRows(benchmark::State& state)
  {
    QTemporaryDir folder;
    Settings settings;
    const auto server = clusterServer(folder, settings);
    if (!server)
    {
      state.SkipWithError("no PostgreSQL cluster");
      return;
    }
    for (auto _ : state)
    {
      auto manager = std::make_unique<PermissionManager>(*server, *server->userManager(), server->sqlConnection());
      auto loaded = manager->whenLoaded();
      if (!settle(loaded))
      {
        state.SkipWithError("the load failed");
        return;
      }
      state.PauseTiming();
      if (manager->permissionOverrides(QCryptographicHash::hash("1", QCryptographicHash::Md5).toHex()).groups.empty())
      {
        state.SkipWithError("the rows were not loaded");
        return;
      }
      auto drained = manager->whenWritten();
      (void)settle(drained);
      manager.reset();
      state.ResumeTiming();
    }
    state.counters["rows"] = LoadRows;
    server->stop();
  }
  BENCHMARK(loadMillionRows)->Unit(benchmark::kMillisecond)->Iterations(3);

  void psqlCopyOut(benchmark::State& state)
  {
    QTemporaryDir folder;
    Settings settings;
    const auto server = clusterServer(folder, settings);
    if (!server)
    {
      state.SkipWithError("no PostgreSQL cluster");
      return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), settings.sqlPassword());
    const QStringList arguments = {
      QStringLiteral("-h"),
      settings.sqlHost(),
      QStringLiteral("-p"),
      QString::number(settings.sqlPort()),
      QStringLiteral("-U"),
      settings.sqlUserName(),
      QStringLiteral("-d"),
      settings.sqlDatabaseName(),
      QStringLiteral("-q"),
      QStringLiteral("-c"),
      QStringLiteral("COPY permission_bench.group_permissions (group_id, server_index_node_id, permission) TO STDOUT")};
    for (auto _ : state)
    {
      QProcess psql;
      psql.setProcessEnvironment(environment);
      psql.setStandardOutputFile(QProcess::nullDevice());
      psql.start(QStringLiteral("psql"), arguments);
      if (!psql.waitForFinished(600000) || psql.exitCode() != 0)
      {
        state.SkipWithError("psql failed");
        return;
      }
    }
    state.counters["rows"] = LoadRows;
    server->stop();
  }
  BENCHMARK(psqlCopyOut)->Unit(benchmark::kMillisecond)->Iterations(3);
} // namespace
