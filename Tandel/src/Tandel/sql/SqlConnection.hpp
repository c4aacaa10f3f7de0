// Tandel/sql/SqlConnection.hpp - one SQL database on a database thread of its own.
//
// Every query of the engine is posted to the connection (it is an executor)
// and runs on its thread; results travel back as futures. `init` opens,
// prepares and migrates the database and blocks until it is ready or failed.
//
// A connection that is lost later is never used again: after a task in which
// a statement failed, the thread asks the database whether the session still
// answers; when it does not, the connection logs one line with the counts,
// raises `onConnectionFailure`, drops the work still queued and refuses later
// work, so nothing queued after the failure (a flush's step above all) runs.
#pragma once

#include <Tandel/base/SingleThreadExecutor.hpp>

#include <Attrix/Event.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

class QSqlDatabase;
class QString;
class QStringList;
template <typename T>
class QList;
template <typename T>
class QSet;
template <class Key, class T>
class QMap;

namespace Tandel
{
  class DBMigrationList;
  class PreparedSqlQueries;
  class Settings;
  struct SqlStatement;

  using DBMigrationLists = QList<std::shared_ptr<DBMigrationList>>;

  class SqlConnection : public SingleThreadExecutor
  {
  public:
    /// Raised on the database thread when the connection gives up: at the
    /// start, or when the session was lost later.
    Attrix::Event<> onConnectionFailure;

    SqlConnection();
    ~SqlConnection() override;

    /// Opens, prepares and migrates the database on the database thread and
    /// waits for the outcome. Call once, never from the database thread.
    /// `whileWaiting`, when given, runs on the calling thread every 10 ms
    /// of the wait (the server keeps its event loop turning with it).
    [[nodiscard]] bool init(const Settings& settings, const DBMigrationLists& migrations,
                            const std::function<void()>& whileWaiting = {});
    /// True from a successful `init` until the connection is lost or stopped.
    [[nodiscard]] bool hasConnection() const;
    /// True once the session was lost after a successful start.
    [[nodiscard]] bool isConnectionLost() const;
    /// Once the session is lost: "Lost the connection to the database at
    /// HOST:PORT: REASON", one sentence; empty before. Any thread.
    [[nodiscard]] QString lostReason() const;

    /// Queues `func`, followed by the check of the session when a statement
    /// of `func` failed. Dropped once the connection is lost or stopped.
    /// Writes sent ahead of their answers (`runWrite`) are settled before
    /// `func` runs, so it sees them as if each had waited for its answer.
    void add(Async::Function<void()> func) override;
    /// The same for a task that only writes (`runWrite`) or makes writes
    /// durable (`makeCommitsDurable`): it runs while writes before it may
    /// still wait for their answer, so that they travel together.
    void addWrite(Async::Function<void()> func);
    /// `addWrite` for a document's node or attribute change, which nothing
    /// waits for until a later task (a flush's step, a read): it leaves a
    /// sleeping thread asleep (`SingleThreadExecutor::addDeferred`), so the
    /// changes of a client message and the flush behind them wake the
    /// thread once, not once each.
    void addDeferredWrite(Async::Function<void()> func);

    /// Makes every transaction that earlier tasks committed durable (on the
    /// database's disk), where commits do not wait for that themselves; only
    /// on the database thread, outside a transaction. Does nothing when no
    /// task ran since the last call: this is the step of a flush, which
    /// runs as a task of its own. False (the statement counted as failed)
    /// when it could not.
    [[nodiscard]] bool makeCommitsDurable();
    /// The same, with the commits of the running task counted as well, so
    /// that it always syncs: for a task that answers its own change only
    /// once it is stored. Call it after the task's last commit.
    [[nodiscard]] bool makeTaskCommitsDurable();

    /// Runs the statements of one write, from a task on the database
    /// thread: one statement on its own, several as one transaction, so that
    /// a failure changes nothing. `done` learns the outcome on the database
    /// thread: null when every statement ran, otherwise the failure
    /// ("<what>: SQL statement failed"). The base runs them at once, through
    /// the statement cache. A connection that sends writes without waiting
    /// for each one's answer calls `done` later, but always before a later
    /// task uses the handle (`db`, `preparedQueries`, `inTransaction`) and
    /// before `makeCommitsDurable` returns; it may run the writes sent one
    /// after the other as one transaction, and a failure then fails each.
    virtual void runWrite(const std::vector<SqlStatement>& statements, const char* what,
                          std::function<void(std::exception_ptr)> done);

    /// The handle and the statement cache; only on the database thread.
    /// Writes still waiting for their answer are settled first, so the
    /// handle is free for the caller.
    [[nodiscard]] QSqlDatabase& db();
    [[nodiscard]] PreparedSqlQueries& preparedQueries();

    /// Runs `work` between BEGIN and COMMIT; only on the database thread.
    /// `work` returns false for a failed statement. When it returns false,
    /// throws, or the commit fails, the transaction is rolled back, so the
    /// session never stays inside a failed transaction. An exception of
    /// `work` is rethrown as it is; a false result throws
    /// `std::runtime_error` "<what>: SQL statement failed", a failed BEGIN or
    /// COMMIT "<what>: cannot begin transaction: <error>" or
    /// "<what>: cannot commit transaction: <error>".
    void inTransaction(const char* what, const std::function<bool()>& work);

    /// How many tasks the database thread has queued on the main thread so
    /// far (continuations of its results, releases), counted once each is
    /// queued: two equal counts mean that no database work handed anything
    /// to the main thread in between. Any thread.
    [[nodiscard]] uint64_t handedResults() const;

    [[nodiscard]] QString progressMessage() const;
    void setProgressMessage(const QString& message);

    /// Table name to the columns this server version needs; set before `init`.
    void setRequiredColumns(const QMap<QString, QStringList>& columns);
    /// The idle callback, run on the database thread at most once per 5 s.
    void setRunGc(std::function<void()> callback);

    /// "table.column" of every required column that is missing, sorted.
    [[nodiscard]] std::expected<QStringList, QString> findMissingColumns();
    [[nodiscard]] bool verifyRequiredColumns(bool strict);
    [[nodiscard]] bool isStrictSchemaVerification() const;

    [[nodiscard]] virtual bool tableExists(const QString& table) = 0;
    [[nodiscard]] virtual std::expected<QSet<QString>, QString> tableColumns(const QString& table) = 0;

  protected:
    /// Whether the session still answers; runs on the database thread after
    /// a task in which a statement failed. False, with the error text in
    /// `error`, when it does not.
    [[nodiscard]] virtual bool checkSession(QString& error);
    /// The work of `makeCommitsDurable`; the base has nothing to do.
    [[nodiscard]] virtual bool syncCommits();
    /// Waits for the answers of the writes sent ahead and reports them; the
    /// base sends none ahead.
    virtual void settleWrites();
    /// Called after each task was queued (from the queuing thread).
    virtual void wakeForWork();
    /// The handle as it is, without settling the writes sent ahead.
    [[nodiscard]] QSqlDatabase& handle();
    /// After work in which statements failed (more than `failedBefore` on
    /// this thread): checks the session, and gives the connection up when
    /// it no longer answers.
    void afterTask(uint64_t failedBefore);
    void childLoop() override;
    void onIdle() override;
    /// Creates (does not open) the handle; an invalid handle fails the connection.
    virtual QSqlDatabase initDb(const Settings& settings) = 0;
    /// Runs after a successful connect; the base runs the migrations.
    virtual bool prepare(const DBMigrationLists& migrations);

    bool migrateDB(const DBMigrationLists& migrations);
    /// "SqlConnection1", "SqlConnection2", ... across the process.
    static QString newConnectionName();

  private:
    void queue(Async::Function<void()> func, bool settleFirst, bool deferred = false);
    void connectionLost(const QString& error);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
