// Tandel/sql/PsqlConnection.cpp - the SQL connection of the PostgreSQL mode.
#include <Tandel/sql/PsqlConnection.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/PsqlPipeline.hpp>
#include <Tandel/sql/SqlSchemaCleaner.hpp>
#include <Tandel/sql/SqlStatement.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <atomic>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace Tandel
{
  namespace
  {
    const char* const s_listTables = "SELECT tablename FROM pg_catalog.pg_tables where schemaname = :schema";
    const char* const s_syncCommits =
      "SELECT set_config('synchronous_commit', 'on', true), pg_logical_emit_message(true, 'zorv-flush', '')";
  } // namespace

  class PsqlConnection::D
  {
  public:
    QString schema;
    /// The session's synchronous_commit level, from the settings.
    QString synchronousCommit = QStringLiteral("off");
    QStringList requiredTables;
    QStringList nodeIndexTables;
    /// Database thread only.
    PsqlPipeline pipeline;
    /// Written when work is queued while the idle thread waits for answers
    /// (`polling`).
    int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> polling{false};

    ~D()
    {
      if (wakeFd >= 0)
        close(wakeFd);
    }
  };

  PsqlConnection::PsqlConnection() : m_d(std::make_unique<D>()) {}

  PsqlConnection::~PsqlConnection() { stop(); }

  void PsqlConnection::wakeForWork()
  {
    // The idle thread sets `polling` before it looks at the queue for the
    // last time, so either it sees this work or it is woken here.
    if (m_d->polling.load() && m_d->wakeFd >= 0)
      eventfd_write(m_d->wakeFd, 1);
  }

  void PsqlConnection::runWrite(const std::vector<SqlStatement>& statements, const char* what,
                                std::function<void(std::exception_ptr)> done)
  {
    // Writes go ahead only with asynchronous commits: with synchronous ones
    // each answer waits for the disk anyway, and the flush's statement that
    // the writes would travel with is not sent.
    if (m_d->synchronousCommit == QLatin1String("off") && hasConnection() &&
        m_d->pipeline.send(handle(), statements, what, done))
      return;
    SqlConnection::runWrite(statements, what, std::move(done));
  }

  void PsqlConnection::settleWrites()
  {
    // Also leaves pipeline mode when the answers were all read while idle.
    m_d->pipeline.settle();
  }

  void PsqlConnection::onIdle()
  {
    if (m_d->pipeline.hasPending() && m_d->wakeFd >= 0)
    {
      // Nothing more to send: the writes sent since the last bundle ended
      // go to the server as one.
      m_d->pipeline.endBundle();
      const uint64_t failedBefore = failedStatementCount();
      m_d->polling.store(true);
      while (m_d->pipeline.hasPending() && isEmptyQueue() && !isStopRequested())
      {
        pollfd waits[2] = {{m_d->pipeline.socket(), POLLIN, 0}, {m_d->wakeFd, POLLIN, 0}};
        // Bounded, so that a stop request is seen although nothing wakes it.
        poll(waits, 2, 1000);
        if (waits[1].revents != 0)
        {
          eventfd_t count = 0;
          eventfd_read(m_d->wakeFd, &count);
        }
        m_d->pipeline.collect();
      }
      m_d->polling.store(false);
      afterTask(failedBefore);
      if (!isEmptyQueue() || isConnectionLost())
        return;
    }
    SqlConnection::onIdle();
  }

  void PsqlConnection::setRequiredTables(const QStringList& tables) { m_d->requiredTables = tables; }

  void PsqlConnection::setNodeIndexesToTables(const QStringList& tables) { m_d->nodeIndexTables = tables; }

  QString PsqlConnection::schemaName() const { return m_d->schema; }

  QString PsqlConnection::quoteIdentifier(const QString& name)
  {
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
  }

  bool PsqlConnection::isSynchronousCommitLevel(const QString& level)
  {
    static const QStringList levels = {QStringLiteral("off"), QStringLiteral("local"), QStringLiteral("remote_write"),
                                       QStringLiteral("remote_apply"), QStringLiteral("on")};
    return levels.contains(level);
  }

  QSqlDatabase PsqlConnection::initDb(const Settings& settings)
  {
    // The level reaches the database as a bound value; an unknown one is a
    // configuration error, not something to pass on.
    m_d->synchronousCommit = settings.sqlSynchronousCommit().trimmed().toLower();
    if (!isSynchronousCommitLevel(m_d->synchronousCommit))
    {
      Torvik::Trace::error("PsqlConnection::initDb # sql/synchronous-commit is \"%s\"; expected off, local, "
                           "remote_write, remote_apply or on",
                           settings.sqlSynchronousCommit().toUtf8().constData());
      return QSqlDatabase();
    }
    if (!addPostgreSQLLibraryToPath(settings.postgreSQLPath()))
      return QSqlDatabase();
    m_d->schema = settings.sqlSchemaName();
    if (m_d->schema.isEmpty())
      m_d->schema = QStringLiteral("public");
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), newConnectionName());
    // The password goes to the driver only; it is never logged.
    database.setUserName(settings.sqlUserName());
    database.setPassword(settings.sqlPassword());
    if (!settings.sqlDatabaseName().isEmpty())
      database.setDatabaseName(settings.sqlDatabaseName());
    if (!settings.sqlHost().isEmpty())
      database.setHostName(settings.sqlHost());
    if (settings.sqlPort() != 0)
      database.setPort(settings.sqlPort());
    return database;
  }

  void PsqlConnection::runIgnoringResult(const QString& sql)
  {
    QSqlQuery query(db());
    query.exec(sql);
  }

  void PsqlConnection::setTimeZoneToUTC() { runIgnoringResult(QStringLiteral("SET TIME ZONE 'UTC';")); }

  void PsqlConnection::prepareSchema()
  {
    if (m_d->schema.isEmpty())
      return;
    Torvik::Trace::debug("Using DB schema %s", m_d->schema.toUtf8().constData());
    runIgnoringResult(QStringLiteral("SET client_min_messages TO WARNING;"));
    runIgnoringResult(QStringLiteral("CREATE SCHEMA IF NOT EXISTS %1 AUTHORIZATION %2")
                        .arg(quoteIdentifier(m_d->schema), quoteIdentifier(db().userName())));
    runIgnoringResult(QStringLiteral("SET search_path TO %1").arg(quoteIdentifier(m_d->schema)));
  }

  bool PsqlConnection::prepare(const DBMigrationLists& migrations)
  {
    prepareSchema();
    setTimeZoneToUTC();
    if (!migrateDB(migrations) || !verifyThatRequiredTablesExist() ||
        !verifyRequiredColumns(isStrictSchemaVerification()))
      return false;
    addNodeIndexesToTables();
    return setSynchronousCommit();
  }

  bool PsqlConnection::setSynchronousCommit()
  {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT set_config('synchronous_commit', :level, false)"));
    query.bindValue(QStringLiteral(":level"), m_d->synchronousCommit);
    if (!TANDEL_EXEC_SQL(query))
    {
      Torvik::Trace::error("PsqlConnection::setSynchronousCommit # Could not set synchronous_commit to %s",
                           m_d->synchronousCommit.toUtf8().constData());
      return false;
    }
    return true;
  }

  bool PsqlConnection::syncCommits()
  {
    if (m_d->synchronousCommit != QLatin1String("off"))
    {
      settleWrites();
      return true;
    }
    // The commit of a transaction that wrote to the log waits for the log
    // flush when its level is on, and the flush covers every earlier commit.
    // A transactional logical message is the smallest such write: no table,
    // no privilege, at every wal_level. (A transaction that only takes an id
    // writes nothing before its commit record and would not wait.)
    //
    // One statement, hence one round trip: outside a transaction block it
    // is a transaction of its own, and the level it sets for that
    // transaction alone is still in force when the commit at its end waits
    // for the flush. BEGIN, SET LOCAL, the message and COMMIT apart would
    // cost four. The statement is prepared once, like every other one.
    //
    // Behind writes sent ahead it goes the same way, right after them, and
    // their answers are read on the way to its own.
    bool answered = false;
    bool ok = false;
    // The writes before it are a bundle of their own, so that this
    // transaction holds only its own statement.
    m_d->pipeline.endBundle();
    if (m_d->pipeline.hasPending() &&
        m_d->pipeline.send(handle(), {{QByteArray(s_syncCommits), {}}}, "PsqlConnection::syncCommits",
                           [&](std::exception_ptr failure) {
                             answered = true;
                             ok = !failure;
                           }))
    {
      m_d->pipeline.settle();
      return answered && ok;
    }
    // Its row comes before its commit, and the commit's wait for the flush
    // is the point of it: the answer counts only once the transaction ended.
    QSqlQuery& query = preparedQueries().wholeAnswerQuery(s_syncCommits);
    ok = execSql(query, __FILE__, __LINE__, "PsqlConnection::syncCommits");
    query.finish();
    return ok;
  }

  bool PsqlConnection::tableExists(const QString& table)
  {
    QSqlQuery query(db());
    query.prepare(QString::fromLatin1(s_listTables));
    query.bindValue(QStringLiteral(":schema"), m_d->schema);
    if (!execSql(query, __FILE__, __LINE__, "tableExists"))
    {
      Torvik::Trace::error("PsqlConnection::tableExists # table listing failed");
      return false;
    }
    while (query.next())
    {
      if (query.value(0).toString() == table)
        return true;
    }
    return false;
  }

  std::expected<QSet<QString>, QString> PsqlConnection::tableColumns(const QString& table)
  {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT column_name FROM information_schema.columns WHERE table_schema = :schema "
                                 "AND table_name = :table"));
    query.bindValue(QStringLiteral(":schema"), m_d->schema);
    query.bindValue(QStringLiteral(":table"), table);
    if (!query.exec())
      return std::unexpected(query.lastError().text());
    QSet<QString> columns;
    while (query.next())
      columns.insert(query.value(0).toString());
    return columns;
  }

  bool PsqlConnection::verifyThatRequiredTablesExist()
  {
    if (m_d->requiredTables.isEmpty())
      return true;
    QSqlQuery query(db());
    query.prepare(QString::fromLatin1(s_listTables));
    query.bindValue(QStringLiteral(":schema"), m_d->schema);
    if (!query.exec())
    {
      Torvik::Trace::error("PsqlConnection::verifyThatRequiredTablesExist # table listing failed: \"%s\" (%s)",
                           query.lastError().text().toUtf8().constData(), s_listTables);
      return false;
    }
    QSet<QString> present;
    while (query.next())
      present.insert(query.value(0).toString());
    bool missing = false;
    for (const QString& table : m_d->requiredTables)
    {
      if (present.contains(table))
        continue;
      Torvik::Trace::error("PsqlConnection::verifyThatRequiredTablesExist # Database is missing required table %s",
                           table.toUtf8().constData());
      missing = true;
    }
    if (missing)
    {
      Torvik::Trace::error("There are tables missing from the database, please create them");
      return false;
    }
    return true;
  }

  void PsqlConnection::addNodeIndexesToTables()
  {
    const char* const listIndexes = "SELECT * FROM pg_indexes WHERE (tablename,schemaname) = (:tablename,:schemaname)";
    for (const QString& table : m_d->nodeIndexTables)
    {
      QSqlQuery query(db());
      query.prepare(QString::fromLatin1(listIndexes));
      query.bindValue(QStringLiteral(":tablename"), table);
      query.bindValue(QStringLiteral(":schemaname"), m_d->schema);
      if (!query.exec())
      {
        Torvik::Trace::error("PsqlConnection::addNodeIndexesToTables # Table listing failed: \"%s\" (%s)",
                             query.lastError().text().toUtf8().constData(), listIndexes);
        continue;
      }
      if (query.next())
        continue;
      Torvik::Trace::info("Adding indexes to table %s", table.toUtf8().constData());
      const QString quoted = quoteIdentifier(table);
      runIgnoringResult(QStringLiteral("CREATE UNIQUE INDEX ON %1 (id);").arg(quoted));
      runIgnoringResult(QStringLiteral("CREATE INDEX ON %1 (host_node_id);").arg(quoted));
      runIgnoringResult(QStringLiteral("CREATE INDEX ON %1 (document_id);").arg(quoted));
    }
  }

  SqlSchemaCleaner::SqlSchemaCleaner(bool recreate) : m_recreate(recreate) {}

  SqlSchemaCleaner::~SqlSchemaCleaner() { stop(); }

  bool SqlSchemaCleaner::prepare(const DBMigrationLists&)
  {
    const QString schema = schemaName();
    if (schema == QLatin1String("public"))
    {
      // "public" is the database's shared default schema: dropping it would
      // take everything else in the database with it.
      Torvik::Trace::error("SqlSchemaCleaner::prepare # Refusing to drop the schema public; set sql/databaseschema "
                           "to the server's own schema");
      stopAsync();
      return false;
    }
    Torvik::Trace::info("%s schema %s", m_recreate ? "Recreating" : "Dropping", schema.toUtf8().constData());
    runIgnoringResult(QStringLiteral("SET client_min_messages TO WARNING;"));
    runIgnoringResult(QStringLiteral("DROP SCHEMA %1 CASCADE;").arg(quoteIdentifier(schema)));
    if (m_recreate)
      runIgnoringResult(QStringLiteral("CREATE schema %1").arg(quoteIdentifier(schema)));
    stopAsync();
    return true;
  }
} // namespace Tandel
