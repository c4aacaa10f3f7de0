// StorageTestSupport.cpp - a migrated test database with the storage over it.
#include "support/StorageTestSupport.hpp"

#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>

#include <QtCore/QVariant>

#include <gtest/gtest.h>

namespace TandelTest
{
  using namespace Tandel;

  // The comparison is strict: an asset stored exactly at `storedBefore` is not reported as old.
  QSet<QByteArray> FakeServer::assetHashesStoredBefore(const QDateTime& storedBefore)
  {
    QSet<QByteArray> old;
    for (auto it = assets.constBegin(); it != assets.constEnd(); ++it)
    {
      if (it.value() < storedBefore)
        old.insert(it.key());
    }
    return old;
  }

  // A hash goes into `deleted` even when `assets` never held it, so a test sees every deletion
  // that was asked for.
  void FakeServer::deleteAssets(const QSet<QByteArray>& hashes)
  {
    for (const QByteArray& hash : hashes)
    {
      assets.remove(hash);
      deleted.insert(hash);
    }
  }

  namespace
  {
    ServerNodeTypeDefinition nodeType(const QByteArray& name,
                                      const std::vector<std::pair<QByteArray, unsigned int>>& columns)
    {
      ServerNodeTypeDefinition type;
      type.setName(name);
      for (const auto& [column, typeId] : columns)
      {
        ServerAttributeTypeDefinition attribute;
        attribute.name = column;
        attribute.type = typeId;
        // The name alone decides this: a column called "transient-note" is marked as not
        // persistent in whatever type it appears, and all others are persistent.
        attribute.persistent = column != "transient-note";
        type.addAttribute(attribute);
      }
      return type;
    }
  } // namespace

  // Vector is a flag combined with the type id of the elements, so Vector | Int is 0x01000000 | 9
  // = 0x01000009. The columns must match the tables of the migrations that StorageFixture runs,
  // apart from the type that has no table on purpose.
  std::shared_ptr<ServerDocumentNodeTypes> testNodeTypes()
  {
    auto types = std::make_shared<ServerDocumentNodeTypes>("node-sql-test");
    types->addType(nodeType("test_root", {{"title", Text}}));
    types->addType(nodeType("test_item", {{"flag", Bool},
                                          {"count", Int},
                                          {"ratio", Float},
                                          {"precise", Double},
                                          {"label", Text},
                                          {"asset", Asset},
                                          {"location", Location},
                                          {"grid-size", SizeI},
                                          {"tint", Color},
                                          {"stamp", Stamp},
                                          {"transient-note", Text},
                                          {"numbers", Vector | Int},
                                          {"weights", Vector | Float},
                                          {"tags", Vector | Text},
                                          {"points", Vector | Vec2f}}));
    // A node type whose table was never created: its inserts fail.
    types->addType(nodeType("broken_item", {}));
    // The double quotes inside both names make SQL built from them valid only when identifiers are
    // quoted and the inner quote is doubled.
    types->addType(nodeType("odd\"name", {{"odd\"column", Text}}));
    return types;
  }

  // Takes the node types already registered with the server, so "node-sql-test" has to be added to
  // server->types first, as the StorageFixture constructor does.
  std::shared_ptr<ServerDocuments> testDocuments(const std::shared_ptr<FakeServer>& server)
  {
    auto documents = std::make_shared<ServerDocuments>(server);
    documents->documentTypes().addDocumentType("node-sql-test", server->types->documentType("node-sql-test"));
    return documents;
  }

  QByteArray encode(Wendrel::TypeRegistry& registry, unsigned int type, const QVariant& value)
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(type)(writer, value);
    return bundle.packet();
  }

  // The steps build on each other: the connection must have run its migrations before the storage
  // is made over it. The storage gets a plain pointer to `registry`, which therefore has to
  // outlive it.
  StorageFixture::StorageFixture(const QString& existingDatabase) : database(existingDatabase)
  {
    server->types->addDocumentType("node-sql-test", testNodeTypes());
    connection = std::make_shared<PsqlConnection>();
    const bool ready =
      connection->init(database.settings(), {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()});
    // A failed start is only recorded, with the captured log as its message, and construction goes
    // on.
    EXPECT_TRUE(ready) << log.texts().join('\n').toStdString();
    storage = std::make_shared<DocumentStoragePSQL>(connection, main, registry.get(), server);
    // The server keeps only a weak pointer, so handing the storage to it here adds no ownership
    // cycle.
    server->storage = storage;
  }

  StorageFixture::~StorageFixture()
  {
    // The fixture lets go of its storage before the connection is stopped, and the executor is
    // drained last, when the releases above can no longer add to it unnoticed.
    storage.reset();
    if (connection)
      connection->stop();
    m_keep.clear();
    // References handed back from the database threads are let go here.
    main->drain();
  }

  // For the id "a" the document is named "Document a" and its root has the guid "a-root". The root
  // is complete before it is set, and marked as defined only after that.
  std::shared_ptr<ServerDocument> StorageFixture::newDocument(const QByteArray& id)
  {
    auto doc = ServerDocument::create(*registry, server);
    doc->setDocumentId(id);
    doc->setDocumentName(QStringLiteral("Document ") + QString::fromUtf8(id));
    doc->setDocumentType("node-sql-test");
    doc->setNodeTypes(server->types->documentType("node-sql-test"));
    auto root = std::make_shared<ServerNode>(doc.get());
    root->setGuid(id + "-root");
    root->setTypeName("test_root");
    root->setName("root");
    doc->setRootNode(root);
    doc->setHasDefinedRootNode(true);
    return doc;
  }

  std::shared_ptr<ServerNode> StorageFixture::addNode(const std::shared_ptr<ServerNode>& parent, const QByteArray& id,
                                                      const QByteArray& type)
  {
    auto node = std::make_shared<ServerNode>(parent->document());
    node->setGuid(id);
    node->setTypeName(type);
    node->setName("node " + id);
    // Guid, type and name are set before the node joins its parent, so whatever reacts to the
    // addition sees a complete node.
    parent->addChildNode(node, false);
    return node;
  }

  // The same type id picks the serializer and labels the attribute, so the stored bytes and the
  // declared type agree. `type` should be the one testNodeTypes() gives for that column.
  void StorageFixture::setSimple(ServerNode& node, const QByteArray& name, unsigned int type, const QVariant& value)
  {
    auto attribute =
      std::make_shared<ServerAttributeSimple>(node.document(), name, encode(*registry, type, value), type);
    node.addChildAttribute(attribute, false);
  }

  void StorageFixture::flush()
  {
    Async::Promise<Async::Unit> promise;
    auto future = promise.getFuture();
    // An empty job marks the end of the queue: once it has run, the jobs added before it have run
    // too. Waiting through settle() also runs work that those jobs hand to the main executor.
    connection->add([promise = std::move(promise)]() mutable { promise.setValue(); });
    settle(future);
  }

  // Registry, connection, storage and document list are all new, so the result comes from the
  // database and not from objects in memory; the server and main executor are shared. Call flush()
  // first when writes may still be queued on the fixture's own connection.
  std::shared_ptr<ServerDocument> StorageFixture::reload(const QByteArray& id)
  {
    auto freshRegistry = std::make_shared<Wendrel::TypeRegistry>();
    auto freshConnection = std::make_shared<PsqlConnection>();
    EXPECT_TRUE(freshConnection->init(database.settings(),
                                      {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()}));
    auto freshStorage = std::make_shared<DocumentStoragePSQL>(freshConnection, main, freshRegistry.get(), server);
    auto documents = testDocuments(server);
    // The listing must have finished before the lookup below, which searches only `documents`. An
    // id the listing did not bring gives a null result.
    auto listed = freshStorage->listAllDocumentsFromStorage(documents);
    EXPECT_TRUE(settle(listed));
    EXPECT_TRUE(listed.hasValue());
    auto doc = documents->findDocumentById(id);
    if (doc)
    {
      freshStorage->loadDocumentFromStorage(doc);
      // Loading goes on after the call returns, and the executor has to run meanwhile for it to
      // complete.
      EXPECT_TRUE(runUntil(*main, [&] { return !doc->dataBaseLoadingInProgress(); }));
    }
    // The reloaded objects refer to their registry and storage.
    m_keep.push_back(freshRegistry);
    m_keep.push_back(freshStorage);
    m_keep.push_back(freshConnection);
    return doc;
  }
} // namespace TandelTest
