// StorageTestSupport.hpp - a migrated test database with the storage over it,
// the "node-sql-test" document type and a small stand-in for the server.
#pragma once

#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Async/ManualExecutor.hpp>
#include <Async/Promise.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QMap>

#include <memory>

namespace TandelTest
{
  constexpr unsigned int Bool = 1, Color = 2, Float = 3, Double = 4, Int = 9, Vec2i = 16, Vec2f = 17, Stamp = 34,
                         Text = 35, Location = 49, SizeI = 52, Asset = 51, Vector = 0x01000000;

  /// The engine server as the storage sees it: document types, the start-up
  /// flag, the store and an asset store of hashes with their storing times.
  class FakeServer : public Tandel::StorageServer
  {
  public:
    std::shared_ptr<Tandel::ServerDocumentTypes> types = std::make_shared<Tandel::ServerDocumentTypes>();
    std::weak_ptr<Tandel::DocumentStorage> storage;
    bool listingDone = true;
    QMap<QByteArray, QDateTime> assets;
    QSet<QByteArray> deleted;

    std::shared_ptr<Tandel::ServerDocumentTypes> documentTypes() const override { return types; }
    std::shared_ptr<Tandel::DocumentStorage> db() const override { return storage.lock(); }
    bool isStartupListingDone() const override { return listingDone; }
    bool hasAssetStore() const override { return true; }
    QSet<QByteArray> assetHashesStoredBefore(const QDateTime& storedBefore) override;
    void deleteAssets(const QSet<QByteArray>& hashes) override;
  };

  /// The node types of the test document type (the tables of the "node_test" module).
  std::shared_ptr<Tandel::ServerDocumentNodeTypes> testNodeTypes();
  /// A document registry of the server that knows the test document type.
  std::shared_ptr<Tandel::ServerDocuments> testDocuments(const std::shared_ptr<FakeServer>& server);

  /// The bundle bytes of a value of the type.
  QByteArray encode(Wendrel::TypeRegistry& registry, unsigned int type, const QVariant& value);

  class StorageFixture
  {
  public:
    explicit StorageFixture(const QString& existingDatabase = QString());
    ~StorageFixture();

    /// A new document of the test type with a root node.
    std::shared_ptr<Tandel::ServerDocument> newDocument(const QByteArray& id);
    std::shared_ptr<Tandel::ServerNode> addNode(const std::shared_ptr<Tandel::ServerNode>& parent, const QByteArray& id,
                                                const QByteArray& type = "test_item");
    void setSimple(Tandel::ServerNode& node, const QByteArray& name, unsigned int type, const QVariant& value);
    /// Waits for the future while running the main-thread executor.
    template <typename T>
    bool settle(Async::Future<T>& future)
    {
      return runUntil(*main, [&] { return future.isReady(); });
    }
    /// Waits until everything posted so far has run on the database thread.
    void flush();
    /// A fresh storage, connection and registry over the same database, as a
    /// new process would have them; lists and loads the document.
    std::shared_ptr<Tandel::ServerDocument> reload(const QByteArray& id);

    TestDatabase database;
    LogCapture log;
    std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
    std::unique_ptr<Wendrel::TypeRegistry> registry = std::make_unique<Wendrel::TypeRegistry>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<Tandel::PsqlConnection> connection;
    std::shared_ptr<Tandel::DocumentStoragePSQL> storage;

  private:
    struct Reloaded;
    std::vector<std::shared_ptr<void>> m_keep;
  };
} // namespace TandelTest
