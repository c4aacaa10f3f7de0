// MigrationBench.cpp - the data model's migrations against their floors:
//  - a cold start on an empty PostgreSQL database (every module of
//    `tessaryServerMigrationsPsql`, each step in its transaction with its
//    version recorded) beside `psql -f` of the same SQL files in one session;
//  - a stored canvas of 100,000 nodes at JSON version 0 brought to 33 in its
//    folder (read, 33 steps, write) beside only reading and writing the same
//    two files.
// The database benchmarks start a private cluster with the project's script
// (scripts/pg-test-cluster.sh) and skip when it cannot start.
#include <Fabrel/migrations/MigrationLists.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/PsqlConnection.hpp>

#include <benchmark/benchmark.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QTemporaryDir>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <memory>

namespace
{
  // The path comes from the build as a macro; the cluster script and the SQL data are found below
  // it, whatever the working directory is.
  const QString SourceDir = QStringLiteral(FABREL_SOURCE_DIR);

  /// Qt's SQL drivers and the search paths want an application object.
  QCoreApplication& application()
  {
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does;
    // hence the statics.
    static int argc = 1;
    static char name[] = "FabrelBench";
    static char* argv[] = {name, nullptr};
    // An application that already exists is used, since Qt allows one at a time. One made here is
    // never deleted and lasts until the process ends.
    static QCoreApplication* app = QCoreApplication::instance() ? nullptr : new QCoreApplication(argc, argv);
    return app ? *app : *QCoreApplication::instance();
  }

  // A running PostgreSQL cluster with its connection data. Port 0 means that none was started, and
  // then the destructor has nothing to stop.
  struct Cluster
  {
    QTemporaryDir state;
    QString host;
    int port = 0;
    QString user;
    QString password;
    QString binDir;

    ~Cluster()
    {
      // The destructor's body runs before the members are destroyed, so the state folder still
      // exists when the script needs it to stop the server.
      if (port != 0)
        QProcess::execute(SourceDir + QStringLiteral("/scripts/pg-test-cluster.sh"),
                          {QStringLiteral("stop"), state.path()});
    }
  };

  /// The cluster of this process, started on first use; null when it cannot start.
  Cluster* cluster()
  {
    // The lambda runs once per process and its result is kept, also when it is null: after a
    // failed start the second database benchmark skips at once and does not wait again.
    static std::unique_ptr<Cluster> s_cluster = [] {
      auto made = std::make_unique<Cluster>();
      QProcess start;
      // The script's error output goes straight to the console, where the reason for a failed
      // start can be read.
      start.setProcessChannelMode(QProcess::ForwardedErrorChannel);
      start.start(SourceDir + QStringLiteral("/scripts/pg-test-cluster.sh"),
                  {QStringLiteral("start"), made->state.path()});
      // Waits up to three minutes. A script that cannot be started, a timeout and a non-zero exit
      // code all count as no cluster.
      if (!start.waitForFinished(180000) || start.exitCode() != 0)
        return std::unique_ptr<Cluster>();
      // The script leaves its connection data in this file as lines of KEY=value.
      QFile info(made->state.path() + QStringLiteral("/info"));
      if (!info.open(QIODevice::ReadOnly))
        return std::unique_ptr<Cluster>();
      while (!info.atEnd())
      {
        const QString line = QString::fromUtf8(info.readLine()).trimmed();
        const QString key = line.section(QLatin1Char('='), 0, 0);
        // Takes everything after the first equals sign, so a value may contain more of them:
        // "KEY=a=b" gives "a=b".
        const QString value = line.section(QLatin1Char('='), 1);
        if (key == QLatin1String("PGHOST"))
          made->host = value;
        else if (key == QLatin1String("PGPORT"))
          made->port = value.toInt();
        else if (key == QLatin1String("PGUSER"))
          made->user = value;
        else if (key == QLatin1String("PGPASSWORD"))
          made->password = value;
        else if (key == QLatin1String("ZORV_PG_BINDIR"))
          made->binDir = value;
      }
      // toInt() gives 0 for text that is no number, so a missing and an unreadable port both end
      // as null here.
      return made->port != 0 ? std::move(made) : std::unique_ptr<Cluster>();
    }();
    return s_cluster.get();
  }

  /// Runs one statement on the cluster's database `database`.
  bool exec(const Cluster& c, const QString& database, const QString& sql)
  {
    // The connection name is fixed, so calls must follow one another and not overlap.
    const QString name = QStringLiteral("MigrationBench");
    bool ok = false;
    {
      // The database handle and the query live in this inner block because removeDatabase()
      // requires that no object still uses the connection.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
      db.setHostName(c.host);
      db.setPort(c.port);
      db.setUserName(c.user);
      db.setPassword(c.password);
      db.setDatabaseName(database);
      if (db.open())
      {
        QSqlQuery query(db);
        ok = query.exec(sql);
      }
      db.close();
    }
    QSqlDatabase::removeDatabase(name);
    // False when the connection could not be opened as well as when the statement failed.
    return ok;
  }

  // The schema name matches the one that concatenatedFiles() creates, so both database benchmarks
  // build their tables under the same name.
  Tandel::Settings settingsFor(const Cluster& c, const QString& database)
  {
    Tandel::Settings settings;
    settings.setSqlHost(c.host);
    settings.setSqlPort(c.port);
    settings.setSqlUserName(c.user);
    settings.setSqlPassword(c.password);
    settings.setSqlDatabaseName(database);
    settings.setSqlSchemaName(QStringLiteral("zorv_tessary"));
    return settings;
  }

  /// The SQL files of every step of the lists, in step order, as one text
  /// for psql (the steps written as code have no file and are left out).
  QByteArray concatenatedFiles(const Fabrel::MigrationLists& lists)
  {
    // The search path sends unqualified names in the files to the new schema. Notices are turned
    // off to keep their output out of the measurement.
    QByteArray text =
      "SET client_min_messages TO WARNING;\nCREATE SCHEMA zorv_tessary;\nSET search_path TO zorv_tessary;\n";
    for (const auto& list : lists)
    {
      for (const auto& step : list->migrations())
      {
        // The cast gives null for a step that is not backed by a file. psql therefore does no work
        // for such steps, while the cold start runs them.
        auto* file = dynamic_cast<Tandel::DBTrivialMigration*>(step.get());
        if (!file)
          continue;
        QFile sql(file->file());
        // The added newline keeps files apart: without it, a file ending in a line comment would
        // swallow the first line of the next one.
        if (sql.open(QIODevice::ReadOnly))
          text += sql.readAll() + '\n';
      }
    }
    return text;
  }

  // Shared by both database benchmarks and never reset. The library may call a benchmark function
  // several times to find its iteration count, and each pass still gets a new database name.
  int s_database = 0;

  void BM_ColdStartMigration(benchmark::State& state)
  {
    application();
    // Both database benchmarks set this before they ask for the migration list, so either can run
    // first or alone.
    qputenv("ZORV_WIDESHARE_ROOT", (SourceDir + QStringLiteral("/data")).toUtf8());
    Cluster* c = cluster();
    if (!c)
    {
      state.SkipWithError("no PostgreSQL cluster");
      return;
    }
    for (auto _ : state)
    {
      state.PauseTiming();
      const QString database = QStringLiteral("bench_migrations_%1").arg(++s_database);
      // CREATE and DROP DATABASE are sent through the "postgres" database, because a session
      // cannot drop the database it is connected to.
      exec(*c, QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(database));
      state.ResumeTiming();
      {
        // The block ends the connection before the timer is paused, so connecting and closing are
        // both measured. A failed migration does not leave the loop body, and the database is
        // still dropped.
        Tandel::PsqlConnection connection;
        if (!connection.init(settingsFor(*c, database), Fabrel::tessaryServerMigrationsPsql(QString())))
          state.SkipWithError("migration failed");
      }
      state.PauseTiming();
      // FORCE ends sessions that are still connected; without it a single one would make the drop
      // fail.
      exec(*c, QStringLiteral("postgres"), QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(database));
      state.ResumeTiming();
    }
  }
  // Most of the work happens in the server process, which the CPU time of this process would miss,
  // so wall-clock time counts.
  BENCHMARK(BM_ColdStartMigration)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_PsqlFileOfTheSameSteps(benchmark::State& state)
  {
    application();
    qputenv("ZORV_WIDESHARE_ROOT", (SourceDir + QStringLiteral("/data")).toUtf8());
    Cluster* c = cluster();
    if (!c)
    {
      state.SkipWithError("no PostgreSQL cluster");
      return;
    }
    // The script is written once, before the loop, and the folder disappears with this object when
    // the function returns.
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("steps.sql"));
    QFile out(script);
    if (!out.open(QIODevice::WriteOnly))
      return state.SkipWithError("cannot write the script");
    out.write(concatenatedFiles(Fabrel::tessaryServerMigrationsPsql(QString())));
    // Closing flushes the buffered text, so psql reads the complete script.
    out.close();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The password goes through the environment, so psql does not stop to ask for it.
    environment.insert(QStringLiteral("PGPASSWORD"), c->password);
    // Without a known folder for the binaries, psql is looked up in the PATH.
    const QString psql = c->binDir.isEmpty() ? QStringLiteral("psql") : c->binDir + QStringLiteral("/psql");
    for (auto _ : state)
    {
      state.PauseTiming();
      const QString database = QStringLiteral("bench_psql_%1").arg(++s_database);
      exec(*c, QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(database));
      state.ResumeTiming();
      QProcess process;
      process.setProcessEnvironment(environment);
      // -X skips the user's psqlrc, which could change the run. ON_ERROR_STOP makes psql stop at
      // the first failed statement with a non-zero exit code; otherwise it would go on and exit
      // with 0, and the check below would see nothing. The start of the psql process is part of
      // the measured time.
      process.start(psql, {QStringLiteral("-q"), QStringLiteral("-X"), QStringLiteral("-v"),
                           QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), c->host, QStringLiteral("-p"),
                           QString::number(c->port), QStringLiteral("-U"), c->user, QStringLiteral("-d"), database,
                           QStringLiteral("-f"), script});
      if (!process.waitForFinished(120000) || process.exitCode() != 0)
        state.SkipWithError("psql failed");
      state.PauseTiming();
      exec(*c, QStringLiteral("postgres"), QStringLiteral("DROP DATABASE %1 WITH (FORCE)").arg(database));
      state.ResumeTiming();
    }
  }
  BENCHMARK(BM_PsqlFileOfTheSameSteps)->Unit(benchmark::kMillisecond)->UseRealTime();

  // Encodes the bytes as they lie in memory, so the floats are in the byte order of this machine.
  QString base64(const void* data, int size)
  {
    return QString::fromLatin1(QByteArray(static_cast<const char*>(data), size).toBase64());
  }

  // Two floats of 4 bytes make the 8 bytes encoded here, which become 12 base64 characters.
  QJsonObject vectorAttribute(const char* name, float x, float y)
  {
    const float v[2] = {x, y};
    return QJsonObject{{"name", name}, {"value", base64(v, 8)}};
  }

  /// 100,000 nodes at version 0: notes, anchors, tables, strokes (each with
  /// seven points, one element text each) in containers, in equal shares.
  QJsonObject oldCanvas(int count)
  {
    QJsonArray nodes;
    // The root comes first and is the one node with an empty parent. It counts towards the total,
    // so the loop starts at 1.
    nodes.append(QJsonObject{{"id", "root"},
                             {"parentId", ""},
                             {"type", "tessary_shared_canvas"},
                             {"name", "root"},
                             {"attributes", QJsonArray()}});
    const float width = 2;
    for (int i = 1; i < count; ++i)
    {
      const QString id = QStringLiteral("n%1").arg(i);
      QJsonObject node{{"id", id}, {"name", id}, {"parentId", "root"}};
      QJsonArray attributes;
      // The remainder picks the kind: for 100,000 nodes, 19,999 notes and 20,000 of each other
      // kind.
      switch (i % 5)
      {
      case 0:
        node.insert("type", "tessary_note");
        attributes = {vectorAttribute("location", float(i), 2), vectorAttribute("size", 300, 200)};
        break;
      case 1:
        node.insert("type", "tessary_anchor");
        attributes = {vectorAttribute("location", float(i), 2), vectorAttribute("size", 40, 20)};
        break;
      case 2:
        node.insert("type", "tessary_table");
        attributes = {vectorAttribute("location", float(i), 2), vectorAttribute("size", 300, 200)};
        break;
      case 3:
        // A container gets no attributes of its own; the array stays empty.
        node.insert("type", "tessary_annotation_container");
        break;
      default:
      {
        node.insert("type", "tessary_annotation");
        // Remainder 4 is a stroke, and the node before it has remainder 3, a container: n9 goes
        // under n8. A parent is thus always listed before its child.
        node.insert("parentId", QStringLiteral("n%1").arg(i - 1));
        QJsonArray points;
        for (int p = 0; p < 7; ++p)
        {
          // The points form a zigzag: (0,0), (1,1), (2,0) and so on up to (6,0).
          const float point[2] = {float(p), float(p % 2)};
          points.append(base64(point, 8));
        }
        // A single value is stored under "value", the list of points as an array under "values".
        attributes = {QJsonObject{{"name", "line-width"}, {"value", base64(&width, 4)}},
                      QJsonObject{{"name", "points"}, {"values", points}}};
      }
      }
      node.insert("attributes", attributes);
      nodes.append(node);
    }
    return QJsonObject{{"nodes", nodes}};
  }

  // The two files of a version 0 canvas, kept as bytes in memory. Building them is slow, so it is
  // done once, and write() then restores the files as often as needed.
  struct StoredCanvas
  {
    QTemporaryDir dir;
    QByteArray info;
    QByteArray nodes;

    StoredCanvas()
    {
      info = QJsonDocument(QJsonObject{{"id", "bench"},
                                       {"name", "Bench"},
                                       {"type", "zorv-tessary"},
                                       {"state", "active_autosave"},
                                       {"version", "0"}})
               .toJson();
      nodes = QJsonDocument(oldCanvas(100000)).toJson();
    }

    // Both files must be restored together: the version is in one and the nodes are in the other.
    // Without this, a second migration would find its own result. The files close on return,
    // before the caller resumes the timer.
    void write() const
    {
      QFile a(dir.filePath(QStringLiteral("document-info.json")));
      QFile b(dir.filePath(QStringLiteral("document-nodes.json")));
      if (a.open(QIODevice::WriteOnly | QIODevice::Truncate))
        a.write(info);
      if (b.open(QIODevice::WriteOnly | QIODevice::Truncate))
        b.write(nodes);
    }
  };

  // Built by the first benchmark that asks, ahead of its timed loop, and then shared by both.
  StoredCanvas& storedCanvas()
  {
    static StoredCanvas s_canvas;
    return s_canvas;
  }

  void BM_JsonMigrationOf100kNodesFromVersion0(benchmark::State& state)
  {
    application();
    StoredCanvas& canvas = storedCanvas();
    // The name is the same as the "type" in the stored document info. The lookup is done once and
    // is not timed.
    const auto list = Tandel::JSONMigrations::instance().documentMigrations("zorv-tessary");
    for (auto _ : state)
    {
      state.PauseTiming();
      canvas.write();
      state.ResumeTiming();
      // Takes the folder, not the file names, and changes the files in it.
      if (!list->migrate(canvas.dir.path()))
        state.SkipWithError("migration failed");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
  }
  BENCHMARK(BM_JsonMigrationOf100kNodesFromVersion0)->Unit(benchmark::kMillisecond)->UseRealTime();

  void BM_JsonReadAndWriteOf100kNodes(benchmark::State& state)
  {
    application();
    StoredCanvas& canvas = storedCanvas();
    for (auto _ : state)
    {
      state.PauseTiming();
      // The other benchmark works in the same folder, so the version 0 files are written here too;
      // both then read the same input in whatever order they run.
      canvas.write();
      state.ResumeTiming();
      const QString info = canvas.dir.filePath(QStringLiteral("document-info.json"));
      const QString nodes = canvas.dir.filePath(QStringLiteral("document-nodes.json"));
      QJsonObject metadata = Tandel::loadJson("metadata", info);
      QJsonObject document = Tandel::loadJson("nodedata", nodes);
      benchmark::DoNotOptimize(document);
      // The nodes are saved before the metadata, and a failure of the first save skips the second.
      if (!Tandel::saveJson("nodedata", nodes, document) || !Tandel::saveJson("metadata", info, metadata))
        state.SkipWithError("write failed");
    }
    state.SetItemsProcessed(state.iterations() * 100000);
  }
  BENCHMARK(BM_JsonReadAndWriteOf100kNodes)->Unit(benchmark::kMillisecond)->UseRealTime();
} // namespace
