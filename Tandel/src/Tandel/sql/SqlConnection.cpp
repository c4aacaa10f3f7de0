// Tandel/sql/SqlConnection.cpp - one SQL database on a database thread of its own.
#include <Tandel/sql/SqlConnection.hpp>

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlStatement.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/sync/Condition.hpp>
#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace Tandel
{
  namespace
  {
    std::atomic<int> s_connectionCounter{0};

    enum State
    {
      StateStarting = 0,
      StateFailed = 1,
      StateReady = 2,
    };

    // How long and how often an unreachable server is retried.
    constexpr std::chrono::seconds s_connectTimeout{120};
    constexpr std::chrono::seconds s_retryInterval{5};
    constexpr std::chrono::milliseconds s_gcInterval{5000};
  } // namespace

  class SqlConnection::D
  {
  public:
    bool strict = false;
    QSqlDatabase database;
    std::unique_ptr<PreparedSqlQueries> prepared;
    QMap<QString, QStringList> requiredColumns;
    std::chrono::steady_clock::time_point lastGc = std::chrono::steady_clock::now();
    // Exchanged from other threads while the database thread reads it.
    Torvik::Mutex gcMutex;
    std::function<void()> gc;

    mutable Torvik::Mutex stateMutex;
    Torvik::Condition stateCondition;
    int state = StateStarting;

    mutable Torvik::Mutex progressMutex;
    QString progress = QStringLiteral("Loading");

    /// Set once on the database thread when the session is lost; read anywhere.
    std::atomic<bool> lost{false};
    /// The one-sentence reason of the loss, once lost; under `stateMutex`.
    QString lostReason;
    /// Work refused after the loss, counted for the last log line.
    std::atomic<uint64_t> refused{0};
    /// A task ran since the last `makeCommitsDurable`; database thread only.
    bool commitsPending = false;
    /// The running task called `makeCommitsDurable` (it then committed
    /// nothing of its own).
    bool taskSynced = false;
    /// Tasks the database thread queued on the main thread; written by that
    /// thread only (handedResults).
    std::atomic<uint64_t> handed{0};
  };

  SqlConnection::SqlConnection() : SingleThreadExecutor(QStringLiteral("SqlConnection")), m_d(std::make_unique<D>()) {}

  SqlConnection::~SqlConnection()
  {
    stop();
    // The thread's join goes through Qt's own locks; this lock makes the
    // end of childLoop visibly ordered before the members go away.
    Torvik::Guard guard(m_d->stateMutex);
  }

  bool SqlConnection::init(const Settings& settings, const DBMigrationLists& migrations,
                           const std::function<void()>& whileWaiting)
  {
    prepend([this, settings, migrations] {
      auto setState = [this](int state) {
        Torvik::Guard guard(m_d->stateMutex);
        m_d->state = state;
        m_d->stateCondition.wakeAll();
      };
      // Listeners hear of the failure before init() returns to its caller.
      auto fail = [this, &setState] {
        onConnectionFailure.raise();
        setState(StateFailed);
        stopNow();
      };

      m_d->database = initDb(settings);
      if (!m_d->database.isValid())
      {
        fail();
        return;
      }
      m_d->prepared = std::make_unique<PreparedSqlQueries>(m_d->database);

      // Open with retries: a server that is still starting gets two minutes,
      // while errors that waiting cannot mend fail at once.
      const auto started = std::chrono::steady_clock::now();
      bool open = m_d->database.open();
      while (!open)
      {
        const QString error = m_d->database.lastError().text().simplified();
        const QString lower = error.toLower();
        const bool hopeless = lower.contains(QLatin1String("password authentication failed")) ||
                              lower.contains(QLatin1String("does not exist")) ||
                              lower.contains(QLatin1String("driver not loaded")) ||
                              lower.contains(QLatin1String("no password supplied"));
        const auto waited = std::chrono::steady_clock::now() - started;
        // The address and how long it is tried again, so that an operator
        // knows from the first line what the start waits for.
        QString address = m_d->database.hostName();
        if (address.isEmpty())
          address = QStringLiteral("the local socket");
        if (m_d->database.port() > 0)
          address += QStringLiteral(" port %1").arg(m_d->database.port());
        if (hopeless || waited > s_connectTimeout)
          Torvik::Trace::error("SqlConnection::init # Could not connect to database at %s: %s",
                               address.toUtf8().constData(), error.toUtf8().constData());
        else
          Torvik::Trace::error(
            "SqlConnection::init # Could not connect to database at %s: %s; trying again every %d s for %d s more",
            address.toUtf8().constData(), error.toUtf8().constData(), int(s_retryInterval.count()),
            int(std::chrono::duration_cast<std::chrono::seconds>(s_connectTimeout - waited).count()));
        if (hopeless || waited > s_connectTimeout || isStopRequested())
          break;
        // Sleep in short steps so that a stop request ends the retries early.
        const auto wakeAt = std::chrono::steady_clock::now() + s_retryInterval;
        while (std::chrono::steady_clock::now() < wakeAt && !isStopRequested())
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (isStopRequested())
          break;
        Torvik::Trace::info("Retrying database connection");
        open = m_d->database.open();
      }
      if (!open)
      {
        fail();
        return;
      }

      m_d->strict = settings.isStrictSchemaVerificationEnabled();
      if (!prepare(migrations))
      {
        fail();
        return;
      }
      setProgressMessage(QStringLiteral("Ready"));
      setState(StateReady);
      m_d->lastGc = std::chrono::steady_clock::now();
    });
    start();

    Torvik::Guard guard(m_d->stateMutex);
    while (m_d->state == StateStarting)
    {
      if (!whileWaiting)
      {
        m_d->stateCondition.wait(m_d->stateMutex, 4294967295u);
        continue;
      }
      m_d->stateCondition.wait(m_d->stateMutex, 10);
      if (m_d->state != StateStarting)
        break;
      // The caller's work runs without the lock: the database thread takes
      // it to report its outcome.
      m_d->stateMutex.unlock();
      whileWaiting();
      m_d->stateMutex.lock();
    }
    return m_d->state == StateReady;
  }

  bool SqlConnection::hasConnection() const
  {
    Torvik::Guard guard(m_d->stateMutex);
    return m_d->state == StateReady;
  }

  bool SqlConnection::isConnectionLost() const { return m_d->lost; }

  QString SqlConnection::lostReason() const
  {
    Torvik::Guard guard(m_d->stateMutex);
    return m_d->lostReason;
  }

  void SqlConnection::add(Async::Function<void()> func) { queue(std::move(func), true); }

  void SqlConnection::addWrite(Async::Function<void()> func) { queue(std::move(func), false); }

  void SqlConnection::addDeferredWrite(Async::Function<void()> func) { queue(std::move(func), false, true); }

  void SqlConnection::wakeForWork() {}

  void SqlConnection::queue(Async::Function<void()> func, bool settleFirst, bool deferred)
  {
    if (m_d->lost)
    {
      ++m_d->refused;
      return;
    }
    auto task = [this, settleFirst, func = std::move(func)]() mutable {
      // A task queued before the loss and run after it is dropped unrun.
      if (m_d->lost)
      {
        ++m_d->refused;
        return;
      }
      const uint64_t failedBefore = failedStatementCount();
      m_d->taskSynced = false;
      try
      {
        // Ordinary work sees the writes before it answered, as if each had
        // waited for its answer.
        if (settleFirst)
          settleWrites();
        func();
      }
      catch (...)
      {
        m_d->commitsPending = true;
        afterTask(failedBefore);
        throw;
      }
      if (!m_d->taskSynced)
        m_d->commitsPending = true;
      afterTask(failedBefore);
    };
    // A deferred task wakes the thread only once a backlog waits; the wait
    // for answers of writes sent ahead is woken the same way then.
    if (!deferred)
      SingleThreadExecutor::add(std::move(task));
    else if (!SingleThreadExecutor::addDeferred(std::move(task)))
      return;
    wakeForWork();
  }

  void SqlConnection::afterTask(uint64_t failedBefore)
  {
    if (failedStatementCount() == failedBefore || m_d->lost || !hasConnection())
      return;
    QString error;
    if (!checkSession(error))
      connectionLost(error);
  }

  bool SqlConnection::makeCommitsDurable()
  {
    m_d->taskSynced = true;
    if (!m_d->commitsPending)
    {
      settleWrites();
      return true;
    }
    if (!syncCommits())
      return false;
    m_d->commitsPending = false;
    return true;
  }

  bool SqlConnection::makeTaskCommitsDurable()
  {
    // The running task is counted only when it ends; its commits so far are
    // pending now.
    m_d->commitsPending = true;
    return makeCommitsDurable();
  }

  bool SqlConnection::syncCommits() { return true; }

  void SqlConnection::settleWrites() {}

  QSqlDatabase& SqlConnection::handle() { return m_d->database; }

  void SqlConnection::runWrite(const std::vector<SqlStatement>& statements, const char* what,
                               std::function<void(std::exception_ptr)> done)
  {
    const auto runOne = [this](const SqlStatement& statement) {
      QSqlQuery& query = preparedQueries().query(statement.sql);
      int position = 0;
      for (const auto& [name, value] : statement.binds)
      {
        if (name.isEmpty())
          query.bindValue(position++, value);
        else
          query.bindValue(name, value);
      }
      const bool ok = execSql(query, __FILE__, __LINE__, "SqlConnection::runWrite");
      query.finish();
      return ok;
    };
    const auto runAll = [&] { return std::all_of(statements.begin(), statements.end(), runOne); };
    try
    {
      if (statements.size() > 1)
        inTransaction(what, runAll);
      else if (!runAll())
        throw std::runtime_error(std::string(what) + ": SQL statement failed");
    }
    catch (...)
    {
      done(std::current_exception());
      return;
    }
    done(nullptr);
  }

  bool SqlConnection::checkSession(QString& error)
  {
    settleWrites();
    QSqlQuery probe(m_d->database);
    if (probe.exec(QStringLiteral("SELECT 1")))
      return true;
    error = probe.lastError().text();
    return false;
  }

  void SqlConnection::connectionLost(const QString& error)
  {
    m_d->lost = true;
    {
      Torvik::Guard guard(m_d->stateMutex);
      m_d->state = StateFailed;
    }
    setProgressMessage(QStringLiteral("Database connection lost"));
    // One sentence: where the database is and the first line of the
    // driver's reason (its further lines are hints for the developer).
    QString reason = error.trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
    if (reason.isEmpty())
      reason = QStringLiteral("the session does not answer");
    QString place = m_d->database.hostName();
    if (m_d->database.port() > 0)
      place += QLatin1Char(':') + QString::number(m_d->database.port());
    if (place.isEmpty())
      place = m_d->database.databaseName();
    {
      Torvik::Guard guard(m_d->stateMutex);
      m_d->lostReason = QStringLiteral("Lost the connection to the database at %1: %2").arg(place, reason);
    }
    Torvik::Trace::error("SqlConnection::connectionLost # Lost the connection to the database at %s: %s",
                         place.toUtf8().constData(), reason.toUtf8().constData());
    Torvik::Trace::info("SqlConnection::connectionLost # %llu failed statements on this thread; no more database "
                        "work runs (%s)",
                        static_cast<unsigned long long>(failedStatementCount()), error.trimmed().toUtf8().constData());
    // Listeners hear of it before anything else could run: the queue is
    // dropped right after, and later work is refused.
    onConnectionFailure.raise();
    stopNow();
  }

  QSqlDatabase& SqlConnection::db()
  {
    settleWrites();
    return m_d->database;
  }

  PreparedSqlQueries& SqlConnection::preparedQueries()
  {
    settleWrites();
    return *m_d->prepared;
  }

  void SqlConnection::inTransaction(const char* what, const std::function<bool()>& work)
  {
    settleWrites();
    QSqlDatabase& db = m_d->database;
    if (!db.transaction())
    {
      countFailedStatement();
      throw std::runtime_error(std::string(what) +
                               ": cannot begin transaction: " + db.lastError().text().toStdString());
    }
    // Ends the failed transaction; a failed ROLLBACK is only logged, the
    // caller's error is the one that matters.
    const auto rollback = [&] {
      if (db.rollback())
        return;
      countFailedStatement();
      Torvik::Trace::error("SqlConnection::inTransaction # %s: rollback failed: \"%s\"", what,
                           db.lastError().text().toUtf8().constData());
    };
    bool ok = false;
    try
    {
      ok = work();
    }
    catch (...)
    {
      rollback();
      throw;
    }
    if (!ok)
    {
      rollback();
      throw std::runtime_error(std::string(what) + ": SQL statement failed");
    }
    if (db.commit())
      return;
    const std::string error = db.lastError().text().toStdString();
    countFailedStatement();
    rollback();
    throw std::runtime_error(std::string(what) + ": cannot commit transaction: " + error);
  }

  QString SqlConnection::progressMessage() const
  {
    Torvik::Guard guard(m_d->progressMutex);
    return m_d->progress;
  }

  void SqlConnection::setProgressMessage(const QString& message)
  {
    Torvik::Guard guard(m_d->progressMutex);
    m_d->progress = message;
  }

  void SqlConnection::setRequiredColumns(const QMap<QString, QStringList>& columns) { m_d->requiredColumns = columns; }

  void SqlConnection::setRunGc(std::function<void()> callback)
  {
    Torvik::Guard guard(m_d->gcMutex);
    m_d->gc = std::move(callback);
  }

  bool SqlConnection::isStrictSchemaVerification() const { return m_d->strict; }

  std::expected<QStringList, QString> SqlConnection::findMissingColumns()
  {
    QStringList missing;
    for (auto it = m_d->requiredColumns.constBegin(); it != m_d->requiredColumns.constEnd(); ++it)
    {
      const auto columns = tableColumns(it.key());
      if (!columns)
        return std::unexpected(columns.error());
      for (const QString& column : it.value())
      {
        if (!columns->contains(column))
          missing << it.key() + QLatin1Char('.') + column;
      }
    }
    std::sort(missing.begin(), missing.end());
    return missing;
  }

  bool SqlConnection::verifyRequiredColumns(bool strict)
  {
    if (m_d->requiredColumns.isEmpty())
      return true;
    const auto missing = findMissingColumns();
    if (!missing)
    {
      Torvik::Trace::error("SqlConnection::verifyRequiredColumns # Could not read the database schema: %s",
                           missing.error().toUtf8().constData());
      return !strict;
    }
    if (missing->isEmpty())
      return true;
    Torvik::Trace::error("The database is missing %d column(s) that this server version requires: %s",
                         int(missing->size()), missing->join(QStringLiteral(", ")).toUtf8().constData());
    if (strict)
    {
      Torvik::Trace::error("Refusing to start. Apply the pending database migrations, or set "
                           "sql/strict-schema-verification=false in the server configuration to start with these "
                           "features broken.");
      return false;
    }
    Torvik::Trace::warning("Starting anyway because sql/strict-schema-verification is disabled. Features that use "
                           "these columns will not work.");
    return true;
  }

  bool SqlConnection::prepare(const DBMigrationLists& migrations) { return migrateDB(migrations); }

  bool SqlConnection::migrateDB(const DBMigrationLists& migrations)
  {
    for (const auto& list : migrations)
    {
      if (!list->validate(*this, nullptr))
      {
        Torvik::Trace::error("SqlConnection::migrateDB # Migration validation failed");
        setProgressMessage(QStringLiteral("Migration validation failed"));
        return false;
      }
    }
    for (const auto& list : migrations)
    {
      if (!list->migrate(*this))
      {
        Torvik::Trace::error("SqlConnection::migrateDB # Migration failed");
        setProgressMessage(QStringLiteral("Migration failed"));
        return false;
      }
    }
    return true;
  }

  QString SqlConnection::newConnectionName() { return QStringLiteral("SqlConnection%1").arg(++s_connectionCounter); }

  void SqlConnection::onIdle()
  {
    const auto now = std::chrono::steady_clock::now();
    if (now - m_d->lastGc < s_gcInterval)
      return;
    std::function<void()> gc;
    {
      Torvik::Guard guard(m_d->gcMutex);
      gc = m_d->gc;
    }
    if (m_d->lost || !hasConnection())
      return;
    // The idle check: a session lost while no user's work needs it (the
    // database stopped, the network gone) ends all database work now, as
    // the failed task of a user would, and not when someone next asks.
    QString lostError;
    if (!checkSession(lostError))
    {
      connectionLost(lostError);
      return;
    }
    if (gc)
    {
      const uint64_t failedBefore = failedStatementCount();
      QString failure;
      try
      {
        gc();
      }
      catch (const std::exception& e)
      {
        failure = QString::fromUtf8(e.what());
      }
      // A failed collection may be the first sign of a lost session (the
      // server idles, no user's work would notice): the session is probed,
      // and a lost one ends all database work now, as a failed task does.
      if (!failure.isEmpty() || failedStatementCount() != failedBefore)
      {
        QString error;
        if (hasConnection() && !checkSession(error))
        {
          connectionLost(error);
          return;
        }
        if (!failure.isEmpty())
          Torvik::Trace::error("SqlConnection::onIdle # Exception [%s]", failure.toUtf8().constData());
      }
    }
    m_d->lastGc = std::chrono::steady_clock::now();
  }

  uint64_t SqlConnection::handedResults() const { return m_d->handed.load(std::memory_order_acquire); }

  void SqlConnection::childLoop()
  {
    // Whatever the thread's work queues on the main thread is counted where
    // it is queued, whichever way it goes there (a continuation, a release).
    MainThreadExecutor::countAddsOfThisThread(&m_d->handed);
    SingleThreadExecutor::childLoop();
    MainThreadExecutor::countAddsOfThisThread(nullptr);
    // Writes sent ahead learn their outcome before the handle closes.
    if (m_d->database.isValid())
      settleWrites();
    if (m_d->lost && m_d->refused > 0)
      Torvik::Trace::error("SqlConnection::childLoop # %llu database tasks refused after the connection was lost",
                           static_cast<unsigned long long>(m_d->refused.load()));
    Torvik::Guard guard(m_d->stateMutex);
    if (!m_d->database.isValid())
      return;
    m_d->prepared.reset();
    const QString name = m_d->database.connectionName();
    m_d->database.close();
    m_d->database = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
  }
} // namespace Tandel
