// FlushRateBench.cpp - acknowledged flushes per second of engine server
// programs over a raw engine client on loopback TCP, in file mode and in
// PostgreSQL mode, beside the floor of each store measured in the same run:
// an SQLite database in WAL mode with synchronous=FULL on the same disk
// that commits the same number of small rows per commit (file mode), and
// pgbench's simple-update rate with one client on the same cluster
// (PostgreSQL mode).
//
// Each program ("label=path" on the command line, so two builds are
// measured in the same run) runs in a child process. The client builds a
// document of 1,000, 20,000 or 50,000 nodes in flushed batches of 1,000,
// then for `ZORV_BENCH_SECONDS` (default 3) sends `cadence` new nodes (1 or
// 25) and a flush, waits for the answer and sends the next. Printed per
// case: answers per second, changes per second, the median and 99th
// percentile of the answers' latency, the server's voluntary context
// switches per flush (each a thread that went to sleep and is woken again:
// the thread hops of a flush, counted independently of the machine's
// load), and the ratio of answers to the floor. Each case runs in rounds;
// a round runs every program in turn, between a measurement of the floor
// before (the ratio's) and one after (which shows how far the machine
// drifted meanwhile). The program that runs first in a round is favoured
// (the same program in both slots measured up to 15 % apart), so the order
// turns by one place each round, and the case ends with the medians over
// its rounds: each program's answers, latency, sleeps and ratio to the
// floor, and the median of the rounds' ratios of each program's answers to
// the first program's (the reference), each taken within one round.
//
// Variables: ZORV_BENCH_SECONDS (per case and round), ZORV_BENCH_ROUNDS
// (default 4: with two programs, each runs first in half the rounds),
// ZORV_BENCH_MODES ("files", "postgres" or "files,postgres", the default),
// ZORV_BENCH_NODES (a comma list, default "1000,20000,50000"),
// ZORV_BENCH_CADENCES (default "1,25").
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerProgramTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include "FlushBenchClient.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace Tandel;

namespace
{
  constexpr int NodesPerBatch = 1000;

  /// One program's figures in one round of a case.
  struct Measurement
  {
    double answers = 0;
    double p50 = 0;
    double p99 = 0;
    double sleeps = 0;
    double ratio = 0;
  };

  double percentile(std::vector<double> values, double p)
  {
    if (values.empty())
      return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
  }

  /// The middle value, or the mean of the two middle ones of an even count.
  double median(std::vector<double> values)
  {
    if (values.empty())
      return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
  }

  QList<int> listFromEnvironment(const char* name, const QList<int>& fallback)
  {
    const QByteArray text = qgetenv(name);
    if (text.isEmpty())
      return fallback;
    QList<int> values;
    for (const QByteArray& part : text.split(','))
    {
      const int value = part.trimmed().toInt();
      if (value > 0)
        values << value;
    }
    return values.isEmpty() ? fallback : values;
  }

  /// Commits of `rows` small rows each (a node id and a short value) to
  /// SQLite in WAL mode with synchronous=FULL in a temporary folder under
  /// `parent` (the disk of the file store), for `seconds`; commits per second.
  double sqliteCommitsPerSecond(const QString& parent, int rows, double seconds)
  {
    QTemporaryDir temp(parent + QStringLiteral("/sqlite-floor-XXXXXX"));
    const QString connection = QStringLiteral("FlushRateBench-floor");
    double rate = 0;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
      db.setDatabaseName(temp.path() + QStringLiteral("/floor.db"));
      QSqlQuery setup(db);
      if (db.open() && setup.exec(QStringLiteral("PRAGMA journal_mode=WAL")) && setup.next() &&
          setup.value(0).toString() == QStringLiteral("wal") && setup.exec(QStringLiteral("PRAGMA synchronous=FULL")) &&
          setup.exec(QStringLiteral("CREATE TABLE changes (id INTEGER PRIMARY KEY, node TEXT, value BLOB)")))
      {
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO changes (node, value) VALUES (?, ?)"));
        const QByteArray value(40, 'v');
        QElapsedTimer clock;
        clock.start();
        int64_t commits = 0;
        bool ok = true;
        while (ok && double(clock.nsecsElapsed()) / 1e9 < seconds)
        {
          ok = db.transaction();
          for (int r = 0; ok && r < rows; ++r)
          {
            insert.bindValue(0, QString::fromLatin1(generateUuid()));
            insert.bindValue(1, value);
            ok = insert.exec();
          }
          ok = ok && db.commit();
          commits += ok ? 1 : 0;
        }
        rate = ok ? double(commits) / (double(clock.nsecsElapsed()) / 1e9) : 0;
      }
    }
    QSqlDatabase::removeDatabase(connection);
    return rate;
  }

  /// pgbench's simple-update rate with one client for `seconds` on the
  /// test cluster, in a database of its own; 0 when it could not run.
  double pgbenchTps(int seconds)
  {
    static TandelTest::TestDatabase database;
    const TandelTest::Cluster& cluster = TandelTest::cluster();
    const QString pgbench = (cluster.binDir.isEmpty() ? QStringLiteral("/usr/lib/postgresql/15/bin") : cluster.binDir) +
                            QStringLiteral("/pgbench");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PGPASSWORD"), cluster.password);
    auto run = [&](const QStringList& args) {
      QProcess process;
      process.setProcessEnvironment(environment);
      process.start(pgbench, QStringList{"-h", cluster.host, "-p", QString::number(cluster.port), "-U", cluster.user} +
                               args + QStringList{database.name()});
      process.waitForFinished(600000);
      return QString::fromUtf8(process.readAllStandardOutput());
    };
    static const bool initialized = [&] {
      run({"-i", "-q", "-s", "1"});
      return true;
    }();
    (void)initialized;
    double tps = 0;
    for (const QString& line : run({"-N", "-c", "1", "-T", QString::number(seconds)}).split('\n'))
    {
      if (line.startsWith(QStringLiteral("tps = ")))
        tps = line.section(' ', 2, 2).toDouble();
    }
    return tps;
  }

  /// Voluntary context switches of every thread of process `pid` so far:
  /// each is a thread going to sleep, to be woken again.
  int64_t voluntarySwitches(qint64 pid)
  {
    int64_t total = 0;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      QFile status(tasks.filePath(task + QStringLiteral("/status")));
      if (!status.open(QIODevice::ReadOnly))
        continue;
      for (const QByteArray& line : status.readAll().split('\n'))
      {
        if (line.startsWith("voluntary_ctxt_switches:"))
          total += line.mid(int(sizeof("voluntary_ctxt_switches:") - 1)).trimmed().toLongLong();
      }
    }
    return total;
  }

  /// The floor of one store at one cadence, printed: SQLite commits of
  /// `cadence` rows per second for the file store, pgbench's rate for
  /// PostgreSQL.
  double measureFloor(TandelTest::ServerStorage storage, int cadence, double seconds)
  {
    if (storage == TandelTest::ServerStorage::Files)
    {
      const double rate = sqliteCommitsPerSecond(QDir::tempPath(), cadence, seconds);
      std::printf("floor    sqlite WAL FULL, %2d rows per commit: %9.1f commits/s\n", cadence, rate);
      std::fflush(stdout);
      return rate;
    }
    const double tps = pgbenchTps(std::max(1, int(seconds + 0.5)));
    std::printf("floor    pgbench -N -c 1: %9.1f tps\n", tps);
    std::fflush(stdout);
    return tps;
  }

  /// One program, one store, one document size, one cadence, printed and
  /// kept in `result`; false when it could not be measured.
  bool measure(const QString& label, const QString& program, TandelTest::ServerStorage storage, int nodes, int cadence,
               double seconds, double floor, Measurement& result)
  {
    TandelTest::ServerFixture fixture(storage);
    const QString settingsFile = fixture.dir.filePath(QStringLiteral("server.ini"));
    if (!fixture.settings.save(settingsFile))
    {
      std::fprintf(stderr, "%s: the settings could not be written\n", qPrintable(label));
      return false;
    }
    TandelTest::ServerProgram server(program, settingsFile, fixture.dir.filePath(QStringLiteral("server.log")));
    const uint16_t port = server.waitListening();
    TandelBench::FlushBenchClient client;
    if (port == 0 || !client.connect(port))
    {
      std::fprintf(stderr, "%s: the server did not start: %s\n", qPrintable(label), server.tail().c_str());
      return false;
    }
    // The server program makes its own tables; the test document type's
    // table (what the in-process fixture migrates) is made here.
    if (fixture.database)
    {
      const QString made = fixture.database->exec(
        QStringLiteral("CREATE TABLE IF NOT EXISTS server_test_items (title text, count integer) INHERITS (nodes)"));
      if (made.startsWith(QLatin1String("ERROR: ")))
      {
        std::fprintf(stderr, "%s: %s\n", qPrintable(label), qPrintable(made));
        return false;
      }
    }
    const QByteArray prefix = "b";
    if (!client.createDocument(generateUuid(), prefix, QStringLiteral("Flush rate bench")))
    {
      std::fprintf(stderr, "%s: no document: %s\n", qPrintable(label), server.tail().c_str());
      return false;
    }
    const auto failed = [&](const char* what) {
      std::fprintf(stderr, "%s: %s: %s\n", qPrintable(label), what, server.tail().c_str());
      return false;
    };
    for (int made = 0; made < nodes; made += NodesPerBatch)
    {
      if (!client.addAndFlush(prefix, std::min(NodesPerBatch, nodes - made)))
        return failed("the document was not built");
    }
    std::vector<double> latencies;
    const int64_t switchesBefore = voluntarySwitches(server.pid());
    QElapsedTimer run;
    run.start();
    while (double(run.nsecsElapsed()) / 1e9 < seconds)
    {
      QElapsedTimer clock;
      clock.start();
      if (!client.addAndFlush(prefix, cadence))
        return failed("a flush was not answered");
      latencies.push_back(double(clock.nsecsElapsed()) / 1e3);
    }
    const double elapsed = double(run.nsecsElapsed()) / 1e9;
    const double switches =
      double(voluntarySwitches(server.pid()) - switchesBefore) / double(std::max<size_t>(1, latencies.size()));
    const double answers = double(latencies.size()) / elapsed;
    const bool files = storage == TandelTest::ServerStorage::Files;
    result = Measurement{answers, percentile(latencies, 0.5), percentile(latencies, 0.99), switches,
                         floor > 0 ? answers / floor : 0.0};
    std::printf("%-8s %-8s nodes %6d  per flush %2d  answers %8.1f/s  changes %9.1f/s  p50 %7.0f us  p99 %7.0f us  "
                "sleeps %5.1f/flush  %.3f x %s\n",
                qPrintable(label), files ? "files" : "postgres", nodes, cadence, result.answers,
                result.answers * cadence, result.p50, result.p99, result.sleeps, result.ratio,
                files ? "sqlite" : "pgbench");
    std::fflush(stdout);
    return true;
  }

  /// The medians over a case's rounds of each program's figures, and of the
  /// ratio of its answers to the first program's within the same round.
  void printMedians(const QList<std::pair<QString, QString>>& programs,
                    const std::vector<std::vector<Measurement>>& figures, TandelTest::ServerStorage storage, int nodes,
                    int cadence)
  {
    const bool files = storage == TandelTest::ServerStorage::Files;
    for (size_t index = 0; index < figures.size(); ++index)
    {
      const std::vector<Measurement>& rounds = figures[index];
      if (rounds.empty())
        continue;
      const auto middle = [&](auto field) {
        std::vector<double> values;
        for (const Measurement& m : rounds)
          values.push_back(field(m));
        return median(values);
      };
      std::vector<double> toFirst;
      for (size_t round = 0; round < rounds.size(); ++round)
      {
        const double first = figures[0][round].answers;
        toFirst.push_back(first > 0 ? rounds[round].answers / first : 0.0);
      }
      std::printf(
        "median   %-8s %-8s nodes %6d  per flush %2d  answers %8.1f/s  p50 %7.0f us  p99 %7.0f us  "
        "sleeps %5.1f/flush  %.3f x %s  %.3f x %s over %zu rounds\n",
        qPrintable(programs[int(index)].first), files ? "files" : "postgres", nodes, cadence,
        middle([](const Measurement& m) { return m.answers; }), middle([](const Measurement& m) { return m.p50; }),
        middle([](const Measurement& m) { return m.p99; }), middle([](const Measurement& m) { return m.sleeps; }),
        middle([](const Measurement& m) { return m.ratio; }), files ? "sqlite" : "pgbench", median(toFirst),
        qPrintable(programs[0].first), rounds.size());
    }
    std::fflush(stdout);
  }
} // namespace

int main(int argc, char** argv)
{
  QCoreApplication app(argc, argv);
  if (argc < 2)
  {
    std::fprintf(stderr, "usage: %s label=server-program...\n", argv[0]);
    return 2;
  }
  const QByteArray secondsText = qgetenv("ZORV_BENCH_SECONDS");
  const double seconds = secondsText.isEmpty() ? 3.0 : std::max(0.2, secondsText.toDouble());
  const QByteArray modes = qgetenv("ZORV_BENCH_MODES").isEmpty() ? "files,postgres" : qgetenv("ZORV_BENCH_MODES");
  const bool files = modes.contains("files");
  const bool postgres = modes.contains("postgres");
  const QList<int> nodeCounts = listFromEnvironment("ZORV_BENCH_NODES", {1000, 20000, 50000});
  const QList<int> cadences = listFromEnvironment("ZORV_BENCH_CADENCES", {1, 25});
  if (postgres)
    TandelTest::ensureCluster();
  QList<std::pair<QString, QString>> programs;
  for (int i = 1; i < argc; ++i)
  {
    const QString arg = QString::fromLocal8Bit(argv[i]);
    programs.append({arg.section(QLatin1Char('='), 0, 0), arg.section(QLatin1Char('='), 1)});
  }
  const QByteArray roundsText = qgetenv("ZORV_BENCH_ROUNDS");
  const int rounds = roundsText.isEmpty() ? 4 : std::max(1, roundsText.toInt());
  bool ok = true;
  // Every round of a case runs each program in turn between two
  // measurements of the floor, so that the programs share the machine's
  // state; the ratio is to the floor before, and the floor after shows how
  // far the machine drifted. The order turns by one place each round.
  for (const auto storage : {TandelTest::ServerStorage::Files, TandelTest::ServerStorage::Postgres})
  {
    if (storage == TandelTest::ServerStorage::Files ? !files : !postgres)
      continue;
    for (int nodes : nodeCounts)
    {
      for (int cadence : cadences)
      {
        // Per program, its figures in each round that measured every program.
        std::vector<std::vector<Measurement>> figures(size_t(programs.size()));
        for (int round = 0; round < rounds; ++round)
        {
          std::printf("round    %d of %d\n", round + 1, rounds);
          const double before = measureFloor(storage, cadence, seconds);
          std::vector<Measurement> results(size_t(programs.size()));
          bool complete = true;
          for (int turn = 0; turn < int(programs.size()); ++turn)
          {
            const int index = (turn + round) % int(programs.size());
            const auto& [label, program] = programs[index];
            complete =
              measure(label, program, storage, nodes, cadence, seconds, before, results[size_t(index)]) && complete;
          }
          ok = complete && ok;
          if (complete)
          {
            for (size_t index = 0; index < results.size(); ++index)
              figures[index].push_back(results[index]);
          }
          measureFloor(storage, cadence, seconds);
        }
        printMedians(programs, figures, storage, nodes, cadence);
      }
    }
  }
  TandelTest::stopOwnCluster();
  return ok ? 0 : 1;
}
