// Fabrel/migrations/MigrationLists.hpp - the database migration lists of the data model,
// composed with the engine's own, and the JSON migration lists of stored
// canvases and coded-action maps.
//
// Database modules, each numbered from 1 without gaps (the SQL files lie in
// "wideshare:server/db/<folder>/" and begin with the version in three
// digits):
//   "quillon_actions"     folder quillon_action      1-4 SQL files
//   "server_indexes"      folder server_index        1, 3-5 SQL files, 2 placeholder
//   "tessary_data_model"  folder tessary_data_model  1-12, 14-21, 23-33 SQL files,
//                                                    13 the stroke migration, 22 placeholder
//   "client_states"       none                       1, 2 placeholders
// The JSON lists are registered in the engine's process-wide registry when
// the library is loaded: "zorv-tessary" up to 33 and "quillon-action" up to 4.
#pragma once

#include <QtCore/QList>

#include <memory>

class QString;

namespace Tandel
{
  class DBMigrationList;
  class Settings;
} // namespace Tandel

namespace Fabrel
{
  using MigrationLists = QList<std::shared_ptr<Tandel::DBMigrationList>>;

  /// The lists of the configured storage: `tessaryServerMigrationsPsql` with
  /// "sql/enabled", else `tessaryServerMigrationsSqlite`.
  [[nodiscard]] MigrationLists tessaryServerMigrations(const Tandel::Settings& settings);
  /// The engine's "core" (PostgreSQL), "quillon_actions", "server_indexes",
  /// "tessary_data_model", "client_states".
  [[nodiscard]] MigrationLists tessaryServerMigrationsPsql(const QString& assetDir);
  /// The engine's "core" (SQLite), its "assets" over the JSON storage root
  /// and asset folder, "client_states".
  [[nodiscard]] MigrationLists tessaryServerMigrationsSqlite(const QString& jsonStorageRoot, const QString& assetDir);
  /// The engine's "assets" list for a client's SQLite asset cache.
  [[nodiscard]] MigrationLists tessaryClientMigrationsSqlite(const QString& assetDir);

  /// The four module lists (new objects on every call).
  [[nodiscard]] std::shared_ptr<Tandel::DBMigrationList> quillonActionMigrations();
  [[nodiscard]] std::shared_ptr<Tandel::DBMigrationList> serverIndexMigrations();
  [[nodiscard]] std::shared_ptr<Tandel::DBMigrationList> canvasModelMigrations();
  [[nodiscard]] std::shared_ptr<Tandel::DBMigrationList> clientStateMigrations();

  /// Set the JSON lists of "zorv-tessary" and "quillon-action" in the
  /// engine's registry, replacing earlier ones. Both run once while the
  /// library loads; calling them again only replaces the lists by equal ones.
  void registerSharedCanvasJsonMigrations();
  void registerQuillonActionMapJsonMigrations();
} // namespace Fabrel
