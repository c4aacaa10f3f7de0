// DocumentJSONTest.cpp - a whole document as DocumentJSON: the export of a
// live document on a real server (file mode), and the checked conversion of
// imported texts, hostile ones included.
#include "support/DocumentJSONTestSupport.hpp"
#include "support/NodeTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/docstream/DocumentJSONImport.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/AttributeAsset.hpp>
#include <Torvik/formats/Blake3.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace Tandel;
using namespace TandelTest;
using DocumentJSONTest::expectSameShape;
using DocumentJSONTest::guidsOf;

namespace
{
  QByteArray compressedJson(const QJsonObject& object)
  {
    return qCompress(QJsonDocument(object).toJson(QJsonDocument::Compact));
  }

  QJsonObject uncompressedObject(const QByteArray& bytes)
  {
    return QJsonDocument::fromJson(qUncompress(bytes)).object();
  }

  class DocumentJSONExport : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(world.start()); }

    TandelServer& server() { return world.server(); }

    DocumentJSONTest::Server world;
  };
} // namespace

// The export carries the metadata (with the password only as its hash, size
// "0", no times, no preview), every node with its values, and of the assets
// the nodes name only those the asset store has; converted back it gives
// the same tree.
TEST_F(DocumentJSONExport, CarriesTheTreeAndTheStoredAssets)
{
  auto doc = world.sampleDocument();
  const auto json = world.exportOf(doc);
  ASSERT_TRUE(json);

  const QJsonObject metadata = uncompressedObject(json->metadata);
  EXPECT_EQ(metadata.value("id").toString().toUtf8(), doc->documentId());
  EXPECT_EQ(metadata.value("type").toString(), QStringLiteral("node-test"));
  EXPECT_EQ(metadata.value("size").toString(), QStringLiteral("0"));
  EXPECT_FALSE(metadata.contains("created"));
  EXPECT_FALSE(metadata.contains("preview"));
  EXPECT_EQ(metadata.value("main_password_hash").toString().toUtf8(),
            doc->passwords().password(DocumentPasswordMain).hash());
  EXPECT_FALSE(qUncompress(json->metadata).contains(DocumentJSONTest::SamplePassword));
  EXPECT_TRUE(qUncompress(json->metadata).contains("\n    \"id\""));

  ASSERT_EQ(json->assets.size(), 1u);
  EXPECT_EQ(json->assets[0].hash, world.storedPrivate);
  EXPECT_EQ(json->assets[0].size, 1234u);
  EXPECT_EQ(json->assets[0].name, QStringLiteral("photo.png"));

  auto converted =
    DocumentJSONImport::convert(json->metadata, json->nodes, *server().documentTypes(), DocumentJSONImport::Limits());
  ASSERT_TRUE(converted) << converted.error().toStdString();
  EXPECT_EQ(converted->document->nodeCount(), 5);
  auto copy = ServerDocument::create(*server().typeRegistry(), world.fixture.server);
  copy->setNodeTypes(converted->document->nodeTypes());
  auto root = converted->document->toServerNode(copy, false);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->guid(), doc->rootNode()->guid());
  expectSameShape(*doc->rootNode(), *root);
}

// A document that is not in RAM is loaded first; two requests during that
// load share it, and both are answered.
TEST_F(DocumentJSONExport, LoadsADocumentThatIsNotInRAM)
{
  QByteArray id;
  QList<QByteArray> guids;
  {
    auto doc = world.sampleDocument();
    id = doc->documentId();
    guids = guidsOf(*doc->rootNode());
  }
  ASSERT_TRUE(world.restart());

  auto doc = server().documents()->findDocumentById(id);
  ASSERT_TRUE(doc);
  ASSERT_FALSE(doc->rootNode());
  const uint32_t loadsBefore = server().db()->loadedDocumentsCount();
  std::optional<DocumentJSON> first;
  std::optional<DocumentJSON> second;
  doc->requestDocumentJSON(server().mainThreadExecutor(), [&](const DocumentJSON& json) { first = json; });
  doc->requestDocumentJSON(server().mainThreadExecutor(), [&](const DocumentJSON& json) { second = json; });
  ASSERT_TRUE(world.waitUntil([&] { return first && second; }));
  EXPECT_EQ(server().db()->loadedDocumentsCount(), loadsBefore + 1);
  EXPECT_EQ(first->nodes, second->nodes);
  const QJsonArray nodes = uncompressedObject(first->nodes).value("nodes").toArray();
  QList<QByteArray> exported;
  for (const QJsonValue& node : nodes)
    exported << node.toObject().value("id").toString().toUtf8();
  std::sort(exported.begin(), exported.end());
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(exported, guids);
}

// A document without a tree and without a store exports as an empty
// DocumentJSON, handed over through the executor, never called directly.
TEST_F(DocumentJSONExport, DocumentWithoutTreeGivesAnEmptyExport)
{
  auto doc = ServerDocument::create(*server().typeRegistry(), world.fixture.server);
  doc->setDocumentId(generateUuid());
  std::optional<DocumentJSON> result;
  doc->requestDocumentJSON(server().mainThreadExecutor(), [&](const DocumentJSON& json) { result = json; });
  EXPECT_FALSE(result);
  ASSERT_TRUE(world.waitUntil([&] { return result.has_value(); }));
  EXPECT_TRUE(result->isEmpty());
  EXPECT_TRUE(result->assets.empty());
}

namespace
{
  QByteArray pseudoRandomBytes(int size)
  {
    std::mt19937 generator(17);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char& byte : bytes)
      byte = char(generator() & 0xff);
    return bytes;
  }

  QByteArray repetitiveText(int lines)
  {
    QByteArray text;
    for (int i = 0; i < lines; ++i)
      text +=
        "{\"id\":\"node-" + QByteArray::number(i % 97) + "\",\"value\":\"" + QByteArray::number(i * 7919) + "\"},\n";
    return text;
  }
} // namespace

// The capped inflater gives the same bytes as Qt for stored, fixed and
// dynamic blocks, and for texts right at the cap.
TEST(DocumentJSONUncompress, MatchesQtForEveryKindOfBlock)
{
  struct Row
  {
    const char* name;
    QByteArray text;
    int level;
  };
  const Row rows[] = {
    {"empty", QByteArray(), -1},
    {"short text (fixed block)", QByteArray("{\"nodes\":[]}"), -1},
    {"long text (dynamic blocks)", repetitiveText(20000), -1},
    {"long text at the fastest level", repetitiveText(20000), 1},
    {"incompressible (stored blocks)", pseudoRandomBytes(200000), -1},
    {"stored without compression", repetitiveText(3000), 0},
    {"long runs of one byte", QByteArray(300000, 'x'), 9},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QByteArray compressed = qCompress(row.text, row.level);
    const auto result = DocumentJSONImport::uncompress(compressed, row.text.size());
    ASSERT_TRUE(result) << result.error().toStdString();
    EXPECT_EQ(*result, row.text);
    EXPECT_EQ(*result, qUncompress(compressed));
  }
}

// Hostile compressed texts are refused with a sentence, never expanded
// past the cap: a bomb with an honest or a lying length, cut and damaged
// streams, bytes that are no compressed data at all.
TEST(DocumentJSONUncompress, RefusesHostileData)
{
  const int64_t cap = 1 << 20;
  const QByteArray bomb = qCompress(QByteArray(64 << 20, '\0'), 9);
  QByteArray lyingBomb = bomb;
  lyingBomb[0] = lyingBomb[1] = lyingBomb[2] = 0;
  lyingBomb[3] = 16;
  const QByteArray text = qCompress(repetitiveText(2000));
  QByteArray damaged = text;
  for (int i = 20; i < 40; ++i)
    damaged[i] = char(damaged[i] ^ 0x5a);
  QByteArray badSum = text;
  badSum[badSum.size() - 1] = char(badSum[badSum.size() - 1] ^ 1);

  struct Row
  {
    const char* name;
    QByteArray bytes;
    QString error;
  };
  const Row rows[] = {
    {"bomb announcing its size", bomb, QStringLiteral("are larger than 1048576 bytes uncompressed")},
    {"bomb announcing 16 bytes", lyingBomb, QStringLiteral("are larger than 1048576 bytes uncompressed")},
    {"cut in the middle", text.left(text.size() / 2), QStringLiteral("are cut short")},
    {"cut before the check sum", text.left(text.size() - 2), QStringLiteral("are cut short")},
    {"wrong check sum", badSum, QStringLiteral("are corrupted compressed data")},
    {"not compressed", QByteArray("{\"nodes\":[],\"rootNodeId\":\"r\"}"), QStringLiteral("are not compressed data")},
    {"too short", QByteArray("abc"), QStringLiteral("are not compressed data")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const auto result = DocumentJSONImport::uncompress(row.bytes, cap);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  // Damaged bits may decode as another valid stream; whatever they decode
  // to, the check sum or the decoder refuses them.
  EXPECT_FALSE(DocumentJSONImport::uncompress(damaged, cap));
}

namespace
{
  QJsonObject nodeObject(const QByteArray& id, const QByteArray& parent, const char* type = "test_item")
  {
    return QJsonObject{{"id", QString::fromUtf8(id)},
                       {"parentId", QString::fromUtf8(parent)},
                       {"type", QLatin1String(type)},
                       {"name", QString::fromUtf8(id)},
                       {"attributes", QJsonArray()}};
  }

  QJsonObject nodesOf(const QJsonArray& nodes, const char* root = "r")
  {
    return QJsonObject{{"nodes", nodes}, {"rootNodeId", QLatin1String(root)}};
  }

  // A chain of `depth` nodes below the root "r".
  QJsonObject chain(int depth)
  {
    QJsonArray nodes{nodeObject("r", "", "test_root")};
    QByteArray parent = "r";
    for (int i = 1; i <= depth; ++i)
    {
      const QByteArray id = "n" + QByteArray::number(i);
      nodes.append(nodeObject(id, parent));
      parent = id;
    }
    return nodesOf(nodes);
  }

  QJsonObject metadataOf(const char* type)
  {
    return QJsonObject{{"id", "3f2a8c1e-5b7d-4e9a-8c6f-1d2e3f4a5b6c"},
                       {"type", QLatin1String(type)},
                       {"name", "imported"},
                       {"version", "0"},
                       {"state", "active_autosave"},
                       {"size", "0"}};
  }

  class DocumentJSONConvert : public ::testing::Test
  {
  protected:
    void SetUp() override { types.addDocumentType("node-test", engineTestNodeTypes()); }

    std::expected<DocumentJSONImport::Result, QString> convert(const QByteArray& metadata, const QByteArray& nodes)
    {
      return DocumentJSONImport::convert(metadata, nodes, types, limits);
    }

    LogCapture log;
    ServerDocumentTypes types;
    DocumentJSONImport::Limits limits;
  };
} // namespace

// Node lists whose tree the loaders would cut or could not hold are refused
// whole, with the reason: cycles, orphans, two nodes under one id, chains
// past the depth limit (a 100,000-deep one among them), more nodes than the
// cap, texts that are no JSON object, and the server's own folder tree.
TEST_F(DocumentJSONConvert, RefusesHostileDocuments)
{
  const QByteArray metadata = compressedJson(metadataOf("node-test"));
  const QJsonArray cycle{nodeObject("r", "", "test_root"), nodeObject("a", "b"), nodeObject("b", "a")};
  const QJsonArray orphan{nodeObject("r", "", "test_root"), nodeObject("a", "r"), nodeObject("b", "gone")};
  const QJsonArray secondRoot{nodeObject("r", "", "test_root"), nodeObject("s", "", "test_root")};
  const QJsonArray repeatedId{nodeObject("r", "", "test_root"), nodeObject("a", "r"), nodeObject("a", "r")};
  QJsonArray many{nodeObject("r", "", "test_root")};
  for (int i = 0; i < 2001; ++i)
    many.append(nodeObject("m" + QByteArray::number(i), "r"));

  struct Row
  {
    const char* name;
    QByteArray metadata;
    QByteArray nodes;
    QString error;
  };
  const Row rows[] = {
    {"parent cycle", metadata, compressedJson(nodesOf(cycle)), QStringLiteral("the parents of node a form a cycle")},
    {"orphan", metadata, compressedJson(nodesOf(orphan)), QStringLiteral("node b is not below the root node")},
    {"second root", metadata, compressedJson(nodesOf(secondRoot)), QStringLiteral("node s is not below the root node")},
    {"repeated node id", metadata, compressedJson(nodesOf(repeatedId)),
     QStringLiteral("node id a is used by more than one node")},
    {"one level too deep", metadata, compressedJson(chain(1001)),
     QStringLiteral("the node tree is deeper than 1000 levels")},
    {"100,000-deep chain", metadata, compressedJson(chain(100000)),
     QStringLiteral("the node tree is deeper than 1000 levels")},
    {"more nodes than the cap", metadata, compressedJson(nodesOf(many)),
     QStringLiteral("the document has more than 2000 nodes")},
    {"missing root", metadata, compressedJson(nodesOf(QJsonArray{nodeObject("a", "r")})),
     QStringLiteral("the root node r is missing")},
    {"no node list", metadata, compressedJson(QJsonObject{{"rootNodeId", "r"}}),
     QStringLiteral("the nodes have no node list")},
    {"broken JSON", metadata, qCompress("{\"nodes\":[{\"id\":"),
     QStringLiteral("the nodes are not valid JSON (unterminated object)")},
    {"array instead of an object", metadata, qCompress("[1,2,3]"), QStringLiteral("the nodes are not a JSON object")},
    {"metadata not compressed", "{}", compressedJson(chain(1)), QStringLiteral("the metadata are not compressed data")},
    {"server-index", compressedJson(metadataOf("server-index")), compressedJson(chain(1)),
     QStringLiteral("documents of type server-index cannot be imported")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    limits.maxNodes = row.error.contains(QLatin1String("more than")) ? 2000 : DocumentJSONImport::DefaultMaxNodes;
    const auto result = convert(row.metadata, row.nodes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
}

// The limits' edges: a chain exactly as deep as allowed and exactly as many
// nodes as allowed load whole; the uncompressed cap applies to each text.
TEST_F(DocumentJSONConvert, AcceptsDocumentsAtTheLimits)
{
  limits.maxNodes = 1001;
  auto deep = convert(compressedJson(metadataOf("node-test")), compressedJson(chain(1000)));
  ASSERT_TRUE(deep) << deep.error().toStdString();
  EXPECT_EQ(deep->document->nodeCount(), 1001);
  EXPECT_TRUE(deep->preview.isEmpty());

  QJsonObject metadata = metadataOf("node-test");
  metadata.insert("preview", "a1b2");
  const QByteArray nodes = compressedJson(chain(3));
  limits.maxUncompressedBytes = qUncompress(nodes).size();
  auto atCap = convert(compressedJson(metadata), nodes);
  ASSERT_TRUE(atCap) << atCap.error().toStdString();
  EXPECT_EQ(atCap->preview, QByteArray::fromHex("a1b2"));
  limits.maxUncompressedBytes -= 1;
  auto overCap = convert(compressedJson(metadata), nodes);
  ASSERT_FALSE(overCap);
  EXPECT_EQ(overCap.error(),
            QStringLiteral("the nodes are larger than %1 bytes uncompressed").arg(limits.maxUncompressedBytes));
}

// Documents the loaders refuse (an unknown document type, a version above the
// current one) give no reason of their own: the caller answers with its
// general refusal.
TEST_F(DocumentJSONConvert, LoaderRefusalsCarryNoReason)
{
  auto unknownType = convert(compressedJson(metadataOf("no-such-type")), compressedJson(chain(1)));
  ASSERT_FALSE(unknownType);
  EXPECT_TRUE(unknownType.error().isEmpty());
  QJsonObject tooNew = metadataOf("node-test");
  tooNew.insert("version", "99");
  auto future = convert(compressedJson(tooNew), compressedJson(chain(1)));
  ASSERT_FALSE(future);
  EXPECT_TRUE(future.error().isEmpty());
}

// The limits come from the settings; missing or unusable values give the
// defaults.
TEST(DocumentJSONImportLimits, ComeFromTheSettings)
{
  Settings settings;
  auto limits = DocumentJSONImport::Limits::fromSettings(settings);
  EXPECT_EQ(limits.maxUncompressedBytes, DocumentJSONImport::DefaultMaxUncompressedBytes);
  EXPECT_EQ(limits.maxNodes, DocumentJSONImport::DefaultMaxNodes);
  settings.setValue(QStringLiteral("document-import/max-uncompressed-bytes"), QStringLiteral("4096"));
  settings.setValue(QStringLiteral("document-import/max-nodes"), QStringLiteral("-5"));
  limits = DocumentJSONImport::Limits::fromSettings(settings);
  EXPECT_EQ(limits.maxUncompressedBytes, 4096);
  EXPECT_EQ(limits.maxNodes, DocumentJSONImport::DefaultMaxNodes);
}
