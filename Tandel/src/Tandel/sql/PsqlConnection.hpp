// Tandel/sql/PsqlConnection.hpp - the SQL connection of the PostgreSQL mode.
#pragma once

#include <Tandel/sql/SqlConnection.hpp>

namespace Tandel
{
  /// Works inside one schema (created when missing), runs the migrations,
  /// checks the required tables and columns and indexes the node tables.
  class PsqlConnection : public SqlConnection
  {
  public:
    PsqlConnection();
    ~PsqlConnection() override;

    void setRequiredTables(const QStringList& tables);
    void setNodeIndexesToTables(const QStringList& tables);
    /// The schema in use; "public" when the setting is empty.
    [[nodiscard]] QString schemaName() const;

    [[nodiscard]] bool tableExists(const QString& table) override;
    [[nodiscard]] std::expected<QSet<QString>, QString> tableColumns(const QString& table) override;

    /// Makes the PostgreSQL client library of `installationFolder` the one the
    /// driver loads; an empty folder uses the system's library.
    static bool addPostgreSQLLibraryToPath(const QString& installationFolder);
    /// The folder of the newest PostgreSQL installation, or empty.
    static QString findLatestPSQLPath();

    /// A schema or user name as a quoted identifier, embedded quotes doubled.
    static QString quoteIdentifier(const QString& name);

    /// True for the values "sql/synchronous-commit" may take: those of
    /// PostgreSQL's `synchronous_commit` ("off", "local", "remote_write",
    /// "remote_apply", "on").
    static bool isSynchronousCommitLevel(const QString& level);

    /// Sends the write ahead, in pipeline mode, without waiting for its
    /// answer (see PsqlPipeline); a write that cannot go that way runs at
    /// once, as in the base.
    void runWrite(const std::vector<SqlStatement>& statements, const char* what,
                  std::function<void(std::exception_ptr)> done) override;

  protected:
    QSqlDatabase initDb(const Settings& settings) override;
    /// With writes waiting for their answer and nothing queued, waits for
    /// either and reads the answers as they arrive; then the base's idle work.
    void onIdle() override;
    void settleWrites() override;
    /// Wakes the database thread also while it waits for the answers of
    /// writes sent ahead.
    void wakeForWork() override;
    bool prepare(const DBMigrationLists& migrations) override;
    /// With asynchronous commits, one small transaction that commits
    /// synchronously, sent as one statement behind the writes sent ahead
    /// (one round trip for all of them): its commit waits until the log
    /// holding it, and so every earlier commit, is on disk. The writes'
    /// answers are read on the way.
    bool syncCommits() override;
    bool verifyThatRequiredTablesExist();
    void addNodeIndexesToTables();
    /// Runs one statement on the handle, ignoring its result.
    void runIgnoringResult(const QString& sql);

  private:
    void prepareSchema();
    void setTimeZoneToUTC();
    bool setSynchronousCommit();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
