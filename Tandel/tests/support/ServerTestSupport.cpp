// ServerTestSupport.cpp - the engine server under test.
#include "support/ServerTestSupport.hpp"

#include "support/DocumentTablesTestSupport.hpp"
#include "support/NodeTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

namespace TandelTest
{
  const char* storageName(ServerStorage storage) { return storage == ServerStorage::Files ? "Files" : "Postgres"; }

  // The table made here carries the name that testRootType returns for "server-test", so a change
  // of one needs the same change in the other.
  QString writeTestDocumentTypes(const QString& folder)
  {
    QDir().mkpath(folder);
    QFile file(QDir(folder).filePath(QStringLiteral("server-test.sql")));
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
      file.write("-- the document type of the server tests\n"
                 "CREATE TABLE server_test_items (\n"
                 "  title text,\n"
                 "  count integer\n"
                 ") INHERITS (nodes);\n");
    return folder;
  }

  // The general rule turns hyphens into underscores and wraps the result, so "my-notes" becomes
  // "manage_my_notes_items". The three names handled first don't follow that pattern.
  QByteArray testRootType(const QByteArray& documentType)
  {
    if (documentType == "server-test")
      return "server_test_items";
    // The folder tree and canvases use the installation's own node types.
    if (documentType == "server-index")
      return "server_index";
    if (documentType == "zorv-tessary")
      return "tessary_shared_canvas";
    // replace() works in place, so it runs on a copy and the caller's array stays as it was.
    return "manage_" + QByteArray(documentType).replace('-', '_') + "_items";
  }

  ServerFixture::ServerFixture(ServerStorage storage_) : storage(storage_)
  {
    if (storage == ServerStorage::Postgres)
    {
      database = std::make_unique<TestDatabase>();
      // This assignment replaces the whole settings object, so it has to come before every single
      // setting below; a value set earlier would be lost.
      settings = database->settings();
      settings.setSqlEnabled(true);
    }
    else
    {
      settings.setSqlEnabled(false);
      settings.setJsonStorageEnabled(true);
      settings.setJsonStorageRootDir(dir.filePath(QStringLiteral("json-storage")));
    }
    settings.setRoot(dir.filePath(QStringLiteral("root")));
    QDir().mkpath(dir.filePath(QStringLiteral("root/server")));
    settings.setAssetDir(dir.filePath(QStringLiteral("assets")));
    settings.setMipmapCacheDir(dir.filePath(QStringLiteral("mipmaps")));
    settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    // Port 0 lets the system pick a free port, so servers of tests running side by side don't
    // collide. The port actually taken is read through port().
    settings.setTcpPort(0);
    settings.setDocumentTypeDirectory(writeTestDocumentTypes(dir.filePath(QStringLiteral("types"))));
    // Hashing at the lowest cost keeps password tests quick.
    settings.setPasswordHashTimeCost(4);
    settings.setBgThreadCount(4);
  }

  ServerFixture::~ServerFixture()
  {
    // A flush still under way holds the stores it passes through until its
    // last step has run on the main thread: the events run until the stores
    // are gone, so they end here rather than stay queued past the test.
    std::weak_ptr<void> store;
    std::weak_ptr<void> sql;
    // The weak pointers are taken while the server still exists, as it is the only way to reach
    // both objects here. Without a server they stay empty, count as expired, and the wait below
    // ends at once.
    if (server)
    {
      store = server->db();
      sql = server->sqlConnection();
    }
    clients.clear();
    server.reset();
    // The wait is limited to three seconds and its result is not used, so a store that something
    // else still holds delays the end of a test but can't hang it.
    TestSupport::waitUntil([&] { return store.expired() && sql.expired(); }, 3000);
  }

  void ServerFixture::useNodeTestTypes() { settings.setDocumentTypeDirectory(nodeTypesFolder()); }

  // Each type gets its own file, named after the document type, with one table named by
  // testRootType: "my-notes" gives my-notes.sql with the table manage_my_notes_items. A later call
  // for the same type writes the file anew.
  void ServerFixture::addTableTypes(const QList<QByteArray>& documentTypes, const QString& extraFolders)
  {
    const QString types = dir.filePath(QStringLiteral("types"));
    for (const QByteArray& type : documentTypes)
    {
      QFile file(QDir(types).filePath(QString::fromUtf8(type) + QStringLiteral(".sql")));
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write("CREATE TABLE " + testRootType(type) + " (\n  title text\n) INHERITS (nodes);\n");
    }
    // The directory setting is replaced, not extended. A call after useNodeTestTypes() drops that
    // folder, and a second call keeps the files written by the first but only its own
    // `extraFolders`.
    settings.setDocumentTypeDirectory(extraFolders.isEmpty() ? types : types + QStringLiteral(";") + extraFolders);
  }

  bool ServerFixture::flushStorage()
  {
    // The future needs a name because settle() takes it by reference. settle() also keeps the
    // events running, without which a chain that hops to the main thread would never finish.
    auto flushed = server->whenStorageFlushed();
    return settle(flushed);
  }

  // A failed flush returns early with the clients gone but the old server still in place. The new
  // server is made from the same `settings`, which is what puts it over the same store. It may
  // listen on another port, so port() must be read again afterwards.
  bool ServerFixture::restart(bool flushFirst, bool waitReady)
  {
    dropClients();
    if (flushFirst && !flushStorage())
      return false;
    // make() keeps a server that exists, so without this reset start() would be called on the old
    // one.
    server.reset();
    if (!start())
      return false;
    return !waitReady || waitUntil([&] { return server->isReady(); });
  }

  void ServerFixture::processEvents(int rounds) const
  {
    // Each round handles events for at most about 5 ms, so the default of five rounds takes some
    // 25 ms at the longest unless a single handler runs longer.
    for (int i = 0; i < rounds; ++i)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  // Needs a server, made by make() or start(), because the document takes its type registry from
  // it.
  std::shared_ptr<Tandel::ServerDocument>
  ServerFixture::makeDocument(const QByteArray& id, const QByteArray& documentType, const QByteArray& rootGuid,
                              const QByteArray& rootType,
                              const std::shared_ptr<Tandel::ServerDocumentNodeTypes>& nodeTypes,
                              const QByteArray& rootName, bool rootDefinedFirst)
  {
    auto document = Tandel::ServerDocument::create(*server->typeRegistry(), server);
    document->setDocumentId(id);
    document->setDocumentType(documentType);
    if (nodeTypes)
      document->setNodeTypes(nodeTypes);
    auto root = std::make_shared<Tandel::ServerNode>(document.get());
    root->setGuid(rootGuid);
    if (!rootName.isEmpty())
      root->setName(rootName);
    root->setTypeName(rootType);
    if (rootDefinedFirst)
      document->setHasDefinedRootNode(true);
    (void)document->setRootNode(root);
    // Both orders end with the root marked as defined; with `rootDefinedFirst` this only repeats
    // the earlier call.
    document->setHasDefinedRootNode(true);
    return document;
  }

  RawEngine::Client& ServerFixture::addInProcessClient(const QMap<QByteArray, int32_t>& migrations, int32_t userId,
                                                       const QByteArray& name)
  {
    auto client = std::make_unique<RawEngine::Client>();
    client->attachInProcess(server, migrations, userId, name);
    clients.push_back(std::move(client));
    // The vector holds pointers, so this reference stays valid while more clients are added, until
    // dropClients() or the end of the fixture.
    return *clients.back();
  }

  RawEngine::Client* ServerFixture::addTcpClient(const QMap<int, std::function<void(const QByteArray&)>>& streams)
  {
    auto client = std::make_unique<RawEngine::Client>();
    if (!client->connectTo(port()))
      return nullptr;
    // The handlers are in place before the login, so stream data that arrives during the handshake
    // already finds them.
    for (auto it = streams.begin(); it != streams.end(); ++it)
      client->onStream(it.key(), it.value());
    const auto login = client->login();
    // A refused or unanswered login destroys the client on return; `clients` holds only those that
    // got through.
    if (!login || login->credentials.result != 0)
      return nullptr;
    clients.push_back(std::move(client));
    return clients.back().get();
  }

  void ServerFixture::dropClients()
  {
    for (auto& client : clients)
    {
      if (const auto connection = client->attachedConnection())
        connection->close();
    }
    clients.clear();
  }

  Tandel::TandelServer& ServerFixture::make()
  {
    // Later calls return the same server, so settings changed after the first call don't lead to a
    // new one.
    if (!server)
    {
      // On PostgreSQL the folder tree, canvases and coded-action maps need
      // their tables, which the data model brings in a real server.
      server = Tandel::TandelServer::create(
        settings, storage == ServerStorage::Postgres ? withDocumentTablesForTest(migrations) : migrations, assetStorage,
        sqlConnection);
    }
    return *server;
  }

  bool ServerFixture::start()
  {
    if (installStreamReceivers)
      Tandel::TandelServer::installStreamReceivers();
    return make().start();
  }

  uint16_t ServerFixture::port() const { return server ? server->listeningPort() : 0; }

  bool ServerFixture::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
  {
    return TestSupport::waitUntil(done, int(timeout.count()));
  }
} // namespace TandelTest
