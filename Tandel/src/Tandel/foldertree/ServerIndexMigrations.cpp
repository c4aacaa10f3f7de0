// Tandel/foldertree/ServerIndexMigrations.cpp - the tables of the folder tree and of a
// canvas root, read from the installation's data folder.
#include <Tandel/foldertree/ServerIndexMigrations.hpp>

#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/base/EngineUtils.hpp>

#include <QtCore/QString>

namespace Tandel
{
  namespace
  {
    std::shared_ptr<DBMigrationList> singleStep(const QString& module, const QString& file)
    {
      setupWideshareSearchPath();
      auto list = std::make_shared<DBMigrationList>();
      list->addMigration(std::make_shared<DBTrivialMigration>(
        module, QStringLiteral("wideshare:server/db/%1/%2").arg(module, file), 1));
      return list;
    }
  } // namespace

  std::shared_ptr<DBMigrationList> serverIndexMigrationsPsql()
  {
    return singleStep(QStringLiteral("server_index"), QStringLiteral("001_server_index_tables.sql"));
  }

  std::shared_ptr<DBMigrationList> canvasMigrationsPsql()
  {
    return singleStep(QStringLiteral("zorv_tessary"), QStringLiteral("001_canvas_tables.sql"));
  }
} // namespace Tandel
