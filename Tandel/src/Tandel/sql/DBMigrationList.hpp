// Tandel/sql/DBMigrationList.hpp - the ordered steps of one module's schema.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class DBMigration;
  class SqlConnection;

  class DBMigrationList
  {
  public:
    struct ValidationResult
    {
      QString moduleName;
      int currentVersion = -1;
      int newestVersion = -1;
      /// In ascending version order.
      QList<std::shared_ptr<DBMigration>> pendingMigrations;
    };

    DBMigrationList();
    ~DBMigrationList();
    DBMigrationList(const DBMigrationList&) = default;
    DBMigrationList(DBMigrationList&&) = default;
    DBMigrationList& operator=(const DBMigrationList&) = default;
    DBMigrationList& operator=(DBMigrationList&&) = default;

    void addMigration(std::shared_ptr<DBMigration> migration);
    [[nodiscard]] QList<std::shared_ptr<DBMigration>>& migrations() { return m_migrations; }
    /// The version of the last step in list order; 0 for an empty list.
    [[nodiscard]] int lastMigrationVersion() const;

    /// Checks the list against the database: one module, unique versions,
    /// not older than the database, and every version above it present.
    bool validate(SqlConnection& connection, ValidationResult* result);
    /// Runs every pending step, each in a transaction of its own.
    bool migrate(SqlConnection& connection);

  private:
    QList<std::shared_ptr<DBMigration>> m_migrations;
  };

  /// The highest version of each module over all lists.
  QMap<QByteArray, unsigned> migrationsToModuleVersions(const QList<std::shared_ptr<DBMigrationList>>& lists);
} // namespace Tandel
