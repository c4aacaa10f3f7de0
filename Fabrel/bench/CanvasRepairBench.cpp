// CanvasRepairBench.cpp - loading a server canvas of 1,000, 10,000 and
// 100,000 items with the canvas operators (the repair at the root update)
// beside loading the same canvas without operators, in the same run.
//
// Loading builds the server node tree as a store's loader does (nodes with
// their attributes from stored bytes) and hands the root to the document.
// Each canvas has notes in groups of 100 under folders, a quarter of the
// depths out of order (so the repair writes them), one anchor per 100 items
// listed in "anchor-ids", and one connector per 100 items whose ends exist.
#include <Fabrel/operators/InitCanvasServerOperator.hpp>
#include <Fabrel/operators/PresentationServerDocumentOperator.hpp>
#include <Fabrel/operators/ResetColorPresetsServerOperator.hpp>

#include <QtCore/QString>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <Attrix/AttributeT.hpp>

#include <Wendrel/AttributeValueTypes.hpp>
#include <Wendrel/TypeRegistry.hpp>
#include <Wendrel/WireTypeIds.hpp>

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
  using Tandel::ServerAttributeSimple;
  using Tandel::ServerDocument;
  using Tandel::ServerNode;
  using NodePtr = std::shared_ptr<ServerNode>;

  const Wendrel::TypeRegistry& registry()
  {
    static const Wendrel::TypeRegistry instance;
    return instance;
  }

  // The stored bytes of one value, made once per value like a store's row.
  template <typename T>
  std::shared_ptr<ServerAttributeSimple> attribute(ServerDocument& document, const QByteArray& name, const T& value)
  {
    Attrix::AttributeT<T> holder(nullptr, name, value);
    return ServerAttributeSimple::createAttr(&document, name, holder);
  }

  NodePtr node(ServerDocument& document, const char* type, const QByteArray& id)
  {
    auto made = std::make_shared<ServerNode>(&document);
    made->setTypeName(type);
    made->setName(id);
    made->setGuid(Tandel::generateUuid());
    return made;
  }

  NodePtr buildCanvas(ServerDocument& document, int items)
  {
    NodePtr root = node(document, "tessary_shared_canvas", "root");
    NodePtr connectors = node(document, "tessary_connector_container", "connectors");
    NodePtr group;
    QByteArray anchorIds;
    uint32_t anchorCount = 0;
    for (int i = 0; i < items; ++i)
    {
      if (i % 100 == 0)
      {
        group = node(document, "tessary_folder", "group-" + QByteArray::number(i));
        group->addChildAttribute(attribute<float>(document, "depth", float(i / 100 + 1)), false);
        root->addChildNode(group, false);
        NodePtr anchor = node(document, "tessary_anchor", "anchor-" + QByteArray::number(i));
        auto anchorId = attribute<int64_t>(document, "anchor-id", int64_t(i + 1));
        anchorIds += anchorId->serializedValue();
        ++anchorCount;
        anchor->addChildAttribute(anchorId, false);
        root->addChildNode(anchor, false);
      }
      const QByteArray id = "note-" + QByteArray::number(i);
      NodePtr note = node(document, "tessary_note", id);
      // A quarter out of order: equal to the previous one.
      const float depth = (i % 4 == 0) ? float((i % 100) / 4 * 4) : float(i % 100 + 1);
      note->addChildAttribute(attribute<float>(document, "depth", depth), false);
      note->addChildAttribute(attribute<QString>(document, "text", QStringLiteral("note text")), false);
      group->addChildNode(note, false);
      if (i % 100 == 50)
      {
        NodePtr connector = node(document, "tessary_connector", "connector-" + QByteArray::number(i));
        connector->addChildAttribute(attribute<QString>(document, "src", QString::fromLatin1(id)), false);
        connector->addChildAttribute(attribute<QString>(document, "dst", QStringLiteral("root")), false);
        connectors->addChildNode(connector, false);
      }
    }
    root->addChildNode(connectors, false);
    root->addChildAttribute(
      std::make_shared<Tandel::ServerAttributeVectorContainer>(
        &document, "anchor-ids", anchorIds, anchorCount, Wendrel::WireTypeId::Vector | Wendrel::WireTypeId::Int64),
      false);
    return root;
  }

  void load(benchmark::State& state, bool withOperators)
  {
    const int items = int(state.range(0));
    for (auto _ : state)
    {
      auto document = ServerDocument::create(registry(), nullptr);
      document->setDocumentType("bench-canvas");
      if (withOperators)
      {
        document->addOperator(std::make_shared<Fabrel::PresentationServerDocumentOperator>());
        document->addOperator(std::make_shared<Fabrel::InitCanvasServerOperator>());
        document->addOperator(std::make_shared<Fabrel::ResetColorPresetsServerOperator>());
      }
      NodePtr root = buildCanvas(*document, items);
      document->setRootNode(root);
      benchmark::DoNotOptimize(document->rootNode()->childNodes().size());
      state.PauseTiming();
      root.reset();
      document.reset();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * items);
  }

  void BM_LoadCanvasWithoutOperators(benchmark::State& state) { load(state, false); }

  void BM_LoadCanvasWithRepair(benchmark::State& state) { load(state, true); }
} // namespace

BENCHMARK(BM_LoadCanvasWithoutOperators)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCanvasWithRepair)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
