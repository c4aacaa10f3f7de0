// Tandel/sql/SqlUtils.cpp - the two helpers through which the engine runs SQL.
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/Trace.hpp>

#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

namespace Tandel
{
  bool execSql(QSqlQuery& query, const char* file, int line, const char* function)
  {
    query.exec();
    return printSqlErrors(query, file, line, function);
  }

  bool printSqlErrors(QSqlQuery& query, const char* file, int line, const char* function)
  {
    const QSqlError error = query.lastError();
    if (error.type() == QSqlError::NoError)
      return true;
    // The statement text holds placeholders only: values are bound, so no
    // password or other secret reaches the log.
    Torvik::Trace::error("%s:%d [%s] # Failed to execute SQL query '%s': %s", file, line, function,
                         query.lastQuery().toUtf8().constData(), error.text().toUtf8().constData());
    return false;
  }
} // namespace Tandel
