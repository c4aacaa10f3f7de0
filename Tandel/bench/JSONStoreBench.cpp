// JSONStoreBench.cpp - the file store: saving and loading a document of
// 100,000 nodes, listing a store of 10,000 document folders, and changes
// per second when a flush follows every change or every 25 changes, beside
// the floor of an SQLite database in WAL mode with synchronous=FULL that
// commits one small row per change on the same disk.
#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/storage/DocumentStorageJSON.hpp>

#include <Async/ManualExecutor.hpp>
#include <Async/Promise.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

using namespace Tandel;

namespace
{
  // Vector is a single high bit that is or-ed onto an element type, so a vector of integers is
  // Vector | Int = 0x01000009, while the plain values stand alone as attribute types.
  constexpr unsigned int Int = 9, Text = 35, Float = 3, Vector = 0x01000000;

  // Stub host for the storage: it answers just what the StorageServer interface asks, with no
  // asset store, so the benchmarks need no running server around the file store.
  class JsonBenchServer : public StorageServer
  {
  public:
    std::shared_ptr<ServerDocumentTypes> types = std::make_shared<ServerDocumentTypes>();
    // Held weakly, so this stub never keeps the storage alive. db() returns null until Bench's
    // constructor assigns it and again once the storage is destroyed.
    std::weak_ptr<DocumentStorage> storage;
    std::shared_ptr<ServerDocumentTypes> documentTypes() const override { return types; }
    std::shared_ptr<DocumentStorage> db() const override { return storage.lock(); }
    bool isStartupListingDone() const override { return true; }
    bool hasAssetStore() const override { return false; }
    QSet<QByteArray> assetHashesStoredBefore(const QDateTime&) override { return {}; }
    void deleteAssets(const QSet<QByteArray>&) override {}
  };

  ServerAttributeTypeDefinition attribute(const QByteArray& name, unsigned int type)
  {
    ServerAttributeTypeDefinition definition;
    definition.name = name;
    definition.type = type;
    return definition;
  }

  // Writes the value with the registry's serializer for `type` into a fresh bundle and returns the
  // raw packet. Packets can be joined end to end, which is how bigDocument builds its vector data.
  QByteArray encode(const Wendrel::TypeRegistry& registry, unsigned int type, const QVariant& value)
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(type)(writer, value);
    return bundle.packet();
  }

} // namespace

namespace
{
  // One file store with its stub server, node types and main executor. Member order matters:
  // destruction runs backwards, so the storage goes before the registry whose address it was
  // given, and the temporary folder is removed last.
  struct Bench
  {
    QTemporaryDir temp;
    std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
    Wendrel::TypeRegistry registry;
    std::shared_ptr<JsonBenchServer> server = std::make_shared<JsonBenchServer>();
    std::shared_ptr<DocumentStorageJSON> storage;

    explicit Bench(const QString& root = QString())
    {
      // The migration list goes into a process-wide singleton, while every benchmark run builds
      // its own Bench. The static initialiser therefore registers it once per process, however
      // many Bench objects follow.
      static const bool registered = [] {
        auto list = std::make_shared<JSONMigrationList>("json-bench");
        list->addMigration(std::make_shared<JSONEmptyMigration>(1));
        JSONMigrations::instance().addMigrationList("json-bench", list);
        return true;
      }();
      (void)registered;
      auto types = std::make_shared<ServerDocumentNodeTypes>("json-bench");
      ServerNodeTypeDefinition rootType;
      rootType.setName("bench_root");
      rootType.addAttribute(attribute("title", Text));
      types->addType(rootType);
      ServerNodeTypeDefinition item;
      item.setName("bench_item");
      item.addAttribute(attribute("label", Text));
      item.addAttribute(attribute("count", Int));
      item.addAttribute(attribute("ratio", Float));
      item.addAttribute(attribute("numbers", Vector | Int));
      types->addType(item);
      server->types->addDocumentType("json-bench", types);
      // Without a root the store lives in this Bench's own temporary folder and vanishes with it.
      // With one, several Bench objects can open the same store in turn, as the listing benchmark
      // does.
      storage =
        std::make_shared<DocumentStorageJSON>(main, &registry, server, root.isEmpty() ? temp.path() + "/store" : root);
      // Assigned only now because each side needs the other: the storage is constructed with the
      // server, and the server's db() then has to find the storage.
      server->storage = storage;
    }

    ~Bench()
    {
      // Releases the storage first and then runs what is still queued on the main executor, so
      // those tasks run while the registry and server members still exist. The benchmarks declare
      // their documents after the Bench, so those are gone by this point.
      storage.reset();
      main->drain();
    }

    // Makes the calling thread the main thread: tasks on `main` run only inside run() or drain()
    // calls like these. Returns once `done` holds.
    void waitFor(const std::function<bool()>& done)
    {
      // The condition is tested again after run(), because a task may just have fulfilled it and
      // the wait would then add up to 1 ms to the timing. The short wait also catches a condition
      // that changes without a task arriving on `main`.
      while (!done())
      {
        main->run();
        if (!done())
          main->wait(std::chrono::milliseconds(1));
      }
      // One more run for tasks that were posted while the condition became true, so they don't
      // spill into the caller's next step.
      main->run();
    }

    // Drives the main executor until the future is ready. A failed future aborts the process, so a
    // failed operation can never be reported as a fast one.
    template <typename T>
    void settle(Async::Future<T> future)
    {
      waitFor([&] { return future.isReady(); });
      if (!future.hasValue())
        std::abort();
    }

    void flush()
    {
      // The future must be taken before the promise moves into the task below. The task does
      // nothing but fulfil it, so the answer shows that the storage executor has got as far as
      // this task, not that anything is on disk.
      Async::Promise<Async::Unit> promise;
      auto future = promise.getFuture();
      storage->storageExecutor()->add([promise = std::move(promise)]() mutable { promise.setValue(); });
      settle(answered(std::move(future)));
    }

    /// The future continued on the main executor, as a flush answer is: the
    /// wait then ends when the answer arrives, not at its next 1 ms poll
    /// (which would time the poll, not the store).
    Async::Future<Async::Unit> answered(Async::Future<Async::Unit> future)
    {
      // The empty continuation is the point: it puts a task on the main executor, and that arrival
      // is what wakes the wait in waitFor.
      return std::move(future).via(main.get()).thenValue([] {});
    }

    // An empty shell with an id, type and node types but no root and no storage. The builders add
    // a tree to it; the load benchmark passes it to the storage to be filled, with the id
    // selecting the stored document.
    std::shared_ptr<ServerDocument> newDocument(const QByteArray& id)
    {
      auto doc = ServerDocument::create(registry, server);
      doc->setDocumentId(id);
      doc->setDocumentName(QStringLiteral("Bench"));
      doc->setDocumentType("json-bench");
      doc->setDocumentVersion(1);
      doc->setNodeTypes(server->types->documentType("json-bench"));
      return doc;
    }

    /// A root with 100 groups of 999 items: 100,000 nodes with three simple
    /// attributes and a four-element vector each.
    std::shared_ptr<ServerDocument> bigDocument(const QByteArray& id)
    {
      auto doc = newDocument(id);
      auto node = [&](const QByteArray& type, const QByteArray& name) {
        auto n = std::make_shared<ServerNode>(doc.get());
        n->setGuid(generateUuid());
        n->setTypeName(type);
        n->setName(name);
        return n;
      };
      // Four encoded integers back to back. The element count is not taken from these bytes but
      // passed separately as 4 in `fill`, so the two must change together.
      const QByteArray numbers =
        encode(registry, Int, 1) + encode(registry, Int, 2) + encode(registry, Int, 3) + encode(registry, Int, 4);
      auto fill = [&](ServerNode& n, int i) {
        n.addChildAttribute(std::make_shared<ServerAttributeSimple>(
                              doc.get(), "label", encode(registry, Text, QStringLiteral("item %1").arg(i)), Text),
                            false);
        n.addChildAttribute(std::make_shared<ServerAttributeSimple>(doc.get(), "count", encode(registry, Int, i), Int),
                            false);
        n.addChildAttribute(
          std::make_shared<ServerAttributeSimple>(doc.get(), "ratio", encode(registry, Float, i * 0.5), Float), false);
        n.addChildAttribute(
          std::make_shared<ServerAttributeVectorContainer>(doc.get(), "numbers", numbers, 4, Vector | Int), false);
      };
      auto root = node("bench_root", "root");
      // Numbers the nodes across groups so that labels and values differ: the first group gets 1,
      // its items 2 to 1000, the second group 1001. The root gets no number and no attributes.
      int count = 1;
      for (int g = 0; g < 100; ++g)
      {
        auto group = node("bench_item", "group " + QByteArray::number(g));
        fill(*group, count++);
        for (int i = 0; i < 999; ++i)
        {
          auto item = node("bench_item", "item " + QByteArray::number(i));
          fill(*item, count++);
          group->addChildNode(item, false);
        }
        root->addChildNode(group, false);
      }
      doc->setRootNode(root);
      doc->setHasDefinedRootNode(true);
      doc->setStorage(storage);
      // Only the document itself is added here. The tree is not handed over node by node as in
      // sizedDocument; both callers follow with saveDocumentToStorage.
      settle(storage->addDocumentToStorage(doc));
      return doc;
    }
  };
} // namespace

namespace
{
  /// A stored document of a root and `items` items with a label each.
  std::shared_ptr<ServerDocument> sizedDocument(Bench& bench, int items)
  {
    // The tree is built in memory first, then stored in three awaited steps: the document, its
    // root node with a null parent, and the link that makes that node the root. With `items` =
    // 1000 the tree holds 1001 nodes.
    auto doc = bench.newDocument(generateUuid());
    auto root = std::make_shared<ServerNode>(doc.get());
    root->setGuid(generateUuid());
    root->setTypeName("bench_root");
    for (int i = 0; i < items; ++i)
    {
      auto item = std::make_shared<ServerNode>(doc.get());
      item->setGuid(generateUuid());
      item->setTypeName("bench_item");
      item->setName("item " + QByteArray::number(i));
      item->addChildAttribute(
        std::make_shared<ServerAttributeSimple>(doc.get(), "label",
                                                encode(bench.registry, Text, QStringLiteral("item %1").arg(i)), Text),
        false);
      root->addChildNode(item, false);
    }
    doc->setRootNode(root);
    doc->setHasDefinedRootNode(true);
    doc->setStorage(bench.storage);
    bench.settle(bench.storage->addDocumentToStorage(doc));
    bench.settle(bench.storage->addNodeToStorage(root, nullptr));
    bench.settle(bench.storage->setDocumentRootNode(doc, root));
    return doc;
  }
} // namespace

// Changes (a new node each) to a document of range(2) nodes, with a flush
// after every range(0) changes. range(1) 0: the flush waits only for the
// store's queue (what a flush answer waited for before it meant stored);
// 1: it waits until the changes are on disk (`whenDurable`); 2: as 1, but
// 25 flushes are asked one after another before their answers are awaited
// (a client that does not wait for each answer), so saves serve several.
static void BM_JsonFlushedChanges(benchmark::State& state)
{
  const int perFlush = int(state.range(0));
  const int mode = int(state.range(1));
  Bench bench;
  auto doc = sizedDocument(bench, int(state.range(2)));
  const auto root = doc->rootNode();
  int made = 0;
  // Mode 2 multiplies the work of one iteration: 25 changes per flush and 25 flushes make 625
  // changes, against 25 in modes 0 and 1.
  const int flushes = mode == 2 ? 25 : 1;
  for (auto _ : state)
  {
    std::vector<Async::Future<Async::Unit>> answers;
    for (int f = 0; f < flushes; ++f)
    {
      for (int i = 0; i < perFlush; ++i)
      {
        // The node goes straight to the storage under the root's record and is not attached to the
        // live root here. Nothing removes it again, so the stored document grows during the run;
        // `made` keeps the names distinct across iterations.
        auto node = std::make_shared<ServerNode>(doc.get());
        node->setGuid(generateUuid());
        node->setTypeName("bench_item");
        node->setName("new " + QByteArray::number(made++));
        (void)bench.storage->addNodeToStorage(node, root);
      }
      if (mode == 0)
        bench.flush();
      else
        answers.push_back(bench.answered(bench.storage->whenDurable()));
    }
    // Empty in mode 0, where flush() has already waited. In mode 2 the waiting starts only after
    // all 25 flushes have been asked for.
    for (auto& answer : answers)
      bench.settle(std::move(answer));
  }
  // Counts single changes, not flushes, so the rates of all modes and of the SQLite floor compare
  // directly: 10 iterations of 25 changes and 25 flushes give 6250.
  const double changes = double(state.iterations()) * perFlush * flushes;
  state.SetItemsProcessed(int64_t(changes));
  state.counters["changes_per_s"] = benchmark::Counter(changes, benchmark::Counter::kIsRate);
}
// The product gives 2 x 3 x 3 = 18 runs. Real time is used because much of the work is waiting for
// the storage's executor and the disk, which the calling thread's CPU time would not show.
BENCHMARK(BM_JsonFlushedChanges)
  ->ArgNames({"per_flush", "durable", "nodes"})
  ->ArgsProduct({{1, 25}, {0, 1, 2}, {1000, 20000, 50000}})
  ->UseRealTime()
  ->Unit(benchmark::kMillisecond)
  ->MinTime(1.0);

// The floor for the durable flushes above: one small row (a node id and a
// short value) committed per change to SQLite in WAL mode with
// synchronous=FULL, in a temporary folder beside the store's.
static void BM_SqliteWalFullCommits(benchmark::State& state)
{
  QTemporaryDir temp;
  const QString connection = QStringLiteral("JSONStoreBench-floor");
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(temp.path() + QStringLiteral("/floor.db"));
    if (!db.open())
      std::abort();
    QSqlQuery setup(db);
    if (!setup.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !setup.next() ||
        setup.value(0).toString() != QStringLiteral("wal"))
      std::abort();
    if (!setup.exec(QStringLiteral("PRAGMA synchronous=FULL")) ||
        !setup.exec(QStringLiteral("CREATE TABLE changes (id INTEGER PRIMARY KEY, node TEXT, value BLOB)")))
      std::abort();
    // Prepared once outside the loop, so the iterations time binding, insert and commit but no SQL
    // parsing.
    QSqlQuery insert(db);
    if (!insert.prepare(QStringLiteral("INSERT INTO changes (node, value) VALUES (?, ?)")))
      std::abort();
    const QByteArray value(40, 'v');
    for (auto _ : state)
    {
      // One transaction per row, so every change pays for its own commit, and with
      // synchronous=FULL for its own sync of the log.
      if (!db.transaction())
        std::abort();
      insert.bindValue(0, QString::fromLatin1(generateUuid()));
      insert.bindValue(1, value);
      if (!insert.exec() || !db.commit())
        std::abort();
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["changes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  }
  // Qt requires that no QSqlDatabase or QSqlQuery of a connection is alive when it is removed. The
  // inner block ends their lifetime first, and the folder outlives the closed database.
  QSqlDatabase::removeDatabase(connection);
}
BENCHMARK(BM_SqliteWalFullCommits)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

// The whole tree queued and written to "document-nodes.json".
static void BM_JsonSave100kNodes(benchmark::State& state)
{
  Bench bench;
  auto doc = bench.bigDocument(generateUuid());
  for (auto _ : state)
    bench.settle(bench.storage->saveDocumentToStorage(doc));
  // The recursive count leaves out the root, hence the one added: 100 groups + 99,900 items + 1 =
  // 100,001.
  state.counters["nodes"] = double(doc->rootNode()->childNodeCountRecursive() + 1);
}
BENCHMARK(BM_JsonSave100kNodes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading the node file on the worker and building the live tree on the
// main thread.
static void BM_JsonLoad100kNodes(benchmark::State& state)
{
  Bench bench;
  const QByteArray id = generateUuid();
  auto doc = bench.bigDocument(id);
  bench.settle(bench.storage->saveDocumentToStorage(doc));
  for (auto _ : state)
  {
    state.PauseTiming();
    // Untimed reset before each load: the document is dropped from the storage's memory and
    // flush() lets the storage executor work through its queue, so leftover work does not run into
    // the timed part. The fresh shell reuses the same id to reach the saved files.
    bench.storage->removeDocumentFromRAM(doc);
    bench.flush();
    auto fresh = bench.newDocument(id);
    state.ResumeTiming();
    bench.storage->loadDocumentFromStorage(fresh);
    // The load is followed through the document's own progress flag, not a future, so a failure
    // shows up only as a missing root, which the next check turns into an abort.
    bench.waitFor([&] { return !fresh->dataBaseLoadingInProgress(); });
    if (!fresh->rootNode())
      std::abort();
    state.PauseTiming();
    // Tearing down a tree of this size takes time of its own, so it happens, with the tasks it
    // leaves on the main executor, while the clock is stopped.
    fresh.reset();
    bench.main->drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JsonLoad100kNodes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Listing a store of 10,000 document folders (metadata read, node file
// checked, live documents registered).
static void BM_JsonList10kFolders(benchmark::State& state)
{
  QTemporaryDir temp;
  const QString root = temp.path() + "/store";
  {
    // Scoped so that this Bench and its storage are gone before the measured one opens the same
    // root. The folders are written directly through JSONStorageDocument, not through the storage.
    Bench writer(root);
    auto doc = writer.newDocument(QByteArray());
    for (int i = 0; i < 10000; ++i)
    {
      JSONStorageDocument stored;
      stored.setDocumentId(generateUuid());
      stored.setDocumentType("json-bench");
      stored.setDocumentName(QStringLiteral("Document %1").arg(i));
      stored.setDocumentVersion(1);
      stored.setDirName(root + "/" + QString::fromLatin1(stored.documentId()));
      // Must equal the id of the node added below. Every document has its own folder, so all of
      // them can use the same node id.
      stored.setRootNodeId("r");
      auto node = std::make_shared<JSONStorageNode>();
      node->id = "r";
      node->type = "bench_root";
      node->name = "root";
      stored.addNode(node);
      if (!stored.save())
        std::abort();
    }
  }
  Bench bench(root);
  // Lets the storage executor finish anything queued so far, so that it is not charged to the
  // first listing.
  bench.flush();
  for (auto _ : state)
  {
    // A new, empty collection per iteration, so the count checked below comes from this listing
    // alone. It needs the document type registered before the listing starts.
    auto documents = std::make_shared<ServerDocuments>(bench.server);
    documents->documentTypes().addDocumentType("json-bench", bench.server->types->documentType("json-bench"));
    bench.settle(bench.storage->listAllDocumentsFromStorage(documents));
    // A listing that skipped folders would look faster than it is, so anything but the full 10,000
    // aborts.
    if (documents->documentCount() != 10000)
      std::abort();
    state.PauseTiming();
    // Releasing 10,000 live documents and running the tasks left on the main executor is kept out
    // of the listing time.
    documents.reset();
    bench.main->drain();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JsonList10kFolders)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
