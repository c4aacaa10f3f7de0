// Tandel/sql/DBMigration.hpp - one numbered step of a module's database schema.
#pragma once

#include <QtCore/QString>

class QByteArray;
class QIODevice;
class QStringList;

namespace Tandel
{
  class SqlConnection;

  /// Access to the module-version table and to plain SQL commands; every
  /// operation runs on the connection's database thread.
  class DBMigrationCore
  {
  public:
    virtual ~DBMigrationCore();

    static void ensureThatVersionsTableExists(SqlConnection& connection);
    /// The stored version; 1 for a module without a row whose table exists
    /// (a database from before the versions table), else 0.
    static int getModuleVersion(SqlConnection& connection, const QString& module);
    static bool setModuleVersion(SqlConnection& connection, const QString& module, int version);
    /// Runs the commands in order; stops at the first failing one.
    static bool applyCommands(SqlConnection& connection, const QStringList& commands, const QByteArray& name);
    /// Splits an SQL text into commands, dropping comments.
    static QStringList parseSqlCommands(QIODevice& device);
    static QString versionsTableName();
  };

  class DBMigration : public DBMigrationCore
  {
  public:
    DBMigration(const QString& module, int version);
    ~DBMigration() override;
    /// Runs inside the transaction that also records the version.
    virtual bool migrate(SqlConnection& connection) = 0;
    /// After the transaction of `migrate` was committed: work that must not
    /// happen unless the step's changes are durable (removing what the step
    /// replaced). Default: nothing.
    virtual void committed(SqlConnection& connection);
    /// After the transaction was rolled back (also when `migrate` threw).
    /// Default: nothing.
    virtual void rolledBack(SqlConnection& connection);
    [[nodiscard]] const QString& moduleName() const { return m_module; }
    [[nodiscard]] int targetVersion() const { return m_version; }

  private:
    QString m_module;
    int m_version;
  };

  /// A step written as an SQL file (a "wideshare:" path).
  class DBTrivialMigration : public DBMigration
  {
  public:
    DBTrivialMigration(const QString& module, const QString& file, int version);
    bool migrate(SqlConnection& connection) override;
    [[nodiscard]] const QString& file() const { return m_file; }

  private:
    QString m_file;
  };

  /// A step that only records its version.
  class DummyMigration : public DBMigration
  {
  public:
    DummyMigration(const QString& module, int version);
    bool migrate(SqlConnection& connection) override;
  };
} // namespace Tandel
