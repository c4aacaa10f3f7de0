// ServerStartBench.cpp - time from start() to a listening engine server in
// file mode, on 127.0.0.1 port 0, with a fresh storage folder each round.
#include <Tandel/Settings.hpp>
#include <Tandel/TandelServer.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

using namespace Tandel;

namespace
{
  Settings fileModeSettings(const QTemporaryDir& dir)
  {
    Settings settings;
    settings.setSqlEnabled(false);
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json-storage")));
    settings.setRoot(dir.filePath(QStringLiteral("root")));
    QDir().mkpath(dir.filePath(QStringLiteral("root/server")));
    settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
    settings.setMipmapCacheDir(dir.filePath(QStringLiteral("mipmaps")));
    settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    settings.setTcpPort(0);
    const QString types = dir.filePath(QStringLiteral("types"));
    QDir().mkpath(types);
    QFile file(QDir(types).filePath(QStringLiteral("bench.sql")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      file.write("CREATE TABLE bench_items (\n  title text\n) INHERITS (nodes);\n");
    file.close();
    settings.setDocumentTypeDirectory(types);
    settings.setBgThreadCount(2);
    return settings;
  }
} // namespace

// From start() until the server reports its listening port (the start
// returns once the listener is open and storage and accounts are ready).
static void BM_ServerStartFileMode(benchmark::State& state)
{
  for (auto _ : state)
  {
    state.PauseTiming();
    QTemporaryDir dir;
    auto server = TandelServer::create(fileModeSettings(dir), {});
    state.ResumeTiming();
    const bool started = server->start();
    const bool listening = started && server->listeningPort() != 0;
    state.PauseTiming();
    if (!listening)
    {
      state.SkipWithError("the server did not start");
      break;
    }
    server->stop();
    server.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ServerStartFileMode)->Unit(benchmark::kMillisecond)->UseRealTime();
