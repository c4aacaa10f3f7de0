// ServerStartTest.cpp - the server started through the core on both storage
// modes: the data model's schema versions, the start-up log, the reported
// version, changes kept over a restart, and the drains of the stop.
#include "support/CoreTestSupport.hpp"

#include <ZorvTessaryServerLib/TessaryServer.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/Node.hpp>
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>

namespace
{
  using CoreTest::ConfigFixture;
  using CoreTest::Storage;

  /// Waits on the event loop for the future; true when it holds a value.
  template <typename T>
  bool settle(Async::Future<T>& future)
  {
    return TestSupport::waitUntil([&] { return future.isReady(); }, 60000) && future.hasValue();
  }

  bool waitForFolderTree(Tandel::TandelServer& engine)
  {
    if (!engine.serverIndex())
      return false;
    auto ready = engine.serverIndex()->whenReady();
    return settle(ready);
  }

  QByteArray textBytes(Tandel::ServerDocument* document, const QString& text)
  {
    Attrix::AttributeT<QString> value;
    value = text;
    return Tandel::ServerAttributeSimple::createAttr(document, "title", value)->serializedValue();
  }

  /// A canvas with a titled root stored through the engine's store; the
  /// title attribute is returned for later changes.
  std::shared_ptr<Tandel::ServerDocument> storeCanvas(const std::shared_ptr<Tandel::TandelServer>& engine,
                                                      const QByteArray& id,
                                                      std::shared_ptr<Tandel::ServerAttributeSimple>& title)
  {
    auto document = Tandel::ServerDocument::create(*engine->typeRegistry(), engine);
    document->setDocumentId(id);
    document->setDocumentName(QStringLiteral("Kept canvas"));
    document->setDocumentType("zorv-tessary");
    document->setNodeTypes(engine->documents()->documentTypes().documentType("zorv-tessary"));
    auto root = std::make_shared<Tandel::ServerNode>(document.get());
    root->setGuid(Tandel::generateUuid());
    root->setName("root");
    root->setTypeName("tessary_shared_canvas");
    Attrix::AttributeT<QString> value;
    value = QStringLiteral("first title");
    title = Tandel::ServerAttributeSimple::createAttr(document.get(), "title", value);
    root->addChildAttribute(title, false);
    (void)document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    // Listed as a new canvas of a client is: the registry keeps it, the
    // store writes it.
    if (!engine->documents()->addDocument(document, true))
      return nullptr;
    auto stored = engine->whenStorageFlushed();
    if (!settle(stored))
      return nullptr;
    return document;
  }

  class StartFixture
  {
  public:
    explicit StartFixture(Storage storage) : config(storage) {}

    /// A new server object on the configuration, initialised and started.
    ::testing::AssertionResult startServer()
    {
      server = std::make_unique<TessaryServer::TessaryServer>(QFileInfo(config.path()));
      if (!server->init())
        return ::testing::AssertionFailure() << "init failed:\n" << log.texts().join('\n').toStdString();
      if (!server->start())
        return ::testing::AssertionFailure() << "start failed:\n" << log.texts().join('\n').toStdString();
      if (!waitForFolderTree(*server->tandelServer()))
        return ::testing::AssertionFailure() << "no folder tree:\n" << log.texts().join('\n').toStdString();
      return ::testing::AssertionSuccess();
    }

    void stopServer()
    {
      server->stop();
      server.reset();
    }

    TestSupport::LogCapture log;
    ConfigFixture config;
    std::unique_ptr<TessaryServer::TessaryServer> server;
  };
} // namespace

// A fresh PostgreSQL database started through the core reaches the engine's
// core schema and the data model's four modules, with none of the engine's
// interim modules; the engine reports the product version.
TEST(ServerStart, FreshDatabaseReachesTheDataModelVersions)
{
  StartFixture f(Storage::Postgres);
  ASSERT_TRUE(f.startServer());
  const TandelTest::TestDatabase& db = *f.config.database;
  const struct
  {
    const char* module;
    const char* version;
  } expected[] = {{"core", "18"},
                  {"quillon_actions", "4"},
                  {"server_indexes", "5"},
                  {"tessary_data_model", "33"},
                  {"client_states", "2"}};
  for (const auto& row : expected)
  {
    SCOPED_TRACE(row.module);
    EXPECT_EQ(db.exec(QStringLiteral("SELECT version FROM wideshare_module_versions WHERE table_name = '%1'")
                        .arg(QLatin1String(row.module))),
              QLatin1String(row.version));
  }
  EXPECT_EQ(db.exec(QStringLiteral("SELECT count(*) FROM wideshare_module_versions")), QStringLiteral("5"));
  EXPECT_EQ(f.server->tandelServer()->serverVersion().str(), QStringLiteral("26.09.5"));
  EXPECT_EQ(db.exec(QStringLiteral("SELECT count(*) FROM server_indexes")), QStringLiteral("1"));
  EXPECT_EQ(db.exec(QStringLiteral("SELECT count(*) FROM quillon_action_maps")), QStringLiteral("1"));
  f.stopServer();
}

// The start logs its steps in order, each with the seconds since it began,
// never going back.
TEST(ServerStart, StartupLogInOrder)
{
  StartFixture f(Storage::Files);
  ASSERT_TRUE(f.startServer());
  static const QRegularExpression line(QStringLiteral("^\\[STARTUP (\\d+\\.\\d{3})s\\] (.*)$"));
  QStringList steps;
  double last = 0;
  for (const Torvik::Trace::Message& message : f.log.messages())
  {
    if (!message.text.startsWith(QLatin1String("[STARTUP")))
      continue;
    EXPECT_EQ(message.severity, Torvik::Trace::INFO);
    const QRegularExpressionMatch match = line.match(message.text);
    ASSERT_TRUE(match.hasMatch()) << message.text.toStdString();
    const double seconds = match.captured(1).toDouble();
    EXPECT_GE(seconds, last);
    last = seconds;
    steps << match.captured(2);
  }
  EXPECT_EQ(
    steps, (QStringList{"TessaryServerCore::start entered", "TandelServer::create returned (schema migrations checked)",
                        "TandelServer::start returned (DB connected, schemas verified)",
                        "start complete (no reverse proxy configured)"}));
  f.stopServer();
  EXPECT_TRUE(f.log.contains(Torvik::Trace::INFO, "Shutting down Zorv Tessary server"));
}

namespace
{
  class ServerRestart : public ::testing::TestWithParam<Storage>
  {};
} // namespace

// A canvas stored and then changed just before the stop is there after a
// restart, with the change, on either storage; the second start migrates
// nothing.
TEST_P(ServerRestart, ChangeMadeBeforeStopIsThereAfterRestart)
{
  StartFixture f(GetParam());
  ASSERT_TRUE(f.startServer());
  const QByteArray id = Tandel::generateUuid();
  std::shared_ptr<Tandel::ServerAttributeSimple> title;
  {
    std::shared_ptr<Tandel::ServerDocument> canvas = storeCanvas(f.server->tandelServer(), id, title);
    ASSERT_TRUE(canvas) << f.log.texts().join('\n').toStdString();
    // The change goes to the store as a client's change would; nothing
    // waits for it before the stop.
    ASSERT_TRUE(title->setSerializedValue(textBytes(canvas.get(), QStringLiteral("changed title")),
                                          Tandel::ServerAttribute::ServerClientId));
  }
  title.reset();
  f.stopServer();

  f.log.clear();
  ASSERT_TRUE(f.startServer());
  EXPECT_FALSE(f.log.contains("needs to be migrated"));
  const auto engine = f.server->tandelServer();
  const std::shared_ptr<Tandel::ServerDocument> again = engine->documents()->findDocumentById(id);
  ASSERT_TRUE(again) << f.log.texts().join('\n').toStdString();
  EXPECT_EQ(again->documentName(), QStringLiteral("Kept canvas"));
  again->ensureLoading();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return again->rootNode() && !again->dataBaseLoadingInProgress(); }, 60000));
  const auto stored = again->rootNode()->childAttribute("title");
  ASSERT_TRUE(stored && stored->asSimpleAttribute());
  EXPECT_EQ(stored->asSimpleAttribute()->stringValue(), std::optional<QString>(QStringLiteral("changed title")));
  f.stopServer();
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerRestart, ::testing::Values(Storage::Files, Storage::Postgres),
                         [](const auto& info) { return std::string(CoreTest::storageName(info.param)); });

namespace
{
  class ServerStopDrain : public ::testing::TestWithParam<Storage>
  {};
} // namespace

// The stop lets the database thread run what was queued before it and
// then the main-thread work that this queued, while the engine still
// listens: their answers still reach the clients.
TEST_P(ServerStopDrain, QueuedDatabaseWorkRunsBeforeTheEngineStops)
{
  StartFixture f(GetParam());
  ASSERT_TRUE(f.startServer());
  const auto engine = f.server->tandelServer();
  std::atomic<bool> databaseTaskRan{false};
  int socketsWhenAnswered = -1;
  const std::shared_ptr<Async::Executor> mainExecutor = engine->mainThreadExecutor();
  Tandel::TandelServer* raw = engine.get();
  engine->sqlConnection()->add([&, mainExecutor, raw] {
    // Still running when the stop has begun, so the stop has to drain it.
    QElapsedTimer waited;
    waited.start();
    while (!f.log.contains(QStringLiteral("Shutting down Zorv Tessary server")) && waited.elapsed() < 30000)
      QThread::yieldCurrentThread();
    EXPECT_TRUE(f.log.contains(QStringLiteral("Shutting down Zorv Tessary server"))) << "the stop did not begin";
    databaseTaskRan = true;
    mainExecutor->add([&, raw] { socketsWhenAnswered = raw->numberOfOpenServerSockets(); });
  });
  f.stopServer();
  EXPECT_TRUE(databaseTaskRan);
  EXPECT_EQ(socketsWhenAnswered, 1);
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerStopDrain, ::testing::Values(Storage::Files, Storage::Postgres),
                         [](const auto& info) { return std::string(CoreTest::storageName(info.param)); });

// The engine's lost database reaches the core's owner as the core's signal;
// the core keeps running, the owner decides.
TEST(ServerStart, LostDatabaseIsPassedOnAsASignal)
{
  StartFixture f(Storage::Files);
  ASSERT_TRUE(f.startServer());
  int failures = 0;
  QObject::connect(f.server.get(), &TessaryServer::TessaryServerCore::databaseConnectionFailure,
                   [&failures] { ++failures; });
  emit f.server->tandelServer()->databaseConnectionFailure();
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(f.server->tandelServer());
  f.stopServer();
}

// A settings update of the running engine reaches the core's own settings,
// so that texts built later carry it.
TEST(ServerStart, SettingsUpdateReachesTheCore)
{
  StartFixture f(Storage::Files);
  ASSERT_TRUE(f.startServer());
  Tandel::Settings changed = f.server->tandelServer()->settings();
  changed.setServerName(QStringLiteral("Renamed server"));
  ASSERT_TRUE(f.server->tandelServer()->updateSettings(changed).has_value());
  EXPECT_EQ(f.server->settings().serverName(), QStringLiteral("Renamed server"));
  f.stopServer();
}

// The server object runs the node after-update queue while it runs, whatever
// program hosts it, and no longer after its stop.
TEST(ServerStart, NodeQueueRunsWhileTheServerRuns)
{
  StartFixture f(Storage::Files);
  ASSERT_TRUE(f.startServer());
  bool ranWhileRunning = false;
  Attrix::Node::invokeAfterUpdate([&ranWhileRunning] { ranWhileRunning = true; });
  EXPECT_TRUE(TestSupport::waitUntil([&] { return ranWhileRunning; }, 5000));
  f.stopServer();

  bool ranAfterStop = false;
  Attrix::Node::invokeAfterUpdate([&ranAfterStop] { ranAfterStop = true; });
  // Five periods of the timer pass without the item being taken.
  EXPECT_FALSE(TestSupport::waitUntil([&] { return ranAfterStop; }, 50));
  EXPECT_EQ(Attrix::Node::processQueue(), 1);
  EXPECT_TRUE(ranAfterStop);
}
