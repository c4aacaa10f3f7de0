// Tandel/sql/SqlStatement.hpp - one statement of a write, with its bound values.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <vector>

namespace Tandel
{
  /// The text (placeholders "?" by position or ":name" by name; also the
  /// key of the statement caches) and its bound values, by name or, with an
  /// empty name, by position.
  struct SqlStatement
  {
    QByteArray sql;
    QList<QPair<QString, QVariant>> binds;
  };
  using SqlStatements = std::vector<SqlStatement>;
} // namespace Tandel
