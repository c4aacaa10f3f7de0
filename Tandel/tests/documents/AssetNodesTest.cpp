// AssetNodesTest.cpp - the transient asset nodes of server documents.
#include "support/DocumentTestSupport.hpp"

#include <Tandel/assets/AssetWriter.hpp>

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // These tests drive a document's asset nodes by changing hash-valued attributes in its tree,
  // then read the nodes back through the document and from the calls a recording client collected.
  // The fixture joins one asset store, one document and one subscribed client. Upload progress is
  // changed in the store, and the server's main executor has to run before the nodes are checked.
  constexpr uint32_t AssetNodesAsset = 51;

  struct AssetNodesFixture
  {
    // Declared before the server because members are destroyed in reverse order, so the directory
    // outlasts the fixture's own pointers to the server and document.
    QTemporaryDir dir;
    std::shared_ptr<DocServer> server = std::make_shared<DocServer>();
    std::shared_ptr<ServerDocument> doc;
    RecordingConnection client{1};
    const QByteArray imageHash = QByteArray(32, '\x11');
    const QByteArray pdfHash = QByteArray(32, '\x22');

    AssetNodesFixture()
    {
      // The store is set before the document is made, since a root set without one gets no asset
      // nodes.
      server->assets = AssetStorage::create(dir.path(), nullptr);
      auto image = server->assets->createOrFindItem({}, imageHash, 1000, QStringLiteral("image.png"));
      image->receivedSize = 1000;
      image->verified = true;
      auto pdf = server->assets->createOrFindItem({}, pdfHash, 5000, QStringLiteral("paper.pdf"));
      // 300 of 5000 bytes and not verified: a partial asset, which reads as server-state 1, while
      // the complete image reads as 3.
      pdf->receivedSize = 300;
      doc = makeDocument(server);
      doc->addConnection(&client);
    }

    // The attribute joins the tree without a value and receives the hash afterwards, so the
    // reference arises from a value change on an attached attribute.
    std::shared_ptr<ServerAttributeSimple> refer(const QByteArray& item, const QByteArray& hash)
    {
      auto node = makeNode(doc.get(), item);
      doc->rootNode()->addChildNode(node, true);
      auto attribute = std::make_shared<ServerAttributeSimple>(doc.get(), "asset", AssetNodesAsset);
      node->addChildAttribute(attribute, true);
      attribute->setSerializedValue(value(hash), 1);
      return attribute;
    }

    // The hash travels as hex text: 32 bytes become 64 characters, and an empty hash becomes an
    // empty string, which clears a reference.
    QByteArray value(const QByteArray& hash) const
    {
      return encodeValue(server->registry, AssetNodesAsset, QString::fromLatin1(hash.toHex()));
    }

    std::shared_ptr<ServerNode> assetNode(const QByteArray& hash) const
    {
      const auto* entry = doc->assetNodeItem(hash);
      return entry ? entry->node : nullptr;
    }

    // A missing node or attribute yields an invalid QVariant, which converts to 0 or an empty
    // string, so a check for a nonzero state fails instead of crashing.
    QVariant value(const QByteArray& hash, const QByteArray& name) const
    {
      const auto node = assetNode(hash);
      const auto attribute = node ? node->childAttribute(name) : nullptr;
      return attribute ? attribute->asSimpleAttribute()->asVariant() : QVariant();
    }
  };
} // namespace

// Two items of one image share one asset node; it goes with the last
// reference, and every client hears of it, the acting one too.
TEST(AssetNodes, SharedPerHash)
{
  AssetNodesFixture f;
  auto first = f.refer("item-1", f.imageHash);
  // From here the client counts as the one making the changes, yet it must still be told when the
  // asset node goes.
  f.doc->setActingConnection(&f.client);
  auto second = f.refer("item-2", f.imageHash);
  ASSERT_TRUE(f.assetNode(f.imageHash));
  EXPECT_EQ(f.assetNode(f.imageHash)->name(), f.imageHash.toHex());
  EXPECT_EQ(f.assetNode(f.imageHash)->parent()->name(), QByteArray("assets"));
  EXPECT_TRUE(f.assetNode(f.imageHash)->isTransientNode());
  EXPECT_EQ(f.doc->assetNodeItem(f.imageHash)->attributes.size(), 2u);
  EXPECT_EQ(f.value(f.imageHash, "server-state").toUInt(), 3u);
  EXPECT_EQ(f.value(f.imageHash, "original-filename").toString(), QStringLiteral("image.png"));
  // Two references to the 1000-byte image count once, not as 2000.
  EXPECT_EQ(f.doc->size(), 1000u);

  // Emptied so that the deletion calls checked below can only come from the steps that follow.
  f.client.calls.clear();
  // Drops the test's own pointer, so that it does not keep the attribute alive once the tree lets
  // go of it.
  first.reset();
  f.doc->rootNode()->childNode("node item-1")->removeChildAttribute("asset");
  EXPECT_TRUE(f.assetNode(f.imageHash));
  // The second reference ends by being emptied, not removed; both ways must release the node.
  second->setSerializedValue(f.value(QByteArray()), 1);
  EXPECT_FALSE(f.assetNode(f.imageHash));
  const QString name = QString::fromLatin1(f.imageHash.toHex());
  EXPECT_TRUE(f.client.calls.contains("nodeDeleted " + name)) << f.client.calls.join('\n').toStdString();
  EXPECT_TRUE(f.client.calls.contains("forget " + name));
  EXPECT_EQ(f.doc->size(), 0u);
}

// Changing a reference moves it; an unknown hash makes no node; uploads
// show their state and uploader.
TEST(AssetNodes, ChangeUnknownAndUpload)
{
  AssetNodesFixture f;
  auto attribute = f.refer("item", f.imageHash);
  attribute->setSerializedValue(f.value(f.pdfHash), 1);
  EXPECT_FALSE(f.assetNode(f.imageHash));
  ASSERT_TRUE(f.assetNode(f.pdfHash));
  // The size counts the 300 bytes received, not the 5000 declared.
  EXPECT_EQ(f.doc->size(), 300u);
  EXPECT_EQ(f.value(f.pdfHash, "server-state").toUInt(), 1u);

  auto item = f.server->assets->item(f.pdfHash);
  // The writer resumes at the 300 bytes already held; its last argument, 42, shows up as
  // connection-id. The result stays in a local so that it lives through the checks below.
  auto upload = f.server->assets->createAssetWriterAsync(f.pdfHash, 300, 42);
  f.server->assets->setReceivedSize(item, 600);
  // The node's attributes are read only after the main executor has run.
  f.server->main->run();
  EXPECT_EQ(f.value(f.pdfHash, "server-state").toUInt(), 2u);
  EXPECT_EQ(f.value(f.pdfHash, "connection-id").toUInt(), 42u);
  EXPECT_EQ(f.value(f.pdfHash, "received-size").toULongLong(), 600u);
  // Set before the received size changes, so that the update which follows finds the item already
  // verified and the state goes from 2 to 3.
  item->verified = true;
  f.server->assets->setReceivedSize(item, 5000);
  f.server->main->run();
  EXPECT_EQ(f.value(f.pdfHash, "server-state").toUInt(), 3u);

  // This hash was never entered in the store, so the reference stands in the tree without an asset
  // node.
  f.refer("stranger", QByteArray(32, '\x33'));
  EXPECT_FALSE(f.doc->assetNodeItem(QByteArray(32, '\x33')));

  // A new root rebuilds the asset nodes from the new tree.
  auto root = makeNode(f.doc.get(), "new-root", "test_root");
  // The new root holds no reference to the PDF, so its node must not survive the swap.
  f.doc->setRootNode(root);
  EXPECT_FALSE(f.assetNode(f.pdfHash));
}

// A tree loaded before its first subscriber gets its asset nodes when the
// subscriber arrives.
TEST(AssetNodes, FirstSubscriber)
{
  auto server = std::make_shared<DocServer>();
  QTemporaryDir dir;
  server->assets = AssetStorage::create(dir.path(), nullptr);
  const QByteArray hash(32, '\x44');
  server->assets->createOrFindItem({}, hash, 10, QStringLiteral("a.txt"));
  auto doc = ServerDocument::create(server->registry, server);
  auto root = makeNode(doc.get(), "root", "test_root");
  // Unlike in the fixture, the value is passed at construction and the root is not yet in the
  // document, so no later value change can announce the reference.
  auto attribute = std::make_shared<ServerAttributeSimple>(
    doc.get(), "asset", encodeValue(server->registry, AssetNodesAsset, QString::fromLatin1(hash.toHex())),
    AssetNodesAsset);
  root->addChildAttribute(attribute, false);
  // No asset store on the server yet: the root comes without asset nodes.
  auto assets = std::move(server->assets);
  doc->setRootNode(root);
  EXPECT_FALSE(doc->assetNodeItem(hash));
  server->assets = assets;
  RecordingConnection client{1};
  // The store is back, and subscribing is the step after which the node must exist, with the tree
  // itself unchanged.
  doc->addConnection(&client);
  EXPECT_TRUE(doc->assetNodeItem(hash));
}
