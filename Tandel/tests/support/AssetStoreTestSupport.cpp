// AssetStoreTestSupport.cpp - the asset store fixture.
#include "support/AssetStoreTestSupport.hpp"

#include "support/SqlRowsTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <mutex>
#include <stdexcept>

namespace TandelTest
{
  // Sets up an asset store on a temporary folder and an SQLite connection, and lets tests reach
  // the database through that connection's thread. Construction runs in a fixed order: workers,
  // migrations, `prepare`, then the store. `settle` is the barrier between test and store;
  // `reopen` and the destructor call it before they let the store go.
  void ensureBackgroundWorkers()
  {
    static std::once_flag once;
    static std::shared_ptr<Torvik::BGThread> scheduler;
    std::call_once(once, [] {
      scheduler = Torvik::BGThread::instance();
      // A scheduler that already has threads keeps them; only one with none is started here.
      if (scheduler->threads() == 0)
        scheduler->run(4);
    });
  }


  AssetStoreFixture::AssetStoreFixture(const std::function<void(AssetStoreFixture&, Tandel::SqlConnection&)>& prepare)
  {
    ensureBackgroundWorkers();
    sql = std::make_shared<Tandel::SqliteConnection>(dir.filePath(QStringLiteral("assets.db")));
    if (!sql->init(Tandel::Settings(), {Tandel::assetMigrationsSqlite(QString(), assetDir())}))
      throw std::runtime_error("the asset database did not open");
    if (prepare)
      onSqlThread(*sql, [&] {
        prepare(*this, *sql);
        // `onSqlThread` passes the result on to a promise, so the lambda has to return something;
        // the value itself is ignored. An exception from `prepare` is rethrown here and ends
        // construction before a store exists.
        return true;
      });
    store = Tandel::AssetStorage::create(assetDir(), sql);
  }

  AssetStoreFixture::~AssetStoreFixture()
  {
    // A test may have reset `store` itself, and `settle` dereferences it.
    if (store)
      settle();
    store.reset();
    sql.reset();
  }

  QString AssetStoreFixture::assetDir() const { return dir.filePath(QStringLiteral("assets")); }

  QString AssetStoreFixture::scratch(const QString& name) const { return dir.filePath(name); }

  QString AssetStoreFixture::writeStoreFile(const QString& relative, const QByteArray& content) const
  {
    const QString path = assetDir() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as a failure too. The file is closed when `file` leaves scope, so the
    // returned path names a finished file.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
      throw std::runtime_error("could not write a store file");
    return path;
  }

  void AssetStoreFixture::settle()
  {
    // `item` waits for the start-up pass; the statement after it waits for
    // everything queued before.
    (void)store->item(QByteArray(32, '\0'));
    onSqlThread(*sql, [] { return true; });
  }

  void AssetStoreFixture::reopen()
  {
    settle();
    store.reset();
    store = Tandel::AssetStorage::create(assetDir(), sql);
    // The new store has a start-up pass of its own, which is over when this returns.
    settle();
  }

  QStringList AssetStoreFixture::rows(const QString& text)
  {
    return rowsOf(*sql, text, QStringLiteral("|"), QStringLiteral("NULL"));
  }

  void AssetStoreFixture::exec(const QString& text)
  {
    onSqlThread(*sql, [&] {
      QSqlQuery query(sql->db());
      if (!query.exec(text))
        throw std::runtime_error("statement failed: " + text.toStdString());
      return true;
    });
  }

  // Members initialise in declaration order, which the hashes rely on: `content` is moved from by
  // then, so `privateHash` reads `bytes`, and `publicHash` is the hash of `privateHash`, not of
  // the content.
  Content::Content(QByteArray content)
    : bytes(std::move(content)), privateHash(Torvik::Blake3::hash(bytes)), publicHash(Torvik::Blake3::hash(privateHash))
  {
  }
} // namespace TandelTest
