// JSONStoreConversionTest.cpp - between the file form of a document and the
// live one: building trees, exporting and importing compressed texts.
#include "support/JSONStoreTestSupport.hpp"

#include <Tandel/documents/JSONMigrations.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Takes documents from their JSON form to live node trees and back, and checks that ids, names,
  // types, parents and values survive. toServerNode builds a tree for a live document;
  // createJSONDocument either exports a live document or reads one from a pair of compressed
  // texts. SetUp registers the node types with the fake server first, since an import is handed
  // the server's types to find the definition of its document. The tests share the type registry
  // for encoding values and the log for telling why something was left out.
  class JSONStoreConversion : public ::testing::Test
  {
  protected:
    void SetUp() override { server->types->addDocumentType("node-sql-test", testNodeTypes()); }

    // Each call makes a new document with the same id, so trees built in one test do not share a
    // document.
    std::shared_ptr<ServerDocument> liveDocument() { return newLiveDocument(registry, server, FixtureDocumentId); }

    // Puts a node before its children and goes down the whole tree. An id used twice is listed
    // twice, which the size checks rely on.
    void collectGuids(const ServerNode& node, QList<QByteArray>& out)
    {
      out << node.guid();
      for (const auto& [name, child] : node.childNodes())
        collectGuids(*child, out);
    }

    LogCapture log;
    Wendrel::TypeRegistry registry;
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  };

  // qCompress puts the uncompressed length in front of the zlib data, and this is the form the
  // import reads.
  QByteArray compressed(const QJsonObject& object)
  {
    return qCompress(QJsonDocument(object).toJson(QJsonDocument::Compact));
  }
} // namespace

// The built tree has the records' ids, names, types and values; with ids
// recreated every node gets a new one.
TEST_F(JSONStoreConversion, BuildsTheLiveTree)
{
  auto json = makeFixtureDocument(registry);
  auto doc = liveDocument();
  auto root = json->toServerNode(doc, false);
  ASSERT_TRUE(root) << log.texts().join('\n').toStdString();
  EXPECT_EQ(root->guid(), json->rootNodeId());
  QList<QByteArray> guids;
  collectGuids(*root, guids);
  // Together with the loop below, equal counts mean that no record was lost on the way to the
  // tree.
  EXPECT_EQ(guids.size(), json->nodeCount());
  for (const QByteArray& guid : guids)
  {
    SCOPED_TRACE(guid.toStdString());
    const auto record = json->findNode(guid, false);
    ASSERT_TRUE(record);
    const auto node = findByGuid(*root, guid);
    EXPECT_EQ(node->typeName(), record->type);
    EXPECT_EQ(node->name(), record->name);
    // The root has no parent; it is compared as an empty id, which is what its record must hold.
    EXPECT_EQ(node->parent() ? node->parent()->guid() : QByteArray(), record->parentId);
    EXPECT_EQ(node->childAttributes().size(), record->attributes.size());
  }
  const auto a = findByGuid(*root, "a1b2c3d4-0000-4000-8000-000000000001");
  // Stops the test before the next line would follow a null pointer.
  ASSERT_TRUE(a && a->childAttribute("count"));
  // Compares the encoded bytes, so the value has to match in its stored form too.
  EXPECT_EQ(a->childAttribute("count")->asSimpleAttribute()->serializedValue(), encode(registry, Int, 42));

  auto recreated = json->toServerNode(liveDocument(), true);
  ASSERT_TRUE(recreated);
  QList<QByteArray> fresh;
  collectGuids(*recreated, fresh);
  ASSERT_EQ(fresh.size(), guids.size());
  // New ids have to differ from the old ones and, by the set below, from each other: a set drops
  // duplicates, so equal sizes mean there were none.
  for (const QByteArray& guid : fresh)
    EXPECT_FALSE(guids.contains(guid)) << guid.constData();
  EXPECT_EQ(QSet<QByteArray>(fresh.begin(), fresh.end()).size(), fresh.size());
}

// What cannot be built is left out, the rest is built: a child id without
// record, a node of an unknown type (with its subtree), a value that does
// not decode.
TEST_F(JSONStoreConversion, LeavesOutWhatCannotBeBuilt)
{
  auto json = makeFixtureDocument(registry);
  const QByteArray rootId = json->rootNodeId();
  // Three separate faults: a child id with no record, a type nobody defines on node ...01, and
  // bytes that do not decode as a count on node ...02. Each must be logged, and none may stop the
  // build.
  json->findNode(rootId, false)->addChild("no-such-node");
  json->findNode("a1b2c3d4-0000-4000-8000-000000000001", false)->type = "unknown_type";
  json->findNode("a1b2c3d4-0000-4000-8000-000000000002", false)->setSimpleValue("count", "xy");
  auto root = json->toServerNode(liveDocument(), false);
  ASSERT_TRUE(root);
  EXPECT_TRUE(log.contains(QStringLiteral("No node with id [no-such-node]")));
  EXPECT_TRUE(log.contains(QStringLiteral("No type unknown_type")));
  EXPECT_TRUE(log.contains(QStringLiteral("Failed to parse attribute count")));
  // Node ...01 is gone along with what was below it, and the id without a record adds nothing, so
  // only ...02 is left under the root.
  ASSERT_EQ(root->childNodes().size(), 1u);
  const auto b = root->childNodes().begin()->second;
  EXPECT_EQ(b->guid(), QByteArray("a1b2c3d4-0000-4000-8000-000000000002"));
  // The loss stays with the one attribute: its node and the other attribute "tags" are still
  // built.
  EXPECT_FALSE(b->childAttribute("count"));
  EXPECT_TRUE(b->childAttribute("tags"));

  // With no root id there is nowhere to start, so the result is empty and not a partial tree.
  json->setRootNodeId(QByteArray());
  EXPECT_FALSE(json->toServerNode(liveDocument(), false));
}

// The export of a live document: its nodes and assets, size "0" and no
// times in the metadata; read back, it gives the same tree.
TEST_F(JSONStoreConversion, ExportAndImport)
{
  auto doc = liveDocument();
  buildSampleTree(registry, *doc);
  // Size and creation time are set so that the checks below mean something: "0" and the missing
  // "created" then come from the export and not from values that were unset anyway.
  doc->setSize(99);
  doc->setCreatedTimestamp(Torvik::TimeStamp::currentTime());
  QSet<QByteArray> assets;
  // The set is filled by the call with the assets the tree refers to, as raw bytes; the fixture's
  // hex text is decoded before comparing.
  auto exported = JSONStorageDocument::createJSONDocument(*doc, assets);
  ASSERT_TRUE(exported);
  EXPECT_EQ(assets, QSet<QByteArray>{QByteArray::fromHex(FixtureAssetHex)});
  QJsonObject metadata = exported->metadataJSON();
  EXPECT_EQ(metadata.value("size").toString(), QStringLiteral("0"));
  EXPECT_FALSE(metadata.contains("created"));
  EXPECT_FALSE(metadata.contains("modified"));
  // The preview travels in the metadata as hex and comes back from the import as bytes, through
  // the last argument.
  metadata.insert("preview", QString::fromLatin1(QByteArray("png bytes").toHex()));
  const QJsonObject nodes = QJsonDocument::fromJson(exported->nodesJSON()).object();

  QByteArray preview;
  auto imported =
    JSONStorageDocument::createJSONDocument(compressed(metadata), compressed(nodes), *server->types, preview);
  ASSERT_TRUE(imported) << log.texts().join('\n').toStdString();
  EXPECT_EQ(preview, QByteArray("png bytes"));
  EXPECT_EQ(imported->documentVersion(), JSONStorageDocument::currentJSONVersion("node-sql-test"));
  // Came from texts and not from a folder, so there is no folder name.
  EXPECT_TRUE(imported->dirName().isEmpty());
  // Ids are kept here, so the rebuilt tree can be held against the original.
  auto rebuilt = imported->toServerNode(liveDocument(), false);
  ASSERT_TRUE(rebuilt);
  expectSameTree(*doc->rootNode(), *rebuilt);
}

// Imports that are refused: texts that do not uncompress, a version above
// the current one after migration, a failing migration; a type without
// migrations loads at version 0 only.
TEST_F(JSONStoreConversion, RefusedImports)
{
  // JSONMigrations::instance() is shared by the process and keeps the list after the test, so the
  // type name is one that other tests do not use.
  auto failing = std::make_shared<JSONMigrationList>("conversion-test-failing");
  class Failing : public JSONMigration
  {
  public:
    Failing() : JSONMigration(1) {}
    bool migrate(QJsonObject&, QJsonObject&) override { return false; }
  };
  failing->addMigration(std::make_shared<Failing>());
  JSONMigrations::instance().addMigrationList("conversion-test-failing", failing);
  // Both types get node types, so that a missing definition cannot be what refuses them.
  for (const char* type : {"conversion-test-failing", "conversion-test-plain"})
    server->types->addDocumentType(type, testNodeTypes());

  // The smallest tree, a root with no attributes. Each import below uses it, so the metadata alone
  // decides the outcome.
  const QJsonObject nodes = QJsonDocument::fromJson(R"({"rootNodeId":"r","nodes":[
    {"id":"r","type":"test_root","name":"root","parentId":"","attributes":[]}]})")
                              .object();
  auto metadata = [](const char* type, const char* version) {
    return QJsonObject{{"id", FixtureDocumentId}, {"type", type},        {"name", "n"},
                       {"version", version},      {"state", "archived"}, {"size", "0"}};
  };
  QByteArray preview;
  // Only the metadata text is broken; the node text is a good one.
  EXPECT_FALSE(JSONStorageDocument::createJSONDocument("not compressed", compressed(nodes), *server->types, preview));
  EXPECT_TRUE(log.contains(QStringLiteral("JSONStorageDocument::compressedJSONToObject")));
  // The steps of this type end at 1, so nothing leads from 2 to the current version and the
  // document is refused.
  EXPECT_FALSE(JSONStorageDocument::createJSONDocument(compressed(metadata("node-sql-test", "2")), compressed(nodes),
                                                       *server->types, preview));
  // At version 0 the one step is due, and it returns false.
  EXPECT_FALSE(JSONStorageDocument::createJSONDocument(compressed(metadata("conversion-test-failing", "0")),
                                                       compressed(nodes), *server->types, preview));
  EXPECT_TRUE(log.contains(QStringLiteral("Migration failed")));
  // This pair differs in the version only: with no migrations the current version is 0, so "0"
  // loads and "1" is already too high.
  EXPECT_TRUE(JSONStorageDocument::createJSONDocument(compressed(metadata("conversion-test-plain", "0")),
                                                      compressed(nodes), *server->types, preview));
  EXPECT_FALSE(JSONStorageDocument::createJSONDocument(compressed(metadata("conversion-test-plain", "1")),
                                                       compressed(nodes), *server->types, preview));
}
