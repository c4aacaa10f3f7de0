// JSONStoreJournalStoreTest.cpp - the file store and its journals: a flush
// answered once its change is in the journal, one record per round,
// compaction after the round and beside the later ones, and the journals a
// killed process left folded at start.
#include "storage/JSONStoreJournalTestSupport.hpp"
#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;
using namespace JSONStoreJournalTest;

namespace
{
  class JSONStoreJournalStore : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(temp.isValid());
      root = temp.path() + QStringLiteral("/store");
      server->types->addDocumentType("node-sql-test", testNodeTypes());
    }

    void TearDown() override
    {
      storage.reset();
      main->drain();
    }

    void openStore()
    {
      storage = std::make_shared<DocumentStorageJSON>(main, registry.get(), server, root);
      server->storage = storage;
    }

    template <typename T>
    bool succeeds(Async::Future<T> future)
    {
      if (!runUntil(*main, [&] { return future.isReady(); }))
        return false;
      return future.hasValue();
    }

    void flush()
    {
      Async::Promise<Async::Unit> promise;
      auto future = promise.getFuture();
      storage->storageExecutor()->add([promise = std::move(promise)]() mutable { promise.setValue(); });
      ASSERT_TRUE(succeeds(std::move(future)));
    }

    QString folderOf(const QByteArray& id) const { return root + QLatin1Char('/') + QString::fromUtf8(id); }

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
    QTemporaryDir temp;
    QString root;
    std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
    std::unique_ptr<Wendrel::TypeRegistry> registry = std::make_unique<Wendrel::TypeRegistry>();
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    std::shared_ptr<DocumentStorageJSON> storage;
  };
} // namespace

// A flush is answered once the change is in the journal, with the node file
// untouched; the store's end compacts the journal into the node file.
TEST_F(JSONStoreJournalStore, FlushAppendsAndTheEndCompacts)
{
  openStore();
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  const QString nodesPath = folderOf(id) + QStringLiteral("/document-nodes.json");
  const QString journalPath = folderOf(id) + QStringLiteral("/document-nodes.journal");
  const QByteArray before = readAll(nodesPath);
  setLiveSimple(*registry, *findByGuid(*doc->rootNode(), "item-b"), "label", Text, QStringLiteral("flushed"), true);
  ASSERT_TRUE(succeeds(storage->whenDurable()));
  const QByteArray marker = encode(*registry, Text, QStringLiteral("flushed")).toBase64();
  EXPECT_EQ(readAll(nodesPath), before);
  EXPECT_TRUE(readAll(journalPath).contains(marker));
  EXPECT_TRUE(JSONStorageJournal::replayedNodesText(folderOf(id), nullptr).contains(marker));

  storage.reset();
  main->drain();
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_TRUE(readAll(nodesPath).contains(marker));
}

// Changes queued before a flush (without waking the store's worker) are all
// in the one record that the flush's round writes, in the order made.
TEST_F(JSONStoreJournalStore, FlushOfManyChangesWritesOneRecord)
{
  openStore();
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  const QString journalPath = folderOf(id) + QStringLiteral("/document-nodes.journal");
  for (int n = 0; n < 25; ++n)
    setLiveSimple(*registry, *findByGuid(*doc->rootNode(), "item-b"), "label", Text, QStringLiteral("v%1").arg(n),
                  true);
  ASSERT_TRUE(succeeds(storage->whenDurable()));
  QJsonObject nodes = QJsonDocument::fromJson(readAll(folderOf(id) + QStringLiteral("/document-nodes.json"))).object();
  JSONStorageJournal journal(journalPath);
  const JSONStorageJournal::Replay replayed = journal.replay(nodes);
  EXPECT_EQ(replayed.records, 1);
  EXPECT_FALSE(replayed.torn());
  const QByteArray records = readAll(journalPath).left(qsizetype(replayed.goodBytes));
  EXPECT_TRUE(records.contains(encode(*registry, Text, QStringLiteral("v24")).toBase64()));
  EXPECT_FALSE(records.contains(encode(*registry, Text, QStringLiteral("v23")).toBase64()));
}

// A journal past its size is compacted right after the round that answered
// the flush.
TEST_F(JSONStoreJournalStore, JournalPastItsSizeIsCompactedAfterTheRound)
{
  openStore();
  storage->setJournalCompaction(1, 3600);
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  const QString nodesPath = folderOf(id) + QStringLiteral("/document-nodes.json");
  setLiveSimple(*registry, *findByGuid(*doc->rootNode(), "item-b"), "label", Text, QStringLiteral("compacted"), true);
  ASSERT_TRUE(succeeds(storage->whenDurable()));
  // The rewrite runs beside the rounds and ends a little later.
  EXPECT_TRUE(
    runUntil(*main, [&] { return !QFileInfo::exists(folderOf(id) + QStringLiteral("/document-nodes.journal")); }));
  EXPECT_TRUE(readAll(nodesPath).contains(encode(*registry, Text, QStringLiteral("compacted")).toBase64()));
}

// A flush during a compaction is answered while the rewrite of the node file
// is still held before its write: its change goes to the second journal.
// When the rewrite ends, the second journal is the journal; the store's end
// compacts it.
TEST_F(JSONStoreJournalStore, FlushDuringACompactionIsAnsweredBeforeTheRewriteEnds)
{
  openStore();
  storage->setJournalCompaction(1, 3600);
  const QByteArray id = generateUuid();
  auto doc = storedDocument(id);
  const QString folder = folderOf(id);
  const QString nodesPath = JSONStorageDocument::nodedataFilename(folder);
  const QString journalPath = JSONStorageJournal::path(folder);
  const QString nextPath = JSONStorageJournal::nextPath(folder);
  const QByteArray first = encode(*registry, Text, QStringLiteral("first")).toBase64();
  const QByteArray during = encode(*registry, Text, QStringLiteral("during")).toBase64();

  CompactionGate gate;
  setLiveSimple(*registry, *findByGuid(*doc->rootNode(), "item-b"), "label", Text, QStringLiteral("first"), true);
  ASSERT_TRUE(succeeds(storage->whenDurable()));
  // The round that answered it started the rewrite, which holds.
  ASSERT_EQ(gate.waitHeld(1), CompactionGate::Step::BeforeWrite);
  // No further rewrite until the store's end, so that the files below are
  // those of this one.
  storage->setJournalCompaction(int64_t(1) << 40, 3600);
  EXPECT_TRUE(readAll(journalPath).contains(first));

  setLiveSimple(*registry, *findByGuid(*doc->rootNode(), "item-a"), "label", Text, QStringLiteral("during"), true);
  ASSERT_TRUE(succeeds(storage->whenDurable()));
  EXPECT_EQ(gate.reached(), 1u) << "the flush waited for the rewrite";
  EXPECT_TRUE(readAll(nextPath).contains(during));
  EXPECT_FALSE(readAll(nodesPath).contains(first));
  EXPECT_TRUE(JSONStorageJournal::replayedNodesText(folder, nullptr).contains(during));

  gate.release();
  ASSERT_EQ(gate.waitHeld(2), CompactionGate::Step::AfterRename);
  gate.open();
  // The worker puts the second journal in place of the first.
  EXPECT_TRUE(runUntil(*main, [&] { return !QFileInfo::exists(nextPath); }));
  EXPECT_TRUE(readAll(nodesPath).contains(first));
  EXPECT_FALSE(readAll(nodesPath).contains(during));
  EXPECT_TRUE(readAll(journalPath).contains(during));
  EXPECT_FALSE(readAll(journalPath).contains(first));

  storage.reset();
  main->drain();
  EXPECT_FALSE(QFileInfo::exists(journalPath));
  EXPECT_FALSE(QFileInfo::exists(nextPath));
  EXPECT_TRUE(readAll(nodesPath).contains(during));
}

// Both journals, as a kill during a rewrite beside the rounds leaves them,
// are folded at start in their order and the document loads with the
// changes of both.
TEST_F(JSONStoreJournalStore, BothJournalsLeftByAKillAreFoldedAtStart)
{
  const QString folder = root + QLatin1Char('/') + QString::fromLatin1(FixtureDocumentId);
  QByteArray expected;
  {
    CompactionGate gate;
    auto doc = makeFixtureDocument(*registry);
    doc->setDirName(folder);
    ASSERT_TRUE(doc->save());
    doc->findNode(JournalNodeB, true)->setSimpleValue("label", encode(*registry, Text, QStringLiteral("first")));
    ASSERT_TRUE(doc->saveNodedata());
    ASSERT_TRUE(doc->startCompaction(nullptr));
    ASSERT_EQ(gate.waitHeld(1), CompactionGate::Step::BeforeWrite);
    ASSERT_GE(doc->removeSubtree(JournalNodeB), 1);
    ASSERT_TRUE(doc->saveNodedata());
    expected = doc->cloneForReading()->nodesJSON();
    copyFolder(folder, temp.path() + QStringLiteral("/killed"));
    gate.release();
    gate.release();
    doc->setDirName(QString());
  }
  QDir(folder).removeRecursively();
  copyFolder(temp.path() + QStringLiteral("/killed"), folder);
  ASSERT_TRUE(QFileInfo::exists(JSONStorageJournal::path(folder)));
  ASSERT_TRUE(QFileInfo::exists(JSONStorageJournal::nextPath(folder)));
  openStore();
  flush();
  EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::path(folder)));
  EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::nextPath(folder)));
  EXPECT_EQ(readAll(folder + QStringLiteral("/document-nodes.json")).toStdString(), expected.toStdString());
  EXPECT_TRUE(log.contains(QStringLiteral("JSONStorageJournal::fold # Replayed 2 journal records into ") + folder));

  auto documents = testDocuments(server);
  ASSERT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)));
  auto doc = documents->findDocumentById(FixtureDocumentId);
  ASSERT_TRUE(doc);
  storage->loadDocumentFromStorage(doc);
  ASSERT_TRUE(runUntil(*main, [&] { return !doc->dataBaseLoadingInProgress(); }));
  ASSERT_TRUE(doc->rootNode());
  EXPECT_FALSE(findByGuid(*doc->rootNode(), JournalNodeB));
  storage.reset();
  main->drain();
  documents.reset();
}

// A journal that a killed process left is replayed into the node file at
// start and cut; the node file is what a full save of that state writes,
// and the document loads with the change.
TEST_F(JSONStoreJournalStore, JournalLeftByAKillIsFoldedAtStart)
{
  const QString folder = root + QLatin1Char('/') + QString::fromLatin1(FixtureDocumentId);
  QByteArray expected;
  {
    auto doc = makeFixtureDocument(*registry);
    doc->setDirName(folder);
    ASSERT_TRUE(doc->save());
    doc->findNode(JournalNodeB, true)
      ->setSimpleValue("label", encode(*registry, Text, QStringLiteral("from the journal")));
    ASSERT_TRUE(doc->removeNode(JournalNodeC));
    ASSERT_TRUE(doc->saveNodedata());
    expected = doc->cloneForReading()->nodesJSON();
    // As after a kill: nothing more is written.
    doc->setDirName(QString());
  }
  ASSERT_TRUE(QFileInfo::exists(JSONStorageJournal::path(folder)));
  openStore();
  flush();
  EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::path(folder)));
  EXPECT_EQ(readAll(folder + QStringLiteral("/document-nodes.json")).toStdString(), expected.toStdString());
  EXPECT_TRUE(log.contains(QStringLiteral("JSONStorageJournal::fold # Replayed 1 journal records into ") + folder));

  auto documents = testDocuments(server);
  ASSERT_TRUE(succeeds(storage->listAllDocumentsFromStorage(documents)));
  auto doc = documents->findDocumentById(FixtureDocumentId);
  ASSERT_TRUE(doc);
  storage->loadDocumentFromStorage(doc);
  ASSERT_TRUE(runUntil(*main, [&] { return !doc->dataBaseLoadingInProgress(); }));
  ASSERT_TRUE(doc->rootNode());
  EXPECT_FALSE(findByGuid(*doc->rootNode(), JournalNodeC));
  const auto b = findByGuid(*doc->rootNode(), JournalNodeB);
  ASSERT_TRUE(b);
  storage.reset();
  main->drain();
  documents.reset();
}
