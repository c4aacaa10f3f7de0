// AuthBench.cpp - the authentication handler against a private PostgreSQL
// cluster that the benchmark starts itself when one of its cases runs:
//
// - password sign-ins per second at bcrypt cost 12, one at a time and as
//   many at once as the machine has cores (p50_ms / p99_ms of one sign-in
//   from its call to its result), beside raw crypt_rn at cost 12 on 1 and
//   all cores;
// - token validations per second, beside what a validation cannot avoid:
//   one cost-4 hash of the token plus one SELECT by the hash on the same
//   cluster.
//
// The server runs on a thread of its own with its event loop; the
// benchmark's calls and waits run there too.
#include "../tests/support/DocumentTablesTestSupport.hpp"
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Promise.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace Tandel;

namespace
{
  const QString s_password = QStringLiteral("Correct horse 1");
  const QString s_email = QStringLiteral("bench@example.com");

  /// The cluster of these cases, started on first use and stopped at exit.
  TandelBench::BenchCluster& authCluster()
  {
    static TandelBench::BenchCluster cluster;
    return cluster;
  }

  int s_schema = 0;

  /// Runs the thread's events until `done`.
  void pumpUntil(const std::function<bool()>& done)
  {
    while (!done())
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  /// A started engine server over the cluster (a schema of its own) with
  /// one user whose password is hashed at `cost`; null when it fails.
  std::shared_ptr<TandelServer> startServer(const QTemporaryDir& folder, int cost)
  {
    if (!authCluster().running)
      return nullptr;
    Settings settings = TandelBench::fileModeSettings(folder);
    const Settings& cluster = authCluster().settings;
    settings.setSqlEnabled(true);
    settings.setJsonStorageEnabled(false);
    settings.setSqlHost(cluster.sqlHost());
    settings.setSqlPort(cluster.sqlPort());
    settings.setSqlUserName(cluster.sqlUserName());
    settings.setSqlPassword(cluster.sqlPassword());
    settings.setSqlDatabaseName(cluster.sqlDatabaseName());
    settings.setSqlSchemaName(QStringLiteral("auth_bench_%1").arg(++s_schema));
    settings.setPasswordHashTimeCost(cost);
    auto server = TandelServer::create(settings, TandelTest::withDocumentTablesForTest({}));
    if (!server->start() || !server->authHandler())
      return nullptr;
    pumpUntil([&] { return server->isReady(); });
    ServerDocumentPassword password;
    password.setPassword(s_password);
    Async::Promise<bool> promise;
    auto inserted = promise.getFuture();
    SqlConnection* sql = server->sqlConnection().get();
    sql->add([sql, hash = password.combined(), promise = std::move(promise)]() mutable {
      QSqlQuery query(sql->db());
      query.prepare("INSERT INTO users (id, full_name, email, password_hash, password_timestamp) "
                    "VALUES (5000, 'Bench', ?, ?, ?)");
      query.addBindValue(s_email);
      query.addBindValue(hash);
      query.addBindValue(QDateTime::currentDateTimeUtc());
      promise.setValue(query.exec());
    });
    if (!std::move(inserted).get(std::chrono::seconds(60)))
      return nullptr;
    return server;
  }

  double percentile(std::vector<double> values, double share)
  {
    if (values.empty())
      return 0.0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(share * double(values.size())))];
  }

  /// Runs `calls` of `start` at once per iteration and reports the rate and
  /// the spread of one call's time.
  template <typename T>
  void runBatches(benchmark::State& state, int atOnce, const std::function<Async::Future<T>()>& start)
  {
    std::vector<double> latencies;
    int64_t done = 0;
    double seconds = 0.0;
    for (auto _ : state)
    {
      QElapsedTimer batch;
      batch.start();
      std::vector<Async::Future<T>> futures;
      std::vector<double> ended(size_t(atOnce), -1.0);
      for (int i = 0; i < atOnce; ++i)
        futures.push_back(start());
      pumpUntil([&] {
        bool all = true;
        for (size_t i = 0; i < futures.size(); ++i)
        {
          if (ended[i] < 0 && futures[i].isReady())
            ended[i] = double(batch.nsecsElapsed()) / 1e6;
          all = all && ended[i] >= 0;
        }
        return all;
      });
      for (auto& future : futures)
      {
        if (!future.hasValue())
        {
          state.SkipWithError(future.result().exception().what().c_str());
          return;
        }
      }
      seconds += double(batch.nsecsElapsed()) / 1e9;
      done += atOnce;
      latencies.insert(latencies.end(), ended.begin(), ended.end());
    }
    state.counters["per_s"] = seconds > 0 ? double(done) / seconds : 0.0;
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
  }

  int cores() { return int(std::max(1u, std::thread::hardware_concurrency())); }

  void BM_SignInCost12(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int atOnce = state.range(0) == 0 ? cores() : int(state.range(0));
    TandelBench::runOnServerThread("AuthBenchServer", [&] {
      QTemporaryDir folder;
      auto server = startServer(folder, 12);
      if (!server)
      {
        state.SkipWithError("the server did not start");
        return;
      }
      AuthHandler* auth = server->authHandler();
      runBatches<UserAndPlainToken>(state, atOnce,
                                    [auth] { return auth->loginWithPassword(s_email, s_password, "127.0.0.1", {}); });
      server->stop();
    });
    state.counters["at_once"] = atOnce;
  }

  // Raw crypt_rn at cost 12, one call per iteration on each benchmark thread.
  void BM_RawCryptCost12(benchmark::State& state)
  {
    const QByteArray setting = "$2b$12$Qw7nRt2LpX9vKd4sHy6uFe";
    const QByteArray password = s_password.toUtf8();
    auto data = std::make_unique<crypt_data>();
    for (auto _ : state)
    {
      std::memset(data.get(), 0, sizeof(crypt_data));
      benchmark::DoNotOptimize(
        crypt_rn(password.constData(), setting.constData(), data.get(), int(sizeof(crypt_data))));
    }
    state.SetItemsProcessed(state.iterations());
  }

  void BM_ValidateToken(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    const int atOnce = state.range(0) == 0 ? cores() : int(state.range(0));
    TandelBench::runOnServerThread("AuthBenchServer", [&] {
      QTemporaryDir folder;
      auto server = startServer(folder, 4);
      if (!server)
      {
        state.SkipWithError("the server did not start");
        return;
      }
      AuthHandler* auth = server->authHandler();
      auto login = auth->loginWithPassword(s_email, s_password, "127.0.0.1", {});
      pumpUntil([&] { return login.isReady(); });
      if (!login.hasValue())
      {
        state.SkipWithError("the sign-in failed");
        return;
      }
      const QString token = login.value().token.plainToken;
      runBatches<UserAndToken>(state, atOnce, [auth, token] { return auth->validateToken(token); });
      server->stop();
    });
    state.counters["at_once"] = atOnce;
  }

  // What one validation cannot avoid: the token's cost-4 hash and one
  // SELECT by it, on a connection of its own to the same cluster.
  void BM_RawTokenHashAndSelect(benchmark::State& state)
  {
    TandelBench::prepareProcess();
    if (!authCluster().running)
    {
      state.SkipWithError("the cluster did not start");
      return;
    }
    const Settings& cluster = authCluster().settings;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("auth-bench-raw"));
      db.setHostName(cluster.sqlHost());
      db.setPort(cluster.sqlPort());
      db.setUserName(cluster.sqlUserName());
      db.setPassword(cluster.sqlPassword());
      db.setDatabaseName(cluster.sqlDatabaseName());
      if (!db.open())
      {
        state.SkipWithError("no connection");
        return;
      }
      const QString token = AuthHandler::createRandomToken({});
      QSqlQuery setup(db);
      setup.exec("CREATE TABLE IF NOT EXISTS raw_tokens (token_hash text UNIQUE, user_id integer, "
                 "valid_until timestamp)");
      setup.prepare("INSERT INTO raw_tokens VALUES (?, 5000, NULL) ON CONFLICT DO NOTHING");
      setup.addBindValue(TokenHash(token).hash());
      setup.exec();
      QSqlQuery select(db);
      select.prepare("SELECT user_id, valid_until FROM raw_tokens WHERE token_hash = ?");
      for (auto _ : state)
      {
        select.bindValue(0, TokenHash(token).hash());
        if (!select.exec() || !select.next())
        {
          state.SkipWithError("the SELECT failed");
          break;
        }
        benchmark::DoNotOptimize(select.value(0).toInt());
        select.finish();
      }
      state.SetItemsProcessed(state.iterations());
    }
    QSqlDatabase::removeDatabase(QStringLiteral("auth-bench-raw"));
  }
} // namespace

BENCHMARK(BM_SignInCost12)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);
BENCHMARK(BM_RawCryptCost12)->Threads(1)->ThreadPerCpu()->UseRealTime()->Unit(benchmark::kMillisecond);
// The anchor of the concurrent sign-ins: raw hashing on as many threads as
// the server's password executor has by default. A batch of one sign-in per
// processor takes ceil(processors / threads) hashing rounds on them.
BENCHMARK(BM_RawCryptCost12)
  ->Threads(Tandel::PasswordExecutor::defaultThreadCount())
  ->UseRealTime()
  ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateToken)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTokenHashAndSelect)->UseRealTime()->Unit(benchmark::kMicrosecond);
