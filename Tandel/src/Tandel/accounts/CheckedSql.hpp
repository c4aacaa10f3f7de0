// Tandel/accounts/CheckedSql.hpp - the checked execution of the prepared
// statements of the account code and the audit log. `execSql` and
// `printSqlErrors` (sql/SqlUtils.hpp) run a statement and log a failure with
// the caller's source location and the statement's text (its placeholders,
// never the bound values); a handler step turns the failure into the one
// exception its caller sees.
#pragma once

#include <Tandel/sql/SqlUtils.hpp>

class QSqlQuery;

namespace Tandel
{
  /// `execSql`; a failure (already logged) throws `std::runtime_error`
  /// "SQL query failed".
  void execSqlOrThrow(QSqlQuery& query, const char* file, int line, const char* function);
} // namespace Tandel

#define TANDEL_EXEC_SQL_OR_THROW(query) ::Tandel::execSqlOrThrow((query), __FILE__, __LINE__, __func__)
