// Tandel/sql/SqliteConnection.cpp - the SQL connection over an SQLite file.
#include <Tandel/sql/SqliteConnection.hpp>

#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace Tandel
{
  namespace
  {
    /// Runs a PRAGMA and returns the first column of its row; empty when it fails.
    QString pragma(QSqlDatabase& database, const QString& statement)
    {
      QSqlQuery query(database);
      if (!query.exec(statement) || !query.next())
        return QString();
      return query.value(0).toString().toLower();
    }
  } // namespace

  class SqliteConnection::D
  {
  public:
    QString path;
  };

  SqliteConnection::SqliteConnection(const QString& path) : m_d(std::make_unique<D>()) { m_d->path = path; }

  SqliteConnection::~SqliteConnection() { stop(); }

  QSqlDatabase SqliteConnection::initDb(const Settings&)
  {
    QDir().mkpath(QFileInfo(m_d->path).absolutePath());
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), newConnectionName());
    database.setDatabaseName(m_d->path);
    return database;
  }

  bool SqliteConnection::prepare(const DBMigrationLists& migrations)
  {
    // WAL with synchronous=NORMAL gives up, on power loss only, the commits
    // of the last moments; on SQLite's default (a rollback journal with FULL)
    // every commit waits for four to five flushes. The mode is kept in the
    // file, synchronous per session, so both are set on every open.
    const QString mode = pragma(db(), QStringLiteral("PRAGMA journal_mode=WAL"));
    if (mode != QLatin1String("wal"))
    {
      Torvik::Trace::error("SqliteConnection::prepare # Could not switch %s to the write-ahead log (mode \"%s\")",
                           m_d->path.toUtf8().constData(), mode.toUtf8().constData());
      return false;
    }
    QSqlQuery synchronous(db());
    synchronous.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    if (!printSqlErrors(synchronous, __FILE__, __LINE__, "SqliteConnection::prepare"))
      return false;
    return SqlConnection::prepare(migrations);
  }

  bool SqliteConnection::syncCommits()
  {
    // A full checkpoint waits (up to the busy time-out) for readers of other
    // processes to move on, so it copies every frame; before it copies any,
    // it flushes the log, which is the part durability needs. A checkpoint
    // that found readers still in the way reports busy = 1 and fails here.
    QSqlQuery query(db());
    query.exec(QStringLiteral("PRAGMA wal_checkpoint(FULL)"));
    if (!printSqlErrors(query, __FILE__, __LINE__, "SqliteConnection::syncCommits"))
      return false;
    if (query.next() && query.value(0).toInt() == 0)
      return true;
    Torvik::Trace::error("SqliteConnection::syncCommits # The checkpoint of %s was blocked by a reader",
                         m_d->path.toUtf8().constData());
    countFailedStatement();
    return false;
  }

  bool SqliteConnection::tableExists(const QString& table)
  {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :name"));
    query.bindValue(QStringLiteral(":name"), table);
    if (execSql(query, __FILE__, __LINE__, "tableExists") && query.next())
      return query.value(0).toInt() > 0;
    Torvik::Trace::error("SqliteConnection::tableExists # query failed");
    return false;
  }

  std::expected<QSet<QString>, QString> SqliteConnection::tableColumns(const QString& table)
  {
    QSqlQuery query(db());
    query.prepare(QStringLiteral("SELECT name FROM pragma_table_info(:table)"));
    query.bindValue(QStringLiteral(":table"), table);
    if (!query.exec())
      return std::unexpected(query.lastError().text());
    QSet<QString> columns;
    while (query.next())
      columns.insert(query.value(0).toString());
    return columns;
  }
} // namespace Tandel
