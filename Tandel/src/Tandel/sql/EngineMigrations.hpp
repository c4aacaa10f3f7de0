// Tandel/sql/EngineMigrations.hpp - the engine's own schema migration lists.
#pragma once

#include <memory>

class QString;

namespace Tandel
{
  class DBMigrationList;

  /// Module "core" on PostgreSQL, versions 1 to 18.
  std::shared_ptr<DBMigrationList> coreServerMigrationsPsql(const QString& assetFolder);
  /// Module "core" on SQLite, versions 1 to 3.
  std::shared_ptr<DBMigrationList> coreServerMigrationsSqlite();
  /// Module "node_test" on PostgreSQL, versions 1 and 2.
  std::shared_ptr<DBMigrationList> nodeTestServerMigrationsPsql();
} // namespace Tandel
