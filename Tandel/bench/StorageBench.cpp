// StorageBench.cpp - node inserts, attribute updates, changes with flushes
// and document loads in a private PostgreSQL cluster that the benchmark
// starts itself, beside pgbench's simple-update rate on the same cluster.
#include "BenchServerSettings.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/sql/EngineMigrations.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/storage/DocumentStoragePSQL.hpp>

#include <Async/ManualExecutor.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <benchmark/benchmark.h>

#include <cstdlib>

using namespace Tandel;

namespace
{
  class BenchServer : public StorageServer
  {
  public:
    std::shared_ptr<ServerDocumentTypes> types = std::make_shared<ServerDocumentTypes>();
    std::weak_ptr<DocumentStorage> storage;
    std::shared_ptr<ServerDocumentTypes> documentTypes() const override { return types; }
    std::shared_ptr<DocumentStorage> db() const override { return storage.lock(); }
    bool isStartupListingDone() const override { return true; }
    bool hasAssetStore() const override { return false; }
    QSet<QByteArray> assetHashesStoredBefore(const QDateTime&) override { return {}; }
    void deleteAssets(const QSet<QByteArray>&) override {}
  };

  TandelBench::BenchCluster& storageCluster()
  {
    static TandelBench::BenchCluster c;
    if (!c.running)
      std::abort();
    return c;
  }

  QByteArray encodeInt(Wendrel::TypeRegistry& registry, int value)
  {
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    registry.createVariantSerializer(9)(writer, value);
    return bundle.packet();
  }

  int s_storageSchema = 0;

  struct StorageSetup
  {
    std::shared_ptr<Async::ManualExecutor> main = std::make_shared<Async::ManualExecutor>();
    Wendrel::TypeRegistry registry;
    std::shared_ptr<BenchServer> server = std::make_shared<BenchServer>();
    std::shared_ptr<PsqlConnection> connection = std::make_shared<PsqlConnection>();
    std::shared_ptr<DocumentStoragePSQL> storage;

    StorageSetup()
    {
      auto types = std::make_shared<ServerDocumentNodeTypes>("node-sql-test");
      auto column = [](const QByteArray& name, uint32_t type) {
        ServerAttributeTypeDefinition attribute;
        attribute.name = name;
        attribute.type = type;
        return attribute;
      };
      ServerNodeTypeDefinition root, item;
      root.setName("test_root");
      root.addAttribute(column("title", 35));
      item.setName("test_item");
      item.addAttribute(column("count", 9));
      item.addAttribute(column("label", 35));
      types->addType(root);
      types->addType(item);
      server->types->addDocumentType("node-sql-test", types);
      Settings settings = storageCluster().settings;
      settings.setSqlSchemaName(QStringLiteral("bench_%1").arg(++s_storageSchema));
      if (!connection->init(settings, {coreServerMigrationsPsql(QString()), nodeTestServerMigrationsPsql()}))
        std::abort();
      storage = std::make_shared<DocumentStoragePSQL>(connection, main, &registry, server);
      server->storage = storage;
    }

    /// Runs the main executor until the future is ready. It sleeps only
    /// while the future is still open: a sleep after the run that made it
    /// ready would add its whole length to every wait.
    template <typename T>
    void wait(Async::Future<T>& future)
    {
      while (!future.isReady())
      {
        main->run();
        if (!future.isReady())
          main->wait(std::chrono::milliseconds(1));
      }
      main->run();
      if (future.hasException())
        std::abort();
    }

    std::shared_ptr<ServerNode> item(const std::shared_ptr<ServerDocument>& doc, const QByteArray& id, int value)
    {
      auto node = std::make_shared<ServerNode>(doc.get());
      node->setGuid(id);
      node->setTypeName("test_item");
      node->setName("item " + id);
      node->addChildAttribute(
        std::make_shared<ServerAttributeSimple>(doc.get(), "count", encodeInt(registry, value), 9), false);
      doc->rootNode()->addChildNode(node, false);
      return node;
    }

    std::shared_ptr<ServerDocument> document(const QByteArray& id, int nodes)
    {
      auto doc = ServerDocument::create(registry, server);
      doc->setDocumentId(id);
      doc->setDocumentType("node-sql-test");
      doc->setNodeTypes(server->types->documentType("node-sql-test"));
      auto root = std::make_shared<ServerNode>(doc.get());
      root->setGuid(id + "-root");
      root->setTypeName("test_root");
      root->setName("root");
      doc->setRootNode(root);
      for (int i = 0; i < nodes; ++i)
        item(doc, id + "-" + QByteArray::number(i), i);
      auto added = storage->addDocumentToStorage(doc);
      auto saved = storage->saveDocumentToStorage(doc);
      wait(added);
      wait(saved);
      return doc;
    }
  };
} // namespace

// One node insert per call, as when clients add nodes one at a time.
static void BM_NodeInsert(benchmark::State& state)
{
  StorageSetup s;
  auto doc = s.document("ins", 0);
  int i = 0;
  std::vector<DocumentStorage::Done> pending;
  for (auto _ : state)
  {
    auto node = s.item(doc, "n" + QByteArray::number(i), i);
    pending.push_back(s.storage->addNodeToStorage(node, doc->rootNode()));
    if (++i % 1000 == 0)
    {
      s.wait(pending.back());
      pending.clear();
    }
  }
  if (!pending.empty())
    s.wait(pending.back());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeInsert)->UseRealTime()->MinTime(3.0);

// One simple attribute update per call.
static void BM_AttributeUpdate(benchmark::State& state)
{
  StorageSetup s;
  auto doc = s.document("upd", 1000);
  std::vector<std::shared_ptr<ServerAttributeSimple>> attributes;
  for (const auto& [id, node] : doc->rootNode()->childNodes())
    attributes.push_back(std::static_pointer_cast<ServerAttributeSimple>(node->childAttribute("count")));
  size_t i = 0;
  std::vector<DocumentStorage::Done> pending;
  for (auto _ : state)
  {
    auto& attribute = *attributes[i % attributes.size()];
    // Changed without the document's write-through, so only the store's
    // own write is timed.
    attribute.setSerializedValue(encodeInt(s.registry, int(i)), ServerAttributeSimple::ServerClientId);
    pending.push_back(s.storage->setAttributeSimple(attribute));
    if (++i % 1000 == 0)
    {
      s.wait(pending.back());
      pending.clear();
    }
  }
  if (!pending.empty())
    s.wait(pending.back());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AttributeUpdate)->UseRealTime()->MinTime(3.0);

// Attribute changes with a flush after every `range(0)` changes: the flush's
// step through the store's executor, which answers once the changes before
// it are committed (and durable), is awaited as the flush handler awaits it:
// its end hops to the main thread, which wakes when it arrives. (A loop that
// looked at the future every millisecond would time its own sleeps.)
// Compare `changes_per_s` of range 1 with `tps` of BM_PgbenchSimpleUpdate,
// which runs on the same cluster in the same run.
static void BM_ChangesWithFlush(benchmark::State& state)
{
  StorageSetup s;
  auto doc = s.document("flush", 16);
  std::vector<std::shared_ptr<ServerAttributeSimple>> attributes;
  for (const auto& [id, node] : doc->rootNode()->childNodes())
    attributes.push_back(std::static_pointer_cast<ServerAttributeSimple>(node->childAttribute("count")));
  const int64_t perFlush = state.range(0);
  size_t i = 0;
  for (auto _ : state)
  {
    auto& attribute = *attributes[i % attributes.size()];
    attribute.setSerializedValue(encodeInt(s.registry, int(i)), ServerAttributeSimple::ServerClientId);
    (void)s.storage->setAttributeSimple(attribute);
    if (int64_t(++i) % perFlush == 0)
    {
      auto flushed = Async::via(s.storage->storageExecutor(), [] {}).via(s.main.get()).thenValue([](Async::Unit) {});
      s.wait(flushed);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["changes_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangesWithFlush)->Arg(1)->Arg(25)->UseRealTime()->MinTime(3.0);

// One change and the durable step per round, both as tasks of the database
// thread posted back to back, as the store and the flush post them: what a
// flush costs on the database thread, without the hops to the main thread.
static void BM_ChangeAndDurableStepOnDatabaseThread(benchmark::State& state)
{
  StorageSetup s;
  auto doc = s.document("step", 1);
  const QString id = QString::fromUtf8(doc->rootNode()->childNodes().begin()->second->guid());
  SqlConnection* connection = s.connection.get();
  constexpr int rounds = 200;
  int value = 0;
  for (auto _ : state)
  {
    Async::Future<Async::Unit> last = Async::makeFuture();
    for (int i = 0; i < rounds; ++i)
    {
      connection->add([connection, id, value = ++value] {
        QSqlQuery& update = connection->preparedQueries().query("UPDATE test_items SET \"count\" = ? WHERE id = ?");
        update.bindValue(0, value);
        update.bindValue(1, id);
        if (!update.exec())
          std::abort();
        update.finish();
      });
      last = Async::via(connection, [connection] {
        if (!connection->makeCommitsDurable())
          std::abort();
      });
    }
    auto done = std::move(last).via(s.main.get()).thenValue([](Async::Unit) {});
    s.wait(done);
  }
  state.SetItemsProcessed(state.iterations() * rounds);
  state.counters["flushes_per_s"] =
    benchmark::Counter(double(state.iterations() * rounds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChangeAndDurableStepOnDatabaseThread)->UseRealTime()->MinTime(3.0);

// An empty task on the database thread and its answer on the main thread:
// the cost of the two hops that every flush makes, without the database.
static void BM_HopToDatabaseThreadAndBack(benchmark::State& state)
{
  StorageSetup s;
  for (auto _ : state)
  {
    auto back = Async::via(s.connection.get(), [] {}).via(s.main.get()).thenValue([](Async::Unit) {});
    s.wait(back);
  }
  state.counters["hops_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HopToDatabaseThreadAndBack)->UseRealTime()->MinTime(3.0);

// Listing and loading a document of 100,000 nodes.
static void BM_Load100kNodes(benchmark::State& state)
{
  StorageSetup s;
  s.document("big", 100000);
  for (auto _ : state)
  {
    auto documents = std::make_shared<ServerDocuments>(s.server);
    documents->documentTypes().addDocumentType("node-sql-test", s.server->types->documentType("node-sql-test"));
    auto listed = s.storage->listAllDocumentsFromStorage(documents);
    s.wait(listed);
    auto loaded = documents->findDocumentById("big");
    s.storage->loadDocumentFromStorage(loaded);
    while (loaded->dataBaseLoadingInProgress())
    {
      s.main->run();
      s.main->wait(std::chrono::milliseconds(1));
    }
    s.main->run();
    if (!loaded->rootNode() || loaded->rootNode()->childNodes().size() != 100000)
      std::abort();
  }
}
BENCHMARK(BM_Load100kNodes)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// pgbench's simple-update rate (one client, 5 s) on the same cluster.
static void BM_PgbenchSimpleUpdate(benchmark::State& state)
{
  const Settings& settings = storageCluster().settings;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("PGPASSWORD", settings.sqlPassword());
  auto run = [&](const QStringList& args) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(
      "/usr/lib/postgresql/15/bin/pgbench",
      QStringList{"-h", "127.0.0.1", "-p", QString::number(settings.sqlPort()), "-U", settings.sqlUserName()} + args +
        QStringList{"postgres"});
    process.waitForFinished(600000);
    return QString::fromUtf8(process.readAllStandardOutput());
  };
  run({"-i", "-q", "-s", "1"});
  double tps = 0;
  for (auto _ : state)
  {
    for (const QString& line : run({"-N", "-c", "1", "-T", "5"}).split('\n'))
    {
      if (line.startsWith("tps = "))
        tps = line.section(' ', 2, 2).toDouble();
    }
  }
  state.counters["tps"] = tps;
}
BENCHMARK(BM_PgbenchSimpleUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
  if (!qEnvironmentVariableIsSet("ZORV_WIDESHARE_ROOT"))
    qputenv("ZORV_WIDESHARE_ROOT", TANDEL_SOURCE_DIR "/data");
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  // The cluster starts with the first case that needs it (set-up, outside
  // the timed loops), so the other benchmarks run without it.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
