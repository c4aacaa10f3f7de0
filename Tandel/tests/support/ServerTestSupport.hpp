// ServerTestSupport.hpp - a real engine server under test: file mode (JSON
// files and the SQLite user database in a temporary folder) or PostgreSQL (a
// fresh database of the test run's cluster), listening on 127.0.0.1 with a
// port the system chose.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace RawEngine
{
  class Client;
}

namespace Tandel
{
  class ServerDocument;
  class ServerDocumentNodeTypes;
}

namespace TandelTest
{
  enum class ServerStorage
  {
    Files,
    Postgres,
  };

  /// "Files" or "Postgres", for test names.
  const char* storageName(ServerStorage storage);

  /// Writes the document type "server-test" (one node type with a text and
  /// a number) into `folder`; returns the folder.
  QString writeTestDocumentTypes(const QString& folder);

  /// The root node type of a test document type: "server_test_items" for
  /// "server-test", the installation's own types for "server-index" and
  /// "zorv-tessary", else "manage_<type with underscores>_items" (what
  /// `ServerFixture::addTableTypes` writes).
  QByteArray testRootType(const QByteArray& documentType);

  class ServerFixture
  {
  public:
    /// Prepares the settings (nothing starts yet): storage, a temporary root,
    /// "tcp/address" 127.0.0.1, "tcp/port" 0, the test document types.
    explicit ServerFixture(ServerStorage storage);
    /// Destroys the server (which stops it).
    ~ServerFixture();
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    // Document types, chosen before `start()`.
    /// The engine's "node-test" types (NodeTestSupport's folder) instead of
    /// "server-test".
    void useNodeTestTypes();
    /// Adds a type of one node type "manage_..._items" (a text "title") per
    /// document type beside "server-test", and the installation folders
    /// `extraFolders` (";"-separated, such as "wideshare:server").
    void addTableTypes(const QList<QByteArray>& documentTypes, const QString& extraFolders = QString());
    /// Registers the engine's stream receivers before `start()` makes the
    /// server (what a test that builds client connections itself needs).
    bool installStreamReceivers = false;

    /// Makes the server (unless made already) and starts it; true when it started.
    [[nodiscard]] bool start();
    /// The server (made by `start()` or `make()`).
    [[nodiscard]] Tandel::TandelServer& tandel() const { return *server; }
    /// Waits until the store has written everything queued so far.
    bool flushStorage();
    /// Drops the clients and the server (flushing the store first when
    /// `flushFirst`), starts a new server over the same store and, when
    /// `waitReady`, waits until it is ready; true when it started (and got ready).
    bool restart(bool flushFirst = true, bool waitReady = true);
    /// A few rounds of the Qt events (in-process transports deliver through
    /// queued events).
    void processEvents(int rounds = 5) const;

    /// A document of `documentType` with a root node (guid `rootGuid`, type
    /// `rootType`, named `rootName` unless empty), neither listed nor stored;
    /// `nodeTypes` when given. `rootDefinedFirst` marks the root as defined
    /// before it is set (the document's operators then see an active
    /// document when the root arrives), else after.
    std::shared_ptr<Tandel::ServerDocument>
    makeDocument(const QByteArray& id, const QByteArray& documentType, const QByteArray& rootGuid,
                 const QByteArray& rootType,
                 const std::shared_ptr<Tandel::ServerDocumentNodeTypes>& nodeTypes = nullptr,
                 const QByteArray& rootName = {}, bool rootDefinedFirst = false);

    // Clients, dropped before the server.
    /// A client on an in-process pair with its connection made directly
    /// (`RawEngine::Client::attachInProcess`).
    RawEngine::Client& addInProcessClient(const QMap<QByteArray, int32_t>& migrations, int32_t userId,
                                          const QByteArray& name = "raw-engine");
    /// A guest client over TCP to 127.0.0.1 after the whole handshake (the
    /// streams in `streams` read by their handlers from the start); null on failure.
    RawEngine::Client* addTcpClient(const QMap<int, std::function<void(const QByteArray&)>>& streams = {});
    /// Closes and drops every client.
    void dropClients();
    std::vector<std::unique_ptr<RawEngine::Client>> clients;
    /// Makes the server from the fields above without starting it.
    Tandel::TandelServer& make();
    /// Runs the future's chain (which may hop to the main thread) to its end.
    template <typename T>
    bool settle(Async::Future<T>& future) const
    {
      return waitUntil([&] { return future.isReady(); });
    }
    /// The port the running server listens on; 0 when not listening.
    [[nodiscard]] uint16_t port() const;
    /// Processes Qt events (the server's executor and sockets) until `done`
    /// or the time-out; true when done.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

    ServerStorage storage;
    QTemporaryDir dir;
    /// Only for PostgreSQL.
    std::unique_ptr<TestDatabase> database;
    /// Change before `start()`; given to `TandelServer::create`.
    Tandel::Settings settings;
    QList<std::shared_ptr<Tandel::DBMigrationList>> migrations;
    std::shared_ptr<Tandel::AssetStorage> assetStorage;
    std::shared_ptr<Tandel::SqlConnection> sqlConnection;
    std::shared_ptr<Tandel::TandelServer> server;
  };
} // namespace TandelTest
