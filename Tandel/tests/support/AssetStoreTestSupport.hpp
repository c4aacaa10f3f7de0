// AssetStoreTestSupport.hpp - an asset store over a temporary folder and an
// SQLite database that went through the asset migrations, and the `b3sum`
// oracle.
#pragma once

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Future.hpp>
#include <Async/Promise.hpp>
#include <TestSupport/B3sum.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

namespace TandelTest
{
  /// Gives the shared background scheduler workers (writers and imports run
  /// there); once per process.
  void ensureBackgroundWorkers();

  /// Runs `work` on the connection's thread and waits for its result.
  template <typename F>
  auto onSqlThread(Tandel::SqlConnection& connection, F work)
  {
    using R = decltype(work());
    Async::Promise<R> promise;
    auto future = promise.getFuture();
    connection.add([&work, promise = std::move(promise)]() mutable {
      try
      {
        promise.setValue(work());
      }
      catch (...)
      {
        promise.setException(std::current_exception());
      }
    });
    return std::move(future).get(std::chrono::seconds(120));
  }

  /// The hex BLAKE3 digest of a file as `b3sum` prints it.
  using TestSupport::b3sum;

  class AssetStoreFixture
  {
  public:
    /// `prepare`, when given, runs on the database thread after the
    /// migrations and before the store is made.
    explicit AssetStoreFixture(const std::function<void(AssetStoreFixture&, Tandel::SqlConnection&)>& prepare = {});
    ~AssetStoreFixture();

    QString assetDir() const;
    /// A file's path below the temporary folder (outside the store).
    QString scratch(const QString& name) const;
    /// Writes a file below the store's root (folders made) and returns its path.
    QString writeStoreFile(const QString& relative, const QByteArray& content) const;
    /// Drops the store and makes a new one over the same folder and database
    /// (a restart), after the queued statements of the old one ran.
    void reopen();
    /// Waits until the queued statements ran and the store is ready.
    void settle();
    /// Rows of a query as "a|b|c" texts.
    QStringList rows(const QString& sql);
    void exec(const QString& sql);

    QTemporaryDir dir;
    std::shared_ptr<Tandel::SqlConnection> sql;
    std::shared_ptr<Tandel::AssetStorage> store;
  };

  /// A public hash of content, with its private hash.
  struct Content
  {
    explicit Content(QByteArray bytes);
    QByteArray bytes;
    QByteArray privateHash;
    QByteArray publicHash;
  };

  /// Waits for a future on the calling thread; its value, or rethrows.
  template <typename T>
  T await(Async::Future<T>&& future)
  {
    return std::move(future).get(std::chrono::seconds(120));
  }
} // namespace TandelTest
