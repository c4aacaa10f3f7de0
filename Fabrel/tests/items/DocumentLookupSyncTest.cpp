// DocumentLookupSyncTest.cpp - what a client finds through its connection on
// a real engine server in file-storage mode: the document list that the
// server sends (by type, id, local id and name, and its counts), and, in a
// subscribed canvas with an asset uploaded by one client, the elements by
// guid and by name, the guids the replicas give them, the canvas's asset
// nodes by public hash, and an element's own lookups through its document.
#include "CanvasSyncSupport.hpp"

#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/PresentationSlide.hpp>

#include <Tandel/elements/AssetNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/AttributeTuple.hpp>
#include <Geomi/SizeT.hpp>

#include <QtCore/QFile>

#include <algorithm>

using namespace Fabrel;
using namespace FabrelSync;

namespace
{
  /// Bytes that look like nothing in particular, different per seed.
  QByteArray lookupBytes(int size, int seed)
  {
    QByteArray data(size, '\0');
    uint32_t x = uint32_t(seed) * 2246822519u + 7;
    for (int i = 0; i < size; ++i)
    {
      x = x * 1664525u + 1013904223u;
      data[i] = char(x >> 24);
    }
    return data;
  }

  QByteArrayList idsOf(const QList<std::shared_ptr<Tandel::DocumentInfo>>& infos)
  {
    QByteArrayList ids;
    for (const auto& info : infos)
      ids << info->documentId();
    return ids;
  }
} // namespace

class DocumentLookupSyncTest : public CanvasFixture
{};

// Two canvases on the server reach a client's list: the list is empty until
// the server's answer, then holds them; lookups by type and id compare bytes
// exactly, the lookup by name ignores case.
TEST_F(DocumentLookupSyncTest, DocumentListOfALiveConnection)
{
  const QByteArray plans = addCanvas(QStringLiteral("Plans"));
  const QByteArray atlas = addCanvas(QStringLiteral("Atlas"));
  ASSERT_FALSE(plans.isEmpty());
  ASSERT_FALSE(atlas.isEmpty());
  auto manager = addCanvasManager();
  auto client = openInProcess(*manager);
  ASSERT_EQ(client->state(), Tandel::ConnectionStateConnected);

  const std::shared_ptr<Tandel::Documents> documents = client->documents();
  ASSERT_TRUE(documents);
  EXPECT_TRUE(documents->empty());
  EXPECT_EQ(documents->documentCount(), 0);
  EXPECT_TRUE(documents->documentsByType(CanvasDocumentType).isEmpty());
  EXPECT_EQ(documents->findDocumentInfoById(plans), nullptr);
  EXPECT_FALSE(documents->containsDocumentWithName(QStringLiteral("Plans")));

  ASSERT_EQ(listDocuments(*client), documents);
  EXPECT_FALSE(documents->empty());
  const QList<std::shared_ptr<Tandel::DocumentInfo>> all = documents->documents();
  EXPECT_EQ(documents->documentCount(), all.size());

  // By type: the canvases and nothing else, in the list's own order.
  const QList<std::shared_ptr<Tandel::DocumentInfo>> canvases = documents->documentsByType(CanvasDocumentType);
  QByteArrayList expected;
  for (const auto& info : all)
    if (info->documentType() == CanvasDocumentType)
      expected << info->documentId();
  EXPECT_EQ(idsOf(canvases), expected);
  QByteArrayList sorted = idsOf(canvases);
  std::sort(sorted.begin(), sorted.end());
  QByteArrayList made{plans, atlas};
  std::sort(made.begin(), made.end());
  EXPECT_EQ(sorted, made);
  EXPECT_TRUE(documents->documentsByType(QByteArray(CanvasDocumentType).toUpper()).isEmpty());
  EXPECT_TRUE(documents->documentsByType("no-such-type").isEmpty());

  // By id and by local id.
  const auto plansInfo = documents->findDocumentInfoById(plans);
  ASSERT_TRUE(plansInfo);
  EXPECT_EQ(plansInfo->documentName(), QStringLiteral("Plans"));
  EXPECT_EQ(plansInfo->documentType(), QByteArray(CanvasDocumentType));
  EXPECT_EQ(plansInfo->documentState(), Tandel::DocumentStateActiveAutosave);
  EXPECT_EQ(documents->findDocumentInfoById(plans.toUpper()), nullptr);
  EXPECT_EQ(documents->findDocumentInfoById(plans.left(plans.size() - 1)), nullptr);
  EXPECT_EQ(documents->findDocumentInfoByLocalId(plansInfo->id()), plansInfo);
  EXPECT_EQ(documents->findDocumentInfoByLocalId(-1), nullptr);

  // By name, whatever the case.
  struct NameCase
  {
    QString name;
    QByteArray id;
  };
  const std::vector<NameCase> names = {
    {QStringLiteral("Plans"), plans}, {QStringLiteral("pLANS"), plans}, {QStringLiteral("atlas"), atlas},
    {QStringLiteral("Atlas "), {}},   {QStringLiteral("Plan"), {}},     {QString(), {}},
  };
  for (const NameCase& row : names)
  {
    const auto found = documents->findDocumentInfoByName(row.name);
    EXPECT_EQ(found ? found->documentId() : QByteArray(), row.id) << row.name.toStdString();
    EXPECT_EQ(documents->containsDocumentWithName(row.name), !row.id.isEmpty()) << row.name.toStdString();
  }
}

// One client uploads an asset for an image in a subscribed canvas; both
// clients find the image by its guid and by its name, the guid is the same
// on both, and each finds the asset node by the raw public hash.
TEST_F(DocumentLookupSyncTest, ElementsAndAssetNodesOfASubscribedCanvas)
{
  const QByteArray canvasId = addCanvas(QStringLiteral("Lookups"));
  ASSERT_FALSE(canvasId.isEmpty());
  auto managerA = addCanvasManager(QStringLiteral("a"));
  auto managerB = addCanvasManager(QStringLiteral("b"));
  auto a = openInProcess(*managerA);
  auto b = openInProcess(*managerB);
  auto docA = openCanvas(*a, canvasId);
  auto docB = openCanvas(*b, canvasId);
  ASSERT_TRUE(docA && docB);

  const QByteArray data = lookupBytes(6000, 3);
  const QByteArray hash = Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data));
  const QByteArray otherHash = Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData("other"));
  EXPECT_EQ(docA->assetNode(hash), nullptr);

  auto* image = new ImageAsset();
  image->initName();
  auto* inA = dynamic_cast<ImageAsset*>(addItem(*docA, *a, image));
  ASSERT_NE(inA, nullptr);
  const QString path = f.dir.filePath(QStringLiteral("lookup.png"));
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
  }
  AssetFile::SetAssetFuture set = inA->source().setAssetFromFile(path, QStringLiteral("lookup.png"));
  ASSERT_TRUE(wait(set.done));
  ASSERT_EQ(failureText(set.done), "ok");
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  ASSERT_TRUE(pump([&] { return inA->source().state() == Tandel::AssetNode::ClientState::Ready; }));

  // Asset nodes by the raw public hash; the hex text is not a raw hash.
  Tandel::AssetNode* nodeA = docA->assetNode(hash);
  ASSERT_NE(nodeA, nullptr);
  EXPECT_EQ(nodeA->name(), hash.toHex());
  EXPECT_EQ(nodeA, inA->source().assetNode());
  EXPECT_EQ(docA->assetNode(hash.toHex()), nullptr);
  EXPECT_EQ(docA->assetNode(otherHash), nullptr);
  EXPECT_EQ(docA->assetNode(QByteArray()), nullptr);
  ASSERT_TRUE(pump([&] { return docB->assetNode(hash) != nullptr; }));
  EXPECT_EQ(docB->assetNode(hash)->name(), hash.toHex());
  EXPECT_NE(docB->assetNode(hash), nodeA);

  // Elements by guid and by name, on the client that made the image and on
  // the one that received it.
  auto* inB = dynamic_cast<ImageAsset*>(CanvasFixture::childNamed(*docB, inA->name()));
  ASSERT_NE(inB, nullptr);
  const QByteArray guid = docA->elementGuid(*inA);
  ASSERT_FALSE(guid.isEmpty());
  EXPECT_NE(guid, inA->name());
  EXPECT_EQ(docB->elementGuid(*inB), guid);
  EXPECT_EQ(docA->findElementByGuid(guid), inA);
  EXPECT_EQ(docB->findElementByGuid(guid), inB);
  EXPECT_EQ(docA->findFirstElementByName(inA->name()), inA);
  EXPECT_EQ(docB->findFirstElementByName(inA->name()), inB);
  EXPECT_EQ(docA->findElementByGuid("no-such-guid"), nullptr);
  EXPECT_EQ(docA->findElementByGuid(inA->name()), nullptr);
  EXPECT_EQ(docA->findFirstElementByName("no-such-name"), nullptr);
  EXPECT_EQ(docA->findFirstElementByName(guid), nullptr);
  Tandel::Element loose;
  loose.setName("loose");
  EXPECT_TRUE(docA->elementGuid(loose).isEmpty());
  // The canvas root has a guid of its own as well.
  const QByteArray rootGuid = docB->elementGuid(docB->documentRoot());
  ASSERT_FALSE(rootGuid.isEmpty());
  EXPECT_EQ(docB->findElementByGuid(rootGuid), &docB->documentRoot());

  // An element's own lookups go through its document: by guid first, then
  // by name, and only for the asked class.
  EXPECT_EQ(inB->findByGuid<Tandel::Element>(guid), inB);
  EXPECT_EQ(inB->findByGuid<ImageAsset>(guid), inB);
  EXPECT_EQ(inB->findByGuid<Note>(guid), nullptr);
  EXPECT_EQ(inB->findByGuid<ImageAsset>(inA->name()), inB);
  EXPECT_EQ(inB->findByGuid<Tandel::Element>(QByteArray()), nullptr);
  EXPECT_EQ(inB->findByGuid<Tandel::Element>("no-such-guid"), nullptr);
  EXPECT_EQ(inB->findFirstByName(inA->name()), inB);
  EXPECT_EQ(inB->findFirstByName("no-such-name"), nullptr);
  EXPECT_EQ(loose.findByGuid<Tandel::Element>(guid), nullptr);
  EXPECT_EQ(loose.findFirstByName(inA->name()), nullptr);

  // A slide kept local in the open canvas shows the image named by its guid.
  auto* slide = new PresentationSlide();
  docB->documentRoot().addAttribute(".local-slide", slide);
  slide->contentId.setValue(QString::fromUtf8(guid), Attrix::Attribute::USER);
  EXPECT_EQ(slide->content(), inB);
  slide->contentId.setValue(QStringLiteral("no-such-guid"), Attrix::Attribute::USER);
  EXPECT_EQ(slide->content(), nullptr);
}

// The handle's transient node and lock operations reach the replica: this
// client's transient node is named by its connection id and reaches the
// other client, and a lock taken through the handle is held by this client
// and seen as another's by the other.
TEST_F(DocumentLookupSyncTest, TransientNodesAndLocksThroughTheHandle)
{
  const QByteArray canvasId = addCanvas(QStringLiteral("Handles"));
  ASSERT_FALSE(canvasId.isEmpty());
  auto manager = addCanvasManager();
  auto a = openInProcess(*manager);
  auto b = openInProcess(*manager);
  auto docA = openCanvas(*a, canvasId);
  auto docB = openCanvas(*b, canvasId);
  ASSERT_TRUE(docA && docB);

  EXPECT_EQ(docA->myTransientNode(), nullptr);
  EXPECT_EQ(docB->peerTransientNode(a->connectionId()), nullptr);
  auto* mine = new Tandel::Element();
  docA->setMyTransientNode(mine);
  EXPECT_EQ(docA->myTransientNode(), mine);
  EXPECT_EQ(mine->name(), "client_transient_root_" + QByteArray::number(int32_t(a->connectionId())));
  EXPECT_EQ(Tandel::DocumentConnection::peerConnectionId(mine), a->connectionId());
  EXPECT_EQ(Tandel::DocumentConnection::peerConnectionId(&docA->documentRoot()), 0u);
  EXPECT_EQ(Tandel::DocumentConnection::peerConnectionId(nullptr), 0u);
  EXPECT_EQ(docA->peerTransientNode(a->connectionId()), mine);
  ASSERT_TRUE(flushAll({a.get(), b.get()}));
  ASSERT_TRUE(pump([&] { return docB->peerTransientNode(a->connectionId()) != nullptr; }));
  Tandel::Element* seen = docB->peerTransientNode(a->connectionId());
  EXPECT_EQ(seen->name(), mine->name());
  EXPECT_EQ(Tandel::DocumentConnection::peerConnectionId(seen), a->connectionId());
  EXPECT_EQ(docB->peerTransientNode(a->connectionId() + 1000), nullptr);

  auto* note = new Note();
  note->initName();
  auto* inA = dynamic_cast<Note*>(addItem(*docA, *a, note));
  ASSERT_NE(inA, nullptr);
  ASSERT_TRUE(flushAll({b.get()}));
  auto* inB = dynamic_cast<Note*>(CanvasFixture::childNamed(*docB, inA->name()));
  ASSERT_NE(inB, nullptr);
  EXPECT_EQ(docA->lockStatus(inA->size()), Tandel::AttributeUnlocked);
  Attrix::AttributeT<int> unmonitored(nullptr, "unmonitored", 0);
  EXPECT_EQ(docA->lockStatus(unmonitored), Tandel::AttributeUnlocked);

  docA->setLockTimeout(60.0f);
  docA->setLock(inA->size(), true, Torvik::TimeStamp::currentTime());
  EXPECT_NE(docA->lockStatus(inA->size()), Tandel::AttributeUnlocked);
  ASSERT_TRUE(pump([&] { return docA->lockStatus(inA->size()) == Tandel::AttributeLockedByMe; }))
    << int(docA->lockStatus(inA->size()));
  ASSERT_TRUE(pump([&] { return docB->lockStatus(inB->size()) == Tandel::AttributeLockedByOther; }))
    << int(docB->lockStatus(inB->size()));

  docA->setLock(inA->size(), false, Torvik::TimeStamp::currentTime());
  EXPECT_EQ(docA->lockStatus(inA->size()), Tandel::AttributeUnlocked);
  ASSERT_TRUE(pump([&] { return docB->lockStatus(inB->size()) == Tandel::AttributeUnlocked; }))
    << int(docB->lockStatus(inB->size()));
}
