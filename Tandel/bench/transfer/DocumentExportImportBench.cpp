// DocumentExportImportBench.cpp - a document holding 1 GiB of assets (64
// files of 16 MiB; ZORV_BENCH_EXPORT_MB sets the total) moves between two
// engine servers in file mode over loopback TCP through the engine client:
//
// - the export (`ClientToServerConnection::exportDocument`) from the first
//   server into an archive file, by a client whose store holds none of the
//   assets: the JSON request, the downloads, then the archive's writing;
//   beside `tar -cf` of the same asset files of the server's store, alone
//   and followed by `sync` of the tar file (the store fsyncs each asset it
//   completes and the archive is fsynced before it is renamed into place);
// - the import (`importDocument`) of that archive into a fresh second
//   server, by a client whose store is empty: the archive read into the
//   client's store, then the uploads, until the server's store has verified
//   every asset; beside `tar -xf` of the tar file into an empty folder,
//   alone and followed by `sync` of the extracted files;
// - the import again after a first import was cut (its connection closed)
//   once half of the asset bytes had reached the server: from the second
//   `importDocument` until every asset is verified, with the bytes that
//   were still missing; the full import above is its comparison.
//
// Each reports its MB/s (10^6 bytes) and the peak resident size it reached
// over what the process held when it began (VmHWM, reset before each run
// through /proc/self/clear_refs), which stays flat when the asset bytes
// stream through and are never held whole. The servers and the clients run
// on this program's main thread (the stores and the archive work on their
// own worker threads), as in the engine's own tests.
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/archive/ExportProgress.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr qint64 MiB = 1 << 20;
  constexpr qint64 AssetBytes = 16 * MiB;
  using Clock = std::chrono::steady_clock;

  int assetCount()
  {
    const int mb = qEnvironmentVariableIntValue("ZORV_BENCH_EXPORT_MB");
    return std::max(1, (mb > 0 ? mb : 1024) / 16);
  }

  qint64 totalBytes() { return qint64(assetCount()) * AssetBytes; }

  double seconds(Clock::time_point from, Clock::time_point to)
  {
    return std::chrono::duration<double>(to - from).count();
  }

  /// With ZORV_BENCH_PHASE_TIMES set, the start of each phase on the
  /// monotonic clock (what `perf record -k CLOCK_MONOTONIC` stamps its
  /// samples with), so that a profile can be cut into the phases.
  void phase(const char* name, Clock::time_point at)
  {
    static const bool print = qEnvironmentVariableIsSet("ZORV_BENCH_PHASE_TIMES");
    if (print)
      std::fprintf(stderr, "phase %s %.6f\n", name, std::chrono::duration<double>(at.time_since_epoch()).count());
  }

  class BenchRoot : public Element
  {};
  class BenchItem : public Element
  {
  public:
    Attrix::AttributeAsset picture{this, "picture"};
  };

  /// The process's resident sizes in MiB from /proc/self/status.
  double statusMiB(const char* key)
  {
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
      return 0.0;
    const QByteArray prefix = QByteArray(key) + ':';
    for (const QByteArray& line : file.readAll().split('\n'))
    {
      if (line.startsWith(prefix))
        return line.mid(prefix.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0.0;
  }

  /// The peak resident size counted again from the present size.
  void resetPeak()
  {
    QFile file(QStringLiteral("/proc/self/clear_refs"));
    if (file.open(QIODevice::WriteOnly))
      file.write("5");
  }

  /// Qt events (the servers' sockets and executors), then every manager's
  /// `update`, until `done` or the time-out; no sleeping between rounds.
  bool pump(const std::vector<ConnectionManager*>& managers, const std::function<bool()>& done,
            std::chrono::seconds timeout = std::chrono::seconds(1800))
  {
    const auto deadline = Clock::now() + timeout;
    while (!done())
    {
      if (Clock::now() > deadline)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
      for (ConnectionManager* manager : managers)
        manager->update();
    }
    return true;
  }

  /// A started server in file mode with the engine's "node-test" types and
  /// the installation's folder tree (which subscriptions need).
  std::unique_ptr<TandelTest::ServerFixture> startServer()
  {
    auto fixture = std::make_unique<TandelTest::ServerFixture>(TandelTest::ServerStorage::Files);
    fixture->useNodeTestTypes();
    fixture->settings.setDocumentTypeDirectory(fixture->settings.documentTypeDirectories().join(QLatin1Char(';')) +
                                               QStringLiteral(";wideshare:server"));
    if (!fixture->start() || !fixture->waitUntil([&] { return fixture->tandel().isReady(); }))
      return nullptr;
    return fixture;
  }

  /// An API token of a new user of the server.
  QString token(TandelTest::ServerFixture& fixture)
  {
    static int users = 0;
    UserFields fields;
    fields.fullName = QStringLiteral("Bench User");
    fields.email = QStringLiteral("bench-%1@example.com").arg(++users);
    auto created = fixture.tandel().userManager()->createUser(fields);
    if (!fixture.settle(created) || created.hasException())
      return {};
    const User user = std::move(created).value();
    auto made =
      fixture.tandel().authHandler()->createApiToken(QStringLiteral("client"), user, ActingUser(user, "127.0.0.1"));
    if (!fixture.settle(made) || made.hasException())
      return {};
    return std::move(made).value().plainToken;
  }

  /// A client of its own: an asset store in a temporary folder, a manager
  /// that fetches no asset by itself, and at most one connection.
  struct Client
  {
    QTemporaryDir dir;
    std::shared_ptr<AssetStorage> store;
    std::shared_ptr<ConnectionManager> manager;
    std::shared_ptr<ClientToServerConnection> connection;

    Client()
    {
      store = AssetStorage::create(dir.filePath(QStringLiteral("store")), nullptr);
      manager = std::make_shared<ConnectionManager>(store, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      auto factory = std::make_shared<ElementFactory>();
      factory->setDocumentRootType<BenchRoot>("test_root");
      factory->registerElementType<BenchItem>("test_item");
      manager->setElementFactory("node-test", factory);
      manager->setSyncAssetData(false);
    }

    ~Client()
    {
      if (connection)
        connection->close();
      pump({manager.get()}, [] { return false; }, std::chrono::seconds(0));
      connection.reset();
      manager.reset();
      store.reset();
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(TandelTest::ServerFixture& fixture)
    {
      if (connection)
        connection->close();
      QUrl url;
      url.setScheme(QStringLiteral("tcp"));
      url.setHost(QStringLiteral("127.0.0.1"));
      url.setPort(fixture.port());
      connection = manager->openConnection(url, false, token(fixture));
      return pump(
        {manager.get()}, [&] { return connection->state() == ConnectionStateConnected; }, std::chrono::seconds(60));
    }

    template <typename T>
    bool wait(const Async::Future<T>& future)
    {
      return pump({manager.get()}, [&] { return future.isReady(); }) && !future.hasException();
    }
  };

  /// Deterministic content of one asset.
  QByteArray content(int index)
  {
    QByteArray data(int(AssetBytes), Qt::Uninitialized);
    uint64_t state = 0x9e3779b97f4a7c15ull ^ uint64_t(index + 1);
    auto* words = reinterpret_cast<uint64_t*>(data.data());
    for (qint64 i = 0; i < AssetBytes / 8; ++i)
    {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      words[i] = state;
    }
    return data;
  }

  /// The source server with the stored document naming every asset, its
  /// assets' public hashes, a tar file of the same asset files and the
  /// archive of the latest export; made once per process.
  struct Setup
  {
    std::unique_ptr<TandelTest::ServerFixture> source;
    QByteArray documentId;
    std::vector<QByteArray> publicHashes;
    QStringList relativeFiles;
    QTemporaryDir outDir;
    QString archive;
    QString tarFile;
    std::string failure;

    Setup()
    {
      auto scheduler = Torvik::BGThread::instance();
      if (scheduler->threads() == 0)
        scheduler->run(4);
      source = startServer();
      if (!source)
      {
        failure = "the source server did not start";
        return;
      }
      documentId = generateUuid();
      auto document = source->makeDocument(documentId, "node-test", documentId + "-root", "test_root", nullptr, "root");
      document->setDocumentName(QStringLiteral("Bench original"));
      std::vector<std::shared_ptr<ServerNode>> items;
      for (int i = 0; i < assetCount(); ++i)
      {
        auto item = std::make_shared<ServerNode>(document.get());
        item->setGuid(documentId + "-item-" + QByteArray::number(i));
        item->setName("item-" + QByteArray::number(i));
        item->setTypeName("test_item");
        document->rootNode()->addChildNode(item, true);
        Attrix::AttributeAsset empty;
        item->addChildAttribute(ServerAttributeSimple::createAttr(document.get(), "picture", empty), true);
        items.push_back(item);
      }
      source->tandel().documents()->addDocument(document, false);
      document->addToStorage(source->tandel().db());
      auto store = source->tandel().assetStorage();
      for (int i = 0; i < assetCount(); ++i)
      {
        AssetStorage::ItemPtr stored;
        try
        {
          stored = store->importData(content(i), QStringLiteral("asset-%1.bin").arg(i)).get(std::chrono::seconds(120));
        }
        catch (const std::exception& error)
        {
          failure = std::string("an asset was not stored: ") + error.what();
          return;
        }
        if (!stored || !stored->verified.load())
        {
          failure = "an asset was not stored";
          return;
        }
        publicHashes.push_back(stored->publicHash);
        relativeFiles << QDir(store->root()).relativeFilePath(stored->filePath);
        // Set as a client's change sets it, so that the document's asset
        // list follows it.
        Attrix::AttributeAsset value;
        value = QString::fromLatin1(stored->publicHash.toHex());
        items[size_t(i)]->childAttribute("picture")->asSimpleAttribute()->setValueFromAttr(value, 0);
      }
      if (!source->flushStorage())
      {
        failure = "the source document was not stored";
        return;
      }
      archive = outDir.filePath(QStringLiteral("bench.archive"));
      tarFile = outDir.filePath(QStringLiteral("bench.tar"));
    }

    [[nodiscard]] QString assetRoot() const { return source->tandel().assetStorage()->root(); }
  };

  /// Made on first use; dropped by `main` before the application object.
  std::unique_ptr<Setup>& setupHolder()
  {
    static std::unique_ptr<Setup> s;
    return s;
  }

  Setup& setup()
  {
    if (!setupHolder())
      setupHolder() = std::make_unique<Setup>();
    return *setupHolder();
  }

  /// The phases of one export, timed from its start.
  struct ExportRun
  {
    bool ok = false;
    std::string failure;
    double total = 0, json = 0, downloads = 0, writing = 0;
  };

  ExportRun exportOnce(Setup& s, const QString& path)
  {
    ExportRun run;
    Client client;
    if (!client.connect(*s.source))
    {
      run.failure = "the exporting client did not connect";
      return run;
    }
    auto list = client.connection->requestListOfAllDocumentsFromServer();
    auto info = client.wait(list) ? client.connection->documents()->findDocumentInfoById(s.documentId) : nullptr;
    if (!info)
    {
      run.failure = "the document is not listed";
      return run;
    }
    // The open document lets this client fetch the document's assets.
    auto open = client.connection->subscribeDocument(info, QString(), DocumentPasswordMain, true);
    if (!client.wait(open))
    {
      run.failure = "the document did not open";
      return run;
    }
    QFile::remove(path);
    const auto start = Clock::now();
    auto progress = client.connection->exportDocument(info, path, QString(), DocumentPasswordMain, true);
    std::optional<Clock::time_point> assetsFrom, copyingFrom;
    const bool ended = pump({client.manager.get()}, [&] {
      const auto status = progress->status();
      if (!assetsFrom && status >= ExportProgress::State::WaitingForAssets)
        assetsFrom = Clock::now();
      if (!copyingFrom && status >= ExportProgress::State::CopyingAssets)
        copyingFrom = Clock::now();
      return progress->finished();
    });
    const auto end = Clock::now();
    if (!ended || !progress->succeeded())
    {
      run.failure = "the export failed: " + progress->message().toStdString();
      return run;
    }
    phase("export", start);
    phase("export-downloads", assetsFrom.value_or(end));
    phase("export-archive-write", copyingFrom.value_or(end));
    phase("export-end", end);
    run.ok = true;
    run.total = seconds(start, end);
    run.json = seconds(start, assetsFrom.value_or(end));
    run.downloads = seconds(assetsFrom.value_or(end), copyingFrom.value_or(end));
    run.writing = seconds(copyingFrom.value_or(end), end);
    return run;
  }

  /// The bytes the server's store holds of the assets, and whether every
  /// one is verified with no writer left.
  struct Received
  {
    uint64_t bytes = 0;
    bool complete = true;
    bool writing = false;
  };

  Received received(TandelTest::ServerFixture& target, const std::vector<QByteArray>& publicHashes)
  {
    Received r;
    auto store = target.tandel().assetStorage();
    for (const QByteArray& hash : publicHashes)
    {
      const auto item = store->item(hash);
      if (!item)
      {
        r.complete = false;
        continue;
      }
      r.bytes += item->receivedSize.load();
      r.writing = r.writing || !item->writer.expired();
      r.complete = r.complete && item->verified.load() && item->writer.expired();
    }
    return r;
  }

  bool runProgram(const QString& program, const QStringList& arguments, double& elapsed)
  {
    QProcess process;
    const auto start = Clock::now();
    process.start(program, arguments);
    const bool ok =
      process.waitForFinished(-1) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    elapsed = seconds(start, Clock::now());
    return ok;
  }

  bool runTar(const QStringList& arguments, double& elapsed)
  {
    return runProgram(QStringLiteral("/usr/bin/tar"), arguments, elapsed);
  }

  /// `sync` of the files given (each one's data and metadata written out,
  /// as the asset store and the archive's writing do for theirs).
  bool syncFiles(const QStringList& files, double& elapsed)
  {
    return runProgram(QStringLiteral("/usr/bin/sync"), QStringList{QStringLiteral("--")} + files, elapsed);
  }

  /// An archive to import: the latest export's, else one made now.
  bool ensureArchive(Setup& s, benchmark::State& state)
  {
    if (QFileInfo::exists(s.archive))
      return true;
    const ExportRun run = exportOnce(s, s.archive);
    if (!run.ok)
      state.SkipWithError(run.failure.c_str());
    return run.ok;
  }

  void memoryCounters(benchmark::State& state, double startMiB)
  {
    state.counters["rss_start_MiB"] = startMiB;
    state.counters["peak_rss_MiB"] = statusMiB("VmHWM");
    state.counters["peak_over_start_MiB"] = statusMiB("VmHWM") - startMiB;
  }
} // namespace

// The export, timed from `exportDocument` until its progress says
// "export_success"; the archive stays for the imports.
static void BM_DocumentExport(benchmark::State& state)
{
  Setup& s = setup();
  if (!s.failure.empty())
  {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state)
  {
    resetPeak();
    const double startMiB = statusMiB("VmRSS");
    const ExportRun run = exportOnce(s, s.archive);
    if (!run.ok)
    {
      state.SkipWithError(run.failure.c_str());
      return;
    }
    state.SetIterationTime(run.total);
    state.counters["MB_per_s"] = double(totalBytes()) / 1e6 / run.total;
    state.counters["json_s"] = run.json;
    state.counters["downloads_s"] = run.downloads;
    state.counters["archive_write_s"] = run.writing;
    state.counters["archive_write_MB_per_s"] = double(totalBytes()) / 1e6 / run.writing;
    state.counters["archive_MiB"] = double(QFileInfo(s.archive).size()) / MiB;
    memoryCounters(state, startMiB);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes());
}
BENCHMARK(BM_DocumentExport)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// `tar -cf` of the same asset files, read from the source server's store;
// with argument 1, then `sync` of the tar file, since the archive's writing
// ends with an fsync of it.
static void BM_TarCreateSameFiles(benchmark::State& state)
{
  const bool synced = state.range(0) != 0;
  Setup& s = setup();
  if (!s.failure.empty())
  {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  for (auto _ : state)
  {
    QFile::remove(s.tarFile);
    double elapsed = 0;
    if (!runTar(QStringList{QStringLiteral("-cf"), s.tarFile, QStringLiteral("-C"), s.assetRoot()} + s.relativeFiles,
                elapsed))
    {
      state.SkipWithError("tar -cf failed");
      return;
    }
    double syncing = 0;
    if (synced && !syncFiles({s.tarFile}, syncing))
    {
      state.SkipWithError("sync failed");
      return;
    }
    elapsed += syncing;
    state.counters["sync_s"] = syncing;
    state.SetIterationTime(elapsed);
    state.counters["MB_per_s"] = double(totalBytes()) / 1e6 / elapsed;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes());
}
BENCHMARK(BM_TarCreateSameFiles)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// The import into a fresh server by a client with an empty store, timed
// from `importDocument` until the server's store has verified every asset
// and the future holds the new id.
static void BM_DocumentImport(benchmark::State& state)
{
  Setup& s = setup();
  if (!s.failure.empty())
  {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  if (!ensureArchive(s, state))
    return;
  for (auto _ : state)
  {
    auto target = startServer();
    if (!target)
    {
      state.SkipWithError("the target server did not start");
      return;
    }
    {
      Client client;
      if (!client.connect(*target))
      {
        state.SkipWithError("the importing client did not connect");
        return;
      }
      std::optional<Clock::time_point> firstUpload;
      auto listening = std::make_shared<int>(0);
      client.connection->onUpload.addListener(std::weak_ptr<void>(listening), [&](QByteArray, bool started) {
        if (started && !firstUpload)
          firstUpload = Clock::now();
      });
      resetPeak();
      const double startMiB = statusMiB("VmRSS");
      const auto start = Clock::now();
      auto imported = client.connection->importDocument(s.archive, QByteArray(), QStringLiteral("Imported"), false);
      const bool done =
        pump({client.manager.get()}, [&] { return imported.isReady() && received(*target, s.publicHashes).complete; });
      const auto end = Clock::now();
      if (!done || imported.hasException())
      {
        state.SkipWithError(imported.hasException() ? imported.result().exception().what().c_str()
                                                    : "the import did not complete");
        return;
      }
      phase("import", start);
      phase("import-uploads", firstUpload.value_or(end));
      phase("import-end", end);
      const double total = seconds(start, end);
      state.SetIterationTime(total);
      state.counters["MB_per_s"] = double(totalBytes()) / 1e6 / total;
      state.counters["archive_read_s"] = seconds(start, firstUpload.value_or(end));
      state.counters["uploads_s"] = seconds(firstUpload.value_or(end), end);
      memoryCounters(state, startMiB);
    }
    target->processEvents();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes());
}
BENCHMARK(BM_DocumentImport)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// `tar -xf` of the tar file of the same asset files into an empty folder;
// with argument 1, then `sync` of the extracted files, since the asset
// store fsyncs every asset it completes.
static void BM_TarExtractSameFiles(benchmark::State& state)
{
  const bool synced = state.range(0) != 0;
  Setup& s = setup();
  if (!s.failure.empty())
  {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  double ignored = 0;
  if (!QFileInfo::exists(s.tarFile) &&
      !runTar(QStringList{QStringLiteral("-cf"), s.tarFile, QStringLiteral("-C"), s.assetRoot()} + s.relativeFiles,
              ignored))
  {
    state.SkipWithError("tar -cf failed");
    return;
  }
  for (auto _ : state)
  {
    QTemporaryDir into;
    double elapsed = 0;
    if (!runTar({QStringLiteral("-xf"), s.tarFile, QStringLiteral("-C"), into.path()}, elapsed))
    {
      state.SkipWithError("tar -xf failed");
      return;
    }
    double syncing = 0;
    if (synced)
    {
      QStringList files;
      for (const QString& file : s.relativeFiles)
        files << QDir(into.path()).filePath(file);
      if (!syncFiles(files, syncing))
      {
        state.SkipWithError("sync failed");
        return;
      }
    }
    elapsed += syncing;
    state.counters["sync_s"] = syncing;
    state.SetIterationTime(elapsed);
    state.counters["MB_per_s"] = double(totalBytes()) / 1e6 / elapsed;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * totalBytes());
}
BENCHMARK(BM_TarExtractSameFiles)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// A first import cut once half of the asset bytes are in the server's
// store (the client closes its connection), then the import again over a
// new connection of the same client: timed from the second
// `importDocument` until every asset is verified. "missing_MiB" is what the
// server still lacked when the second import began.
static void BM_DocumentImportResumeFromHalf(benchmark::State& state)
{
  Setup& s = setup();
  if (!s.failure.empty())
  {
    state.SkipWithError(s.failure.c_str());
    return;
  }
  if (!ensureArchive(s, state))
    return;
  for (auto _ : state)
  {
    auto target = startServer();
    if (!target)
    {
      state.SkipWithError("the target server did not start");
      return;
    }
    {
      Client client;
      if (!client.connect(*target))
      {
        state.SkipWithError("the importing client did not connect");
        return;
      }
      const uint64_t half = uint64_t(totalBytes()) / 2;
      const auto firstStart = Clock::now();
      auto first = client.connection->importDocument(s.archive, QByteArray(), QStringLiteral("Cut"), false);
      if (!pump({client.manager.get()}, [&] { return received(*target, s.publicHashes).bytes >= half; }))
      {
        state.SkipWithError("the first import did not reach half");
        return;
      }
      const double cutAfter = seconds(firstStart, Clock::now());
      const uint64_t atCut = received(*target, s.publicHashes).bytes;
      client.connection->close();
      // The server ends the cut connection's writers; their bytes stay.
      if (!pump(
            {client.manager.get()}, [&] { return !received(*target, s.publicHashes).writing; },
            std::chrono::seconds(120)))
      {
        state.SkipWithError("the server kept the cut connection's writers");
        return;
      }
      const uint64_t before = received(*target, s.publicHashes).bytes;
      if (!client.connect(*target))
      {
        state.SkipWithError("the importing client did not connect again");
        return;
      }
      resetPeak();
      const double startMiB = statusMiB("VmRSS");
      const auto start = Clock::now();
      auto resumed = client.connection->importDocument(s.archive, QByteArray(), QStringLiteral("Resumed"), false);
      const bool done =
        pump({client.manager.get()}, [&] { return resumed.isReady() && received(*target, s.publicHashes).complete; });
      const auto end = Clock::now();
      if (!done || resumed.hasException())
      {
        state.SkipWithError(resumed.hasException() ? resumed.result().exception().what().c_str()
                                                   : "the resumed import did not complete");
        return;
      }
      const double total = seconds(start, end);
      state.SetIterationTime(total);
      const double missing = double(uint64_t(totalBytes()) - before);
      state.counters["first_cut_after_s"] = cutAfter;
      state.counters["cut_at_MiB"] = double(atCut) / MiB;
      state.counters["missing_MiB"] = missing / MiB;
      state.counters["missing_MB_per_s"] = missing / 1e6 / total;
      memoryCounters(state, startMiB);
    }
    target->processEvents();
  }
}
BENCHMARK(BM_DocumentImportResumeFromHalf)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv)
{
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  // Warnings and errors only: the transfers' info lines would otherwise be
  // part of what is measured.
  auto severity = std::make_shared<Torvik::Trace::SeverityFilter>();
  severity->setMinimumSeverityLevel(Torvik::Trace::WARNING);
  Torvik::Trace::addFilter(severity);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The source server goes before the application object.
  setupHolder().reset();
  return 0;
}
