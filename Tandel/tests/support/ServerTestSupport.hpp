// ServerTestSupport.hpp - a real engine server under test: file mode (JSON
// files and the SQLite user database in a temporary folder) or PostgreSQL (a
// fresh database of the test run's cluster), listening on 127.0.0.1 with a
// port the system chose.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Future.hpp>

#include <QtCore/QList>
#include <QtCore/QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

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

    /// Makes the server (unless made already) and starts it; true when it started.
    [[nodiscard]] bool start();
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
