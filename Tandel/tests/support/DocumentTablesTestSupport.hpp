// DocumentTablesTestSupport.hpp - the PostgreSQL tables of the documents the
// engine makes itself (the folder tree, canvases with the personal folders,
// the coded-action map), for engines that the engine's tests, benchmarks and
// the engine program start without the data model.
//
// The data model's migration lists ("server_indexes", "tessary_data_model",
// "quillon_actions") create these tables with their history, and the server
// core passes them; the engine cannot link the data model, so its own tests
// use three one-step modules ("server_index", "zorv_tessary",
// "quillon_action") that create the tables as the data model's lists leave
// them (Tandel/tests/data/db/document_tables/). The two never meet on one
// database. Header-only, so that the benchmarks use it without the test
// support library; needs TANDEL_SOURCE_DIR.
#pragma once

#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace TandelTest
{
  /// True when a step of `lists` belongs to `module`.
  inline bool hasMigrationModule(const QList<std::shared_ptr<Tandel::DBMigrationList>>& lists, const QString& module)
  {
    for (const auto& list : lists)
    {
      if (!list)
        continue;
      for (const auto& migration : list->migrations())
      {
        if (migration && migration->moduleName() == module)
          return true;
      }
    }
    return false;
  }

  /// `lists` with the document tables' modules added where neither the
  /// module itself nor the data model's one for the same tables is there.
  inline QList<std::shared_ptr<Tandel::DBMigrationList>>
  withDocumentTablesForTest(QList<std::shared_ptr<Tandel::DBMigrationList>> lists)
  {
    const struct
    {
      const char* module;
      const char* dataModelModule;
      const char* file;
    } modules[] = {
      {"server_index", "server_indexes", "server_index_tables.sql"},
      {"zorv_tessary", "tessary_data_model", "canvas_tables.sql"},
      {"quillon_action", "quillon_actions", "quillon_action_tables.sql"},
    };
    for (const auto& entry : modules)
    {
      if (hasMigrationModule(lists, QLatin1String(entry.module)) ||
          hasMigrationModule(lists, QLatin1String(entry.dataModelModule)))
        continue;
      auto list = std::make_shared<Tandel::DBMigrationList>();
      list->addMigration(std::make_shared<Tandel::DBTrivialMigration>(
        QLatin1String(entry.module),
        QStringLiteral(TANDEL_SOURCE_DIR "/Tandel/tests/data/db/document_tables/") + QLatin1String(entry.file), 1));
      lists.append(std::move(list));
    }
    return lists;
  }
} // namespace TandelTest
