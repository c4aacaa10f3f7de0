// Tandel/sql/SqliteConnection.cpp - the SQL connection over an SQLite file.
#include <Tandel/sql/SqliteConnection.hpp>

#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtCore/QVariant>

namespace Tandel
{
  class SqliteConnection::D
  {
  public:
    QString path;
  };

  SqliteConnection::SqliteConnection(const QString& path) : m_d(std::make_unique<D>())
  {
    m_d->path = path;
  }

  SqliteConnection::~SqliteConnection()
  {
    stop();
  }

  QSqlDatabase SqliteConnection::initDb(const Settings&)
  {
    QDir().mkpath(QFileInfo(m_d->path).absolutePath());
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), newConnectionName());
    database.setDatabaseName(m_d->path);
    return database;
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
