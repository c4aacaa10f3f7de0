// LoginBench.cpp - password logins per second at bcrypt cost 12 through the
// REST object (body parsing, the throttle's check on the main thread, the
// engine's sign-in: user lookup, bcrypt, token, stored row, audit row, and
// the JSON answer), one at a time and in whole rounds of the password
// executor's threads, beside raw crypt_rn at cost 12 in the same run on 1 thread and
// on as many threads as the engine's password executor has by default.
#include "BenchServerSettings.hpp"
#include "CalloryBenchSupport.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/core/ModelFactories.hpp>

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#include <crypt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
  std::atomic<int> g_loginAnswers{0};
  std::atomic<int> g_loginFailures{0};

  void loginBenchData(int32_t, const char*) { ++g_loginAnswers; }
  void loginBenchStatus(int32_t, int32_t, const char*)
  {
    ++g_loginFailures;
    ++g_loginAnswers;
  }

  const QString s_loginBenchEmail = QStringLiteral("login-bench@example.com");
  const QString s_loginBenchPassword = QStringLiteral("Correct horse 12");

  /// One engine server in file mode at bcrypt cost 12, a user with a
  /// password and the REST object with its answers counted, made once.
  struct LoginBenchWorld
  {
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;
    bool ready = false;

    static LoginBenchWorld& instance()
    {
      static LoginBenchWorld world;
      return world;
    }

    LoginBenchWorld()
    {
      CalloryBench::prepareProcess();
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      // The installation's types give the server its folder tree, which the
      // creation of users needs.
      settings.setDocumentTypeDirectory(
        (settings.documentTypeDirectories() << QStringLiteral("wideshare:server")).join(QLatin1Char(';')));
      settings.setPasswordHashTimeCost(12);
      server = Tandel::TandelServer::create(settings, {});
      if (!server || !server->start() || !pump([&] { return server->isReady(); }))
      {
        fprintf(stderr, "LoginBench: the engine server did not start\n");
        return;
      }
      callory = std::make_unique<Callory::Callory>(*server, QString(), Callory::ModelFactories{});
      auto& d = Callory::CalloryTestAccess::d(*callory);
      d.answers.receiveData = &loginBenchData;
      d.answers.receiveStatus = &loginBenchStatus;
      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Login Bench");
      fields.email = s_loginBenchEmail;
      Tandel::ServerDocumentPassword password;
      password.setPassword(s_loginBenchPassword);
      fields.passwordHash = password;
      fields.needEmailConfirmation = false;
      fields.approved = true;
      auto made = server->userManager()->createUser(fields);
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
      {
        fprintf(stderr, "LoginBench: no user: %s\n",
                made.isReady() ? made.result().exception().what().c_str() : "late");
        return;
      }
      ready = true;
    }

    /// Qt events until `done` (60 s at most).
    bool pump(const std::function<bool()>& done)
    {
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > 60000)
          return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      return true;
    }
  };

  /// Logins at once per iteration through the REST object's login entry,
  /// timed until all are answered: one for `state.range(0)` 0, else that
  /// many times the password executor's threads (whole rounds of hashes, so
  /// that no round runs with idle threads).
  void BM_RestPasswordLoginCost12(benchmark::State& state)
  {
    LoginBenchWorld& world = LoginBenchWorld::instance();
    if (!world.ready)
      return state.SkipWithError("the engine server did not start");
    const int threads = std::max(1, world.server->settings().passwordThreadCount());
    const int atOnce = state.range(0) == 0 ? 1 : int(state.range(0)) * threads;
    const QString body =
      QStringLiteral("{\"email\":\"%1\",\"password\":\"%2\"}").arg(s_loginBenchEmail, s_loginBenchPassword);
    int requestId = 0;
    int64_t done = 0;
    double seconds = 0.0;
    for (auto _ : state)
    {
      g_loginAnswers = 0;
      g_loginFailures = 0;
      QElapsedTimer batch;
      batch.start();
      for (int i = 0; i < atOnce; ++i)
      {
        Callory::Request request;
        request.requestId = ++requestId;
        request.remoteAddr = "127.0.0.1";
        Callory::CalloryTestAccess::login(*world.callory, request, body);
      }
      if (!world.pump([&] { return g_loginAnswers.load() >= atOnce; }))
        return state.SkipWithError("logins were not answered");
      seconds += double(batch.nsecsElapsed()) / 1e9;
      if (g_loginFailures.load() != 0)
        return state.SkipWithError("a login was refused");
      done += atOnce;
    }
    state.counters["per_s"] = seconds > 0 ? double(done) / seconds : 0.0;
    state.counters["at_once"] = atOnce;
    state.counters["password_threads"] = threads;
  }
  BENCHMARK(BM_RestPasswordLoginCost12)
    ->Arg(0)
    ->Arg(1)
    ->Arg(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);

  /// Raw crypt_rn at cost 12, one call per iteration on each benchmark
  /// thread: the floor of one password check.
  void BM_RawCryptRnCost12(benchmark::State& state)
  {
    const QByteArray setting = "$2b$12$Qw7nRt2LpX9vKd4sHy6uFe";
    const QByteArray password = s_loginBenchPassword.toUtf8();
    auto data = std::make_unique<crypt_data>();
    for (auto _ : state)
    {
      std::memset(data.get(), 0, sizeof(crypt_data));
      benchmark::DoNotOptimize(
        crypt_rn(password.constData(), setting.constData(), data.get(), int(sizeof(crypt_data))));
    }
    state.SetItemsProcessed(state.iterations());
  }
  BENCHMARK(BM_RawCryptRnCost12)
    ->Threads(1)
    ->Threads(Tandel::PasswordExecutor::defaultThreadCount())
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0);
} // namespace
