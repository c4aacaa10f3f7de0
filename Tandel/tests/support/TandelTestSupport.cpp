// TandelTestSupport.cpp - the private cluster and test databases.
#include "support/TandelTestSupport.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QUuid>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>

namespace TandelTest
{
  namespace
  {
    // Filled by readInfo() on behalf of ensureCluster() and read by runOn() and
    // TestDatabase::settings(), so ensureCluster() has to come first; until then the port is 0 and
    // the host empty. Access is not synchronised.
    Cluster s_cluster;
    // Set only when this program starts a cluster itself; stopOwnCluster() relies on that to leave
    // a cluster from elsewhere running.
    std::unique_ptr<QTemporaryDir> s_ownState;
    QString s_infoDir;
    std::atomic<int> s_databaseCounter{0};

    // Splits each line at its first '=', so "PGPORT=5433" gives key "PGPORT" and value "5433", and
    // a password that contains '=' stays whole. Lines without '=' and unknown keys are skipped. A
    // missing or non-numeric port leaves 0, which counts as failure even if other fields were
    // filled.
    bool readInfo(const QString& file)
    {
      QFile info(file);
      if (!info.open(QIODevice::ReadOnly))
        return false;
      while (!info.atEnd())
      {
        const QString line = QString::fromUtf8(info.readLine()).trimmed();
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
          continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("PGHOST"))
          s_cluster.host = value;
        else if (key == QLatin1String("PGPORT"))
          s_cluster.port = value.toInt();
        else if (key == QLatin1String("PGUSER"))
          s_cluster.user = value;
        else if (key == QLatin1String("PGPASSWORD"))
          s_cluster.password = value;
        else if (key == QLatin1String("ZORV_PG_BINDIR"))
          s_cluster.binDir = value;
      }
      return s_cluster.port != 0;
    }

    QString script() { return QStringLiteral(TANDEL_SOURCE_DIR "/scripts/pg-test-cluster.sh"); }

    QString uniqueConnectionName()
    {
      // Qt's connection registry is process-wide, and adding a name twice replaces the earlier
      // connection, so each call needs its own name.
      return QStringLiteral("TandelTest%1").arg(QUuid::createUuid().toString(QUuid::Id128));
    }

    QString runOn(const QString& database, const QString& sql, const QString& schema)
    {
      return queryValue(s_cluster, database, sql, schema);
    }
  } // namespace

  const Cluster& cluster() { return s_cluster; }

  QString queryValue(const Cluster& connection, const QString& database, const QString& sql, const QString& schema)
  {
    const QString name = uniqueConnectionName();
    QString result;
    {
      // The inner block destroys the query and the database handle before removeDatabase() runs;
      // Qt warns that the connection is still in use if either is alive then.
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
      db.setHostName(connection.host);
      db.setPort(connection.port);
      db.setUserName(connection.user);
      db.setPassword(connection.password);
      db.setDatabaseName(database);
      if (!db.open())
      {
        result = QStringLiteral("ERROR: ") + db.lastError().text();
      }
      else
      {
        QSqlQuery query(db);
        if (!schema.isEmpty())
          query.exec(QStringLiteral("SET search_path TO \"%1\"").arg(schema));
        // A statement that yields no row, such as CREATE DATABASE, leaves the result empty, and a
        // NULL value reads as empty too.
        if (!query.exec(sql))
          result = QStringLiteral("ERROR: ") + query.lastError().text();
        else if (query.next())
          result = query.value(0).toString();
        db.close();
      }
    }
    QSqlDatabase::removeDatabase(name);
    return result;
  }

  void ensureCluster()
  {
    // The cluster that CTest's fixture started, or one given by the parent
    // process; otherwise the program starts its own.
    QString stateDir = qEnvironmentVariable("ZORV_TEST_PG_DIR");
    // The environment variable wins; the built-in folder is tried only when the variable is empty.
    // If the chosen folder's info cannot be read, control falls through to starting an own
    // cluster.
    if (stateDir.isEmpty() && QFile::exists(QStringLiteral(TANDEL_TEST_PG_DIR "/info")))
      stateDir = QStringLiteral(TANDEL_TEST_PG_DIR);
    if (!stateDir.isEmpty() && readInfo(stateDir + QStringLiteral("/info")))
    {
      s_infoDir = stateDir;
      return;
    }
    // Must outlive the cluster, because destroying the QTemporaryDir deletes the folder the
    // cluster was started in.
    s_ownState = std::make_unique<QTemporaryDir>();
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(script(), {QStringLiteral("start"), s_ownState->path()});
    process.waitForFinished(180000);
    // A zero exit code is not enough: the info file must also yield a port.
    if (process.exitCode() != 0 || !readInfo(s_ownState->path() + QStringLiteral("/info")))
    {
      fprintf(stderr, "TandelTests: could not start a private PostgreSQL cluster\n");
      std::exit(1);
    }
    s_infoDir = s_ownState->path();
  }

  QString clusterInfoDir() { return s_infoDir; }

  void stopOwnCluster()
  {
    if (!s_ownState)
      return;
    // Blocks until the script has finished, so the folder is removed only after the stop.
    QProcess::execute(script(), {QStringLiteral("stop"), s_ownState->path()});
    s_ownState.reset();
  }

  TestDatabase::TestDatabase(const QString& existing) : name_(existing), owned_(existing.isEmpty())
  {
    if (!owned_)
      return;
    // For process 4711 the first name looks like "zt_4711_1_3f9a0c2e". The process id separates
    // concurrent programs, the counter separates databases within one, and the random part covers
    // reused process ids. Lower-case letters, digits and underscores need no quoting in SQL.
    name_ = QStringLiteral("zt_%1_%2_%3")
              .arg(QCoreApplication::applicationPid())
              .arg(++s_databaseCounter)
              .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    const QString result =
      runOn(QStringLiteral("postgres"), QStringLiteral("CREATE DATABASE %1").arg(name_), QString());
    if (result.startsWith(QLatin1String("ERROR: ")))
      ADD_FAILURE() << "creating the test database failed: " << result.toStdString();
  }

  TestDatabase::~TestDatabase()
  {
    if (!owned_)
      return;
    // Runs from "postgres" because PostgreSQL cannot drop the database a session is connected to.
    // FORCE ends sessions still open there, which would otherwise make the drop fail.
    runOn(QStringLiteral("postgres"), QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(name_), QString());
  }

  Tandel::Settings TestDatabase::settings(const QString& schema) const
  {
    Tandel::Settings settings;
    settings.setSqlHost(s_cluster.host);
    settings.setSqlPort(s_cluster.port);
    settings.setSqlUserName(s_cluster.user);
    settings.setSqlPassword(s_cluster.password);
    settings.setSqlDatabaseName(name_);
    settings.setSqlSchemaName(schema);
    return settings;
  }

  QString TestDatabase::exec(const QString& sql, const QString& schema) const { return runOn(name_, sql, schema); }

  bool runUntil(Async::ManualExecutor& executor, const std::function<bool()>& done, std::chrono::milliseconds timeout)
  {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // zero time-out. The deadline is checked only between rounds, so a long task can overrun it.
    while (!done())
    {
      if (std::chrono::steady_clock::now() > end)
        return false;
      executor.run();
      // The wait ends early only when work is queued on the executor; a
      // condition that another thread makes true (a future set there) is
      // seen at the end of the slice, so the slice is short.
      if (!done())
        executor.wait(std::chrono::milliseconds(1));
    }
    // Runs work that was queued by the time the condition came true, so it is not left for the
    // caller.
    executor.run();
    return true;
  }
} // namespace TandelTest
