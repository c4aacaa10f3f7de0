// FanOutBench.cpp - one attribute change reaching 10, 100, 1000 and 10,000
// readers of one document: a server in file mode in this process, the
// writer and the readers raw engine clients in a separate process
// (FanOutClients) over loopback. Reported per reader count: p50 and p99 of
// the time from the writer's send to the last reader's receipt, the burst
// throughput (changes per second times readers, as delivered), this
// process's resident memory at the end (the server's, with Qt and the
// benchmark) and what each connection added to it (the resident memory at
// the end less that before the clients started, over the readers and the
// writer).
//
// This side only makes the document, of the benchmark's own document type,
// and lists it in the server's registry. The clients log in as guests and
// subscribe to it on the document stream, as every client does; the writer
// binds its own ids to the item and its attribute before it changes it.
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"
#include "SignInLoad.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <Wendrel/WireTypeIds.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>

using namespace Tandel;

namespace
{
  constexpr char DocumentId[] = "fanout-bench-document";
  constexpr char DocumentType[] = "fanout-bench";

  /// Resident memory of this process in MB.
  double residentMegabytes()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return 0.0;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith("VmRSS:"))
        return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0.0;
  }

  /// The benchmark's document type, beside the bench settings' own: one
  /// node type with the 32-bit number "value" the writer changes. The
  /// folder tree's types follow, as in the server program: a subscribe needs
  /// the folder tree.
  void addDocumentType(Settings& settings, const QTemporaryDir& folder)
  {
    const QString types = folder.filePath(QStringLiteral("types"));
    QFile file(QDir(types).filePath(QStringLiteral("fanout-bench.sql")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      file.write("CREATE TABLE fanout_items (\n  value integer\n) INHERITS (nodes);\n");
    file.close();
    settings.setDocumentTypeDirectory(types + QStringLiteral(";wideshare:server"));
  }

  /// Runs the thread's events until `future` is ready or the time is up.
  bool settle(const Async::Future<Async::Unit>& future, int timeoutMs)
  {
    const QDeadlineTimer deadline(timeoutMs);
    while (!future.isReady() && !deadline.hasExpired())
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return future.isReady();
  }

  /// A document with a root and one item whose 32-bit number "value" the
  /// writer changes, listed in the server's registry (kept in memory, as
  /// the peers keep theirs). Null when the type did not load.
  std::shared_ptr<ServerDocument> makeDocument(const std::shared_ptr<TandelServer>& server)
  {
    const auto documents = server->documents();
    const auto types = documents ? documents->documentTypes().documentType(DocumentType) : nullptr;
    if (!types)
      return nullptr;
    auto document = ServerDocument::create(*server->typeRegistry(), server);
    document->setDocumentId(DocumentId);
    document->setDocumentType(DocumentType);
    document->setDocumentName(QStringLiteral("Fan-out"));
    document->setNodeTypes(types);
    auto rootNode = std::make_shared<ServerNode>(document.get());
    rootNode->setGuid("fanout-bench-root");
    rootNode->setTypeName("fanout_item");
    document->setRootNode(rootNode);
    document->setHasDefinedRootNode(true);

    auto node = std::make_shared<ServerNode>(document.get());
    node->setGuid("fanout-bench-item");
    node->setName("item");
    node->setTypeName("fanout_item");
    rootNode->addChildNode(node, true);
    const int32_t start = 0;
    node->addChildAttribute(
      std::make_shared<ServerAttributeSimple>(
        document.get(), "value", QByteArray(reinterpret_cast<const char*>(&start), 4), Wendrel::WireTypeId::Int32),
      true);
    if (!documents->addDocument(document, false))
      return nullptr;
    return document;
  }


  /// One run: a server, the client program, the figures, with `signIns`
  /// password sign-ins (cost 12) kept in flight meanwhile. With
  /// `connectOnly` the writer sends one change and a burst of one, so that
  /// the run is the connecting and subscribing of the readers. Runs on the
  /// server's thread.
  void runOnce(benchmark::State& state, int readers, int signIns = 0, bool connectOnly = false)
  {
    QTemporaryDir folder;
    Settings settings = TandelBench::fileModeSettings(folder);
    addDocumentType(settings, folder);
    auto server = TandelServer::create(settings, {});
    if (!server->start() || !server->userManager() || !server->serverIndex() ||
        !settle(server->serverIndex()->whenReady(), 30000))
    {
      state.SkipWithError("the server did not start");
      return;
    }
    if (!makeDocument(server) || (signIns > 0 && !TandelBench::SignInLoad::addUser(*server)))
    {
      state.SkipWithError("the document type or the sign-in user did not load");
      server->stop();
      return;
    }

    // One descriptor per connection, and some for the server's own files
    // (prepareProcess raised the limit as far as it goes).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < rlim_t(readers) + 256)
    {
      state.SkipWithError("the open-file limit is too low for this many readers");
      server->stop();
      return;
    }

    const double rssBefore = residentMegabytes();
    QProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // ZORV_FANOUT_SAMPLES and ZORV_FANOUT_BURST change the client program's
    // counts (a profile of one phase); by default it picks them itself.
    QStringList arguments{QString::number(server->listeningPort()), QString::number(readers),
                          QString::fromLatin1(DocumentId)};
    const QString samples = qEnvironmentVariable("ZORV_FANOUT_SAMPLES");
    const QString burst = qEnvironmentVariable("ZORV_FANOUT_BURST");
    if (connectOnly)
      arguments << QStringLiteral("1") << QStringLiteral("1");
    else if (!samples.isEmpty() || !burst.isEmpty())
      arguments << (samples.isEmpty() ? QStringLiteral("300") : samples);
    if (!connectOnly && !burst.isEmpty())
      arguments << burst;
    QElapsedTimer connecting;
    connecting.start();
    clients.start(QStringLiteral(FANOUT_CLIENTS_PATH), arguments);
    if (TandelBench::waitForLine(clients, "READY", 300000).isEmpty() || server->numberOfConnections() != readers + 1)
    {
      state.SkipWithError("the clients did not log in");
      clients.kill();
      clients.waitForFinished();
      server->stop();
      return;
    }

    // From the clients' start to every reader logged in.
    const double connectSeconds = double(connecting.nsecsElapsed()) / 1e9;
    TandelBench::SignInLoad load(*server, signIns);
    const QByteArray result = TandelBench::waitForLine(clients, "RESULT", 600000);
    load.stop();
    const double rawHashes =
      signIns > 0 ? TandelBench::SignInLoad::rawHashesPerSecond(TandelBench::SignInLoad::passwordThreads(*server))
                  : 0.0;
    const double rss = residentMegabytes();
    clients.waitForFinished(30000);
    if (result.isEmpty())
    {
      state.SkipWithError("the clients did not report");
      clients.kill();
      clients.waitForFinished();
      server->stop();
      return;
    }
    state.counters["p50_ms"] = TandelBench::field(result, "p50_ms");
    state.counters["p99_ms"] = TandelBench::field(result, "p99_ms");
    state.counters["first_p50_ms"] = TandelBench::field(result, "first_p50_ms");
    state.counters["deliveries_per_s"] = TandelBench::field(result, "deliveries_per_s");
    state.counters["server_rss_MB"] = rss;
    const double perConnectionKB = (rss - rssBefore) * 1024.0 / double(readers + 1);
    state.counters["rss_per_connection_kB"] = perConnectionKB;
    state.counters["connect_s"] = connectSeconds;
    state.counters["connect_ms_per_reader"] = connectSeconds * 1000.0 / double(readers + 1);
    // From the client program's start to every reader with the whole document.
    state.counters["subscribed_s"] = TandelBench::field(result, "subscribed_s");
    state.counters["subscribed_ms_per_reader"] =
      TandelBench::field(result, "subscribed_s") * 1000.0 / double(readers + 1);
    state.counters["burst_changes"] = TandelBench::field(result, "burst_changes");
    state.counters["client_threads"] = TandelBench::field(result, "threads");
    if (signIns > 0)
    {
      state.counters["sign_ins_per_s"] = load.perSecond();
      state.counters["sign_ins_failed"] = double(load.failed());
      state.counters["raw_hashes_per_s"] = rawHashes;
      state.counters["password_threads"] = TandelBench::SignInLoad::passwordThreads(*server);
    }
    std::printf("%s rss_MB=%.1f rss_before_MB=%.1f rss_per_connection_kB=%.1f connect_s=%.3f\n", result.constData(),
                rss, rssBefore, perConnectionKB, connectSeconds);
    std::fflush(stdout);
    server->stop();
  }

  void BM_FanOut(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int readers = int(state.range(0));
    for (auto _ : state)
      TandelBench::runOnServerThread("FanOutServer", [&] { runOnce(state, readers); });
  }

  /// 100 readers, quiet and with 15 password sign-ins in flight throughout:
  /// the hashing must not hold up the fan-out.
  void BM_FanOutBesideSignIns(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int readers = int(state.range(0));
    const int signIns = int(state.range(1));
    for (auto _ : state)
      TandelBench::runOnServerThread("FanOutServer", [&] { runOnce(state, readers, signIns); });
  }
  /// Connecting and subscribing N readers to a fresh server: the time per
  /// reader must stay the same as N grows.
  void BM_ConnectReaders(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int readers = int(state.range(0));
    for (auto _ : state)
      TandelBench::runOnServerThread("FanOutServer", [&] { runOnce(state, readers, 0, true); });
  }

  /// Starts an engine server over `settings` with the benchmark's document
  /// (kept in memory, so a restart makes it again); null when that fails.
  std::shared_ptr<TandelServer> startWithDocument(const Settings& settings)
  {
    auto server = TandelServer::create(settings, {});
    if (!server->start() || !server->userManager() || !server->serverIndex() ||
        !settle(server->serverIndex()->whenReady(), 30000) || !makeDocument(server))
    {
      server->stop();
      return nullptr;
    }
    return server;
  }

  /// N readers connected and subscribed to a fresh server, then the server
  /// restarted on the same port and folder and every reader reconnecting at
  /// once: connect_s as in BM_ConnectReaders, restart_s from the stop of the
  /// old server to the new one listening, reconnect_s from there to every
  /// reader logged in again, resubscribed_s to every reader with the whole
  /// document again. Runs on the server's thread.
  void runRestart(benchmark::State& state, int readers)
  {
    QTemporaryDir folder;
    Settings settings = TandelBench::fileModeSettings(folder);
    addDocumentType(settings, folder);
    auto server = startWithDocument(settings);
    if (!server)
    {
      state.SkipWithError("the server did not start");
      return;
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < rlim_t(readers) + 256)
    {
      state.SkipWithError("the open-file limit is too low for this many readers");
      server->stop();
      return;
    }
    const uint16_t port = server->listeningPort();
    QProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start(QStringLiteral(FANOUT_CLIENTS_PATH),
                  {QString::number(port), QString::number(readers), QString::fromLatin1(DocumentId),
                   QStringLiteral("1"), QStringLiteral("1"), QStringLiteral("restart")});
    const auto abandon = [&](const char* why) {
      state.SkipWithError(why);
      clients.kill();
      clients.waitForFinished();
      if (server)
        server->stop();
    };
    // The client program's own clock from its start, as BM_ConnectReaders
    // counts from the start of the program.
    const QByteArray subscribed = TandelBench::waitForLine(clients, "SUBSCRIBED", 300000);
    if (subscribed.isEmpty() || server->numberOfConnections() != readers + 1)
      return abandon("the clients did not log in and subscribe");
    const double connectSeconds = TandelBench::field(subscribed, "logged_in_s");

    // The restart: the old server goes, a new one takes its port and folder.
    QElapsedTimer clock;
    clock.start();
    server->stop();
    server.reset();
    if (TandelBench::waitForLine(clients, "LOST", 120000).isEmpty())
      return abandon("the clients did not see the server go");
    settings.setTcpPort(port);
    server = startWithDocument(settings);
    if (!server)
      return abandon("the server did not start again");
    const double restartSeconds = double(clock.nsecsElapsed()) / 1e9;
    clients.write("RECONNECT\n");
    const QByteArray result = TandelBench::waitForLine(clients, "RESULT", 600000);
    const int connected = server->numberOfConnections();
    clients.waitForFinished(30000);
    if (result.isEmpty() || connected != readers + 1)
      return abandon("the clients did not reconnect");
    state.counters["connect_s"] = connectSeconds;
    state.counters["subscribed_s"] = TandelBench::field(subscribed, "subscribed_s");
    state.counters["restart_s"] = restartSeconds;
    state.counters["reconnect_s"] = TandelBench::field(result, "reconnect_s");
    state.counters["resubscribed_s"] = TandelBench::field(result, "resubscribed_s");
    state.counters["reconnect_ms_per_reader"] =
      TandelBench::field(result, "reconnect_s") * 1000.0 / double(readers + 1);
    std::printf("%s connect_s=%.3f restart_s=%.3f\n", result.constData(), connectSeconds, restartSeconds);
    std::fflush(stdout);
    server->stop();
  }

  /// Connecting N readers to a fresh server, then restarting it with every
  /// reader reconnecting at once: the reconnection must take no longer than
  /// the first connection.
  void BM_ReconnectReadersAfterRestart(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int readers = int(state.range(0));
    for (auto _ : state)
      TandelBench::runOnServerThread("FanOutServer", [&] { runRestart(state, readers); });
  }
} // namespace

BENCHMARK(BM_ReconnectReadersAfterRestart)
  ->Arg(1000)
  ->Arg(10000)
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_ConnectReaders)
  ->Arg(500)
  ->Arg(1000)
  ->Arg(2000)
  ->Arg(4000)
  ->Arg(10000)
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_FanOutBesideSignIns)
  ->ArgNames({"readers", "sign_ins"})
  ->Args({100, 0})
  ->Args({100, 15})
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
BENCHMARK(BM_FanOut)
  ->Arg(10)
  ->Arg(100)
  ->Arg(1000)
  ->Arg(10000)
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseRealTime();
