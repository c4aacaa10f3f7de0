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
#include "SignInLoad.hpp"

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

  /// `signIns` password sign-ins (cost 12) are kept in flight meanwhile.
  void runHandshakes(benchmark::State& state, int atOnce, int signIns, bool withFolderTree)
  {
    TandelBench::prepareProcess();
    const int logins = loginsPerRun(atOnce);
    double seconds = 0.0;
    int64_t handshakes = 0;
    double p50 = 0.0;
    double p99 = 0.0;
    double signInRate = 0.0;
    double rawHashes = 0.0;
    int passwordThreads = 0;
    for (auto _ : state)
    {
      TandelBench::runOnServerThread("HandShakeServer", [&] {
        QTemporaryDir folder;
        Settings settings = TandelBench::fileModeSettings(folder);
        // The sign-in user needs the folder tree (its node and home folder);
        // both cases of the comparison have it.
        if (withFolderTree)
          settings.setDocumentTypeDirectory(settings.documentTypeDirectories().join(';') +
                                            QStringLiteral(";wideshare:server"));
        auto server = TandelServer::create(settings, {});
        if (!server->start() || !server->userManager() || (signIns > 0 && !TandelBench::SignInLoad::addUser(*server)))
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
        TandelBench::SignInLoad load(*server, signIns);
        const QByteArray result = TandelBench::waitForLine(clients, "RESULT", 320000);
        load.stop();
        signInRate = load.perSecond();
        passwordThreads = TandelBench::SignInLoad::passwordThreads(*server);
        if (signIns > 0)
          rawHashes = TandelBench::SignInLoad::rawHashesPerSecond(passwordThreads);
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
    if (signIns > 0)
    {
      state.counters["sign_ins_per_s"] = signInRate;
      state.counters["raw_hashes_per_s"] = rawHashes;
      state.counters["password_threads"] = passwordThreads;
    }
  }

  void BM_GuestHandshakes(benchmark::State& state) { runHandshakes(state, int(state.range(0)), 0, false); }

  /// 200 clients at once, quiet and with 15 sign-ins in flight throughout.
  void BM_GuestHandshakesBesideSignIns(benchmark::State& state)
  {
    runHandshakes(state, int(state.range(0)), int(state.range(1)), true);
  }
} // namespace

BENCHMARK(BM_GuestHandshakesBesideSignIns)
  ->ArgNames({"at_once", "sign_ins"})
  ->Args({200, 0})
  ->Args({200, 15})
  ->Iterations(3)
  ->Unit(benchmark::kMillisecond)
  ->UseManualTime();

// One login at a time, and 200 clients at once.
BENCHMARK(BM_GuestHandshakes)
  ->ArgName("at_once")
  ->Arg(1)
  ->Arg(200)
  ->Iterations(3)
  ->Unit(benchmark::kMillisecond)
  ->UseManualTime();
