// JSONStoreTest.cpp - the file store behind live documents: save, unload and
// reload, ids that must not leave the store, failed writes that are tried
// again, deleted subtrees and broken stored folders.
#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  class JSONStore : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(temp.isValid());
      root = temp.path() + QStringLiteral("/store");
      server->types->addDocumentType("node-sql-test", testNodeTypes());
      storage = openStore(*registry);
    }

    void TearDown() override
    {
      closeStore();
      main->drain();
    }

    std::shared_ptr<DocumentStorageJSON> openStore(Wendrel::TypeRegistry& types)
    {
      auto store = std::make_shared<DocumentStorageJSON>(main, &types, server, root);
      server->storage = store;
      return store;
    }

    void closeStore()
    {
      storage.reset();
      main->drain();
    }

    template <typename T>
    bool settle(Async::Future<T>& future)
    {
      return runUntil(*main, [&] { return future.isReady(); });
    }

    template <typename T>
    bool succeeds(Async::Future<T> future)
    {
      if (!settle(future))
        return false;
      if (future.hasException())
        lastError = QString::fromStdString(future.result().exception().what());
      return future.hasValue();
    }

    /// Waits until the worker has run everything queued so far.
    void flush()
    {
      Async::Promise<Async::Unit> promise;
      auto future = promise.getFuture();
      storage->storageExecutor()->add([promise = std::move(promise)]() mutable { promise.setValue(); });
      ASSERT_TRUE(settle(future));
    }

    /// A store over the same root, as a new process would have it, with the
    /// document listed and loaded.
    std::shared_ptr<ServerDocument> reload(const QByteArray& id)
    {
      closeStore();
      storage = openStore(*registry);
      auto documents = testDocuments(server);
      EXPECT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)))
        << lastError.toStdString() << log.texts().join('\n').toStdString();
      keep.push_back(documents);
      auto doc = documents->findDocumentById(id);
      if (!doc)
        return nullptr;
      storage->loadDocumentFromStorage(doc);
      EXPECT_TRUE(runUntil(*main, [&] { return !doc->dataBaseLoadingInProgress(); }));
      return doc;
    }

    QString folderOf(const QByteArray& id) const { return root + QLatin1Char('/') + QString::fromUtf8(id); }

    /// A live document with nested nodes, simple, asset and vector
    /// attributes, added to and saved in the store.
    std::shared_ptr<ServerDocument> storedDocument(const QByteArray& id)
    {
      auto doc = newLiveDocument(*registry, server, id);
      buildSampleTree(*registry, *doc);
      doc->setStorage(storage);
      EXPECT_TRUE(succeeds(storage->addDocumentToStorage(doc)));
      EXPECT_TRUE(succeeds(storage->saveDocumentToStorage(doc)));
      return doc;
    }

    LogCapture log;
    QString lastError;
    QTemporaryDir temp;
    QString root;
    std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
    std::unique_ptr<Wendrel::TypeRegistry> registry = std::make_unique<Wendrel::TypeRegistry>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<DocumentStorageJSON> storage;
    std::vector<std::shared_ptr<void>> keep;
  };
} // namespace

// Save, unload and reload give the same tree: nested nodes, simple, asset
// and vector attributes, ids kept; the description is kept too.
TEST_F(JSONStore, SaveUnloadReloadRoundTrip)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  doc->setDocumentName(QStringLiteral("Renamed \"doc\""));
  ASSERT_TRUE(succeeds(storage->saveDocumentName(doc)));
  storage->removeDocumentFromRAM(doc);
  flush();
  EXPECT_TRUE(QFileInfo::exists(folderOf(id) + QStringLiteral("/document-nodes.json")));

  auto reloaded = reload(id);
  ASSERT_TRUE(reloaded) << log.texts().join('\n').toStdString();
  EXPECT_EQ(reloaded->documentName(), QStringLiteral("Renamed \"doc\""));
  EXPECT_EQ(reloaded->documentType(), QByteArray("node-sql-test"));
  ASSERT_TRUE(reloaded->rootNode()) << log.texts().join('\n').toStdString();
  expectSameTree(*doc->rootNode(), *reloaded->rootNode());
  EXPECT_EQ(storage->loadedDocumentsCount() > 0, true);

  // The asset of the tree is known to the store.
  auto referencing = storage->documentsReferencingAsset(QByteArray::fromHex(FixtureAssetHex));
  ASSERT_TRUE(settle(referencing));
  EXPECT_EQ(referencing.value(), QList<QByteArray>{id});
}

// Changes reach the node file through the autosave round; element changes
// of a text vector (elements of different sizes) are stored whole.
TEST_F(JSONStore, ChangesAreAutosaved)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  auto item = findByGuid(*doc->rootNode(), "item-b");
  ASSERT_TRUE(item);
  setLiveSimple(*registry, *item, "label", Text, QStringLiteral("changed"), true);
  eraseLiveVectorElement(*item, "tags", 0);
  storage->autosave();
  flush();
  auto reloaded = reload(id);
  ASSERT_TRUE(reloaded && reloaded->rootNode());
  expectSameTree(*doc->rootNode(), *reloaded->rootNode());
}

// Deleting a node removes its whole subtree from the node file.
TEST_F(JSONStore, DeletingANodeRemovesItsSubtree)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  auto item = findByGuid(*doc->rootNode(), "item-a");
  ASSERT_TRUE(item);
  ASSERT_TRUE(succeeds(storage->deleteNode(item)));
  storage->autosave();
  flush();
  // The stored state: the node file with its journal.
  const QByteArray text = JSONStorageJournal::replayedNodesText(folderOf(id), nullptr);
  EXPECT_FALSE(text.contains("item-a"));
  EXPECT_FALSE(text.contains("item-a-child")) << "the child of the deleted node stays in the file";
  EXPECT_TRUE(text.contains("item-b"));
}

// Only canonical ids become folders; nothing is written outside the root.
TEST_F(JSONStore, RefusesNonCanonicalIds)
{
  for (const char* id :
       {"../x", "a/b", "3F2A8C1E-5B7D-4E9A-8C6F-1D2E3F4A5B6C", "{3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c}", "..", ""})
  {
    SCOPED_TRACE(id);
    auto doc = newLiveDocument(*registry, server, id);
    EXPECT_FALSE(succeeds(storage->addDocumentToStorage(doc)));
  }
  flush();
  EXPECT_FALSE(QFileInfo::exists(temp.path() + QStringLiteral("/x")));
  EXPECT_TRUE(QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot).isEmpty());

  // A stored folder whose metadata carries such an id is not listed.
  const QString folder = root + QStringLiteral("/3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c");
  QDir().mkpath(folder);
  writeFile(folder + QStringLiteral("/document-info.json"),
            R"({"id":"../escape","type":"node-sql-test","name":"n","version":"1","state":"active_autosave"})");
  writeFile(folder + QStringLiteral("/document-nodes.json"), R"({"nodes":[],"rootNodeId":"r"})");
  closeStore();
  storage = openStore(*registry);
  auto documents = testDocuments(server);
  ASSERT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)));
  EXPECT_FALSE(documents->findDocumentById("../escape"));
  EXPECT_TRUE(log.contains(QStringLiteral("not a canonical document id")));
}

// A node file that cannot be written stays dirty: the old file is kept
// whole and the next autosave round writes the change.
TEST_F(JSONStore, FailedAutosaveIsRetried)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  const QString nodeFile = folderOf(id) + QStringLiteral("/document-nodes.json");
  const QByteArray before = readAll(nodeFile);
  auto item = findByGuid(*doc->rootNode(), "item-b");
  setLiveSimple(*registry, *item, "label", Text, QString(8192, QLatin1Char('z')), true);
  flush();
  {
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(before.size() + 100);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    storage->autosave();
    flush();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
  }
  EXPECT_EQ(readAll(nodeFile), before);
  EXPECT_TRUE(log.contains(QStringLiteral("trying again later")));
  storage->autosave();
  flush();
  EXPECT_TRUE(readAll(nodeFile).contains(QByteArray(8192, 'z').toBase64().left(40)));
}

// An unload whose write fails keeps the nodes in memory: a later load gets
// the changes, not the older file.
TEST_F(JSONStore, FailedUnloadKeepsTheChanges)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  auto item = findByGuid(*doc->rootNode(), "item-b");
  setLiveSimple(*registry, *item, "label", Text, QStringLiteral("unsaved"), true);
  // The document's folder replaced by a regular file: nothing can be written.
  flush();
  ASSERT_TRUE(QDir(folderOf(id)).removeRecursively());
  writeFile(folderOf(id), "in the way");
  storage->removeDocumentFromRAM(doc);
  flush();
  auto fresh = newLiveDocument(*registry, server, id);
  fresh->setNodeTypes(doc->nodeTypes());
  storage->loadDocumentFromStorage(fresh);
  ASSERT_TRUE(runUntil(*main, [&] { return !fresh->dataBaseLoadingInProgress(); }));
  ASSERT_TRUE(fresh->rootNode());
  expectSameTree(*doc->rootNode(), *fresh->rootNode());
  QFile::remove(folderOf(id));
}

// Broken stored folders: orphans are dropped and the rest loads; a
// truncated node file loads no tree and is never overwritten.
TEST_F(JSONStore, BrokenStoredFolders)
{
  const QByteArray orphaned = "0a0a0a0a-0000-4000-8000-000000000001";
  const QByteArray truncated = "0b0b0b0b-0000-4000-8000-000000000002";
  for (const QByteArray& id : {orphaned, truncated})
  {
    QDir().mkpath(folderOf(id));
    writeFile(folderOf(id) + QStringLiteral("/document-info.json"),
              R"({"id":")" + id + R"(","type":"node-sql-test","name":"n","version":"1","state":"active_autosave"})");
  }
  writeFile(folderOf(orphaned) + QStringLiteral("/document-nodes.json"), R"({"rootNodeId":"r","nodes":[
      {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]},
      {"id":"a","type":"test_item","name":"a","parentId":"r","attributes":[]},
      {"id":"o","type":"test_item","name":"o","parentId":"gone","attributes":[]}]})");
  const QByteArray cut = R"({"rootNodeId":"r","nodes":[{"id":"r","type":"test_root","name":"root","par)";
  writeFile(folderOf(truncated) + QStringLiteral("/document-nodes.json"), cut);
  closeStore();
  storage = openStore(*registry);
  auto documents = testDocuments(server);
  ASSERT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)));
  keep.push_back(documents);

  auto good = documents->findDocumentById(orphaned);
  ASSERT_TRUE(good);
  storage->loadDocumentFromStorage(good);
  ASSERT_TRUE(runUntil(*main, [&] { return !good->dataBaseLoadingInProgress(); }));
  ASSERT_TRUE(good->rootNode());
  EXPECT_EQ(good->rootNode()->childNodes().size(), 1u);
  EXPECT_TRUE(log.contains(QStringLiteral("Dropped 1 orphan nodes")));

  auto broken = documents->findDocumentById(truncated);
  ASSERT_TRUE(broken);
  storage->loadDocumentFromStorage(broken);
  ASSERT_TRUE(runUntil(*main, [&] { return !broken->dataBaseLoadingInProgress(); }));
  EXPECT_FALSE(broken->rootNode());
  storage->autosave();
  storage->removeDocumentFromRAM(broken);
  flush();
  closeStore();
  EXPECT_EQ(readAll(folderOf(truncated) + QStringLiteral("/document-nodes.json")), cut);
}

// Deleting a document removes its folder, unless the folder is not the one
// its id names.
TEST_F(JSONStore, DeleteDocument)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  ASSERT_TRUE(succeeds(storage->deleteDocument(doc)));
  EXPECT_FALSE(QFileInfo::exists(folderOf(id)));

  // A folder named otherwise than the id it holds stays.
  const QByteArray other = generateUuid();
  const QString folder = root + QStringLiteral("/renamed-folder");
  QDir().mkpath(folder);
  writeFile(folder + QStringLiteral("/document-info.json"),
            R"({"id":")" + other + R"(","type":"node-sql-test","name":"n","version":"1","state":"active_autosave"})");
  writeFile(folder + QStringLiteral("/document-nodes.json"), R"({"nodes":[],"rootNodeId":"r"})");
  auto documents = testDocuments(server);
  ASSERT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)));
  keep.push_back(documents);
  auto listed = documents->findDocumentById(other);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(succeeds(storage->deleteDocument(listed)));
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("/document-info.json")));
  EXPECT_TRUE(log.contains(QStringLiteral("Unexpected dirname")));
}

// Clearing the stored content removes the UUID folders and the user
// database, and leaves everything else.
TEST_F(JSONStore, ClearJsonStorage)
{
  for (const char* name : {"3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c", "x-3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c", "keep"})
    QDir().mkpath(root + QLatin1Char('/') + QLatin1String(name));
  writeFile(root + QStringLiteral("/users.db"), "db");
  writeFile(root + QStringLiteral("/other.txt"), "other");
  DocumentStorageJSON::clearJsonStorage(QStringLiteral("relative/path"));
  DocumentStorageJSON::clearJsonStorage(root);
  EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("keep"), QStringLiteral("other.txt")}));
}

// Changes not yet written survive a second listing (the record in memory
// stays) and are written when the store goes away.
TEST_F(JSONStore, PendingChangesSurviveRelistingAndShutdown)
{
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  auto item = findByGuid(*doc->rootNode(), "item-b");
  setLiveSimple(*registry, *item, "label", Text, QStringLiteral("pending change"), true);
  flush();
  auto documents = testDocuments(server);
  ASSERT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)));
  keep.push_back(documents);
  const QString nodeFile = folderOf(id) + QStringLiteral("/document-nodes.json");
  const QByteArray marker = encode(*registry, Text, QStringLiteral("pending change")).toBase64();
  EXPECT_FALSE(readAll(nodeFile).contains(marker));
  closeStore();
  EXPECT_TRUE(readAll(nodeFile).contains(marker));
}

// The count of results handed on moves for a change whose future is held,
// for a task whose future takes a continuation and for that continuation,
// run on the worker; not for a change nobody waits for, nor for the durable
// wait.
TEST_F(JSONStore, HandedResultsCountWhatCanActOnAResult)
{
  auto doc = storedDocument(generateUuid());
  const auto handed = [&] {
    flush();
    return storage->handedResults();
  };
  const std::optional<uint64_t> start = handed();
  ASSERT_TRUE(start);
  auto item = findByGuid(*doc->rootNode(), "item-b");
  ASSERT_TRUE(item);
  setLiveSimple(*registry, *item, "label", Text, QStringLiteral("changed"), true);
  EXPECT_EQ(handed(), start);
  auto durable = storage->whenDurable();
  ASSERT_TRUE(settle(durable));
  EXPECT_EQ(handed(), start);

  auto held = storage->updateParent(item);
  ASSERT_TRUE(settle(held));
  EXPECT_EQ(handed(), *start + 1);

  bool continued = false;
  auto referencing = storage->documentsReferencingAsset(QByteArray::fromHex(FixtureAssetHex))
                       .thenValue([&continued](const QList<QByteArray>&) { continued = true; });
  ASSERT_TRUE(settle(referencing));
  EXPECT_TRUE(continued);
  EXPECT_EQ(handed(), *start + 3);
}
