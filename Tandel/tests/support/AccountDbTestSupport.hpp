// AccountDbTestSupport.hpp - an SQL connection with the core schema on either
// store of the account tables: a fresh database of the test run's PostgreSQL
// cluster, or the SQLite user database in a temporary folder.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Promise.hpp>

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <chrono>
#include <memory>

namespace TandelTest
{
  enum class AccountStore
  {
    Postgres,
    Sqlite,
  };

  /// "Postgres" or "Sqlite", for test names.
  const char* accountStoreName(AccountStore store);

  /// The connection is made and migrated by `open`; it is destroyed before
  /// the database or folder it uses.
  class AccountDb
  {
  public:
    explicit AccountDb(AccountStore store);
    ~AccountDb();

    /// Sets the database's own time zone (PostgreSQL) before `open`.
    void setDatabaseTimeZone(const QString& zone);
    /// True when the connection started and the migrations ran.
    [[nodiscard]] bool open();
    [[nodiscard]] const std::shared_ptr<Tandel::SqlConnection>& connection() const { return connection_; }

    /// Runs `work` on the database thread and waits for its result.
    template <typename F>
    auto onThread(F work)
    {
      using R = decltype(work());
      Async::Promise<R> promise;
      auto future = promise.getFuture();
      connection_->add([&work, promise = std::move(promise)]() mutable { promise.setValue(work()); });
      return std::move(future).get(std::chrono::seconds(60));
    }
    /// Runs one statement on the database thread: the first column of the
    /// first row as text ("" without rows), or "ERROR: " and the error text.
    QString exec(const QString& sql, const QVariantList& values = {});

    AccountStore store;

  private:
    std::unique_ptr<TestDatabase> database_;
    QTemporaryDir dir_;
    std::shared_ptr<Tandel::SqlConnection> connection_;
  };
} // namespace TandelTest
