// AuditLogBench.cpp - the audit log's CSV export of many rows (default
// 1,000,000; ZORV_AUDIT_BENCH_ROWS sets another count) through the audit log
// model: time and the process's peak resident memory during the export,
// beside psql's "\copy (select ...) to ... csv" of the same rows from the
// same private PostgreSQL cluster in the same run (time and psql's peak
// resident memory). One iteration each: the figures are of one full pass.
#include "BenchServerSettings.hpp"
#include "CalloryBenchSupport.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/admin/AuditLogModel.hpp>
#include <Callory/core/ElementTags.hpp>
#include <Callory/core/ModelFactories.hpp>

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace
{
  // Two benchmarks export the same audit rows to CSV, one through the audit log model and one
  // through psql, and report time, file size and peak memory. They share one world, built on first
  // use, that holds the database cluster, the server and the rows. The model answers through plain
  // callbacks, which leave the file path and the outcome in these globals while the benchmark
  // pumps Qt events until the done flag is set. The flags therefore have to be reset before a
  // request is sent.
  std::mutex g_auditBenchMutex;
  std::string g_auditBenchPath;
  std::atomic<bool> g_auditBenchDone{false};
  std::atomic<bool> g_auditBenchFailed{false};

  // The finished file's path is taken from the msg field of the JSON answer. Text that is not a
  // JSON object gives an empty path. The benchmark reads the path once the done flag is set, so
  // this answer has to arrive before the final status.
  void auditBenchData(int32_t, const char* data)
  {
    const QJsonObject answer = QJsonDocument::fromJson(QByteArray(data)).object();
    std::lock_guard lock(g_auditBenchMutex);
    g_auditBenchPath = answer.value(QStringLiteral("msg")).toString().toStdString();
  }

  // Any code other than 3 counts as a failed export. The failure flag is set before the done flag,
  // so a waiter that sees done also sees the failure.
  void auditBenchStatus(int32_t, int32_t code, const char* message)
  {
    if (code != 3)
    {
      fprintf(stderr, "AuditLogBench: export failed: %d %s\n", code, message ? message : "");
      g_auditBenchFailed = true;
    }
    g_auditBenchDone = true;
  }

  int auditBenchRows()
  {
    // An unset or non-numeric variable reads as 0, so it falls back to the default just as zero
    // and negative counts do.
    const int rows = qEnvironmentVariableIntValue("ZORV_AUDIT_BENCH_ROWS");
    return rows > 0 ? rows : 1000000;
  }

  /// The process's peak resident memory in KiB since the last reset.
  long peakRssKiB()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      // The line has the form of a label, padding, a number and a unit. Cutting the six characters
      // of the label and trimming leaves, say, 20480 kB, of which the first word is taken.
      if (line.startsWith("VmHWM:"))
        return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
  }

  /// Resets the peak to the present resident memory.
  void resetPeakRss()
  {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // If the file can't be opened the peak is not reset, and the next reading covers the process's
    // life so far.
    if (refs.open(QIODevice::WriteOnly))
      refs.write("5");
  }

  // Reads the present resident memory in KiB, or -1 if it can't be found. It serves as the
  // baseline for the peak.
  long currentRssKiB()
  {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
      return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
    {
      if (line.startsWith("VmRSS:"))
        return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
  }

  /// A private cluster, an engine server over it with the rows in its audit
  /// log, and the REST object with its answers caught; made once.
  struct AuditBenchWorld
  {
    // Members are destroyed in reverse order, so the REST object goes before the server it refers
    // to, and the server before its folder and cluster.
    TandelBench::BenchCluster cluster;
    QTemporaryDir folder;
    std::shared_ptr<Tandel::TandelServer> server;
    std::unique_ptr<Callory::Callory> callory;
    int rows = 0;
    // Set as the last step of the constructor. After an early return it stays false, and both
    // benchmarks skip instead of running on a half-built world.
    bool ready = false;

    static AuditBenchWorld& instance()
    {
      // The static is built once, so a failed setup is not tried again for the second benchmark.
      static AuditBenchWorld world;
      return world;
    }

    AuditBenchWorld()
    {
      CalloryBench::prepareProcess();
      if (!cluster.running)
      {
        fprintf(stderr, "AuditLogBench: the PostgreSQL cluster did not start\n");
        return;
      }
      // The file-mode settings are switched over to SQL storage and pointed at the private
      // cluster. The schema name has to match the one in the psql query below.
      Tandel::Settings settings = TandelBench::fileModeSettings(folder);
      settings.setSqlEnabled(true);
      settings.setJsonStorageEnabled(false);
      settings.setSqlHost(cluster.settings.sqlHost());
      settings.setSqlPort(cluster.settings.sqlPort());
      settings.setSqlUserName(cluster.settings.sqlUserName());
      settings.setSqlPassword(cluster.settings.sqlPassword());
      settings.setSqlDatabaseName(cluster.settings.sqlDatabaseName());
      settings.setSqlSchemaName(QStringLiteral("audit_bench"));
      server = Tandel::TandelServer::create(settings, {});
      if (!server || !server->start() || !pump([&] { return server->isReady(); }))
      {
        fprintf(stderr, "AuditLogBench: the engine server did not start\n");
        return;
      }
      rows = auditBenchRows();
      Tandel::SqlConnection* sql = server->auditLog().sqlConnection().get();
      // The job reports back through this number: 0 means pending, 1 written and -1 failed. The
      // wait ends on any value but 0, and the check after it tells success from failure.
      std::atomic<int> filled{0};
      const int count = rows;
      // The insert is queued on the audit log's own connection, and this thread pumps events until
      // the job has answered.
      sql->add([sql, count, &filled] {
        QSqlQuery query(sql->db());
        // The server generates the rows itself, which avoids sending them one by one. User ids run
        // from 1000 to 1049, as i % 50 repeats. The details contain commas and double quotes, so
        // CSV output has to quote and escape them.
        query.prepare(
          QStringLiteral("INSERT INTO audit_logs (target_type, target_id, ip_address, user_id, action, details) "
                         "SELECT 'user', i::text, '10.0.0.1', 1000 + i % 50, 'Login', "
                         "'{\"email\":\"user' || i || '@example.com\",\"method\":\"password, \"\"web\"\"\"}' "
                         "FROM generate_series(1, ?::int) AS i"));
        query.bindValue(0, count);
        filled = query.exec() ? 1 : -1;
      });
      if (!pump([&] { return filled != 0; }) || filled != 1)
      {
        fprintf(stderr, "AuditLogBench: the rows were not written\n");
        return;
      }
      callory = std::make_unique<Callory::Callory>(*server, QString(), Callory::ModelFactories{});
      auto& d = Callory::CalloryTestAccess::d(*callory);
      // The callbacks replace the way answers are delivered, so they have to be in place before
      // the first request.
      d.answers.receiveData = &auditBenchData;
      d.answers.receiveStatus = &auditBenchStatus;
      ready = true;
    }

    /// Qt events until `done` (10 minutes at most).
    static bool pump(const std::function<bool()>& done)
    {
      QElapsedTimer timer;
      timer.start();
      // The condition is tested before the time limit, so one that already holds returns true
      // without handling events.
      while (!done())
      {
        if (timer.elapsed() > 600000)
          return false;
        // This call returns when no events are pending, so the loop polls the condition rather
        // than sleeping until something happens.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
      return true;
    }
  };

  /// The model's export of every row: from the request until the answer
  /// names the finished file.
  void BM_AuditLogExportCsv(benchmark::State& state)
  {
    AuditBenchWorld& world = AuditBenchWorld::instance();
    if (!world.ready)
      return state.SkipWithError("no engine server with rows");
    Tandel::User admin;
    admin.id = 1;
    admin.admin = true;
    Callory::AuditLogModel model(*world.callory, world.server->auditLog(), admin);
    int requestId = 0;
    long peak = 0;
    long before = 0;
    qint64 bytes = 0;
    for (auto _ : state)
    {
      g_auditBenchDone = false;
      g_auditBenchFailed = false;
      // The baseline is read before the reset. The peak covers the whole process, server included,
      // so the growth is the difference: 300 MiB before and 340 MiB at the peak mean 40 MiB for
      // the export.
      before = currentRssKiB();
      resetPeakRss();
      Callory::Request request;
      request.requestId = ++requestId;
      model.subscribeElementList(request, typeid(Callory::AuditLogEvent), {});
      if (!AuditBenchWorld::pump([] { return g_auditBenchDone.load(); }) || g_auditBenchFailed)
        return state.SkipWithError("the export did not finish");
      // Reading the figures and ending the subscription are kept out of the measured time.
      state.PauseTiming();
      peak = peakRssKiB();
      {
        std::lock_guard lock(g_auditBenchMutex);
        bytes = QFileInfo(QString::fromStdString(g_auditBenchPath)).size();
      }
      model.unsubscribe(request.requestId);
      state.ResumeTiming();
    }
    state.counters["rows"] = world.rows;
    state.counters["file_MiB"] = double(bytes) / (1024.0 * 1024.0);
    state.counters["rss_before_MiB"] = double(before) / 1024.0;
    state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
    // The rate divides the rows of one pass by the elapsed time, for example 1,000,000 rows in 4 s
    // give 250,000 per second. This fits the single iteration fixed below; more iterations would
    // need the count multiplied.
    state.counters["rows_per_s"] = benchmark::Counter(double(world.rows), benchmark::Counter::kIsRate);
  }
  // Real time is used because the process's CPU time would not show time spent waiting for the
  // database.
  BENCHMARK(BM_AuditLogExportCsv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

  /// psql's client-side copy of the same rows, newest first, to a CSV file,
  /// under /usr/bin/time for its peak resident memory.
  void BM_PsqlCopyCsv(benchmark::State& state)
  {
    // Using the shared world makes psql read the same rows from the same cluster as the model's
    // export.
    AuditBenchWorld& world = AuditBenchWorld::instance();
    if (!world.ready)
      return state.SkipWithError("no engine server with rows");
    QTemporaryDir out;
    const QString file = out.filePath(QStringLiteral("copy.csv"));
    const QString copy =
      QStringLiteral("\\copy (SELECT id, coalesce(user_id, 0), ip_address, created, target_type, "
                     "coalesce(target_id, 'N/A'), action, details FROM audit_bench.audit_logs ORDER BY id DESC) "
                     "TO '%1' CSV HEADER")
        .arg(file);
    const Tandel::Settings& c = world.cluster.settings;
    long peak = 0;
    for (auto _ : state)
    {
      QProcess psql;
      QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
      // The password goes through the environment, so psql does not stop to ask for it.
      env.insert(QStringLiteral("PGPASSWORD"), c.sqlPassword());
      psql.setProcessEnvironment(env);
      // The time program runs psql and adds a line with its peak memory in KiB to standard error.
      // The -X option keeps a personal psql start-up file from changing the run.
      psql.start(QStringLiteral("/usr/bin/time"),
                 {QStringLiteral("-f"), QStringLiteral("maxrss %M"), QStringLiteral("psql"), QStringLiteral("-X"),
                  QStringLiteral("-q"), QStringLiteral("-h"), c.sqlHost(), QStringLiteral("-p"),
                  QString::number(c.sqlPort()), QStringLiteral("-U"), c.sqlUserName(), QStringLiteral("-d"),
                  c.sqlDatabaseName(), QStringLiteral("-c"), copy});
      if (!psql.waitForFinished(600000) || psql.exitCode() != 0)
        return state.SkipWithError(("psql failed: " + psql.readAllStandardError().toStdString()).c_str());
      state.PauseTiming();
      // Standard error can also hold messages from psql, so the line is found by its label. From
      // maxrss 5120 the seven leading characters are cut and 5120 remains.
      for (const QByteArray& line : psql.readAllStandardError().split('\n'))
      {
        if (line.startsWith("maxrss "))
          peak = line.mid(7).toLong();
      }
      state.ResumeTiming();
    }
    state.counters["rows"] = world.rows;
    state.counters["file_MiB"] = double(QFileInfo(file).size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
    state.counters["rows_per_s"] = benchmark::Counter(double(world.rows), benchmark::Counter::kIsRate);
  }
  // psql runs as a child process, whose work is missing from this process's CPU time, so real time
  // is measured here too.
  BENCHMARK(BM_PsqlCopyCsv)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
