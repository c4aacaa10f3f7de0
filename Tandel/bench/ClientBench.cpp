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
//   beside serializing the same value alone.
#include <Tandel/client/ClientActionsSync.hpp>
#include <Tandel/client/DocumentConnectionInternal.hpp>
#include <Tandel/client/MonitorAttribute.hpp>
#include <Tandel/client/MonitorNode.hpp>
#include <Tandel/elements/Element.hpp>
#include <Tandel/elements/ElementFactory.hpp>
#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/messages/MessageObject.hpp>

#include <Attrix/AttributeT.hpp>
#include <Wendrel/BundleCore.hpp>
#include <Wendrel/BundleWriterCore.hpp>
#include <Wendrel/TypeRegistry.hpp>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Tandel;

namespace
{
  class BenchNote : public Element
  {
  public:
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
    void send(uint32_t, std::shared_ptr<MessageObject>) override { ++sent; }
    void stopAfterError(const QString&) override {}
    void closeDocument(DocumentConnectionInternal&, uint32_t) override {}
    void loadDocument() override {}
    void saveDocument() override {}
    std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const override { return nullptr; }
    Wendrel::TypeRegistry* typeRegistry() const override { return &registry; }

    int64_t sent = 0;
    mutable Wendrel::TypeRegistry registry;
  };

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

  std::shared_ptr<ElementFactory> benchFactory()
  {
    auto factory = std::make_shared<ElementFactory>();
    factory->registerElementType<BenchNote>("bench_note");
    return factory;
  }

  /// The decoded actions of a document of `nodes` notes under one root.
  std::vector<std::shared_ptr<ClientNodeSyncAction>> documentActions(int nodes, Wendrel::TypeRegistry& registry)
  {
    std::vector<std::shared_ptr<ClientNodeSyncAction>> actions;
    auto root = std::make_shared<ClientActionNodeIntroduceRoot>();
    root->message().guid = "root";
    root->message().nodeId = 1;
    root->message().typeName = "node";
    root->message().name = "root";
    actions.push_back(root);
    const QByteArray value = intValue(registry, 7);
    for (int i = 0; i < nodes; ++i)
    {
      auto node = std::make_shared<ClientActionNodeIntroduce>();
      node->message().guid = "n" + QByteArray::number(i);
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
    auto replica = DocumentConnectionInternal::create(nullptr, &events, link, factory, nullptr);
    replica->receiveDocumentBegin();
    for (const auto& action : actions)
      action->performDocumentSync(*replica);
    replica->receiveDocumentEnd();
    benchmark::DoNotOptimize(replica->isComplete());
    monitorsPerNode = double(NodeMonitor::totalNodeMonitorCount() + AttributeMonitor::totalAttributeMonitorCount()) /
                      double(nodes);
    state.PauseTiming();
    replica.reset();
    state.ResumeTiming();
  }
  state.counters["monitors_per_node"] = monitorsPerNode;
  state.counters["nodes_per_s"] = benchmark::Counter(double(nodes), benchmark::Counter::kIsIterationInvariantRate);
}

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
  replica->setState(ConnectionStateConnected);
  replica->receiveDocumentEnd();
  int value = 0;
  for (auto _ : state)
  {
    const uint64_t id = replica->beginTransaction();
    note->size = ++value;
    auto future = replica->commitTransaction(id, {});
    MessageTransactionResponse answer;
    answer.transactionId = id;
    answer.result = MessageTransactionResponse::ResultApplied;
    replica->processTransactionResponse(answer);
    benchmark::DoNotOptimize(future.hasValue());
  }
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
