// Tandel/sql/SqliteConnection.hpp - the SQL connection over an SQLite file.
//
// The file runs in write-ahead-log mode with synchronous=NORMAL: a commit
// appends to the log and does not wait for the disk, so a login's
// bookkeeping costs no flush. That is durable against a crash of the
// process; a power loss may take the last commits. Work that must survive
// that too (accounts, credentials a client is told about) calls
// `makeCommitsDurable` before it answers.
#pragma once

#include <Tandel/sql/SqlConnection.hpp>

namespace Tandel
{
  class SqliteConnection : public SqlConnection
  {
  public:
    explicit SqliteConnection(const QString& path);
    ~SqliteConnection() override;

    [[nodiscard]] bool tableExists(const QString& table) override;
    [[nodiscard]] std::expected<QSet<QString>, QString> tableColumns(const QString& table) override;

  protected:
    /// A checkpoint of the write-ahead log: it flushes the log, and with it
    /// every commit so far, to the disk, then copies it into the database.
    bool syncCommits() override;
    /// Switches the file to the write-ahead log before the migrations run.
    bool prepare(const DBMigrationLists& migrations) override;

  private:
    QSqlDatabase initDb(const Settings& settings) override;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
