// Tandel/sql/EngineMigrations.cpp - the engine's own schema migration lists.
#include <Tandel/sql/EngineMigrations.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <QtCore/QString>

namespace Tandel
{
  // Builds migration lists from short tables of steps. An entry with a migration object is added
  // as it is, one with a file name becomes a step that reads its SQL only when it runs, and one
  // with neither just moves the version on. The other functions pass such tables to
  // `migrationsFromFiles`, which keeps their order.
  std::shared_ptr<DBMigrationList> migrationsFromFiles(const QString& module, const QString& folder,
                                                       std::initializer_list<MigrationStep> steps)
  {
    setupWideshareSearchPath();
    auto list = std::make_shared<DBMigrationList>();
    for (const MigrationStep& step : steps)
    {
      // The object carries its own module and version; `step.version` is not consulted for it.
      if (step.migration)
        list->addMigration(step.migration);
      else if (step.file)
        list->addMigration(std::make_shared<DBTrivialMigration>(
          module, QStringLiteral("wideshare:server/db/%1/%2").arg(folder, QLatin1String(step.file)), step.version));
      else
        list->addMigration(std::make_shared<DummyMigration>(module, step.version));
    }
    return list;
  }

  std::shared_ptr<DBMigrationList> coreServerMigrationsSqlite()
  {
    return migrationsFromFiles(QStringLiteral("core"), QStringLiteral("core.sqlite"),
                               {{1, "001_users.sql", nullptr},
                                {2, "002_add_password_history.sql", nullptr},
                                {3, "003_add_password_timestamp.sql", nullptr}});
  }

  std::shared_ptr<DBMigrationList> nodeTestServerMigrationsPsql()
  {
    // The version comes from the first field, not from the file name: both names begin with 001.
    return migrationsFromFiles(QStringLiteral("node_test"), QStringLiteral("node_test"),
                               {{1, "001_node_test_tables.sql", nullptr}, {2, "001_server_index.sql", nullptr}});
  }
} // namespace Tandel
