// ServerBackupSnapshotTest.cpp - a dump of the file store is one point in
// time across its documents while the store keeps saving: two documents
// changed in lockstep come back at most one change apart, in the order they
// were changed.
#include "support/DocumentTestSupport.hpp"
#include "support/JSONStoreTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// A namespace of its own: the using-directives stay out of the other
// sources of the unity unit.
namespace SnapshotTest
{
  using namespace Tandel;
  using namespace TandelTest;

  namespace
  {
    // Sorted by name, the first and the last folder of the store: a dump that
    // takes the documents one at a time copies every filler between them.
    const QByteArray SnapshotFirstId = "00000000-0000-4000-8000-000000000001";
    const QByteArray SnapshotLastId = "ffffffff-ffff-4fff-bfff-fffffffffff1";

    class StoreSnapshot : public ::testing::Test
    {
    protected:
      void SetUp() override
      {
        ASSERT_TRUE(temp.isValid());
        root = temp.path() + QStringLiteral("/store");
        server->types->addDocumentType("node-sql-test", testNodeTypes());
        storage = openStore(root);
      }

      void TearDown() override
      {
        storage.reset();
        main->drain();
      }

      std::shared_ptr<DocumentStorageJSON> openStore(const QString& at)
      {
        auto store = std::make_shared<DocumentStorageJSON>(main, registry.get(), server, at);
        server->storage = store;
        return store;
      }

      template <typename T>
      bool succeeds(Async::Future<T> future)
      {
        return runUntil(*main, [&] { return future.isReady(); }) && future.hasValue();
      }

      /// Waits until the worker has run everything queued so far.
      bool flush()
      {
        Async::Promise<Async::Unit> promise;
        auto future = promise.getFuture();
        storage->storageExecutor()->add([promise = std::move(promise)]() mutable { promise.setValue(); });
        return runUntil(*main, [&] { return future.isReady(); });
      }

      std::shared_ptr<ServerDocument> storedDocument(const QByteArray& id)
      {
        auto doc = newLiveDocument(*registry, server, id);
        buildSampleTree(*registry, *doc);
        doc->setStorage(storage);
        EXPECT_TRUE(succeeds(storage->addDocumentToStorage(doc)));
        EXPECT_TRUE(succeeds(storage->saveDocumentToStorage(doc)));
        return doc;
      }

      /// The change number stored in the label of "item-a" of the document
      /// as a store over `at` loads it; -1 when it is none of 0..`last`.
      int storedStep(const QString& at, const QByteArray& id, int last)
      {
        storage.reset();
        main->drain();
        storage = openStore(at);
        auto documents = testDocuments(server);
        if (!succeeds(storage->listAllDocumentsFromStorage(documents)))
          return -1;
        keep.push_back(documents);
        auto doc = documents->findDocumentById(id);
        if (!doc)
          return -1;
        storage->loadDocumentFromStorage(doc);
        if (!runUntil(*main, [&] { return !doc->dataBaseLoadingInProgress(); }) || !doc->rootNode())
          return -1;
        const auto item = findByGuid(*doc->rootNode(), "item-a");
        const auto label = item ? item->childAttribute("label") : nullptr;
        if (!label || !label->asSimpleAttribute())
          return -1;
        const QByteArray stored = label->asSimpleAttribute()->serializedValue();
        for (int step = 0; step <= last; ++step)
        {
          if (stored == encodeValue(*registry, Text, QString::number(step)))
            return step;
        }
        return -1;
      }

      QTemporaryDir temp;
      QString root;
      std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
      std::unique_ptr<Wendrel::TypeRegistry> registry = std::make_unique<Wendrel::TypeRegistry>();
      std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
      std::shared_ptr<DocumentStorageJSON> storage;
      std::vector<std::shared_ptr<void>> keep;
    };
  } // namespace

  // One writer changes the label of document "first" to step k and then that
  // of document "last" to the same k, and the store saves rounds at any point
  // of that order (between the two changes too), while a dump runs. The dump
  // holds a step f of "first" and l of "last" with l <= f <= l + 1: never a
  // newer "last" than "first" (a later round for the one than for the other),
  // and never more than the one change in flight apart.
  TEST_F(StoreSnapshot, LockstepDocumentsAreDumpedAtOnePointInTime)
  {
    auto first = storedDocument(SnapshotFirstId);
    auto last = storedDocument(SnapshotLastId);
    // The fillers lie between the two in the order the dump lists folders,
    // large enough that copying them takes many save rounds.
    for (int i = 0; i < 150; ++i)
    {
      auto filler = newLiveDocument(*registry, server, generateUuid());
      buildSampleTree(*registry, *filler);
      setLiveSimple(*registry, *findByGuid(*filler->rootNode(), "item-a"), "label", Text,
                    QString(100000, QLatin1Char('f')), false);
      filler->setStorage(storage);
      ASSERT_TRUE(succeeds(storage->addDocumentToStorage(filler)));
      ASSERT_TRUE(succeeds(storage->saveDocumentToStorage(filler)));
    }
    const auto firstItem = findByGuid(*first->rootNode(), "item-a");
    const auto lastItem = findByGuid(*last->rootNode(), "item-a");
    ASSERT_TRUE(firstItem && lastItem);
    // Step 0, stored before the dump starts.
    setLiveSimple(*registry, *firstItem, "label", Text, QString::number(0), true);
    setLiveSimple(*registry, *lastItem, "label", Text, QString::number(0), true);
    storage->autosave();
    ASSERT_TRUE(flush());

    Settings settings;
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(root);
    const QString target = temp.path() + QStringLiteral("/backup/documents");
    // One step: "first" to k, then "last" to k, with the save round queued
    // between the two changes every third step and after them otherwise.
    int step = 0;
    auto writeStep = [&] {
      ++step;
      setLiveSimple(*registry, *firstItem, "label", Text, QString::number(step), true);
      if (step % 3 == 0)
        storage->autosave();
      setLiveSimple(*registry, *lastItem, "label", Text, QString::number(step), true);
      if (step % 3 != 0)
        storage->autosave();
      return flush();
    };
    // The rounds are under way when the dump starts, and go on until it
    // ended.
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(writeStep());
    std::atomic<bool> dumped{false};
    QString failure;
    std::thread dump([&] {
      try
      {
        ServerBackupJSON(settings).dumpDocuments(target);
      }
      catch (const QString& message)
      {
        failure = message;
      }
      dumped = true;
    });
    bool written = true;
    do
      written = writeStep();
    while (written && !dumped);
    dump.join();
    ASSERT_TRUE(written);
    ASSERT_EQ(failure, QString());

    const int firstStep = storedStep(target, SnapshotFirstId, step);
    const int lastStep = storedStep(target, SnapshotLastId, step);
    ASSERT_GE(firstStep, 0);
    ASSERT_GE(lastStep, 0);
    EXPECT_LE(lastStep, firstStep) << "steps " << firstStep << " and " << lastStep << " of " << step;
    EXPECT_LE(firstStep, lastStep + 1) << "steps " << firstStep << " and " << lastStep << " of " << step;
    // The dump removed its snapshot.
    EXPECT_FALSE(QFileInfo::exists(ServerBackupJSON::snapshotFolder(root, QCoreApplication::applicationPid())));
  }

  // A change that a save round only appended to the document's journal is in
  // the dump, which holds the replayed state as a plain node file.
  TEST_F(StoreSnapshot, JournaledChangesAreDumpedAsTheNodeFile)
  {
    auto doc = storedDocument(SnapshotFirstId);
    const auto item = findByGuid(*doc->rootNode(), "item-a");
    ASSERT_TRUE(item);
    setLiveSimple(*registry, *item, "label", Text, QString::number(7), true);
    storage->autosave();
    ASSERT_TRUE(flush());
    const QString folder = root + QLatin1Char('/') + QString::fromLatin1(SnapshotFirstId);
    ASSERT_TRUE(QFileInfo::exists(JSONStorageJournal::path(folder))) << "the change went to the journal";

    Settings settings;
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(root);
    const QString target = temp.path() + QStringLiteral("/backup/documents");
    ServerBackupJSON(settings).dumpDocuments(target);
    const QString dumped = target + QLatin1Char('/') + QString::fromLatin1(SnapshotFirstId);
    EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::path(dumped)));
    QString error;
    EXPECT_EQ(JSONStorageJournal::replayedNodesText(dumped, &error),
              JSONStorageJournal::replayedNodesText(folder, &error))
      << error.toStdString();
    EXPECT_EQ(storedStep(target, SnapshotFirstId, 7), 7);
  }

  // A dump while a rewrite of the node file runs beside the rounds, held
  // after its rename: the new node file and both journals are there, and
  // the dump holds the change that only the second journal has.
  TEST_F(StoreSnapshot, DumpDuringACompactionHoldsBothJournals)
  {
    struct Gate
    {
      std::mutex mutex;
      std::condition_variable changed;
      bool held = false;
      bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    JSONStorageDocument::setCompactionHookForTests([gate](const QString&, JSONStorageDocument::CompactionStep step) {
      if (step != JSONStorageDocument::CompactionStep::AfterRename)
        return;
      std::unique_lock lock(gate->mutex);
      gate->held = true;
      gate->changed.notify_all();
      gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->released; });
    });
    const auto release = [gate] {
      JSONStorageDocument::setCompactionHookForTests(nullptr);
      const std::lock_guard lock(gate->mutex);
      gate->released = true;
      gate->changed.notify_all();
    };
    storage->setJournalCompaction(1, 3600);
    auto doc = storedDocument(SnapshotFirstId);
    const auto item = findByGuid(*doc->rootNode(), "item-a");
    ASSERT_TRUE(item);
    setLiveSimple(*registry, *item, "label", Text, QString::number(7), true);
    storage->autosave();
    {
      std::unique_lock lock(gate->mutex);
      ASSERT_TRUE(gate->changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate->held; }));
    }
    setLiveSimple(*registry, *item, "label", Text, QString::number(8), true);
    storage->autosave();
    ASSERT_TRUE(flush());
    const QString folder = root + QLatin1Char('/') + QString::fromLatin1(SnapshotFirstId);
    ASSERT_TRUE(QFileInfo::exists(JSONStorageJournal::path(folder)));
    ASSERT_TRUE(QFileInfo::exists(JSONStorageJournal::nextPath(folder))) << "the change went to the second journal";

    Settings settings;
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(root);
    const QString target = temp.path() + QStringLiteral("/backup/documents");
    ServerBackupJSON(settings).dumpDocuments(target);
    release();
    const QString dumped = target + QLatin1Char('/') + QString::fromLatin1(SnapshotFirstId);
    EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::path(dumped)));
    EXPECT_FALSE(QFileInfo::exists(JSONStorageJournal::nextPath(dumped)));
    EXPECT_EQ(storedStep(target, SnapshotFirstId, 8), 8);
  }

  // A snapshot folder of a dump whose process has ended is removed by the
  // next dump; one of a process that still runs stays.
  TEST_F(StoreSnapshot, SnapshotsOfEndedDumpsAreRemoved)
  {
    storedDocument(SnapshotFirstId);
    ASSERT_TRUE(flush());
    const QString ended = ServerBackupJSON::snapshotFolder(root, 999999999);
    const QString running = ServerBackupJSON::snapshotFolder(root, 1);
    for (const QString& folder : {ended, running})
    {
      const QString frozen = folder + QStringLiteral("/") + QString::fromLatin1(SnapshotFirstId);
      ASSERT_TRUE(QDir().mkpath(frozen));
      TandelTest::writeFile(frozen + QStringLiteral("/document-nodes.json"), "{}");
    }
    Settings settings;
    settings.setJsonStorageEnabled(true);
    settings.setJsonStorageRootDir(root);
    ServerBackupJSON(settings).dumpDocuments(temp.path() + QStringLiteral("/backup/documents"));
    EXPECT_FALSE(QFileInfo::exists(ended));
    EXPECT_TRUE(QFileInfo::exists(running));
    EXPECT_TRUE(QFileInfo::exists(temp.path() + QStringLiteral("/backup/documents/") +
                                  QString::fromLatin1(SnapshotFirstId) + QStringLiteral("/document-nodes.json")));
  }
} // namespace SnapshotTest
