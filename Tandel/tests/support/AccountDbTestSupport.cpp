// AccountDbTestSupport.cpp - the account tables on either store.
#include "support/AccountDbTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace TandelTest
{
  // Puts one `SqlConnection` in front of either store, so that the same test code can run on both.
  // The constructor makes the PostgreSQL database where one is needed, and `open` builds the
  // connection that `exec` and `onThread` queue their work on. Both dereference that pointer, so
  // they need `open` first.
  const char* accountStoreName(AccountStore store)
  {
    switch (store)
    {
    case AccountStore::Postgres:
      return "Postgres";
    case AccountStore::Sqlite:
      return "Sqlite";
    }
    return "";
  }

  AccountDb::AccountDb(AccountStore store) : store(store)
  {
    if (store == AccountStore::Postgres)
      database_ = std::make_unique<TestDatabase>();
  }

  // Drops this object's reference only: a caller that still holds the pointer from `connection()`
  // keeps the connection alive longer.
  AccountDb::~AccountDb() { connection_.reset(); }

  void AccountDb::setDatabaseTimeZone(const QString& zone)
  {
    // Without a database (SQLite) this does nothing. PostgreSQL applies the setting to sessions
    // that start afterwards.
    if (database_)
      database_->exec(QStringLiteral("ALTER DATABASE \"%1\" SET timezone TO '%2'").arg(database_->name(), zone));
  }

  bool AccountDb::open()
  {
    if (store == AccountStore::Postgres)
    {
      auto connection = std::make_shared<Tandel::PsqlConnection>();
      connection_ = connection;
      return connection->init(database_->settings(), {Tandel::coreServerMigrationsPsql(QString())});
    }
    connection_ = std::make_shared<Tandel::SqliteConnection>(dir_.filePath(QStringLiteral("users.db")));
    return connection_->init(Tandel::Settings(), {Tandel::coreServerMigrationsSqlite()});
  }

  QString AccountDb::exec(const QString& sql, const QVariantList& values)
  {
    return onThread([&] {
      QSqlQuery query(connection_->db());
      // PostgreSQL prepares no schema statements: those run directly.
      bool ran = false;
      if (values.isEmpty())
        ran = query.exec(sql);
      else
      {
        query.prepare(sql);
        // Values bind by position from 0, in the order of the placeholders in `sql`.
        for (int i = 0; i < values.size(); ++i)
          query.bindValue(i, values[i]);
        ran = query.exec();
      }
      if (!ran)
        return QStringLiteral("ERROR: ") + query.lastError().text();
      // A NULL in the first column also reads as "", just like no row.
      return query.next() ? query.value(0).toString() : QString();
    });
  }
} // namespace TandelTest
