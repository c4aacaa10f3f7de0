// BackupBench.cpp - the asset side of backup and restore over 10,000 asset
// files on one file system: the backup's linking of the asset folder and a
// whole restore of a backup's assets (staged, swapped in, the old files put
// aside and removed), each beside `cp -al` of the same folder.
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

using Tandel::ServerBackup;

namespace
{
  constexpr int AssetCount = 10000;

  /// An asset folder of `AssetCount` store-named files of 4 KiB each.
  void fillAssets(const QString& folder)
  {
    const QByteArray content(4096, 'a');
    for (int i = 0; i < AssetCount; ++i)
    {
      const QByteArray hash = QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256);
      const QString path = folder + QLatin1Char('/') + Tandel::AssetStorage::relativeFilePath(hash, "a.png");
      QDir().mkpath(QFileInfo(path).absolutePath());
      QFile file(path);
      if (file.open(QIODevice::WriteOnly))
        file.write(content);
    }
  }

  void BM_BackupAssetsByLinks(benchmark::State& state)
  {
    QTemporaryDir dir;
    const QString assets = dir.filePath(QStringLiteral("assets"));
    fillAssets(assets);
    int round = 0;
    for (auto _ : state)
    {
      const QString target = dir.filePath(QStringLiteral("backup%1").arg(round++));
      ServerBackup::SyncStats stats;
      ServerBackup::syncDirectoryRecursively(assets, target, ServerBackup::HardLink, &stats);
      benchmark::DoNotOptimize(stats.hardLinks);
      state.PauseTiming();
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_BackupAssetsByLinks)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_CpAlAssets(benchmark::State& state)
  {
    QTemporaryDir dir;
    const QString assets = dir.filePath(QStringLiteral("assets"));
    fillAssets(assets);
    int round = 0;
    for (auto _ : state)
    {
      const QString target = dir.filePath(QStringLiteral("copy%1").arg(round++));
      QProcess::execute(QStringLiteral("/bin/cp"), {QStringLiteral("-al"), assets, target});
      state.PauseTiming();
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_CpAlAssets)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// A whole restore of a backup that holds only assets ("none" data) into
  /// an asset folder holding the same number of other files.
  void BM_RestoreAssets(benchmark::State& state)
  {
    QTemporaryDir dir;
    Tandel::Settings settings;
    settings.setRoot(dir.filePath(QStringLiteral("root")));
    settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
    settings.setSqlEnabled(false);
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json")));
    const ServerBackup backup(settings, QStringLiteral("zorv-tessary"), QStringLiteral("26.4.0"));
    const QString path = dir.filePath(QStringLiteral("backup"));
    backup.createBackup(path, Torvik::FlagsT<ServerBackup::BackupFlag>(ServerBackup::SkipDb) | ServerBackup::SkipAssets,
                        QString());
    fillAssets(ServerBackup::assetDirname(path));
    for (auto _ : state)
    {
      state.PauseTiming();
      QDir(settings.assetDir()).removeRecursively();
      QProcess::execute(QStringLiteral("/bin/cp"),
                        {QStringLiteral("-a"), ServerBackup::assetDirname(path), settings.assetDir()});
      state.ResumeTiming();
      backup.restoreBackup(path, QString());
    }
  }
  BENCHMARK(BM_RestoreAssets)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
