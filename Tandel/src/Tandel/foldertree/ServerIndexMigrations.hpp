// Tandel/foldertree/ServerIndexMigrations.hpp - the PostgreSQL tables of the document
// types the engine itself creates: the folder tree ("server-index") and the
// root of a canvas ("zorv-tessary").
#pragma once

#include <memory>

namespace Tandel
{
  class DBMigrationList;

  /// Module "server_index", version 1.
  std::shared_ptr<DBMigrationList> serverIndexMigrationsPsql();
  /// Module "zorv_tessary", version 1.
  std::shared_ptr<DBMigrationList> canvasMigrationsPsql();
} // namespace Tandel
