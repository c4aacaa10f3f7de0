// ClientAssetCacheManagerTest.cpp - the client asset cache over the asset
// store of a real in-process engine server in file mode: the rows of a new
// "assets.db" and a file of a newer format, a store whose folder is not made
// yet, a worker as the last holder, the waiting time of an asset out of use
// on a set clock, what the server's documents reference, assets held
// elsewhere, rows without a stored asset, the collections that cannot run,
// and a flush whose database cannot be opened.
#include "support/AssetStoreTestSupport.hpp"
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/assets/ClientAssetCacheManager.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>
#include <Async/ManualExecutor.hpp>
#include <Attrix/Node.hpp>
#include <Temvo/Executors.hpp>
#include <TestSupport/FailureText.hpp>
#include <TestSupport/LogCapture.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

#include <gtest/gtest.h>

#include <thread>

using namespace Tandel;
using Manager = ClientAssetCacheManager;

namespace
{
  constexpr int64_t Start = 1'800'000'000;

  using TestSupport::failureText;

  /// Rows of the file, read through a connection of the test's own.
  class Rows
  {
  public:
    explicit Rows(const QString& path)
    {
      m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("cache-test-reader"));
      m_db.setDatabaseName(path);
      EXPECT_TRUE(m_db.open()) << m_db.lastError().text().toStdString();
    }
    ~Rows()
    {
      m_db.close();
      m_db = QSqlDatabase();
      QSqlDatabase::removeDatabase(QStringLiteral("cache-test-reader"));
    }
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    QStringList select(const QString& statement)
    {
      QStringList out;
      QSqlQuery query(m_db);
      EXPECT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
      while (query.next())
      {
        QStringList row;
        for (int i = 0; i < query.record().count(); ++i)
          row << query.value(i).toString();
        out << row.join(QLatin1Char(' '));
      }
      return out;
    }
    void exec(const QString& statement)
    {
      QSqlQuery query(m_db);
      EXPECT_TRUE(query.exec(statement)) << query.lastError().text().toStdString();
    }

  private:
    QSqlDatabase m_db;
  };

  class ClientAssetCacheManagerTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      TandelTest::ensureBackgroundWorkers();
      f.useNodeTestTypes();
      ASSERT_TRUE(f.start());
      ASSERT_TRUE(f.waitUntil([&] { return f.tandel().isReady(); }));
      store = f.tandel().assetStorage();
      ASSERT_TRUE(store);
      connections = std::make_shared<ConnectionManager>(store, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
    }

    QString databasePath() const { return store->root() + QStringLiteral("/assets.db"); }

    std::shared_ptr<Manager> make(int64_t keep, std::shared_ptr<TandelServer> server)
    {
      auto manager = Manager::create(store, connections, std::move(server), keep);
      manager->setClock([this] { return now; });
      return manager;
    }

    /// Drives what a client's main thread drives (Qt events, the
    /// before-input executor, the after-update queue) until the future ends.
    template <typename V>
    bool settle(const Async::Future<V>& future)
    {
      QElapsedTimer timer;
      timer.start();
      while (!future.isReady() && timer.elapsed() < 30000)
      {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        Temvo::beforeInput()->run();
        Attrix::Node::processQueue();
        QThread::usleep(200);
      }
      return future.isReady();
    }

    std::string collect(Manager& manager, uint32_t flags = 0)
    {
      auto future = manager.collect(flags);
      EXPECT_TRUE(settle(future));
      return failureText(future);
    }

    AssetStorage::ItemPtr addAsset(int size, int seed)
    {
      QByteArray data(size, '\0');
      for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + seed * 131) & 0xff);
      auto item = TandelTest::await(store->importData(data, QStringLiteral("cached-%1.bin").arg(seed)));
      EXPECT_TRUE(item && item->verified.load());
      return item;
    }

    TandelTest::ServerFixture f{TandelTest::ServerStorage::Files};
    std::shared_ptr<AssetStorage> store;
    std::shared_ptr<ConnectionManager> connections;
    int64_t now = Start;
  };
} // namespace

// A new file gets one asset_db row (0, 0) and an empty asset_cache; a file
// whose db_compat_version is 1 is refused with the "too new" text.
TEST_F(ClientAssetCacheManagerTest, NewDatabaseAndNewerFormat)
{
  {
    auto manager = make(300, f.server);
    Rows rows(databasePath());
    EXPECT_EQ(rows.select(QStringLiteral("SELECT db_version, db_compat_version FROM asset_db")), QStringList{"0 0"});
    EXPECT_EQ(rows.select(QStringLiteral("SELECT id FROM asset_cache")), QStringList{});
    rows.exec(QStringLiteral("UPDATE asset_db SET db_compat_version = 1"));
  }
  try
  {
    make(300, f.server);
    ADD_FAILURE() << "no refusal";
  }
  catch (const std::runtime_error& error)
  {
    EXPECT_EQ(std::string(error.what()),
              "Asset DB '" + databasePath().toStdString() + "' is too new version 1, we only support version 0");
  }
}

// A manager made before its store has made its folder (the start-up pass runs
// on a background thread, and a store without a database makes none) makes
// the folder and its database file itself.
TEST_F(ClientAssetCacheManagerTest, StoreFolderNotMadeYet)
{
  QTemporaryDir scratch;
  ASSERT_TRUE(scratch.isValid());
  const QString root = scratch.filePath(QStringLiteral("later/assets"));
  auto early = AssetStorage::create(root, nullptr);
  auto manager = Manager::create(early, connections, nullptr, 300);
  EXPECT_TRUE(QFile::exists(root + QStringLiteral("/assets.db")));
  Rows rows(root + QStringLiteral("/assets.db"));
  EXPECT_EQ(rows.select(QStringLiteral("SELECT db_version, db_compat_version FROM asset_db")), QStringList{"0 0"});
}

// A manager whose last holder is a worker (a flush task) lets its connection
// manager and internal server go on the thread that made it, where their
// timers and sockets live, not on the worker.
TEST_F(ClientAssetCacheManagerTest, LastHolderOnAWorker)
{
  auto own = std::make_shared<ConnectionManager>(store, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
  std::weak_ptr<ConnectionManager> watched = own;
  auto manager = Manager::create(store, std::move(own), nullptr, 300);
  std::thread([held = std::move(manager)]() mutable { held.reset(); }).join();
  EXPECT_FALSE(watched.expired());
  EXPECT_TRUE(f.waitUntil([&] { return watched.expired(); }));
}

// With 300 s to wait: an asset first found out of use at T stays at T + 270
// and is deleted at T + 300 (store, entry and row); an asset a server
// document references loses its row and stays; one held elsewhere survives
// and keeps its entry; a row of an asset the store does not list goes.
TEST_F(ClientAssetCacheManagerTest, OutOfUseAssetsWaitThenGo)
{
  auto unused = addAsset(40'000, 1);
  auto referenced = addAsset(30'000, 2);
  auto held = addAsset(20'000, 3);
  const QByteArray unusedId = unused->publicHash;
  const QByteArray referencedId = referenced->publicHash;
  const QByteArray heldId = held->publicHash;
  const QString unusedPath = unused->filePath;
  // A store item held outside the store counts as in use: the test lets go.
  unused.reset();
  referenced.reset();
  held.reset();
  const QByteArray ghost(32, '\x42');
  {
    // Rows an earlier run left: the referenced asset's, and one of an asset
    // the store does not list.
    auto first = make(300, f.server);
    Rows rows(databasePath());
    rows.exec(
      QStringLiteral("INSERT INTO asset_cache VALUES ('%1', 1, 0)").arg(QString::fromLatin1(referencedId.toHex())));
    rows.exec(QStringLiteral("INSERT INTO asset_cache VALUES ('%1', 0, 5)").arg(QString::fromLatin1(ghost.toHex())));
  }
  auto document = AssetTest::storeDocument(f, generateUuid(), referencedId);
  ASSERT_TRUE(f.flushStorage());

  auto manager = make(300, f.server);
  EXPECT_TRUE(manager->entry(ghost, nullptr, nullptr));
  ASSERT_EQ(collect(*manager), "ok");
  bool open = true;
  int64_t lastUsed = 0;
  ASSERT_TRUE(manager->entry(unusedId, &open, &lastUsed));
  EXPECT_FALSE(open);
  EXPECT_EQ(lastUsed, Start);
  EXPECT_FALSE(manager->entry(referencedId, nullptr, nullptr));
  EXPECT_FALSE(manager->entry(ghost, nullptr, nullptr));
  {
    Rows rows(databasePath());
    QStringList expected{QString::fromLatin1(unusedId.toHex()) + QStringLiteral(" 0 %1").arg(Start),
                         QString::fromLatin1(heldId.toHex()) + QStringLiteral(" 0 %1").arg(Start)};
    expected.sort();
    QStringList stored = rows.select(QStringLiteral("SELECT id, currently_open, last_used FROM asset_cache"));
    stored.sort();
    EXPECT_EQ(stored, expected);
  }

  now = Start + 270;
  ASSERT_EQ(collect(*manager), "ok");
  EXPECT_TRUE(store->item(unusedId));

  now = Start + 300;
  auto keep = store->item(heldId);
  ASSERT_EQ(collect(*manager), "ok");
  EXPECT_FALSE(store->item(unusedId));
  EXPECT_FALSE(manager->entry(unusedId, nullptr, nullptr));
  EXPECT_TRUE(store->item(referencedId));
  EXPECT_TRUE(store->item(heldId));
  EXPECT_TRUE(manager->entry(heldId, nullptr, nullptr));
  {
    Rows rows(databasePath());
    EXPECT_EQ(rows.select(QStringLiteral("SELECT id FROM asset_cache")),
              QStringList{QString::fromLatin1(heldId.toHex())});
  }
  EXPECT_TRUE(f.waitUntil([&] { return !QFile::exists(unusedPath); }));
}

// Collections that cannot run fail with their kind and text: no internal
// server, one on PostgreSQL (both for good), and one while another runs.
TEST_F(ClientAssetCacheManagerTest, CollectionsThatCannotRun)
{
  auto alone = make(0, nullptr);
  auto refused = alone->collect(0);
  ASSERT_TRUE(settle(refused));
  EXPECT_EQ(failureText(refused), "Internal server is not running");
  EXPECT_TRUE(refused.result().exception().is<Manager::PermanentGcError>());

  TandelTest::ServerFixture postgres{TandelTest::ServerStorage::Postgres};
  ASSERT_TRUE(postgres.start());
  ASSERT_TRUE(postgres.waitUntil([&] { return postgres.tandel().isReady(); }));
  auto onPostgres = make(0, postgres.server);
  auto notJson = onPostgres->collect(0);
  ASSERT_TRUE(settle(notJson));
  EXPECT_EQ(failureText(notJson), "Internal server is not using JSON storage");
  EXPECT_TRUE(notJson.result().exception().is<Manager::PermanentGcError>());

  auto manager = make(0, f.server);
  auto first = manager->collect(0);
  auto second = manager->collect(0);
  ASSERT_TRUE(second.isReady());
  EXPECT_EQ(failureText(second), "GC is already running");
  EXPECT_TRUE(second.result().exception().is<Manager::TemporaryGcError>());
  ASSERT_TRUE(settle(first));
  EXPECT_EQ(failureText(first), "ok");
}

// A flush whose thread cannot open the database still ends its collection:
// the collection fails with the open failure, and the next one runs.
TEST_F(ClientAssetCacheManagerTest, FlushWithoutItsDatabaseStillEnds)
{
  TestSupport::LogCapture log;
  addAsset(10'000, 4);
  auto manager = make(300, f.server);
  ASSERT_TRUE(QFile::rename(databasePath(), databasePath() + QStringLiteral(".moved")));
  ASSERT_TRUE(QDir().mkpath(databasePath()));
  const std::string failed = collect(*manager);
  EXPECT_EQ(failed.rfind("Failed to open SQLite DB '" + databasePath().toStdString() + "'", 0), 0u) << failed;
  now = Start + 10;
  EXPECT_NE(collect(*manager), "GC is already running");
}
