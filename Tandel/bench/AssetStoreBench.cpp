// AssetStoreBench.cpp - the asset store's start-up pass over 10,000 and
// 100,000 small files: how long `waitInit` blocks on a first start that
// adopts (and so hashes) every file, and on a restart over a consistent store,
// which reads no content.
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

using namespace Tandel;

namespace
{
  /// `count` store files of 1 KiB each, named by their hashes, without rows.
  struct Tree
  {
    explicit Tree(int count)
    {
      for (int i = 0; i < count; ++i)
      {
        QByteArray content(1024, char(i & 0xff));
        content.replace(0, 4, QByteArray::number(i).rightJustified(4, '0').right(4));
        content.append(QByteArray::number(i));
        const QByteArray hex = Torvik::Blake3::hash(Torvik::Blake3::hash(content)).toHex();
        const QString folder = dir.filePath(QStringLiteral("assets/") + QString::fromLatin1(hex.left(2)));
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + QString::fromLatin1(hex));
        if (file.open(QIODevice::WriteOnly))
          file.write(content);
      }
    }
    QString assets() const { return dir.filePath(QStringLiteral("assets")); }
    QTemporaryDir dir;
  };

  Tree& tree(int count)
  {
    static std::map<int, std::unique_ptr<Tree>> trees;
    auto& slot = trees[count];
    if (!slot)
      slot = std::make_unique<Tree>(count);
    return *slot;
  }

  /// Seconds until `item` (which waits for the pass) answers.
  double timeWaitInit(const QString& assets, const std::shared_ptr<SqlConnection>& sql)
  {
    const auto start = std::chrono::steady_clock::now();
    auto store = AssetStorage::create(assets, sql);
    (void)store->item(QByteArray(32, '\0'));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    store.reset();
    return seconds;
  }
} // namespace

// First start: no rows, every file hashed and adopted.
static void BM_AssetStartupAdopt(benchmark::State& state)
{
  Tree& files = tree(int(state.range(0)));
  double blocked = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    QTemporaryDir dbDir;
    auto sql = std::make_shared<SqliteConnection>(dbDir.filePath(QStringLiteral("assets.db")));
    (void)sql->init(Settings(), {assetMigrationsSqlite(QString(), files.assets())});
    state.ResumeTiming();
    blocked = timeWaitInit(files.assets(), sql);
    state.PauseTiming();
    sql.reset();
    state.ResumeTiming();
  }
  state.counters["files"] = double(state.range(0));
  state.counters["waitInit_s"] = blocked;
}
BENCHMARK(BM_AssetStartupAdopt)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Restart over rows that mark every file verified: one directory entry each.
static void BM_AssetStartupRestart(benchmark::State& state)
{
  Tree& files = tree(int(state.range(0)));
  QTemporaryDir dbDir;
  auto sql = std::make_shared<SqliteConnection>(dbDir.filePath(QStringLiteral("assets.db")));
  (void)sql->init(Settings(), {assetMigrationsSqlite(QString(), files.assets())});
  (void)timeWaitInit(files.assets(), sql);
  // Let the adoption's rows reach the table.
  (void)timeWaitInit(files.assets(), sql);
  double blocked = 0;
  for (auto _ : state)
    blocked = timeWaitInit(files.assets(), sql);
  state.counters["files"] = double(state.range(0));
  state.counters["waitInit_s"] = blocked;
}
BENCHMARK(BM_AssetStartupRestart)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
