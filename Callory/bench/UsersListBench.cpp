// UsersListBench.cpp - the user list of 10,000 users (ZORV_USERS_BENCH_USERS
// sets another count) over REST, GET /api/v1/users with an administrator's
// token fetched with curl, beside psql running the engine's own SELECT of
// the same rows (to /dev/null) on the same private PostgreSQL cluster, and
// the engine's list call alone (no HTTP, no JSON), all in the same run.
//
// Run by hand (CI does not run it):
//   build/bin/CalloryBench --benchmark_filter=UsersList
// Each figure is one full pass per iteration (curl and psql each start one
// process per pass, so both include a process start).
#include "BenchServerSettings.hpp"
#include "CalloryBenchNet.hpp"
#include "CalloryBenchServer.hpp"
#include "CalloryBenchSupport.hpp"

#include <Callory/core/Callory.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

namespace
{
  constexpr const char* usersBenchSchema = "users_bench";

  /// A private cluster, an engine server over it with the users, the REST
  /// object with its front end, and an administrator's API token; made once.
  struct UsersBenchWorld
  {
    TandelBench::BenchCluster cluster;
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;
    Tandel::User admin;
    QByteArray token;
    uint16_t restPort = 0;
    int users = 0;
    bool ready = false;

    static UsersBenchWorld& instance()
    {
      static UsersBenchWorld world;
      return world;
    }

    UsersBenchWorld()
    {
      CalloryBench::prepareProcess();
      ready = setUp();
    }

    ~UsersBenchWorld()
    {
      if (callory)
        callory->stop();
      pump([] { return false; }, 200);
      callory.reset();
    }

    static bool fail(const char* what)
    {
      fprintf(stderr, "UsersListBench: %s\n", what);
      return false;
    }

    bool setUp()
    {
      if (!cluster.running)
        return fail("the PostgreSQL cluster did not start");
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      settings.setSqlEnabled(true);
      settings.setJsonStorageEnabled(false);
      settings.setSqlHost(cluster.settings.sqlHost());
      settings.setSqlPort(cluster.settings.sqlPort());
      settings.setSqlUserName(cluster.settings.sqlUserName());
      settings.setSqlPassword(cluster.settings.sqlPassword());
      settings.setSqlDatabaseName(cluster.settings.sqlDatabaseName());
      settings.setSqlSchemaName(QString::fromLatin1(usersBenchSchema));
      settings.setDocumentTypeDirectory(
        (settings.documentTypeDirectories() << QStringLiteral("wideshare:server")).join(QLatin1Char(';')));
      if (const char* failed = CalloryBench::startRestServer(
            settings, [](const std::function<bool()>& done) { return pump(done); }, server, callory, restPort))
        return fail(failed);

      Tandel::UserFields fields;
      fields.fullName = QStringLiteral("Bench Admin");
      fields.email = QStringLiteral("admin@example.com");
      fields.admin = true;
      fields.approved = true;
      fields.needEmailConfirmation = false;
      auto made = server->userManager()->createUser(fields);
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
        return fail("no administrator");
      admin = std::move(made).value();
      auto api = server->authHandler()->createApiToken(QStringLiteral("bench"), admin,
                                                       Tandel::ActingUser(admin, QByteArray("127.0.0.1")));
      if (!pump([&] { return api.isReady(); }) || !api.hasValue())
        return fail("no token");
      token = std::move(api).value().plainToken.toUtf8();

      // The users as rows (members of "All Users", as the engine makes
      // them), without home folders: the list reads only the tables.
      const int count = CalloryBench::envInt("ZORV_USERS_BENCH_USERS", 10000);
      Tandel::SqlConnection* sql = server->sqlConnection().get();
      std::atomic<int> filled{0};
      sql->add([sql, count, &filled] {
        QSqlQuery query(sql->db());
        const bool users =
          query.exec(QStringLiteral("INSERT INTO users (id, full_name, email, approved, last_login) "
                                    "SELECT 100000 + i, 'Bench user ' || i, 'bench' || i || '@example.com', true, "
                                    "now() FROM generate_series(1, %1) AS i")
                       .arg(count));
        const bool members =
          users && query.exec(QStringLiteral("INSERT INTO group_users (user_id, group_id) SELECT 100000 + i, 1 "
                                             "FROM generate_series(1, %1) AS i")
                                .arg(count));
        filled = members ? 1 : -1;
      });
      if (!pump([&] { return filled != 0; }) || filled != 1)
        return fail("the users were not written");
      users = count;
      return true;
    }

    /// Qt events until `done` or `limitMs`.
    static bool pump(const std::function<bool()>& done, int limitMs = 600000)
    {
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > limitMs)
          return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      return true;
    }
  };

  /// GET /api/v1/users over HTTP on 127.0.0.1: token check, the engine's
  /// list, the JSON text and its delivery.
  void BM_UsersListRest(benchmark::State& state)
  {
    UsersBenchWorld& world = UsersBenchWorld::instance();
    if (!world.ready)
      return state.SkipWithError("no engine server with users");
    const QString out = world.folder.filePath(QStringLiteral("users.json"));
    qint64 bytes = 0;
    for (auto _ : state)
    {
      QProcess curl;
      curl.start(QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-o"), out, QStringLiteral("-w"),
                                          QStringLiteral("%{http_code}"), QStringLiteral("-H"),
                                          QStringLiteral("Private-Token: ") + QString::fromUtf8(world.token),
                                          QStringLiteral("http://127.0.0.1:%1/api/v1/users").arg(world.restPort)});
      if (!curl.waitForStarted(10000) || !UsersBenchWorld::pump([&] { return curl.state() == QProcess::NotRunning; }))
        return state.SkipWithError("curl did not finish");
      state.PauseTiming();
      const int status = curl.readAllStandardOutput().toInt();
      QFile body(out);
      const QByteArray text = body.open(QIODevice::ReadOnly) ? body.readAll() : QByteArray();
      bytes = text.size();
      if (status != 200 || QJsonDocument::fromJson(text).array().size() < world.users)
        return state.SkipWithError(("the list answer was " + std::to_string(status)).c_str());
      state.ResumeTiming();
    }
    state.counters["users"] = world.users;
    state.counters["body_MiB"] = double(bytes) / (1024.0 * 1024.0);
  }
  BENCHMARK(BM_UsersListRest)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// The engine's list call alone, on the engine's main thread.
  void BM_UsersListEngine(benchmark::State& state)
  {
    UsersBenchWorld& world = UsersBenchWorld::instance();
    if (!world.ready)
      return state.SkipWithError("no engine server with users");
    for (auto _ : state)
    {
      auto listed = world.server->authHandler()->listUsers(world.admin);
      if (!UsersBenchWorld::pump([&] { return listed.isReady(); }) || !listed.hasValue())
        return state.SkipWithError("the engine's list failed");
    }
    state.counters["users"] = world.users;
  }
  BENCHMARK(BM_UsersListEngine)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// psql running the engine's SELECT of the list to /dev/null.
  void BM_UsersListPsql(benchmark::State& state)
  {
    UsersBenchWorld& world = UsersBenchWorld::instance();
    if (!world.ready)
      return state.SkipWithError("no engine server with users");
    const Tandel::Settings& c = world.cluster.settings;
    const QString select =
      QStringLiteral("SELECT id, full_name, email, password_hash, admin, blocked, need_email_confirmation, "
                     "approved, created, last_login, password_history, password_timestamp FROM %1.users "
                     "WHERE NOT archived AND NOT need_email_confirmation AND id >= 2")
        .arg(QString::fromLatin1(usersBenchSchema));
    for (auto _ : state)
    {
      QProcess psql;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      env.insert(QStringLiteral("PGPASSWORD"), c.sqlPassword());
      psql.setProcessEnvironment(env);
      psql.start(QStringLiteral("psql"),
                 {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-h"), c.sqlHost(), QStringLiteral("-p"),
                  QString::number(c.sqlPort()), QStringLiteral("-U"), c.sqlUserName(), QStringLiteral("-d"),
                  c.sqlDatabaseName(), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-c"),
                  select});
      if (!psql.waitForFinished(600000) || psql.exitCode() != 0)
        return state.SkipWithError(("psql failed: " + psql.readAllStandardError().toStdString()).c_str());
    }
    state.counters["users"] = world.users;
  }
  BENCHMARK(BM_UsersListPsql)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
