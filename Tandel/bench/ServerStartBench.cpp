// ServerStartBench.cpp - time from start() to a listening engine server in
// file mode, on 127.0.0.1 port 0, with a fresh storage folder each round.
#include "BenchServerSettings.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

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
    Settings settings = TandelBench::fileModeSettings(dir);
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
