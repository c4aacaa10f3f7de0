// Tandel/sql/SqlUtils.hpp - the two helpers through which the engine runs SQL.
#pragma once

#include <cstdint>

class QByteArray;
class QSqlQuery;
class QString;
class QVariant;
template <typename T>
class QList;

namespace Tandel
{
  /// Runs a prepared query, then `printSqlErrors`; true when it ran.
  bool execSql(QSqlQuery& query, const char* file, int line, const char* function);
  /// True when the query has no error; otherwise counts the failure for the
  /// calling thread, logs the statement and the driver's error with the
  /// caller's source location and returns false. Failures of one kind (the
  /// same source location and error code) are logged once a minute, with the
  /// count of those not logged since, so that a database that refuses every
  /// statement does not flood the log.
  bool printSqlErrors(QSqlQuery& query, const char* file, int line, const char* function);
  /// The same for a statement that ran outside a `QSqlQuery`: counts the
  /// failure, and logs `statement` with the database's `error` (the bound
  /// `values` taken out of it) under the same limit, `code` (the database's
  /// error code) telling failures of one kind apart.
  void logSqlFailure(const QByteArray& statement, const QString& error, const QByteArray& code,
                     const QList<QVariant>& values, const char* file, int line, const char* function);
  /// How many statements failed on the calling thread so far; a database
  /// thread compares it before and after a task to learn that one failed.
  [[nodiscard]] uint64_t failedStatementCount();
  /// Counts a failure that no query reports (a failed BEGIN or COMMIT).
  void countFailedStatement();
} // namespace Tandel

#define TANDEL_EXEC_SQL(query) ::Tandel::execSql((query), __FILE__, __LINE__, __func__)
