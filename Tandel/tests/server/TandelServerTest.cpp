// TandelServerTest.cpp - the engine server object: start and stop on both
// storage modes, the listener, failed starts, the internal server and the
// connection ids.
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/sql/DBMigration.hpp>
#include <Tandel/sql/DBMigrationList.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <Torvik/platform/VersionString.hpp>
#include <Torvik/thread/Thread.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  class ServerStart : public testing::TestWithParam<ServerStorage>
  {};

  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info) { return storageName(info.param); }

  /// A schema step that renames the documents table away, so that the
  /// listing of stored documents fails after a successful migration.
  class HideDocumentsTable : public DBMigration
  {
  public:
    HideDocumentsTable() : DBMigration(QStringLiteral("test_break_listing"), 1) {}
    bool migrate(SqlConnection& connection) override
    {
      return applyCommands(connection, {QStringLiteral("ALTER TABLE documents RENAME TO documents_hidden")},
                           "hide documents");
    }
  };

  std::shared_ptr<DBMigrationList> hideDocumentsTable()
  {
    auto list = std::make_shared<DBMigrationList>();
    list->addMigration(std::make_shared<HideDocumentsTable>());
    return list;
  }
} // namespace

// A started server listens on 127.0.0.1 at the port it reports, has its
// store and user services, and a stop closes the listener and drops store
// and connection.
TEST_P(ServerStart, StartsListensAndStops)
{
  LogCapture log;
  ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  auto& server = *fixture.server;
  EXPECT_TRUE(server.isReady());
  EXPECT_TRUE(server.isStartupListingDone());
  EXPECT_FALSE(server.isInternalServer());
  EXPECT_FALSE(server.useCanvasPasswords());
  EXPECT_EQ(server.numberOfOpenServerSockets(), 1);
  ASSERT_NE(fixture.port(), 0);
  EXPECT_NE(server.db(), nullptr);
  EXPECT_NE(server.sqlConnection(), nullptr);
  EXPECT_NE(server.userManager(), nullptr);
  EXPECT_NE(server.authHandler(), nullptr);
  EXPECT_NE(server.assetStorage(), nullptr);
  EXPECT_NE(server.permissionManager(), nullptr);
  EXPECT_TRUE(server.migrations().isEmpty());
  EXPECT_NE(server.documentTypes()->documentType("server-test"), nullptr);
  if (GetParam() == ServerStorage::Files)
  {
    EXPECT_TRUE(QFile::exists(QDir(fixture.settings.jsonStorageRootDir()).filePath(QStringLiteral("users.db"))));
  }

  // The kernel completes the connection on the listening socket.
  QTcpSocket socket;
  bool connected = false;
  QObject::connect(&socket, &QTcpSocket::connected, [&] { connected = true; });
  socket.connectToHost(QStringLiteral("127.0.0.1"), fixture.port());
  EXPECT_TRUE(fixture.waitUntil([&] { return connected; }));

  server.stop();
  EXPECT_EQ(server.numberOfOpenServerSockets(), 0);
  EXPECT_EQ(server.listeningPort(), 0);
  EXPECT_EQ(server.db(), nullptr);
  EXPECT_EQ(server.sqlConnection(), nullptr);
  EXPECT_EQ(server.userManager(), nullptr);
  EXPECT_EQ(server.authHandler(), nullptr);
  EXPECT_TRUE(server.connections().isEmpty());
  EXPECT_FALSE(server.isReady());
  server.stop();

  QTcpSocket late;
  late.connectToHost(QStringLiteral("127.0.0.1"), fixture.port());
  EXPECT_FALSE(late.waitForConnected(2000));
}

// A second start of the same storage finds what the first one stored: the
// built-in accounts are made once and stay.
TEST_P(ServerStart, BuiltInAccountsExist)
{
  LogCapture log;
  ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  auto users = fixture.server->userManager();
  for (int32_t id : {UserManager::systemUserId(), UserManager::guestUserId()})
  {
    auto found = users->findUserById(id);
    ASSERT_TRUE(fixture.settle(found));
    ASSERT_TRUE(found.hasValue()) << found.result().exception().what();
    EXPECT_EQ(found.value().id, id);
  }
  // Only an internal server has the internal server user.
  auto internal = users->findUserById(UserManager::internalServerUserId());
  ASSERT_TRUE(fixture.settle(internal));
  EXPECT_TRUE(internal.hasException());

  fixture.server.reset();
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  auto guest = fixture.server->userManager()->findUserById(UserManager::guestUserId());
  ASSERT_TRUE(fixture.settle(guest));
  EXPECT_TRUE(guest.hasValue());
}

// Started, used by a client that logs in, and stopped 200 times over the same
// store: when the test lets go of the server after its stop, nothing else
// holds it any more (no task on the database thread, the store's thread or
// the background scheduler keeps it), so it is destroyed there and then, on
// its own thread, each time. A task that took a reference for a moment and
// dropped the last one on its own thread is reported by the server's release,
// which the log shows.
TEST_P(ServerStart, RepeatedStartAndStopEndOnTheServersThread)
{
  LogCapture log;
  ServerFixture fixture(GetParam());
  for (int round = 0; round < 200; ++round)
  {
    SCOPED_TRACE(round);
    ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
    ASSERT_TRUE(fixture.addTcpClient()) << "round " << round;
    fixture.server->stop();
    fixture.dropClients();
    const std::weak_ptr<TandelServer> weak = fixture.server;
    fixture.server.reset();
    ASSERT_TRUE(weak.expired()) << "something still holds the stopped server";
    ASSERT_EQ(TandelServer::totalServerCount(), 0) << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
    ASSERT_FALSE(log.contains(Torvik::Trace::ERROR, QStringLiteral("TandelServer::release #")))
      << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
  }
}

// A last reference dropped on another thread does not destroy the server
// there: the error names that thread, and the server goes once its own thread
// runs its events, on that thread.
TEST(ServerRelease, LastReferenceOnAnotherThreadIsDestroyedOnTheServersThread)
{
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  std::shared_ptr<TandelServer> server = TandelServer::create(fixture.settings, {});
  ASSERT_EQ(TandelServer::totalServerCount(), 1);
  std::thread other([held = std::move(server)]() mutable {
    Torvik::Thread::setCurrentThreadName(QStringLiteral("ReleaseTest"));
    held.reset();
  });
  other.join();
  EXPECT_EQ(TandelServer::totalServerCount(), 1) << "destroyed on the releasing thread";
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                           QStringLiteral("TandelServer::release # The last reference to the server was dropped on "
                                          "thread ReleaseTest; the server is destroyed on its own thread instead")));
  EXPECT_TRUE(fixture.waitUntil([] { return TandelServer::totalServerCount() == 0; }));
  EXPECT_FALSE(log.contains(Torvik::Trace::ERROR, QStringLiteral("TandelServer::~TandelServer #")));
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerStart, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);

// Every failed start says why, is not ready, and leaves no listener behind.
TEST(ServerStartFailure, ClosesTheListener)
{
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost));
  struct Row
  {
    const char* name;
    ServerStorage storage;
    std::function<void(ServerFixture&)> prepare;
    QString error;
  } const rows[] = {
    {"no storage mode", ServerStorage::Files,
     [](ServerFixture& f) {
       f.settings.setJsonStorageEnabled(false);
       f.settings.setSqlEnabled(false);
     },
     QStringLiteral("TandelServer::start # No storage is enabled: set \"sql/enabled\" or \"json-storage/enabled\"")},
    {"port taken", ServerStorage::Files, [&](ServerFixture& f) { f.settings.setTcpPort(taken.serverPort()); },
     QStringLiteral("TandelServer::start # Opening TCP server at tcp://127.0.0.1:%1 failed").arg(taken.serverPort())},
    {"missing document-type folder", ServerStorage::Files,
     [](ServerFixture& f) { f.settings.setDocumentTypeDirectory(f.dir.filePath(QStringLiteral("none"))); },
     QStringLiteral("Could not load document types from \"%1\"")},
    {"document-type folder without types", ServerStorage::Files,
     [](ServerFixture& f) {
       QDir().mkpath(f.dir.filePath(QStringLiteral("empty")));
       f.settings.setDocumentTypeDirectory(f.dir.filePath(QStringLiteral("empty")));
     },
     QStringLiteral("Could not load document types from \"%1\"")},
    {"SQL on a SQLite connection", ServerStorage::Postgres,
     [](ServerFixture& f) { f.sqlConnection = std::make_shared<SqliteConnection>(f.dir.filePath("users.db")); },
     QStringLiteral("Only PSQL is currently supported")},
    {"undefined required type", ServerStorage::Postgres,
     [](ServerFixture& f) { f.settings.setSqlDocumentTypes({QStringLiteral("client-state"), QStringLiteral("nope")}); },
     QStringLiteral("Required document type \"nope\" is not defined")},
    {"database missing", ServerStorage::Postgres,
     [](ServerFixture& f) { f.settings.setSqlDatabaseName(QStringLiteral("no_such_database")); },
     QStringLiteral("Could not connect to database")},
    {"listing fails", ServerStorage::Postgres, [](ServerFixture& f) { f.migrations = {hideDocumentsTable()}; },
     QStringLiteral("TandelServer::start # Could not list the stored documents: ")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    LogCapture log;
    ServerFixture fixture(row.storage);
    row.prepare(fixture);
    const QString error = row.error.contains(QLatin1String("%1"))
                            ? row.error.arg(fixture.settings.documentTypeDirectories().value(0))
                            : row.error;
    EXPECT_FALSE(fixture.start());
    EXPECT_FALSE(fixture.server->isReady());
    EXPECT_EQ(fixture.server->numberOfOpenServerSockets(), 0);
    EXPECT_EQ(fixture.server->authHandler(), nullptr);
    const QStringList errors = log.texts(Torvik::Trace::ERROR);
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const QString& text) { return text.startsWith(error); }))
      << "expected " << error.toStdString() << "\n got " << errors.join('\n').toStdString();
  }
}

// A server started inside another program has no listener and no
// authentication handler; it is ready once the listing completed and it is
// the only kind of server with the internal server user.
TEST(ServerStartInternal, ReadyAfterListing)
{
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  fixture.assetStorage = AssetStorage::create(fixture.dir.filePath(QStringLiteral("assets")), nullptr);
  fixture.sqlConnection = std::make_shared<SqliteConnection>(fixture.dir.filePath(QStringLiteral("internal.db")));
  // startInternal reads its types from the installed folder; the tests'
  // one stands in for it.
  auto& server = fixture.make();
  auto client = Brisko::TransportManagerThreadToThread::create("client");
  auto serverEnd = Brisko::TransportManagerThreadToThread::create("server");
  client->setPeer(serverEnd);
  const bool started = server.startInternal(serverEnd, fixture.dir.filePath(QStringLiteral("internal")), true);
  if (!started)
  {
    // Without installed document types the internal start stops at them,
    // after the accounts were made.
    EXPECT_TRUE(log.contains(QStringLiteral("TandelServer::startInternal # Could not load document types from")));
  }
  else
  {
    EXPECT_TRUE(fixture.waitUntil([&] { return server.isReady(); }));
  }
  EXPECT_TRUE(server.isInternalServer());
  EXPECT_TRUE(server.useCanvasPasswords());
  EXPECT_EQ(server.numberOfOpenServerSockets(), 0);
  EXPECT_EQ(server.authHandler(), nullptr);
  ASSERT_NE(server.userManager(), nullptr);
  EXPECT_TRUE(server.userManager()->isInternalServer());
  auto internal = server.userManager()->findUserById(UserManager::internalServerUserId());
  ASSERT_TRUE(fixture.settle(internal));
  ASSERT_TRUE(internal.hasValue()) << internal.result().exception().what();
  EXPECT_TRUE(internal.value().admin);
}

// The internal start refuses to run without what it needs.
TEST(ServerStartInternal, NeedsAssetStoreAndConnection)
{
  LogCapture log;
  ServerFixture fixture(ServerStorage::Files);
  EXPECT_FALSE(fixture.make().startInternal(nullptr, fixture.dir.path(), false));
  EXPECT_TRUE(log.contains(QStringLiteral("Failed to start internal server, TandelServer requires AssetStorage")));
  fixture.server.reset();
  fixture.assetStorage = AssetStorage::create(fixture.dir.filePath(QStringLiteral("assets")), nullptr);
  EXPECT_FALSE(fixture.make().startInternal(nullptr, fixture.dir.path(), false));
  EXPECT_TRUE(log.contains(QStringLiteral("Failed to start internal server, TandelServer requires SqlConnection")));
}

// Connection ids come from one process-wide counter: each is one more than
// the last, and threads asking at once never get the same id.
TEST(TandelServerObject, ConnectionIdsIncrease)
{
  const uint32_t first = TandelServer::newConnectionId();
  EXPECT_GE(first, 1u);
  EXPECT_EQ(TandelServer::newConnectionId(), first + 1);

  std::vector<std::vector<uint32_t>> perThread(4);
  std::vector<std::thread> threads;
  for (auto& ids : perThread)
    threads.emplace_back([&ids] {
      for (int i = 0; i < 1000; ++i)
        ids.push_back(TandelServer::newConnectionId());
    });
  for (auto& thread : threads)
    thread.join();
  std::set<uint32_t> all;
  for (const auto& ids : perThread)
    all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_GT(*all.begin(), first + 1);
}

// A fresh server: nothing made yet; the live count follows the objects.
TEST(TandelServerObject, FreshServerAndCount)
{
  const int before = TandelServer::totalServerCount();
  {
    auto server = TandelServer::create(Settings(), {});
    EXPECT_EQ(TandelServer::totalServerCount(), before + 1);
    EXPECT_FALSE(server->isReady());
    EXPECT_EQ(server->documents(), nullptr);
    EXPECT_EQ(server->db(), nullptr);
    EXPECT_EQ(server->userManager(), nullptr);
    EXPECT_EQ(server->authHandler(), nullptr);
    EXPECT_EQ(server->numberOfConnections(), 0);
    EXPECT_EQ(server->numberOfOpenServerSockets(), 0);
    EXPECT_EQ(server->numberOfDocumentsInRAM(), 0);
    EXPECT_EQ(server->serverVersion().str(), QStringLiteral("26.4.0"));
    EXPECT_EQ(TandelServer::defaultAssetPath(), TandelServer::defaultRootPath() + QStringLiteral("/assets"));
  }
  EXPECT_EQ(TandelServer::totalServerCount(), before);
}

// The flush barrier answers only after the store's thread ran what was
// queued before it.
TEST_P(ServerStart, StorageFlushWaitsForQueuedWork)
{
  LogCapture log;
  ServerFixture fixture(GetParam());
  ASSERT_TRUE(fixture.start()) << log.texts().join('\n').toStdString();
  std::atomic<bool> ran{false};
  Async::Executor* storageExecutor = fixture.server->db()->storageExecutor();
  storageExecutor->add([&ran] {
    // Time is what this checks: a barrier answering within the held time finds ran still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ran = true;
  });
  auto flushed = fixture.server->whenStorageFlushed();
  ASSERT_TRUE(fixture.settle(flushed));
  EXPECT_TRUE(ran.load());
}
