// CanvasCopyTest.cpp - a canvas copied through the folder view is a new document
// of this server whose nodes equal the source's and whose assets are the
// source's stored files, found by their hashes (no second copy in the store).
#include "support/FolderTreeFixture.hpp"

#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>

#include <TestSupport/B3sum.hpp>

#include <QtCore/QFile>
#include <QtCore/QStringList>

using namespace FoldersTest;
using Tessary::ConflictPolicy;
using Entry = Tessary::Folder::Entry;

namespace
{
  /// One line per node below `node` (depth first, children in name order):
  /// its depth, type and name, then its simple attributes with their stored
  /// values. Guids are left out: an import gives the copy new ones.
  void describeTree(const Tandel::ServerNode& node, int depth, QStringList& out)
  {
    for (const auto& [name, child] : node.childNodes())
    {
      QStringList attributes;
      for (const auto& [attributeName, attribute] : child->childAttributes())
      {
        // Values are written as hex of their serialized bytes, so the comparison is exact and no
        // value can contain the separators: bytes 01 02 under "x" give "x=0102". Anything that is
        // not a simple attribute is marked by name alone.
        const auto* simple = dynamic_cast<const Tandel::ServerAttributeSimple*>(attribute.get());
        attributes << QString::fromUtf8(attributeName) + '=' +
                        (simple ? QString::fromLatin1(simple->serializedValue().toHex()) : QStringLiteral("<node>"));
      }
      // Sorted so that two equal nodes give the same line whatever order their attributes are held
      // in.
      attributes.sort();
      out << QStringLiteral("%1 %2 %3 {%4}")
               .arg(depth)
               .arg(QString::fromUtf8(child->typeName()), QString::fromUtf8(name), attributes.join(','));
      describeTree(*child, depth + 1, out);
    }
  }

  QStringList describe(const Tandel::ServerDocument& document)
  {
    // The root's own type and attributes are not listed, just what lies below it. A document
    // without a root gives an empty list, so a test has to check the size before it takes two
    // equal lists as proof.
    QStringList out;
    if (document.rootNode())
      describeTree(*document.rootNode(), 0, out);
    return out;
  }

  QByteArray someBytes(int size, int seed)
  {
    QByteArray data(size, '\0');
    // The same size and seed give the same bytes on each run; the unsigned arithmetic wraps by
    // definition. Seed 0 starts x at 1, the first step makes it 1103527590, and bits 16 to 23 of
    // that give the first byte, 0xC6. The higher bits are used because the low bits of such a
    // generator repeat after short periods.
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i)
    {
      x = x * 1103515245u + 12345u;
      data[i] = char(x >> 16);
    }
    return data;
  }
} // namespace

// A suite name of its own lets these tests be instantiated for the storage modes at the end of the
// file.
class CanvasCopy : public FolderTreeFixture
{};

TEST_P(CanvasCopy, NodesAndAssetsEqualTheSource)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.copy@example.com"));
  const auto source = addCanvas(QStringLiteral("Assets"), ann.id, serverIndex().homeFolder(ann.id));
  const auto copies =
    Tandel::ServerIndex::makeFolderNode(*serverIndex().document(), QByteArray(), QStringLiteral("Copies"), ann.id);
  // Done on the server before the client opens its tree, so the folder is part of what the replica
  // starts from.
  serverIndex().homeFolder(ann.id)->addChildNode(copies, true);
  ASSERT_TRUE(source);
  TreeClient& tree = openTree(ann.id);

  // A note and an image, added as the REST core adds them.
  auto subscribed = tree.connection->subscribeCanvas(source->documentId());
  ASSERT_TRUE(wait(subscribed));
  ASSERT_TRUE(subscribed.hasValue()) << failureText(subscribed);
  const std::shared_ptr<Tandel::DocumentConnection> canvas = subscribed.value();
  // The subscription's answer does not yet mean that the document's content is here; nodes are
  // added once the replica is complete.
  ASSERT_TRUE(pump([&] { return canvas->isComplete(); }));
  const QByteArray data = someBytes(200000, 7);
  const QString path = server->dir.filePath(QStringLiteral("picture.png"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(data), data.size());
  }
  auto* note = new Fabrel::Note();
  note->initName();
  note->text().setValue(QStringLiteral("Remember the milk"), Attrix::Attribute::USER);
  auto* image = new Fabrel::ImageAsset();
  image->initName();
  // The upload has its own future, apart from the commit's. Both are awaited below, since the node
  // can be in the document before its file is stored.
  Fabrel::AssetFile::SetAssetFuture set = image->source().setAssetFromFile(path, QStringLiteral("picture.png"));
  // Declared outside the block so that the result outlives the transaction, which is gone before
  // the wait begins.
  Async::Future<Async::Unit> committed = Async::makeFuture();
  {
    Tandel::NodeTransaction transaction(*canvas);
    transaction.addNode(*note, canvas->documentRoot());
    transaction.addNode(*image, canvas->documentRoot());
    committed = transaction.commit();
  }
  ASSERT_TRUE(wait(committed));
  ASSERT_EQ(failureText(committed), "ok");
  ASSERT_TRUE(wait(set.done));
  ASSERT_EQ(failureText(set.done), "ok");
  ASSERT_TRUE(settle(tree));
  // The server's document takes in the asset's hash on its own time, so the test pumps until it
  // shows instead of reading it once.
  ASSERT_TRUE(pump([&] { return source->assetNodeHashes().size() == 1; }));
  // The reference for both later comparisons, taken after the note and image have settled; an
  // earlier snapshot would differ from the copy for reasons that have nothing to do with copying.
  const QStringList sourceNodes = describe(*source);
  // Guards against comparing two empty lists: the note and the image must both be there.
  ASSERT_GE(sourceNodes.size(), 2);
  ASSERT_TRUE(sourceNodes.filter(QStringLiteral("tessary_note")).size() == 1) << sourceNodes.join('\n').toStdString();
  const QByteArray hash = source->assetNodeHashes().first();
  const std::shared_ptr<Tandel::AssetStorage> store = tandel().assetStorage();
  const Tandel::AssetStorage::ItemPtr stored = store->item(hash);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(pump([&] { return stored->verified.load(); }));
  // Counted after the upload is stored and verified, so a later rise could come only from the
  // copy.
  const int itemsBefore = store->items().size();

  const auto home = tree.root->homeFolder(0);
  const auto into = tree.root->findSubfolder(QString::fromUtf8(copies->name()));
  ASSERT_TRUE(home && into);
  std::optional<Entry> entry;
  for (const Entry& candidate : home->entries())
    if (candidate.type == Entry::Type::Canvas && candidate.name == QStringLiteral("Assets"))
      entry = candidate;
  ASSERT_TRUE(entry);
  // The target is empty, so the unique policy has nothing to number and the copy keeps the name
  // "Assets".
  auto made = home->copyEntries(into, {*entry}, {}, ConflictPolicy::Unique);
  ASSERT_TRUE(wait(made));
  ASSERT_EQ(failureText(made), "ok");
  ASSERT_EQ(made.value().size(), 1);
  // The temporary strong reference ends with this statement; the raw pointer stays usable because
  // the element is still in the replica's tree.
  auto* copyEntry = dynamic_cast<Fabrel::CanvasDocument*>(made.value().first().element.lock().get());
  ASSERT_NE(copyEntry, nullptr);
  EXPECT_EQ(copyEntry->host(), into->folder());
  EXPECT_EQ(made.value().first().name, QStringLiteral("Assets"));
  EXPECT_NE(copyEntry->canvasId(), source->documentId());
  // The lookup goes to the server by the id the replica shows, which proves that the new entry
  // leads to a real document and not just to a node in the folder tree.
  const std::shared_ptr<Tandel::ServerDocument> copy = tandel().documents()->findDocumentById(copyEntry->canvasId());
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->documentName(), QStringLiteral("Assets"));
  EXPECT_EQ(copy->documentType(), source->documentType());

  EXPECT_EQ(describe(*copy), sourceNodes);
  EXPECT_EQ(copy->assetNodeHashes(), source->assetNodeHashes());
  // The copy uses the stored file of the source; the store holds no other.
  EXPECT_EQ(store->items().size(), itemsBefore);
  // Compares the item pointers, so an equal file stored again under the same hash would not pass.
  EXPECT_EQ(store->item(hash), stored);
  EXPECT_EQ(TestSupport::b3sum(stored->filePath), TestSupport::b3sum(path));
  // The source is untouched and still where it was.
  EXPECT_EQ(describe(*source), sourceNodes);
  // The three are the canvas "Assets", the folder "Copies" and the user's trash folder.
  EXPECT_EQ(home->entries().size(), 3);
}

// A canvas the export may not read (it has an owner password, and the copy
// asks without one) is not copied: the engine's refusal is the copy's
// failure, and the target stays empty.
TEST_P(CanvasCopy, RefusedExportFailsTheCopy)
{
  const Tandel::User ann = addUser(QStringLiteral("ann.locked@example.com"));
  const auto locked = addCanvas(QStringLiteral("Locked"), ann.id, serverIndex().homeFolder(ann.id));
  ASSERT_TRUE(locked);
  Tandel::ServerDocumentPassword password;
  password.setPassword(QStringLiteral("Owner secret 1"));
  // Set directly on the server's document, so the client's copy request meets a canvas that is
  // already locked.
  locked->passwords().setPassword(password, Tandel::DocumentPasswordMain);
  const auto copies =
    Tandel::ServerIndex::makeFolderNode(*serverIndex().document(), QByteArray(), QStringLiteral("Copies"), ann.id);
  serverIndex().homeFolder(ann.id)->addChildNode(copies, true);
  TreeClient& tree = openTree(ann.id);
  const auto home = tree.root->homeFolder(0);
  const auto into = tree.root->findSubfolder(QString::fromUtf8(copies->name()));
  ASSERT_TRUE(home && into);
  std::optional<Entry> entry;
  for (const Entry& candidate : home->entries())
    if (candidate.name == QStringLiteral("Locked"))
      entry = candidate;
  ASSERT_TRUE(entry);
  // Taken just before the copy, so that a document made and left behind by the failed attempt
  // would show in the count.
  const int documentsBefore = tandel().documents()->documentCount();

  auto made = home->copyEntries(into, {*entry}, {}, ConflictPolicy::Unique);
  // The refusal comes from the server, so the future has to be awaited before its error can be
  // read.
  ASSERT_TRUE(wait(made));
  EXPECT_TRUE(made.hasException());
  EXPECT_EQ(failureText(made), "Invalid password");
  // A failed copy must leave neither an entry in the target nor a document on the server; the two
  // are checked apart because one could exist without the other.
  EXPECT_TRUE(into->entries().isEmpty());
  EXPECT_EQ(tandel().documents()->documentCount(), documentsBefore);
}

// Runs each test once on file storage and once on PostgreSQL, since copying touches both the
// documents and the asset store.
INSTANTIATE_TEST_SUITE_P(Storage, CanvasCopy, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);
