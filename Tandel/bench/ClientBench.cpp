// ClientBench.cpp - the client replica's own share of subscribing to and
// editing a document, without the transport:
//
// - applying a received document of 1k, 10k and 100k nodes (root, nodes
//   with one int attribute each, document end) from decoded actions until
//   the replica is complete, with the live node and attribute monitors per
//   node as counters; beside building the same element tree by hand, which
//   the replica cannot avoid;
// - one committed transaction of one attribute change (begin, change, end
//   handed to the connection, the server's answer completing the future),
//   beside serializing the same value alone;
//
// and against a real engine server in this process (file mode, on a thread
// of its own event loop, the client on the same thread):
//
// - subscribe-to-complete of a document of 1k, 10k and 100k nodes over the
//   in-process pair (argument 0) beside loopback TCP (argument 1), with the
//   resident memory the subscribed replica adds;
// - the round trip of a committed one-attribute transaction over loopback
//   TCP, p50 and p99, beside a loopback TCP ping of the same byte count
//   (a plain socket echoed by a thread).
#include "BenchClientProcess.hpp"
#include "BenchServerSettings.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/ClientActionsSync.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/DocumentConnectionInternal.hpp>
#include <Tandel/client/replica/MonitorAttribute.hpp>
#include <Tandel/client/replica/MonitorNode.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/MessageObject.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/AttributeT.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <Async/Future.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Torvik/executors/BGThread.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Tandel;

namespace
{
  class BenchNote : public Element
  {
  public:
    // The replica finds the attribute by this name: documentActions sends its values under "size",
    // so the two strings must change together.
    Attrix::AttributeT<int> size{this, "size"};
  };

  /// Counts what the replica hands to its connection.
  class CountingLink : public ReplicaLink
  {
  public:
    bool isAlive() const override { return true; }
    uint32_t connectionId() const override { return 1; }
    uint32_t protocolVersion() const override { return 30200; }
    ConnectionState state() const override { return ConnectionStateConnected; }
    uint32_t documentWireId() const override { return 1000001; }
    // The message is counted and dropped, so nothing ever answers it; a benchmark that waits for a
    // reply has to feed one to the replica itself, as BM_CommitOneChange does.
    void send(uint32_t, std::shared_ptr<MessageObject>) override { ++sent; }
    void stopAfterError(const QString&) override {}
    void closeDocument(DocumentConnectionInternal&, uint32_t) override {}
    void loadDocument() override {}
    void saveDocument() override {}
    std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const override { return nullptr; }
    Wendrel::TypeRegistry* typeRegistry() const override { return &registry; }

    int64_t sent = 0;
    // Mutable because typeRegistry() is const but hands out a pointer through which the registry
    // can be changed. BM_ReceiveDocument encodes its values with this same registry, so writer and
    // replica agree on the type ids.
    mutable Wendrel::TypeRegistry registry;
  };

  // Encodes one int the way an attribute's value is encoded: a temporary attribute without parent
  // or name takes the value, the registry supplies a serializer for it, and the bundle's bytes are
  // returned. BM_SerializeValueOnly therefore times the temporary, the serializer lookup and the
  // bundle as well as the writing.
  QByteArray intValue(Wendrel::TypeRegistry& registry, int value)
  {
    Attrix::AttributeT<int> temporary(nullptr, QByteArray());
    temporary.setValue(value, Attrix::Attribute::USER);
    unsigned int typeId = 0, size = 0;
    auto serializer = registry.createSerializer(&temporary, typeId, size);
    Wendrel::BundleCore bundle;
    Wendrel::BundleWriterCore writer(bundle);
    serializer(writer);
    return bundle.packet();
  }

  /// The node the replica raises its user events on.
  void declareEvents(Attrix::Node& events)
  {
    for (const char* name : {"state-changed", "error-message", "document-ready", "document-complete",
                             "before-document-root-node-updated", "document-root-node-updated"})
      events.eventAddOut(name);
  }

  // The name registered here must equal the typeName in documentActions, since the introduce
  // messages carry the type only as that text.
  std::shared_ptr<ElementFactory> benchFactory()
  {
    auto factory = std::make_shared<ElementFactory>();
    factory->registerElementType<BenchNote>("bench_note");
    return factory;
  }

  /// The decoded actions of a document of `nodes` notes under one root.
  std::vector<std::shared_ptr<ClientNodeSyncAction>> documentActions(int nodes, Wendrel::TypeRegistry& registry)
  {
    // The order matters: the root comes first, then each note directly followed by its attribute,
    // so that an action refers only to nodes introduced before it. A document of 1000 notes gives
    // 2001 actions.
    std::vector<std::shared_ptr<ClientNodeSyncAction>> actions;
    auto root = std::make_shared<ClientActionNodeIntroduceRoot>();
    root->message().guid = "root";
    root->message().nodeId = 1;
    root->message().typeName = "node";
    root->message().name = "root";
    actions.push_back(root);
    // Encoded once for the whole document; the messages share this one implicitly shared buffer,
    // which keeps 100000 attributes from needing as many copies.
    const QByteArray value = intValue(registry, 7);
    for (int i = 0; i < nodes; ++i)
    {
      auto node = std::make_shared<ClientActionNodeIntroduce>();
      node->message().guid = "n" + QByteArray::number(i);
      // The root has id 1, so notes start at 2. With 100000 notes the node ids run from 2 to
      // 100001 and the attribute ids from 1000000 to 1099999, so the two ranges stay apart.
      node->message().nodeId = uint32_t(2 + i);
      node->message().parentId = 1;
      node->message().typeName = "bench_note";
      node->message().name = "note-" + QByteArray::number(i);
      actions.push_back(node);
      auto attribute = std::make_shared<ClientActionAttributeSimpleIntroduce>();
      attribute->message().attributeId = uint32_t(1000000 + i);
      attribute->message().nodeId = uint32_t(2 + i);
      attribute->message().name = "size";
      attribute->message().value = value;
      actions.push_back(attribute);
    }
    return actions;
  }
} // namespace

// The actions are built once, before the timed loop, and replayed into a fresh replica in each
// iteration. The time thus covers applying them and not decoding, and it relies on an action being
// usable more than once.
static void BM_ReceiveDocument(benchmark::State& state)
{
  const int nodes = int(state.range(0));
  auto link = std::make_shared<CountingLink>();
  auto factory = benchFactory();
  const auto actions = documentActions(nodes, link->registry);
  Attrix::Node events;
  declareEvents(events);
  double monitorsPerNode = 0;
  for (auto _ : state)
  {
    // No root element is passed here, because the first action introduces it; BM_CommitOneChange
    // passes a root of its own instead.
    auto replica = DocumentConnectionInternal::create(nullptr, &events, link, factory, nullptr);
    replica->receiveDocumentBegin();
    for (const auto& action : actions)
      action->performDocumentSync(*replica);
    replica->receiveDocumentEnd();
    benchmark::DoNotOptimize(replica->isComplete());
    // The totals are static counts and not the replica's own, so they have to be read while the
    // replica is still alive, before the reset below. The last iteration's figure is the one
    // reported.
    monitorsPerNode =
      double(NodeMonitor::totalNodeMonitorCount() + AttributeMonitor::totalAttributeMonitorCount()) / double(nodes);
    // Letting go of a replica with up to 100000 nodes takes time of its own, so it happens with
    // the clock stopped.
    state.PauseTiming();
    replica.reset();
    state.ResumeTiming();
  }
  state.counters["monitors_per_node"] = monitorsPerNode;
  // The library multiplies this by the iterations and divides by the time: 10000 nodes at 20 ms an
  // iteration show as 500000 per second.
  state.counters["nodes_per_s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsIterationInvariantRate);
}

// The baseline for BM_ReceiveDocument: the same shape, names and attribute value, but with no
// messages, ids or monitors from a replica. The difference between the two is what the replica
// adds.
static void BM_BuildTreeOnly(benchmark::State& state)
{
  const int nodes = int(state.range(0));
  for (auto _ : state)
  {
    auto root = std::make_unique<Element>();
    for (int i = 0; i < nodes; ++i)
    {
      auto* note = new BenchNote();
      note->size = 7;
      root->addAttribute("note-" + QByteArray::number(i), note);
    }
    benchmark::DoNotOptimize(root.get());
  }
  state.counters["nodes_per_s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsIterationInvariantRate);
}

// Times one full transaction without a server: the replica hands its messages to the CountingLink,
// and the answer is made by hand and fed straight back, so the future completes inside the
// iteration.
static void BM_CommitOneChange(benchmark::State& state)
{
  auto link = std::make_shared<CountingLink>();
  auto factory = benchFactory();
  auto* root = new Element();
  root->setName("root");
  auto* note = new BenchNote();
  root->addAttribute("note", note);
  Attrix::Node events;
  declareEvents(events);
  auto replica = DocumentConnectionInternal::create(nullptr, &events, link, factory, root);
  // The replica starts from a ready-made tree, so no document is received; being set to connected
  // and told that the document has ended is what stands in for a subscription before the first
  // transaction.
  replica->setState(ConnectionStateConnected);
  replica->receiveDocumentEnd();
  int value = 0;
  for (auto _ : state)
  {
    const uint64_t id = replica->beginTransaction();
    // The change has to fall between begin and commit to belong to the transaction. Counting up
    // gives a different value each time, so no iteration sets the value already there.
    note->size = ++value;
    auto future = replica->commitTransaction(id, {});
    MessageTransactionResponse answer;
    // The id ties the answer to the transaction begun above and so to the future that its commit
    // returned.
    answer.transactionId = id;
    answer.result = MessageTransactionResponse::ResultApplied;
    replica->processTransactionResponse(answer);
    benchmark::DoNotOptimize(future.hasValue());
  }
  // The average number of messages handed to the link per transaction; 3000 messages over 1000
  // iterations show as 3.
  state.counters["messages_per_commit"] = double(link->sent) / double(state.iterations());
  replica->close();
}

static void BM_SerializeValueOnly(benchmark::State& state)
{
  Wendrel::TypeRegistry registry;
  int value = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(intValue(registry, ++value));
}

BENCHMARK(BM_ReceiveDocument)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildTreeOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitOneChange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializeValueOnly)->Unit(benchmark::kMicrosecond);

namespace
{
  /// The one node type of the server's "bench" documents.
  class BenchItem : public Element
  {
  public:
    // Named like the title column of the bench.sql type that fileModeSettings writes, so the
    // server's type and this class describe the same attribute.
    Attrix::AttributeT<QString> title{this, "title"};
  };

  // The same class serves as the document's root and as its items. BM_CommitRoundTripTcp depends
  // on this factory for its cast of "item-0" to BenchItem.
  std::shared_ptr<ElementFactory> itemFactory()
  {
    auto factory = std::make_shared<ElementFactory>();
    factory->setDocumentRootType<BenchItem>("bench_item");
    return factory;
  }

  /// Resident bytes of the process now.
  double residentBytes()
  {
    // The file's first two numbers are the total and the resident size, both in pages; the first
    // is read only to reach the second. With pages of 4096 bytes, 25600 resident pages are 100
    // MiB. The result is 0 when the file can't be opened or parsed.
    long pages = 0;
    long resident = 0;
    if (FILE* file = std::fopen("/proc/self/statm", "r"))
    {
      if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
      std::fclose(file);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE));
  }

  /// A server in file mode and a client manager on the calling thread, a
  /// document of `nodes` items made by a first client.
  struct ServerAndClient
  {
    // Declared first and so destroyed last: when a benchmark returns early without stop(), the
    // connections, the manager and the server still go before the folder their files are in.
    QTemporaryDir folder;
    std::shared_ptr<TandelServer> server;
    std::shared_ptr<ConnectionManager> manager;
    // Holds each connection that connect() opened, the document maker's included, so that stop()
    // can close them all.
    std::vector<std::shared_ptr<ClientToServerConnection>> connections;
    QByteArray documentId;
    std::string failure;

    // Server and client share the calling thread, so neither moves unless this loop runs: it
    // handles the pending Qt events, then lets the manager do its work, until the condition holds
    // or the time is up. It does not sleep between rounds, so waiting adds no fixed step to
    // measured times. The condition is tested first, and the manager must exist, so call it only
    // between start() and stop().
    bool pump(const std::function<bool()>& done, int timeoutMs = 180000)
    {
      QElapsedTimer timer;
      timer.start();
      while (!done())
      {
        if (timer.elapsed() > timeoutMs)
          return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        manager->update();
      }
      return true;
    }

    bool start()
    {
      // A static, so the scheduler is started once per process however many benchmark runs call
      // start().
      static const std::shared_ptr<Torvik::BGThread> scheduler = [] {
        auto s = Torvik::BGThread::instance();
        s->run(2);
        return s;
      }();
      (void)scheduler;
      Settings settings = TandelBench::fileModeSettings(folder);
      // The folder tree's own types beside the bench type: subscribing
      // needs the server index.
      settings.setDocumentTypeDirectory(folder.filePath(QStringLiteral("types")) + QStringLiteral(";wideshare:server"));
      server = TandelServer::create(settings, {});
      if (!server->start())
        return false;
      // The server index becomes ready through events on this thread, so they are processed here
      // by hand; pump() can't be used yet because the manager is made only afterwards.
      auto ready = server->serverIndex()->whenReady();
      QElapsedTimer timer;
      timer.start();
      while (!ready.isReady() && timer.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      manager = std::make_shared<ConnectionManager>(nullptr, QMap<QByteArray, unsigned int>{{"fabrel", 1}});
      // The key is the document type that makeDocument passes to createNewDocument; it must be the
      // same for the client to build the elements with this factory.
      manager->setElementFactory("bench", itemFactory());
      manager->setProcessingTimeBudget(0);
      return true;
    }

    std::shared_ptr<ClientToServerConnection> connect(bool tcp)
    {
      std::shared_ptr<ClientToServerConnection> connection;
      if (tcp)
      {
        QUrl url;
        url.setScheme(QStringLiteral("tcp"));
        url.setHost(QStringLiteral("127.0.0.1"));
        // The settings ask for port 0, which lets the system choose, so the real port is known
        // only from the running server.
        url.setPort(server->listeningPort());
        connection = manager->openConnection(url, false, QString());
      }
      else
      {
        // The in-process transport is a pair of ends: they are joined first, then one goes to the
        // server and the other to the client.
        auto clientEnd = Brisko::TransportManagerThreadToThread::create("bench-client");
        auto serverEnd = Brisko::TransportManagerThreadToThread::create("bench-server");
        clientEnd->setPeer(serverEnd);
        server->connectTransport(serverEnd);
        connection = manager->openConnection(clientEnd, true, false, QString());
      }
      // Stored before the outcome is known, so stop() closes a connection that failed as well.
      connections.push_back(connection);
      // A permanent failure ends the wait too, instead of using up the whole time limit; that is
      // why the state is tested again afterwards. Null means failed or timed out.
      if (!pump([&] {
            return connection->state() == ConnectionStateConnected ||
                   connection->state() == ConnectionStateFailedPermanent;
          }) ||
          connection->state() != ConnectionStateConnected)
        return nullptr;
      return connection;
    }

    /// A document of `nodes` items under its root, made and flushed by a
    /// client of its own.
    bool makeDocument(int nodes)
    {
      // The maker always uses the in-process pair, whichever transport is measured. Being a
      // connection apart, it leaves the measured client without the document, which then has to be
      // received in full.
      auto maker = connect(false);
      if (!maker)
        return false;
      auto made = maker->createNewDocument(QStringLiteral("Bench"), QString(), "bench", nullptr);
      if (!pump([&] { return made.isReady(); }) || !made.hasValue())
        return false;
      auto document = made.value();
      documentId = document->documentInfo()->documentId();
      Element& root = document->documentRoot();
      for (int i = 0; i < nodes; ++i)
      {
        auto* item = new BenchItem();
        item->title = QStringLiteral("item %1").arg(i);
        root.addAttribute("item-" + QByteArray::number(i), item);
      }
      // The flush has to be answered before document and connection are closed, so that the items
      // have reached the server by the time another client subscribes.
      auto flushed = maker->flush();
      const bool ok = pump([&] { return flushed.isReady(); }) && flushed.hasValue();
      document->close();
      maker->close();
      return ok;
    }

    std::shared_ptr<DocumentConnection> subscribe(ClientToServerConnection& connection)
    {
      // The document is looked up in the connection's own list, so that list has to arrive first.
      // BM_SubscribeToComplete times this whole method, the list request included.
      auto listed = connection.requestListOfAllDocumentsFromServer();
      if (!pump([&] { return listed.isReady(); }))
        return nullptr;
      auto info = connection.documents()->findDocumentInfoById(documentId);
      if (!info)
      {
        failure = "not listed";
        return nullptr;
      }
      auto subscribed = connection.subscribeDocument(info, QString(), DocumentPasswordMain, true);
      if (!pump([&] { return subscribed.isReady(); }) || !subscribed.hasValue())
      {
        // A ready future without a value carries an exception, whose text is kept; a future that
        // is not ready has run into the time limit.
        failure = subscribed.isReady() ? subscribed.result().exception().what() : "no answer";
        return nullptr;
      }
      auto document = subscribed.value();
      // The answer to the subscription yields the replica, but its nodes may still be arriving, so
      // completeness is awaited separately.
      if (!pump([&] { return document->isComplete(); }))
        return nullptr;
      return document;
    }

    // Takes things down from the client's side to the server's. The manager is gone afterwards, so
    // pump() and the methods that use it must not be called again.
    void stop()
    {
      for (auto& connection : connections)
        connection->close();
      pump([] { return true; });
      connections.clear();
      manager.reset();
      server->stop();
      server.reset();
    }
  };

  double clientPercentile(std::vector<double> values, double fraction)
  {
    if (values.empty())
      return 0.0;
    std::sort(values.begin(), values.end());
    // With 2000 values a fraction of 0.5 picks index 1000 and 0.99 picks index 1980 of the sorted
    // copy. The bound keeps a fraction of 1 on the last value.
    const size_t index = std::min(values.size() - 1, size_t(fraction * double(values.size())));
    return values[index];
  }

  /// The wire bytes of a committed one-attribute transaction: begin, a
  /// simple change of a text value and the end that wants a reply.
  int commitBytes()
  {
    MessageTransactionBegin begin;
    begin.transactionId = 1;
    MessageAttributeSimpleChange change;
    change.attributeId = 5;
    change.value = QByteArray(16, 'v');
    MessageTransactionEnd end;
    end.transactionId = 1;
    end.requestResponse = 1;
    Wendrel::BundleCore core;
    // The three messages go into one bundle, so its packet size is their sum. The version is the
    // one CountingLink reports.
    MessageWriter writer(core, nullptr, 30200);
    begin.write(writer);
    change.write(writer);
    end.write(writer);
    return int(core.packet().size());
  }
} // namespace

static void BM_SubscribeToComplete(benchmark::State& state)
{
  TandelBench::prepareProcess();
  const int nodes = int(state.range(0));
  const bool tcp = state.range(1) != 0;
  // The lambda runs on another thread but may use the locals by reference, because the call blocks
  // until it has finished. A return inside it leaves only the lambda.
  TandelBench::runOnServerThread("ClientBenchServer", [&] {
    ServerAndClient world;
    if (!world.start() || !world.makeDocument(nodes))
    {
      state.SkipWithError("the server or the document did not come up");
      return;
    }
    auto connection = world.connect(tcp);
    if (!connection)
    {
      state.SkipWithError("no connection");
      return;
    }
    double memory = 0;
    for (auto _ : state)
    {
      // Memory is read outside the two clock readings, so reading it is not part of the
      // subscription's time.
      const double before = residentBytes();
      const auto started = std::chrono::steady_clock::now();
      auto document = world.subscribe(*connection);
      const auto ended = std::chrono::steady_clock::now();
      if (!document)
      {
        state.SkipWithError(("subscribe failed: " + world.failure).c_str());
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(ended - started).count());
      // The largest growth counts, since later iterations can reuse memory the process kept from
      // earlier ones: growths of 50 MB and then 12 MB report 50.
      memory = std::max(memory, residentBytes() - before);
      // The replica is closed and released so that the next iteration subscribes from the start
      // again.
      document->close();
      document.reset();
      world.pump([] { return true; });
    }
    state.counters["rss_added_mb"] = memory / (1024.0 * 1024.0);
    state.counters["nodes_per_s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsIterationInvariantRate);
    world.stop();
  });
}

static void BM_CommitRoundTripTcp(benchmark::State& state)
{
  TandelBench::prepareProcess();
  TandelBench::runOnServerThread("ClientBenchServer", [&] {
    ServerAndClient world;
    if (!world.start() || !world.makeDocument(1))
    {
      state.SkipWithError("the server or the document did not come up");
      return;
    }
    auto connection = world.connect(true);
    // A failed connection or subscription leaves the item null, just as a missing "item-0" does,
    // so one check below covers all three.
    auto document = connection ? world.subscribe(*connection) : nullptr;
    BenchItem* item = nullptr;
    if (document)
      item = dynamic_cast<BenchItem*>(document->documentRoot().attribute("item-0"));
    if (!item)
    {
      state.SkipWithError("no item to change");
      return;
    }
    std::vector<double> microseconds;
    int value = 0;
    for (auto _ : state)
    {
      const auto started = std::chrono::steady_clock::now();
      // Only a placeholder, so that the future can outlive the block: the transaction object ends
      // with the block, before the wait for the server begins.
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        NodeTransaction t(*document);
        // Padded to eight digits, as in "value 00000001", so that the text has 14 characters in
        // each iteration and the message size stays constant.
        t.setAttributeValue(item->title, QStringLiteral("value %1").arg(++value, 8, 10, QLatin1Char('0')));
        committed = t.commit();
      }
      if (!world.pump([&] { return committed.isReady(); }, 10000) || !committed.hasValue())
      {
        state.SkipWithError("commit failed");
        break;
      }
      const auto ended = std::chrono::steady_clock::now();
      const double us = std::chrono::duration<double, std::micro>(ended - started).count();
      microseconds.push_back(us);
      // The library wants seconds: 250 microseconds become 0.00025.
      state.SetIterationTime(us / 1e6);
    }
    state.counters["p50_us"] = clientPercentile(microseconds, 0.50);
    state.counters["p99_us"] = clientPercentile(microseconds, 0.99);
    state.counters["bytes"] = commitBytes();
    document->close();
    world.stop();
  });
}

static void BM_LoopbackTcpPing(benchmark::State& state)
{
  const int bytes = commitBytes();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is still 0, so bind takes a free one; getsockname writes it back into
  // the same structure, which the client then connects to.
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
  {
    state.SkipWithError("no listener");
    ::close(listener);
    return;
  }
  // A stream may deliver a message in pieces, so this reads on until the full size is there. False
  // means an error or that the other side has closed, which is how the echo thread learns to end.
  auto readAll = [](int fd, char* buffer, int size) {
    int got = 0;
    while (got < size)
    {
      const ssize_t n = ::recv(fd, buffer + got, size_t(size - got), 0);
      if (n <= 0)
        return false;
      got += int(n);
    }
    return true;
  };
  std::thread echo([&] {
    const int peer = ::accept(listener, nullptr, nullptr);
    // Set on both ends, so that a small message is sent at once and not held back while earlier
    // data is unacknowledged.
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buffer(static_cast<size_t>(bytes), char(0));
    while (readAll(peer, buffer.data(), bytes))
    {
      if (::send(peer, buffer.data(), size_t(bytes), 0) != bytes)
        break;
    }
    ::close(peer);
  });
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    state.SkipWithError("no connection");
  std::vector<char> buffer(size_t(bytes), 'p');
  std::vector<double> microseconds;
  for (auto _ : state)
  {
    const auto started = std::chrono::steady_clock::now();
    if (::send(client, buffer.data(), size_t(bytes), 0) != bytes || !readAll(client, buffer.data(), bytes))
    {
      state.SkipWithError("ping failed");
      break;
    }
    const auto ended = std::chrono::steady_clock::now();
    const double us = std::chrono::duration<double, std::micro>(ended - started).count();
    microseconds.push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  ::close(client);
  // The client socket has to be closed before this: the echo thread sits in recv between pings,
  // and the close is what makes it return and leave its loop.
  echo.join();
  ::close(listener);
  state.counters["p50_us"] = clientPercentile(microseconds, 0.50);
  state.counters["p99_us"] = clientPercentile(microseconds, 0.99);
  state.counters["bytes"] = bytes;
}

// Two transports by three sizes make six runs. The time is set by hand because an iteration also
// reads the memory and closes the replica, which must not count.
BENCHMARK(BM_SubscribeToComplete)
  ->ArgNames({"nodes", "tcp"})
  ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
  ->UseManualTime()
  ->Iterations(3)
  ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitRoundTripTcp)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
// As many iterations as the commit benchmark, so that both take their percentiles from the same
// number of samples.
BENCHMARK(BM_LoopbackTcpPing)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
