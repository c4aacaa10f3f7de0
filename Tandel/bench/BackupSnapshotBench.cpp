// BackupSnapshotBench.cpp - how long the file store's saves wait while a
// backup takes its snapshot, beside how long the whole dump takes in the
// same run (what a freeze for the whole copy would make them wait).
//
// A store of ZORV_SNAPSHOT_BENCH_DOCUMENTS documents (default 10000), each
// folder holding "document-info.json" (about 600 bytes) and
// "document-nodes.json" (ZORV_SNAPSHOT_BENCH_NODE_BYTES, default 20000), is
// dumped by `ServerBackupJSON::dumpDocuments` while a writer thread keeps
// doing what a save round does: take the snapshot lock shared, replace one
// document's node file through the checked writer, let the lock go.
// Counters: "dump_ms" (the dump's wall time), "wait_max_ms" and
// "wait_p99_ms" (the writer's waits for the lock during the dump),
// "rounds" (writer rounds during the dump), "idle_wait_max_ms" (the longest
// wait for the lock without any backup, measured first in the same run).
#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/storage/JSONStoreSnapshotLock.hpp>

#include <Torvik/io/FileUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
  int snapshotBenchNumber(const char* name, int fallback)
  {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
  }

  struct SnapshotBenchStore
  {
    QTemporaryDir temp;
    QString root;
    QStringList documents;

    SnapshotBenchStore()
    {
      root = temp.path() + QStringLiteral("/store");
      const int count = snapshotBenchNumber("ZORV_SNAPSHOT_BENCH_DOCUMENTS", 10000);
      const QByteArray nodes(snapshotBenchNumber("ZORV_SNAPSHOT_BENCH_NODE_BYTES", 20000), 'n');
      const QByteArray info(600, 'i');
      for (int i = 0; i < count; ++i)
      {
        const QString folder = root + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QDir().mkpath(folder);
        for (const auto& [name, bytes] : {std::pair{"/document-info.json", &info}, {"/document-nodes.json", &nodes}})
        {
          QFile file(folder + QLatin1String(name));
          if (file.open(QIODevice::WriteOnly))
            file.write(*bytes);
        }
        documents << folder;
      }
    }
  };

  /// The writer: rounds of one node file each under the shared lock, until
  /// `stop`; the lock waits in microseconds.
  std::vector<int64_t> snapshotBenchWriter(const SnapshotBenchStore& store, const std::atomic<bool>& stop)
  {
    std::vector<int64_t> waits;
    const QByteArray text(20000, 'w');
    int next = 0;
    while (!stop)
    {
      const Tandel::JSONStoreSnapshotLock lock(store.root, Tandel::JSONStoreSnapshotLock::Shared);
      waits.push_back(lock.waitedMicroseconds());
      const QString file = store.documents.at(next++ % store.documents.size()) + QStringLiteral("/document-nodes.json");
      (void)Torvik::FileUtils::writeTextFile(QFile::encodeName(file).constData(), text.constData());
    }
    return waits;
  }

  double snapshotBenchMaxMs(const std::vector<int64_t>& waits)
  {
    return waits.empty() ? 0.0 : double(*std::max_element(waits.begin(), waits.end())) / 1000.0;
  }

  double snapshotBenchPercentileMs(std::vector<int64_t> waits, double fraction)
  {
    if (waits.empty())
      return 0.0;
    std::sort(waits.begin(), waits.end());
    return double(waits[std::min(waits.size() - 1, size_t(fraction * double(waits.size())))]) / 1000.0;
  }

  void BM_JsonDump_WriterWait(benchmark::State& state)
  {
    const SnapshotBenchStore store;
    Tandel::Settings settings;
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(store.root);

    // The writer alone for a moment: its waits without a backup.
    std::atomic<bool> stop{false};
    std::vector<int64_t> idle;
    {
      std::thread writer([&] { idle = snapshotBenchWriter(store, stop); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      stop = true;
      writer.join();
    }

    std::vector<int64_t> waits;
    double dumpMs = 0;
    int run = 0;
    for (auto _ : state)
    {
      const QString target = store.temp.path() + QStringLiteral("/backup-%1").arg(run++);
      stop = false;
      std::vector<int64_t> roundWaits;
      std::thread writer([&] { roundWaits = snapshotBenchWriter(store, stop); });
      const auto started = std::chrono::steady_clock::now();
      Tandel::ServerBackupJSON(settings).dumpDocuments(target);
      dumpMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
      stop = true;
      writer.join();
      waits.insert(waits.end(), roundWaits.begin(), roundWaits.end());
      state.PauseTiming();
      QDir(target).removeRecursively();
      state.ResumeTiming();
    }
    state.counters["dump_ms"] = dumpMs / double(std::max(1, run));
    state.counters["wait_max_ms"] = snapshotBenchMaxMs(waits);
    state.counters["wait_p99_ms"] = snapshotBenchPercentileMs(waits, 0.99);
    state.counters["rounds"] = double(waits.size()) / double(std::max(1, run));
    state.counters["idle_wait_max_ms"] = snapshotBenchMaxMs(idle);
  }

  BENCHMARK(BM_JsonDump_WriterWait)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
} // namespace
