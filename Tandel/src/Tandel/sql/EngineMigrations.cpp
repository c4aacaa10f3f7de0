// Tandel/sql/EngineMigrations.cpp - the engine's own schema migration lists.
#include <Tandel/sql/EngineMigrations.hpp>

#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/base/EngineUtils.hpp>

#include <QtCore/QString>

namespace Tandel
{
  namespace
  {
    std::shared_ptr<DBMigrationList> fromFiles(const QString& module, const QString& folder,
                                               std::initializer_list<std::pair<int, const char*>> steps)
    {
      setupWideshareSearchPath();
      auto list = std::make_shared<DBMigrationList>();
      for (const auto& [version, file] : steps)
      {
        if (file)
          list->addMigration(std::make_shared<DBTrivialMigration>(
            module, QStringLiteral("wideshare:server/db/%1/%2").arg(folder, QLatin1String(file)), version));
        else
          list->addMigration(std::make_shared<DummyMigration>(module, version));
      }
      return list;
    }
  } // namespace

  std::shared_ptr<DBMigrationList> coreServerMigrationsPsql(const QString&)
  {
    // Version 13 rewrites the hashes of stored assets. Until the asset store
    // exists the step has nothing to rewrite and only records its version.
    return fromFiles(QStringLiteral("core"), QStringLiteral("core"),
                     {{1, "001_core_tables.sql"},
                      {2, "002_dashboard_tables.sql"},
                      {3, "003_expand_documents.sql"},
                      {4, "004_admin_passwords.sql"},
                      {5, "005_sizei.sql"},
                      {6, "006_dashboard_server_restarts.sql"},
                      {7, "007_asset_suffix.sql"},
                      {8, "008_password_scheme.sql"},
                      {9, "009_document_auxiliary_assets.sql"},
                      {10, "010_postgres_performance.sql"},
                      {11, "011_not_null.sql"},
                      {12, "012_users.sql"},
                      {13, nullptr},
                      {14, "014_document_metadata.sql"},
                      {15, "015_drop_stats.sql"},
                      {16, "016_add_password_history.sql"},
                      {17, "017_add_password_timestamp.sql"},
                      {18, "018_document_referenced_assets.sql"}});
  }

  std::shared_ptr<DBMigrationList> coreServerMigrationsSqlite()
  {
    return fromFiles(QStringLiteral("core"), QStringLiteral("core.sqlite"),
                     {{1, "001_users.sql"}, {2, "002_add_password_history.sql"}, {3, "003_add_password_timestamp.sql"}});
  }

  std::shared_ptr<DBMigrationList> nodeTestServerMigrationsPsql()
  {
    return fromFiles(QStringLiteral("node_test"), QStringLiteral("node_test"),
                     {{1, "001_node_test_tables.sql"}, {2, "001_server_index.sql"}});
  }
} // namespace Tandel
