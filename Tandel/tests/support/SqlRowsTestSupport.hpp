// SqlRowsTestSupport.hpp - the rows of an SQL statement as texts, read on the
// thread of the connection that owns the database, for tests that compare
// what was stored with the rows they expect.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Tandel
{
  class SqlConnection;
  class TandelServer;
} // namespace Tandel

namespace TandelTest
{
  /// Every row of the statement's result, in the order the result gives,
  /// its columns joined by `separator` and a NULL column written as `null`;
  /// one "ERROR: <reason>" line when the statement fails. Runs on the
  /// connection's thread and waits for it.
  QStringList rowsOf(Tandel::SqlConnection& connection, const QString& sql,
                     const QString& separator = QStringLiteral(" "), const QString& null = QString());
  /// The same on the server's database connection, columns joined by " ".
  QStringList rowsOf(Tandel::TandelServer& server, const QString& sql);
} // namespace TandelTest
