// StorageTestSupport.cpp - a migrated test database with the storage over it.
#include "StorageTestSupport.hpp"

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <QtCore/QVariant>

#include <gtest/gtest.h>

namespace TandelTest
{
  using namespace Tandel;

  QSet<QByteArray> FakeServer::assetHashesStoredBefore(const QDateTime& storedBefore)
  {
    QSet<QByteArray> old;
    for (auto it = assets.constBegin(); it != assets.constEnd(); ++it)
    {
      // Strictly earlier: an asset stored exactly at the limit is not reported.
      if (it.value() < storedBefore)
        old.insert(it.key());
    }
    return old;
  }

  void FakeServer::deleteAssets(const QSet<QByteArray>& hashes)
  {
    for (const QByteArray& hash : hashes)
    {
      assets.remove(hash);
      // Noted even when the hash was not among the assets, so a test sees every hash it was asked
      // to delete.
      deleted.insert(hash);
    }
  }

  // Builds a new set on each call, so a test that changes its types does not affect another. The
  // JSON fixture document uses the same set.
  std::shared_ptr<ServerDocumentNodeTypes> testNodeTypes()
  {
    auto types = std::make_shared<ServerDocumentNodeTypes>();
    ServerNodeTypeDefinition root;
    root.attributes << ServerAttributeTypeDefinition{"title", Text};
    types->addType("test_root", root);
    ServerNodeTypeDefinition item;
    // One attribute for each simple type the tests use, then vectors, where Vector is or-ed onto
    // the element type. The hyphens in "grid-size" and "transient-note" make them names that SQL
    // accepts only as quoted identifiers.
    item.attributes << ServerAttributeTypeDefinition{"flag", Bool} << ServerAttributeTypeDefinition{"count", Int}
                    << ServerAttributeTypeDefinition{"ratio", Float} << ServerAttributeTypeDefinition{"precise", Double}
                    << ServerAttributeTypeDefinition{"label", Text} << ServerAttributeTypeDefinition{"asset", Asset}
                    << ServerAttributeTypeDefinition{"location", Location}
                    << ServerAttributeTypeDefinition{"grid-size", SizeI} << ServerAttributeTypeDefinition{"tint", Color}
                    << ServerAttributeTypeDefinition{"stamp", Stamp}
                    << ServerAttributeTypeDefinition{"transient-note", Text, false}
                    << ServerAttributeTypeDefinition{"numbers", Vector | Int}
                    << ServerAttributeTypeDefinition{"weights", Vector | Float}
                    << ServerAttributeTypeDefinition{"tags", Vector | Text}
                    << ServerAttributeTypeDefinition{"points", Vector | Vec2f};
    types->addType("test_item", item);
    // A node type whose table was never created: its inserts fail.
    ServerNodeTypeDefinition broken;
    types->addType("broken_item", broken);
    ServerNodeTypeDefinition odd;
    // A double quote inside a quoted SQL identifier has to be doubled: odd"column is written as
    // "odd""column". The type name below tests the same for the table.
    odd.attributes << ServerAttributeTypeDefinition{"odd\"column", Text};
    types->addType("odd\"name", odd);
    return types;
  }

  QByteArray encode(Wendrel::TypeRegistry& registry, unsigned int type, const QVariant& value)
  {
    // A bundle of its own for each call, so the packet holds this one value and callers can join
    // several packets into a vector.
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(type)(writer, value);
    return bundle.packet();
  }

  StorageFixture::StorageFixture(const QString& existingDatabase) : database(existingDatabase)
  {
    // The document type is registered under the name that newDocument() looks up later.
    server->types->addDocumentType("node-sql-test", testNodeTypes());
    connection = std::make_shared<PsqlConnection>();
    const bool ready = connection->init(database.settings(), {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()});
    // EXPECT rather than ASSERT, since a constructor cannot use the fatal form. A failed init is
    // reported with the captured log lines, and construction carries on.
    EXPECT_TRUE(ready) << log.texts().join('\n').toStdString();
    storage = std::make_shared<DocumentStoragePSQL>(connection, main, registry.get(), server);
  }

  StorageFixture::~StorageFixture()
  {
    // The order matters: the fixture lets go of its storage, then stops the connection under it,
    // then drops what reload() kept. Draining `main` comes last, to run what the earlier steps
    // left queued there.
    storage.reset();
    if (connection)
      connection->stop();
    m_keep.clear();
    // References handed back from the database threads are let go here.
    main->drain();
  }

  // Makes a document in memory with a root node; nothing here hands it to the storage. The id "d1"
  // gives the name "Document d1" and the root node "d1-root".
  std::shared_ptr<ServerDocument> StorageFixture::newDocument(const QByteArray& id)
  {
    auto doc = ServerDocument::create(registry.get());
    doc->setDocumentId(id);
    doc->setDocumentName(QStringLiteral("Document ") + QString::fromUtf8(id));
    doc->setDocumentType("node-sql-test");
    doc->setNodeTypes(server->types->documentType("node-sql-test"));
    doc->setRootNode(std::make_shared<ServerNode>(doc, id + "-root", "test_root", "root"));
    return doc;
  }

  std::shared_ptr<ServerNode> StorageFixture::addNode(const std::shared_ptr<ServerNode>& parent, const QByteArray& id,
                                                      const QByteArray& type)
  {
    auto node = std::make_shared<ServerNode>(parent->document(), id, type, "node " + id);
    parent->addChildNode(node, false);
    return node;
  }

  // The same `type` encodes the value and labels the attribute, so the bytes and the declared type
  // cannot disagree.
  void StorageFixture::setSimple(ServerNode& node, const QByteArray& name, unsigned int type, const QVariant& value)
  {
    auto attribute =
      std::make_shared<ServerAttributeSimple>(node.document(), name, encode(*registry, type, value), type);
    node.addChildAttribute(attribute, false);
  }

  void StorageFixture::flush()
  {
    Async::Promise<Async::Unit> promise;
    // The future has to be taken before the promise moves into the task. The lambda is mutable
    // because setValue() changes the captured promise.
    auto future = promise.getFuture();
    connection->add([promise = std::move(promise)]() mutable { promise.setValue(); });
    settle(future);
  }

  // Reads the document back through a registry, connection and storage of its own over the same
  // database, so the result comes from stored data and not from the objects the test built.
  // Returns null when the id is not listed. It does not call flush() itself.
  std::shared_ptr<ServerDocument> StorageFixture::reload(const QByteArray& id)
  {
    auto freshRegistry = std::make_shared<Wendrel::TypeRegistry>();
    auto freshConnection = std::make_shared<PsqlConnection>();
    EXPECT_TRUE(freshConnection->init(database.settings(), {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()}));
    auto freshStorage = std::make_shared<DocumentStoragePSQL>(freshConnection, main, freshRegistry.get(), server);
    auto documents = std::make_shared<ServerDocuments>(server->types);
    auto listed = freshStorage->listAllDocumentsFromStorage(documents);
    // The listing fills `documents`, so it has to finish before the id is looked up.
    EXPECT_TRUE(settle(listed));
    EXPECT_TRUE(listed.hasValue());
    auto doc = documents->document(id);
    if (doc)
    {
      freshStorage->loadDocumentFromStorage(doc);
      // Loading goes on after the call above returns; `main` is run until the document's loading
      // flag drops, so the caller gets a finished document.
      EXPECT_TRUE(runUntil(*main, [&] { return !doc->dataBaseLoadingInProgress(); }));
    }
    // The reloaded objects refer to their registry and storage.
    m_keep.push_back(freshRegistry);
    // Kept until the fixture's destructor, so a returned document is usable only while the fixture
    // lives.
    m_keep.push_back(freshStorage);
    m_keep.push_back(freshConnection);
    return doc;
  }
} // namespace TandelTest
