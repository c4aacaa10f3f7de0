// ServerTestSupport.cpp - the engine server under test.
#include "support/ServerTestSupport.hpp"

#include <TestSupport/WaitUntil.hpp>

#include <Tandel/sql/DBMigrationList.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>

namespace TandelTest
{
  const char* storageName(ServerStorage storage)
  {
    return storage == ServerStorage::Files ? "Files" : "Postgres";
  }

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

  ServerFixture::ServerFixture(ServerStorage storage_) : storage(storage_)
  {
    if (storage == ServerStorage::Postgres)
    {
      database = std::make_unique<TestDatabase>();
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
    settings.setTcpPort(0);
    settings.setDocumentTypeDirectory(writeTestDocumentTypes(dir.filePath(QStringLiteral("types"))));
    // Hashing at the lowest cost keeps password tests quick.
    settings.setPasswordHashTimeCost(4);
    settings.setBgThreadCount(4);
  }

  ServerFixture::~ServerFixture()
  {
    server.reset();
  }

  Tandel::TandelServer& ServerFixture::make()
  {
    if (!server)
      server = Tandel::TandelServer::create(settings, migrations, assetStorage, sqlConnection);
    return *server;
  }

  bool ServerFixture::start()
  {
    return make().start();
  }

  uint16_t ServerFixture::port() const
  {
    return server ? server->listeningPort() : 0;
  }

  bool ServerFixture::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const
  {
    return TestSupport::waitUntil(done, int(timeout.count()));
  }
} // namespace TandelTest
