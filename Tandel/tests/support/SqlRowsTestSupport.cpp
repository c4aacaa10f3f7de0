// SqlRowsTestSupport.cpp - statements run on the connection's own thread.
#include "support/SqlRowsTestSupport.hpp"

#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>

#include <QtCore/QVariant>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <chrono>

namespace TandelTest
{
  // The query is made inside the job because Qt lets a database connection be used only from the
  // thread that opened it.
  QStringList rowsOf(Tandel::SqlConnection& connection, const QString& sql, const QString& separator,
                     const QString& null)
  {
    Async::Promise<QStringList> promise;
    auto future = promise.getFuture();
    connection.add([&connection, sql, separator, null, promise = std::move(promise)]() mutable {
      QSqlQuery query(connection.db());
      QStringList rows;
      if (!query.exec(sql))
        rows << QStringLiteral("ERROR: ") + query.lastError().text();
      // A failed statement leaves the query inactive, so the result is just the error line. A
      // statement that succeeds without being a SELECT, such as an UPDATE, gives an empty list.
      while (query.isActive() && query.isSelect() && query.next())
      {
        QStringList columns;
        // With the default separator and `null`, the row 1, NULL, a becomes "1  a" with two
        // spaces; pass another `null` to tell NULL from an empty text.
        for (int i = 0; i < query.record().count(); ++i)
          columns << (query.value(i).isNull() ? null : query.value(i).toString());
        rows << columns.join(separator);
      }
      promise.setValue(rows);
    });
    return std::move(future).get(std::chrono::seconds(120));
  }

  QStringList rowsOf(Tandel::TandelServer& server, const QString& sql) { return rowsOf(*server.sqlConnection(), sql); }
} // namespace TandelTest
