// IdleBench.cpp - what 1000 idle guest connections cost the server: a server
// in file mode in this process, on a thread of its own, and 1000 raw engine
// clients in a separate process (GuestClients) that log in and then only
// answer the server's pings and acknowledge its frames (default ping
// interval), and with "client_ping_ms" above 0 also ping the server at that
// interval (0.5 s is the transport's default, which real clients keep).
// Once every client is in, the server's thread runs its event loop for 10 s.
//
// Reported: server_thread_cpu_pct, the CPU time of the server's thread in
// those 10 s as percent of one core (getrusage RUSAGE_THREAD, user and
// system), and process_cpu_pct, the same for every thread of this process
// (the database thread and any transport threads included), and
// pings_per_s, the pings the clients answered per second while idle, and
// client_pings_per_s / replies_per_s, their own pings and the replies.
//
// BM_IdlePingFloor measures the comparison in the same run: PingFloorServer,
// a minimal server of four epoll threads that pings every connection each
// 10 s (the server's heart-beat interval) and answers the clients' pings,
// with the same clients (no login);
// its process_cpu_pct comes from /proc/<pid>/stat over the same 10 s.
//
// BM_ConnectionWaves: five waves of 1000 guest connections that log in and
// close again; this process's resident memory before the first wave
// (rss_start_MB) and after each (rss_wave<k>_MB, read once the server has
// dropped the wave's connections and the heap trimmer has given back what
// they freed, or 14.5 s have passed).
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/memory/HeapTrimmer.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <string>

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

  /// User and system CPU time of process `pid` in seconds (from its stat
  /// line; 0 when it cannot be read).
  double processCpuSeconds(qint64 pid)
  {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
      return 0.0;
    const QByteArray line = file.readAll();
    // The fields after the command name, which is in parentheses and may
    // hold spaces: utime and stime are the 14th and 15th of the line.
    const int close = line.lastIndexOf(')');
    if (close < 0)
      return 0.0;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 13)
      return 0.0;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;
  }

  /// Resident memory of this process in MB.
  double idleResidentMegabytes()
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
    const int clientPingMs = int(state.range(1));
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
                      {QStringLiteral("idle"), QString::number(server->listeningPort()), QString::number(count),
                       QString::number(clientPingMs)});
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
        state.counters["client_pings_per_s"] = TandelBench::field(done, "client_pings_per_s");
        state.counters["replies_per_s"] = TandelBench::field(done, "replies_per_s");
        std::printf("IDLE system=ours connections=%d client_ping_ms=%d seconds=%.2f server_thread_cpu_pct=%.2f "
                    "process_cpu_pct=%.2f pings_per_s=%.1f client_pings_per_s=%.1f replies_per_s=%.1f\n",
                    count, clientPingMs, elapsed, 100.0 * threadCpu / elapsed, 100.0 * processCpu / elapsed,
                    TandelBench::field(done, "pings_per_s"), TandelBench::field(done, "client_pings_per_s"),
                    TandelBench::field(done, "replies_per_s"));
        std::fflush(stdout);
      });
    }
  }

  /// The same clients against the minimal ping server.
  void BM_IdlePingFloor(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int count = int(state.range(0));
    const int clientPingMs = int(state.range(1));
    for (auto _ : state)
    {
      TandelBench::runOnServerThread("IdleFloor", [&] {
        QProcess floor;
        floor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        floor.start(QStringLiteral(PING_FLOOR_SERVER_PATH), {QStringLiteral("4"), QStringLiteral("10000")});
        const QByteArray listening = TandelBench::waitForLine(floor, "LISTENING", 30000);
        const int port = listening.mid(10).trimmed().toInt();
        if (port <= 0)
        {
          state.SkipWithError("the ping floor server did not start");
          floor.kill();
          floor.waitForFinished();
          return;
        }
        QProcess clients;
        clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        clients.start(QStringLiteral(GUEST_CLIENTS_PATH), {QStringLiteral("floor"), QString::number(port),
                                                           QString::number(count), QString::number(clientPingMs)});
        const bool ready = !TandelBench::waitForLine(clients, "READY", 300000).isEmpty();
        if (ready)
          runEventLoop(1000);
        if (!ready)
        {
          state.SkipWithError("the clients did not connect");
          clients.kill();
          clients.waitForFinished();
          floor.kill();
          floor.waitForFinished();
          return;
        }
        QElapsedTimer wall;
        wall.start();
        const double before = processCpuSeconds(floor.processId());
        runEventLoop(MeasuredMs);
        const double cpu = processCpuSeconds(floor.processId()) - before;
        const double elapsed = double(wall.nsecsElapsed()) / 1e9;
        clients.closeWriteChannel();
        const QByteArray done = TandelBench::waitForLine(clients, "DONE", 30000);
        if (!clients.waitForFinished(30000))
        {
          clients.kill();
          clients.waitForFinished();
        }
        floor.closeWriteChannel();
        if (!floor.waitForFinished(30000))
        {
          floor.kill();
          floor.waitForFinished();
        }
        state.SetIterationTime(elapsed);
        state.counters["process_cpu_pct"] = 100.0 * cpu / elapsed;
        state.counters["pings_per_s"] = TandelBench::field(done, "pings_per_s");
        state.counters["client_pings_per_s"] = TandelBench::field(done, "client_pings_per_s");
        state.counters["replies_per_s"] = TandelBench::field(done, "replies_per_s");
        std::printf("IDLE system=floor-4 connections=%d client_ping_ms=%d seconds=%.2f process_cpu_pct=%.2f "
                    "pings_per_s=%.1f client_pings_per_s=%.1f replies_per_s=%.1f\n",
                    count, clientPingMs, elapsed, 100.0 * cpu / elapsed, TandelBench::field(done, "pings_per_s"),
                    TandelBench::field(done, "client_pings_per_s"), TandelBench::field(done, "replies_per_s"));
        std::fflush(stdout);
      });
    }
  }

  /// Runs the calling thread's event loop until `condition` holds or
  /// `timeoutMs` passed; whether it holds.
  template <typename Condition>
  bool runUntil(Condition&& condition, int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    while (!condition() && timer.elapsed() < timeoutMs)
      runEventLoop(20);
    return condition();
  }

  void BM_ConnectionWaves(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int count = int(state.range(0));
    constexpr int Waves = 5;
    for (auto _ : state)
    {
      TandelBench::runOnServerThread("WavesServer", [&] {
        QTemporaryDir folder;
        auto server = TandelServer::create(TandelBench::fileModeSettings(folder), {});
        if (!server->start() || !server->userManager())
        {
          state.SkipWithError("the server did not start");
          return;
        }
        // A closed client's connection goes soon, not after the usual wait
        // for its return.
        server->setConnectionFailureTimeoutSeconds(0.5f);
        runEventLoop(1000);
        const double start = idleResidentMegabytes();
        const uint64_t trimsBefore = Torvik::HeapTrimmer::instance().trims();
        std::printf("WAVES connections=%d rss_start_MB=%.1f", count, start);
        state.counters["rss_start_MB"] = start;
        for (int wave = 1; wave <= Waves; ++wave)
        {
          QProcess clients;
          clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
          clients.start(QStringLiteral(GUEST_CLIENTS_PATH),
                        {QStringLiteral("idle"), QString::number(server->listeningPort()), QString::number(count)});
          const bool ready = !TandelBench::waitForLine(clients, "READY", 300000).isEmpty() &&
                             runUntil([&] { return server->numberOfConnections() == count; }, 30000);
          clients.closeWriteChannel();
          TandelBench::waitForLine(clients, "DONE", 30000);
          if (!clients.waitForFinished(30000))
          {
            clients.kill();
            clients.waitForFinished();
          }
          if (!ready || !runUntil([&] { return server->numberOfConnections() == 0; }, 60000))
          {
            state.SkipWithError("a wave did not log in or did not end");
            server->stop();
            return;
          }
          // The trimmer's wave is over two seconds after the last close, and
          // its trims keep ten seconds apart: the figure is read once the
          // wave's trim ran (a server without one waits the whole time).
          const uint64_t trimsNow = Torvik::HeapTrimmer::instance().trims();
          runEventLoop(2500);
          runUntil([&] { return Torvik::HeapTrimmer::instance().trims() > trimsNow; }, 12000);
          const double rss = idleResidentMegabytes();
          std::printf(" rss_wave%d_MB=%.1f", wave, rss);
          state.counters["rss_wave" + std::to_string(wave) + "_MB"] = rss;
        }
        const uint64_t trims = Torvik::HeapTrimmer::instance().trims() - trimsBefore;
        std::printf(" trims=%llu\n", (unsigned long long)trims);
        std::fflush(stdout);
        state.counters["trims"] = double(trims);
        server->stop();
      });
    }
  }
} // namespace

// Server pings only, then clients that also ping at the transport's default.
BENCHMARK(BM_IdleConnections)
  ->ArgNames({"connections", "client_ping_ms"})
  ->Args({1000, 0})
  ->Args({1000, 500})
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseManualTime();
BENCHMARK(BM_IdlePingFloor)
  ->ArgNames({"connections", "client_ping_ms"})
  ->Args({1000, 0})
  ->Args({1000, 500})
  ->Iterations(1)
  ->Unit(benchmark::kMillisecond)
  ->UseManualTime();
BENCHMARK(BM_ConnectionWaves)->ArgName("connections")->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);
