// IdleBench.cpp - what 1000 idle guest connections cost the server: a server
// in file mode in this process, on a thread of its own, and 1000 raw engine
// clients in a separate process (GuestClients) that log in and then only
// answer the server's pings and acknowledge its frames (default ping
// interval). Once every client is in, the server's thread runs its event
// loop for 10 s.
//
// Reported: server_thread_cpu_pct, the CPU time of the server's thread in
// those 10 s as percent of one core (getrusage RUSAGE_THREAD, user and
// system), and process_cpu_pct, the same for every thread of this process
// (the database thread and any transport threads included), and
// pings_per_s, the pings the clients answered per second while idle.
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

using namespace Tandel;

namespace
{
  constexpr int MeasuredMs = 10000;

  /// User and system CPU time of `who` in seconds.
  double cpuSeconds(int who)
  {
    rusage usage{};
    if (getrusage(who, &usage) != 0)
      return 0.0;
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }

  /// Runs the calling thread's event loop for `ms` milliseconds.
  void runEventLoop(int ms)
  {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, [&] { loop.quit(); });
    loop.exec();
  }

  void BM_IdleConnections(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int count = int(state.range(0));
    for (auto _ : state)
    {
      TandelBench::runOnServerThread("IdleServer", [&] {
        QTemporaryDir folder;
        auto server = TandelServer::create(TandelBench::fileModeSettings(folder), {});
        if (!server->start() || !server->userManager())
        {
          state.SkipWithError("the server did not start");
          return;
        }
        QProcess clients;
        clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        clients.start(QStringLiteral(GUEST_CLIENTS_PATH),
                      {QStringLiteral("idle"), QString::number(server->listeningPort()), QString::number(count)});
        const bool ready = !TandelBench::waitForLine(clients, "READY", 300000).isEmpty();
        // The last logins' answers settle before the measurement starts.
        if (ready)
          runEventLoop(1000);
        if (!ready || server->numberOfConnections() != count)
        {
          state.SkipWithError("the clients did not log in");
          clients.kill();
          clients.waitForFinished();
          server->stop();
          return;
        }
        QElapsedTimer wall;
        wall.start();
        const double threadBefore = cpuSeconds(RUSAGE_THREAD);
        const double processBefore = cpuSeconds(RUSAGE_SELF);
        runEventLoop(MeasuredMs);
        const double threadCpu = cpuSeconds(RUSAGE_THREAD) - threadBefore;
        const double processCpu = cpuSeconds(RUSAGE_SELF) - processBefore;
        const double elapsed = double(wall.nsecsElapsed()) / 1e9;
        const int stillConnected = server->numberOfConnections();

        // The clients end when their standard input does.
        clients.closeWriteChannel();
        const QByteArray done = TandelBench::waitForLine(clients, "DONE", 30000);
        if (!clients.waitForFinished(30000))
        {
          clients.kill();
          clients.waitForFinished();
        }
        server->stop();
        if (stillConnected != count)
        {
          state.SkipWithError("connections were lost while idle");
          return;
        }
        state.SetIterationTime(elapsed);
        state.counters["server_thread_cpu_pct"] = 100.0 * threadCpu / elapsed;
        state.counters["process_cpu_pct"] = 100.0 * processCpu / elapsed;
        state.counters["pings_per_s"] = TandelBench::field(done, "pings_per_s");
        std::printf("IDLE connections=%d seconds=%.2f server_thread_cpu_pct=%.2f process_cpu_pct=%.2f "
                    "pings_per_s=%.1f\n",
                    count, elapsed, 100.0 * threadCpu / elapsed, 100.0 * processCpu / elapsed,
                    TandelBench::field(done, "pings_per_s"));
        std::fflush(stdout);
      });
    }
  }
} // namespace

BENCHMARK(BM_IdleConnections)
  ->ArgName("connections")
  ->Arg(1000)
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseManualTime();
