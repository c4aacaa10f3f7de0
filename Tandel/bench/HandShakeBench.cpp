// HandShakeBench.cpp - guest handshakes per second against a server in file
// mode (users in SQLite), one login at a time and 200 at once. The server runs
// in this process on a thread of its own; the clients are raw engine clients
// in a separate process (GuestClients) over loopback, so the clients' work is
// not charged to the server's thread. A client closes its socket once it has
// its reconnect token and the next one starts.
//
// Reported per case: handshakes_per_s (logins over the time from the first
// connect to the last token) and p50_ms / p99_ms of one login's time from
// its connect to its token.
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace Tandel;

namespace
{
  /// Logins per run: enough that the start of a run does not dominate it.
  int loginsPerRun(int atOnce) { return atOnce == 1 ? 300 : 20 * atOnce; }

  void BM_GuestHandshakes(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int atOnce = int(state.range(0));
    const int logins = loginsPerRun(atOnce);
    double seconds = 0.0;
    int64_t handshakes = 0;
    double p50 = 0.0;
    double p99 = 0.0;
    for (auto _ : state)
    {
      TandelBench::runOnServerThread("HandShakeServer", [&] {
        QTemporaryDir folder;
        auto server = TandelServer::create(TandelBench::fileModeSettings(folder), {});
        if (!server->start() || !server->userManager())
        {
          state.SkipWithError("the server did not start");
          return;
        }
        // Clients that leave are dropped at once instead of waiting for a reconnect.
        server->setConnectionFailureTimeoutSeconds(0.0f);
        QProcess clients;
        clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        clients.start(QStringLiteral(GUEST_CLIENTS_PATH),
                      {QStringLiteral("handshakes"), QString::number(server->listeningPort()), QString::number(logins),
                       QString::number(atOnce)});
        const QByteArray result = TandelBench::waitForLine(clients, "RESULT", 320000);
        clients.waitForFinished(30000);
        server->stop();
        if (result.isEmpty())
        {
          state.SkipWithError("the clients did not report");
          return;
        }
        const double runSeconds = TandelBench::field(result, "seconds");
        state.SetIterationTime(runSeconds);
        seconds += runSeconds;
        handshakes += logins;
        p50 = TandelBench::field(result, "p50_ms");
        p99 = TandelBench::field(result, "p99_ms");
      });
    }
    state.counters["handshakes_per_s"] = seconds > 0 ? double(handshakes) / seconds : 0.0;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
  }
} // namespace

// One login at a time, and 200 clients at once.
BENCHMARK(BM_GuestHandshakes)
  ->ArgName("at_once")
  ->Arg(1)
  ->Arg(200)
  ->Iterations(3)
  ->Unit(benchmark::kMillisecond)
  ->UseManualTime();
