// Tandel/accounts/CheckedSql.cpp - a failed account statement as an exception.
#include <Tandel/accounts/CheckedSql.hpp>

#include <stdexcept>

namespace Tandel
{
  void execSqlOrThrow(QSqlQuery& query, const char* file, int line, const char* function)
  {
    if (!execSql(query, file, line, function))
      throw std::runtime_error("SQL query failed");
  }
} // namespace Tandel
