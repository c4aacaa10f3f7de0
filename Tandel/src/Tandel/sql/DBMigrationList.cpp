// Tandel/sql/DBMigrationList.cpp - the ordered steps of one module's schema.
#include <Tandel/sql/DBMigrationList.hpp>

#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>

#include <map>

#include <stdexcept>

namespace Tandel
{
  // Brings one module's schema from its stored version up to the newest step in the list.
  // `migrate` first calls `validate`, which checks the steps, reads the stored version and
  // collects the steps still to run. It then runs these in ascending order, each in a transaction
  // that also records its version. The first failure ends the run; steps committed before it stay,
  // and a later run continues after them. Steps are held by shared pointers, so a copied list
  // refers to the same step objects.
  DBMigrationList::DBMigrationList() = default;
  DBMigrationList::~DBMigrationList() = default;

  void DBMigrationList::addMigration(std::shared_ptr<DBMigration> migration) { m_migrations << std::move(migration); }

  int DBMigrationList::lastMigrationVersion() const
  {
    // Depends on the order of adding: steps added as 1, 3, 2 give 2 here, while `validate` takes 3
    // as the newest.
    return m_migrations.isEmpty() ? 0 : m_migrations.last()->targetVersion();
  }

  // `result` may be null. After a false return it can be untouched, or hold the versions with an
  // incomplete list of pending steps, so it is meaningful as a whole only after true.
  bool DBMigrationList::validate(SqlConnection& connection, ValidationResult* result)
  {
    // Also guarantees that `byVersion` has a last element when the newest version is read below.
    if (m_migrations.isEmpty())
      return false;
    QString module;
    // Sorted by version, so the order in which steps were added does not matter from here on.
    std::map<int, std::shared_ptr<DBMigration>> byVersion;
    for (const auto& step : m_migrations)
    {
      // The first name that is not empty becomes the module of the list; steps with an empty name
      // are left out of the comparison.
      if (module.isEmpty())
        module = step->moduleName();
      if (!step->moduleName().isEmpty() && step->moduleName() != module)
      {
        Torvik::Trace::error("There are migrations for two different modules (%s and %s) in the same DB migration list",
                             module.toUtf8().constData(), step->moduleName().toUtf8().constData());
        return false;
      }
      // `emplace` keeps the existing entry and returns false in `second`, which exposes a
      // duplicate instead of replacing the earlier step.
      if (!byVersion.emplace(step->targetVersion(), step).second)
      {
        Torvik::Trace::error("There exists two migrations from version %d to %d for module %s. Don't know which one "
                             "to execute. Will abort.",
                             step->targetVersion() - 1, step->targetVersion(), module.toUtf8().constData());
        return false;
      }
    }
    ValidationResult local;
    ValidationResult& out = result ? *result : local;
    out.moduleName = module;
    const int current = DBMigrationCore::getModuleVersion(connection, module);
    const int newest = byVersion.rbegin()->first;
    out.currentVersion = current;
    out.newestVersion = newest;
    // Equal versions pass: the loop below then has no round and nothing is pending.
    if (newest < current)
    {
      Torvik::Trace::error("The database schema for module %s is too new and is not supported. Current DB version: "
                           "%d, our version: %d",
                           module.toUtf8().constData(), current, newest);
      Torvik::Trace::error("Looks like the application was downgraded after the database was upgraded by a newer "
                           "application version");
      return false;
    }
    out.pendingMigrations.clear();
    // Only versions above the stored one must exist. With 3 stored and 5 newest, 4 and 5 are
    // required, and a gap at 2 goes unnoticed.
    for (int version = current + 1; version <= newest; ++version)
    {
      const auto it = byVersion.find(version);
      if (it == byVersion.end())
      {
        Torvik::Trace::error("Could not find a migration for module %s version %d", module.toUtf8().constData(),
                             version);
        return false;
      }
      out.pendingMigrations << it->second;
    }
    return true;
  }

  bool DBMigrationList::migrate(SqlConnection& connection)
  {
    ValidationResult result;
    if (!validate(connection, &result))
      return false;
    if (result.pendingMigrations.isEmpty())
      return true;
    const QByteArray module = result.moduleName.toUtf8();
    Torvik::Trace::info("Database for module %s needs to be migrated from %d to %d", module.constData(),
                        result.currentVersion, result.newestVersion);
    // The steps reach the database through the same connection, so their statements fall inside
    // the transaction begun on this handle.
    QSqlDatabase& db = connection.db();
    for (const auto& step : result.pendingMigrations)
    {
      const int version = step->targetVersion();
      Torvik::Trace::info("Migrating module %s to version %d", module.constData(), version);
      // Nothing has run yet when this fails, so the step's `rolledBack` hook is not called.
      if (!db.transaction())
      {
        Torvik::Trace::error("DBMigrationList::migrate # Could not begin a transaction for module %s version %d: %s",
                             module.constData(), version, db.lastError().text().toUtf8().constData());
        return false;
      }
      bool ok = false;
      try
      {
        // The version is written only after the step succeeded, and before the commit, so a
        // rollback undoes both together.
        ok = step->migrate(connection) && DBMigrationCore::setModuleVersion(connection, step->moduleName(), version);
      }
      catch (const std::exception& error)
      {
        // `ok` is still false here, so an exception takes the same rollback path as a step that
        // returned false.
        Torvik::Trace::error("DBMigrationList::migrate # Module %s version %d failed: %s", module.constData(), version,
                             error.what());
      }
      if (ok)
      {
        if (db.commit())
        {
          step->committed(connection);
          continue;
        }
        Torvik::Trace::error("DBMigrationList::migrate # Commit failed for module %s version %d: %s",
                             module.constData(), version, db.lastError().text().toUtf8().constData());
      }
      // Reached after a failed step and after a failed commit. The hook below runs whether or not
      // the rollback itself succeeded.
      const bool rolledBack = db.rollback();
      step->rolledBack(connection);
      if (rolledBack)
      {
        // `validate` left no gaps between pending steps, so the version before this one is exactly
        // one lower.
        Torvik::Trace::info("Rolled back migration of module %s to version %d, database left at version %d",
                            module.constData(), version, version - 1);
        return false;
      }
      Torvik::Trace::error("DBMigrationList::migrate # Rollback failed for module %s version %d: %s",
                           module.constData(), version, db.lastError().text().toUtf8().constData());
      return false;
    }
    return true;
  }

  QMap<QByteArray, unsigned> migrationsToModuleVersions(const QList<std::shared_ptr<DBMigrationList>>& lists)
  {
    QMap<QByteArray, unsigned> versions;
    for (const auto& list : lists)
    {
      for (const auto& step : list->migrations())
      {
        const QByteArray module = step->moduleName().toUtf8();
        const unsigned version = unsigned(step->targetVersion());
        // Keeps the maximum, whatever the order of lists and steps: 3 in one list and 18 in
        // another for the same module give 18.
        if (!versions.contains(module) || versions[module] < version)
          versions[module] = version;
      }
    }
    return versions;
  }
} // namespace Tandel
