// DocumentLoadingTest.cpp - the load, wait and unload timeline of server
// documents over the PostgreSQL store of the private cluster.
#include "support/DocumentTestSupport.hpp"
#include "support/StorageTestSupport.hpp"

#include <Async/ScopeGuard.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // A stored document whose tree is not in memory, as after the listing.
  std::shared_ptr<ServerDocument> storedDocument(StorageFixture& f, const QByteArray& id)
  {
    auto doc = f.newDocument(id);
    f.addNode(doc->rootNode(), id + "-item");
    doc->addToStorage(f.storage);
    f.flush();
    doc->rootNode().reset();
    return doc;
  }

  bool waitFor(StorageFixture& f, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60))
  {
    return processUntil(*f.main, done, timeout);
  }

  // Restores the process-wide unload delay at the end of a test.
  auto unloadDelay(float seconds)
  {
    const float old = ServerDocument::unloadFromRAMTimeoutSeconds();
    ServerDocument::setUnloadFromRAMTimeoutSeconds(seconds);
    return Async::makeGuard([old] { ServerDocument::setUnloadFromRAMTimeoutSeconds(old); });
  }
} // namespace

// Two subscribers during one load: one load, both wait, both get the
// document once; a waiter queued during the load runs once.
TEST(DocumentLoading, SubscribersAndWaitersDuringOneLoad)
{
  StorageFixture f;
  auto doc = storedDocument(f, "loaded");
  const uint32_t loadsBefore = f.storage->loadedDocumentsCount();
  RecordingConnection a{1}, b{2};
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&a));
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&b));
  EXPECT_TRUE(doc->dataBaseLoadingInProgress());
  EXPECT_TRUE(a.waiting);
  EXPECT_TRUE(b.waiting);
  int waited = 0;
  doc->runWhenLoaded([&] {
    ++waited;
    // The subscribers have the document before the waiter runs.
    EXPECT_EQ(a.documentsWritten, 1);
  });
  ASSERT_TRUE(waitFor(f, [&] { return !doc->dataBaseLoadingInProgress(); }));
  EXPECT_EQ(f.storage->loadedDocumentsCount(), loadsBefore + 1);
  ASSERT_TRUE(doc->rootNode());
  EXPECT_EQ(doc->nodeCount(), 2);
  EXPECT_EQ(a.documentsWritten, 1);
  EXPECT_EQ(b.documentsWritten, 1);
  EXPECT_FALSE(a.waiting);
  EXPECT_EQ(waited, 1);

  // A reload sends the whole document again to both; the old waiter stays answered.
  doc->loadFromStorage(f.storage);
  ASSERT_TRUE(waitFor(f, [&] { return !doc->dataBaseLoadingInProgress(); }));
  EXPECT_EQ(a.documentsWritten, 2);
  EXPECT_EQ(b.documentsWritten, 2);
  EXPECT_EQ(waited, 1);
  // A later subscriber of a loaded document gets it at once.
  RecordingConnection c{3};
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&c));
  EXPECT_EQ(c.documentsWritten, 1);
}

// A stored tree that cannot be read leaves the document refusing clients
// and new roots, so nobody can write a new tree over the stored one.
TEST(DocumentLoading, FailedLoadRefusesSubscribersAndRoots)
{
  StorageFixture f;
  auto doc = storedDocument(f, "broken");
  ASSERT_EQ(f.database.exec("UPDATE documents SET root_node_id = 'missing' WHERE id = 'broken'"), QString());
  RecordingConnection a{1};
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&a));
  ASSERT_TRUE(waitFor(f, [&] { return !doc->dataBaseLoadingInProgress(); }));
  EXPECT_TRUE(doc->hasLoadError());
  EXPECT_EQ(a.failure, QStringLiteral("The root node of the document is missing in the database"));
  EXPECT_EQ(a.documentsWritten, 0);
  EXPECT_TRUE(doc->connections().isEmpty());
  EXPECT_FALSE(doc->rootNode());
  EXPECT_FALSE(doc->setRootNode(makeNode(doc.get(), "intruder", "test_root")));
  EXPECT_FALSE(doc->rootNode());

  // Each new subscriber tries the load again and is refused again.
  RecordingConnection b{2};
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&b));
  ASSERT_TRUE(waitFor(f, [&] { return !doc->dataBaseLoadingInProgress(); }));
  EXPECT_FALSE(b.failure.isEmpty());
  EXPECT_TRUE(doc->connections().isEmpty());
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM nodes WHERE document_id = 'broken'"), QStringLiteral("2"));

  // Once the stored tree is whole again, the next subscriber gets it.
  ASSERT_EQ(f.database.exec("UPDATE documents SET root_node_id = 'broken-root' WHERE id = 'broken'"), QString());
  RecordingConnection c{3};
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&c));
  ASSERT_TRUE(waitFor(f, [&] { return !doc->dataBaseLoadingInProgress(); }));
  EXPECT_FALSE(doc->hasLoadError());
  EXPECT_EQ(c.documentsWritten, 1);
}

// After the last client leaves, the tree goes once the delay has passed
// with nobody connected; the store is told the referenced assets first.
TEST(DocumentLoading, UnloadAfterTheDelay)
{
  const auto guard = unloadDelay(1.5f);
  StorageFixture f;
  auto doc = storedDocument(f, "idle");
  auto client = std::make_unique<RecordingConnection>(1);
  doc->sendDocumentToNewSubscriber(client.get());
  ASSERT_TRUE(waitFor(f, [&] { return bool(doc->rootNode()); }));
  std::weak_ptr<ServerNode> root = doc->rootNode();
  ASSERT_EQ(f.database.exec("INSERT INTO document_referenced_assets (document_id, asset_hash) VALUES ('idle', 'ab')"),
            QString());
  QElapsedTimer clock;
  clock.start();
  client.reset();
  EXPECT_TRUE(doc->connections().isEmpty());
  ASSERT_TRUE(waitFor(f, [&] { return !doc->rootNode(); }));
  EXPECT_GE(clock.elapsed(), 1400);
  EXPECT_FALSE(doc->transientRootNode());
  EXPECT_TRUE(root.expired());
  f.flush();
  EXPECT_EQ(f.database.exec("SELECT count(*) FROM document_referenced_assets WHERE document_id = 'idle'"),
            QStringLiteral("0"));
  EXPECT_FALSE(f.log.contains("root node has leaked"));
}

// A client that came and left within the delay postpones the unload to its
// own departure; a client that stays keeps the tree.
TEST(DocumentLoading, ReturningClientPostponesTheUnload)
{
  const auto guard = unloadDelay(4.0f);
  StorageFixture f;
  auto doc = storedDocument(f, "busy");
  RecordingConnection first{1};
  doc->sendDocumentToNewSubscriber(&first);
  ASSERT_TRUE(waitFor(f, [&] { return bool(doc->rootNode()); }));
  QElapsedTimer clock;
  clock.start();
  doc->removeConnection(&first);
  // Back after 0.5 s, gone again at 2.5 s: the timer of the first departure
  // (at 4 s) finds only 1.5 s since the last one.
  waitFor(f, [&] { return clock.elapsed() >= 500; });
  RecordingConnection second{2};
  doc->sendDocumentToNewSubscriber(&second);
  waitFor(f, [&] { return clock.elapsed() >= 2500; });
  doc->removeConnection(&second);
  waitFor(f, [&] { return clock.elapsed() >= 4800; });
  EXPECT_TRUE(doc->rootNode()) << "unloaded by the timer of the first departure";
  ASSERT_TRUE(waitFor(f, [&] { return !doc->rootNode(); }));
  EXPECT_GE(clock.elapsed(), 6000);
}

// The server index is kept in memory: no timer unloads it.
TEST(DocumentLoading, KeepInMemory)
{
  const auto guard = unloadDelay(1.0f);
  StorageFixture f;
  auto doc = storedDocument(f, "index");
  doc->setKeepInMemory(true);
  RecordingConnection client{1};
  doc->sendDocumentToNewSubscriber(&client);
  ASSERT_TRUE(waitFor(f, [&] { return bool(doc->rootNode()); }));
  doc->removeConnection(&client);
  QElapsedTimer clock;
  clock.start();
  waitFor(f, [&] { return clock.elapsed() >= 2000; });
  EXPECT_TRUE(doc->rootNode());
}

// Without a store a subscriber stays registered and gets nothing.
TEST(DocumentLoading, NoStore)
{
  LogCapture log;
  auto server = std::make_shared<DocServer>();
  auto doc = ServerDocument::create(server->registry, server);
  doc->setDocumentId("nowhere");
  RecordingConnection client{1};
  EXPECT_TRUE(doc->sendDocumentToNewSubscriber(&client));
  EXPECT_TRUE(log.contains("ServerDocument::ensureLoading # Null DB object"));
  EXPECT_TRUE(
    log.contains("ServerDocument::sendDocumentToNewSubscriber # Null root node for nowhere (127.0.0.1, id = 1)"));
  EXPECT_EQ(doc->connections().size(), 1);
  doc->removeConnection(&client);
}
