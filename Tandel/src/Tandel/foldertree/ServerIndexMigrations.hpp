// Tandel/foldertree/ServerIndexMigrations.hpp - interim PostgreSQL tables of the document
// types the engine makes itself: the folder tree ("server-index"), canvases
// ("zorv-tessary", with the personal folders) and the coded-action map
// ("quillon-action").
//
// The data model's migration lists ("server_indexes", "tessary_data_model",
// "quillon_actions") create these tables with their history; the server core
// passes them to the engine. Until every start comes through the core, the
// engine adds these one-step modules for a caller that brings none of them
// (the engine's own program and tests). Each file creates the tables as the
// data model's module leaves them, only where they are missing.
#pragma once

#include <memory>

namespace Tandel
{
  class DBMigrationList;

  /// Module "server_index", version 1; stands in for "server_indexes".
  std::shared_ptr<DBMigrationList> serverIndexMigrationsPsql();
  /// Module "zorv_tessary", version 1; stands in for "tessary_data_model".
  std::shared_ptr<DBMigrationList> canvasMigrationsPsql();
  /// Module "quillon_action", version 1; stands in for "quillon_actions".
  std::shared_ptr<DBMigrationList> quillonActionMigrationsPsql();
} // namespace Tandel
