// Tandel/sql/SqlUtils.hpp - the two helpers through which the engine runs SQL.
#pragma once

class QSqlQuery;

namespace Tandel
{
  /// Runs a prepared query, then `printSqlErrors`; true when it ran.
  bool execSql(QSqlQuery& query, const char* file, int line, const char* function);
  /// True when the query has no error; otherwise logs the statement and the
  /// driver's error with the caller's source location and returns false.
  bool printSqlErrors(QSqlQuery& query, const char* file, int line, const char* function);
} // namespace Tandel

#define TANDEL_EXEC_SQL(query) ::Tandel::execSql((query), __FILE__, __LINE__, __func__)
