// Tandel/sql/EngineMigrations.hpp - the engine's own schema migration lists.
#pragma once

#include <initializer_list>
#include <memory>

class QString;

namespace Tandel
{
  class DBMigrationList;

  class DBMigration;

  /// Module "core" on PostgreSQL, versions 1 to 18. Version 13 is the asset
  /// hash migration over `assetFolder`; it is defined beside the asset store.
  std::shared_ptr<DBMigrationList> coreServerMigrationsPsql(const QString& assetFolder);
  /// Module "core" on SQLite, versions 1 to 3.
  std::shared_ptr<DBMigrationList> coreServerMigrationsSqlite();
  /// Module "assets" on SQLite, version 1: the asset table and the asset hash
  /// migration of the JSON storage under `jsonStorageRoot` (none when empty)
  /// and `assetFolder`; defined beside the asset store.
  std::shared_ptr<DBMigrationList> assetMigrationsSqlite(const QString& jsonStorageRoot, const QString& assetFolder);
  /// The steps of `module` read from "wideshare:server/db/<folder>/<file>";
  /// a step given as a migration object instead of a file is taken as it is.
  struct MigrationStep
  {
    int version = 0;
    const char* file = nullptr;
    std::shared_ptr<DBMigration> migration;
  };
  std::shared_ptr<DBMigrationList> migrationsFromFiles(const QString& module, const QString& folder,
                                                       std::initializer_list<MigrationStep> steps);
  /// Module "node_test" on PostgreSQL, versions 1 and 2.
  std::shared_ptr<DBMigrationList> nodeTestServerMigrationsPsql();
} // namespace Tandel
