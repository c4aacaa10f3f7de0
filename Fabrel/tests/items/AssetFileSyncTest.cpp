// AssetFileSyncTest.cpp - the asset-file attribute of canvas items on a real
// engine server in file-storage mode, each client with an asset store of its
// own: a file set before the item joins a canvas ends Ready with its local
// copy on both clients, a newer set interrupts a waiting one, the attribute
// follows its asset node, a set whose attribute is destroyed during the
// import fails, and a view-only user's set is refused.
#include "CanvasSyncSupport.hpp"

#include <Fabrel/items/AssetFile.hpp>

#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <QtCore/QFile>

using namespace Fabrel;
using namespace FabrelSync;
using AssetClientState = Tandel::AssetNode::ClientState;

namespace
{
  QString writeFile(const QString& path, const QByteArray& data)
  {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(data);
    return path;
  }

  QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable " + path.toUtf8() + ">");
  }

  QString assetFileSyncHexOf(const QByteArray& data)
  {
    return QString::fromLatin1(Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data)).toHex());
  }

  /// Bytes that look like nothing in particular, different per seed.
  QByteArray someBytes(int size, int seed)
  {
    QByteArray data(size, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i)
    {
      x = x * 1103515245u + 12345u;
      data[i] = char(x >> 16);
    }
    return data;
  }
} // namespace

class AssetFileSyncTest : public CanvasFixture
{
protected:
  void SetUp() override
  {
    CanvasFixture::SetUp();
    if (HasFatalFailure())
      return;
    canvasId = addCanvas(QStringLiteral("Assets"));
    ASSERT_FALSE(canvasId.isEmpty());
  }

  bool readyWithPath(AssetFile& file)
  {
    return pump([&] { return file.state() == AssetClientState::Ready && !file.localPath().value().isEmpty(); });
  }

  /// An image of `size` bytes set from a file before the item joins the
  /// canvas in client A ends Ready with its local copy in A and in B.
  void imageEndsReadyOnBothClients(int size);

  QByteArray canvasId;
};

void AssetFileSyncTest::imageEndsReadyOnBothClients(int size)
{
  auto managerA = addCanvasManager(QStringLiteral("a"));
  auto managerB = addCanvasManager(QStringLiteral("b"));
  auto a = openInProcess(*managerA);
  auto b = openInProcess(*managerB);
  ASSERT_EQ(a->state(), Tandel::ConnectionStateConnected);
  ASSERT_EQ(b->state(), Tandel::ConnectionStateConnected);
  auto docA = openCanvas(*a, canvasId);
  auto docB = openCanvas(*b, canvasId);
  ASSERT_TRUE(docA && docB);

  const QByteArray data = someBytes(size, 1);
  const QString path = writeFile(f.dir.filePath(QStringLiteral("picture.png")), data);
  auto* image = new ImageAsset();
  image->initName();
  // Not in a canvas yet: the set waits for the item to join one.
  AssetFile::SetAssetFuture set = image->source().setAssetFromFile(path, QStringLiteral("picture.png"));
  f.processEvents();
  EXPECT_FALSE(set.item.isReady());
  EXPECT_FALSE(set.done.isReady());
  EXPECT_EQ(image->source().localPath().value(), QString());

  auto* inA = dynamic_cast<ImageAsset*>(addItem(*docA, *a, image));
  ASSERT_NE(inA, nullptr);
  ASSERT_TRUE(wait(set.done));
  ASSERT_EQ(failureText(set.done), "ok");
  ASSERT_EQ(failureText(set.item), "ok");
  ASSERT_TRUE(flushAll({a.get(), b.get()}));

  ASSERT_TRUE(readyWithPath(inA->source())) << "state " << int(inA->source().state());
  EXPECT_EQ(inA->source().publicHashHex(), assetFileSyncHexOf(data));
  EXPECT_EQ(readFile(inA->source().localPath().value()), data);
  EXPECT_NE(inA->source().assetNode(), nullptr);

  auto* inB = dynamic_cast<ImageAsset*>(CanvasFixture::childNamed(*docB, inA->name()));
  ASSERT_NE(inB, nullptr);
  ASSERT_TRUE(readyWithPath(inB->source())) << "state " << int(inB->source().state());
  EXPECT_EQ(inB->source().publicHashHex(), assetFileSyncHexOf(data));
  EXPECT_EQ(readFile(inB->source().localPath().value()), data);
  // Each client keeps its own copy.
  EXPECT_NE(inB->source().localPath().value(), inA->source().localPath().value());
  EXPECT_NE(inB->source().assetNode(), nullptr);
}

TEST_F(AssetFileSyncTest, ImageSetBeforeJoiningEndsReadyOnBothClients) { imageEndsReadyOnBothClients(5000); }

// An upload larger than one round of the asset stream (the in-process pair
// reports no write space, so the sender paces itself by the room it shows)
// ends Ready too.
TEST_F(AssetFileSyncTest, LargerImageEndsReadyOnBothClients) { imageEndsReadyOnBothClients(300000); }

TEST_F(AssetFileSyncTest, NewerWaitingSetInterruptsTheFirst)
{
  auto manager = addCanvasManager(QStringLiteral("a"));
  auto a = openInProcess(*manager);
  auto doc = openCanvas(*a, canvasId);
  ASSERT_TRUE(doc);
  const QByteArray first = someBytes(1000, 2);
  const QByteArray second = someBytes(2000, 3);
  auto* image = new ImageAsset();
  image->initName();
  AssetFile::SetAssetFuture one = image->source().setAssetFromFile(
    writeFile(f.dir.filePath(QStringLiteral("one.png")), first), QStringLiteral("one.png"));
  AssetFile::SetAssetFuture two = image->source().setAssetFromFile(
    writeFile(f.dir.filePath(QStringLiteral("two.png")), second), QStringLiteral("two.png"));
  ASSERT_TRUE(one.item.isReady());
  ASSERT_TRUE(one.done.isReady());
  EXPECT_EQ(failureText(one.item), "Operation interrupted");
  EXPECT_EQ(failureText(one.done), "Operation interrupted");
  EXPECT_FALSE(two.done.isReady());

  auto* inA = dynamic_cast<ImageAsset*>(addItem(*doc, *a, image));
  ASSERT_NE(inA, nullptr);
  ASSERT_TRUE(wait(two.done));
  EXPECT_EQ(failureText(two.done), "ok");
  ASSERT_TRUE(readyWithPath(inA->source()));
  EXPECT_EQ(inA->source().publicHashHex(), assetFileSyncHexOf(second));
  EXPECT_EQ(readFile(inA->source().localPath().value()), second);
}

TEST_F(AssetFileSyncTest, AttributeFollowsItsAssetNode)
{
  auto manager = addCanvasManager(QStringLiteral("a"));
  auto a = openInProcess(*manager);
  auto doc = openCanvas(*a, canvasId);
  ASSERT_TRUE(doc);
  auto* inA = dynamic_cast<ImageAsset*>(addItem(*doc, *a, [] {
    auto* image = new ImageAsset();
    image->initName();
    return image;
  }()));
  ASSERT_NE(inA, nullptr);
  // No asset: no node, nothing to report.
  EXPECT_EQ(inA->source().assetNode(), nullptr);
  EXPECT_EQ(inA->source().state(), AssetClientState::NotInitialized);

  std::vector<AssetClientState> states;
  inA->source().onStateChanged().addListener(
    [&](AssetClientState state, std::pair<uint64_t, uint64_t>, QString) { states.push_back(state); });
  const QByteArray data = someBytes(5000, 4);
  AssetFile::SetAssetFuture set = inA->source().setAssetFromFile(
    writeFile(f.dir.filePath(QStringLiteral("bound.png")), data), QStringLiteral("bound.png"));
  ASSERT_TRUE(wait(set.done));
  ASSERT_EQ(failureText(set.done), "ok");
  ASSERT_TRUE(readyWithPath(inA->source()));
  Tandel::AssetNode* node = inA->source().assetNode();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->clientState(), AssetClientState::Ready);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), AssetClientState::Ready);

  // Cleared: the server drops the reference; the path goes with the value.
  inA->source().reset();
  ASSERT_TRUE(pump([&] { return inA->source().publicHashHex().isEmpty(); }));
  ASSERT_TRUE(flushAll({a.get()}));
  EXPECT_EQ(inA->source().localPath().value(), QString());
  EXPECT_EQ(inA->source().item(), nullptr);
}

TEST_F(AssetFileSyncTest, AttributeDestroyedDuringTheImport)
{
  auto manager = addCanvasManager(QStringLiteral("a"));
  auto a = openInProcess(*manager);
  auto doc = openCanvas(*a, canvasId);
  ASSERT_TRUE(doc);
  // A free-standing item bound to the same store and connection: deleting it
  // destroys the attribute while the store still copies the file.
  auto image = std::make_unique<ImageAsset>();
  image->initName();
  image->source().initialize(*doc);
  const QString path = writeFile(f.dir.filePath(QStringLiteral("large.bin")), someBytes(64 << 20, 5));
  AssetFile::SetAssetFuture set = image->source().setAssetFromFile(path, QStringLiteral("large.bin"));
  image.reset();
  ASSERT_TRUE(wait(set.done));
  EXPECT_EQ(failureText(set.done), "Asset was deleted");
  ASSERT_TRUE(wait(set.item));
  EXPECT_EQ(failureText(set.item), "Asset was deleted");
}

TEST_F(AssetFileSyncTest, ViewOnlyUserIsRefused)
{
  auto ownerManager = addCanvasManager(QStringLiteral("owner"));
  auto owner = openInProcess(*ownerManager);
  auto ownerDoc = openCanvas(*owner, canvasId);
  ASSERT_TRUE(ownerDoc);
  auto* inOwner = dynamic_cast<ImageAsset*>(addItem(*ownerDoc, *owner, [] {
    auto* image = new ImageAsset();
    image->initName();
    return image;
  }()));
  ASSERT_NE(inOwner, nullptr);

  int32_t viewerId = 0;
  const QString ownerToken = token;
  token = tokenFor(QStringLiteral("viewer@example.com"), &viewerId);
  ASSERT_TRUE(f.server->permissionManager()->setUserPermissionOverride(viewerId, lastEntry, Tandel::Permission::View));
  auto written = f.server->permissionManager()->whenWritten();
  ASSERT_TRUE(f.settle(written));
  auto viewerManager = addCanvasManager(QStringLiteral("viewer"));
  auto viewer = openInProcess(*viewerManager);
  token = ownerToken;
  auto viewerDoc = openCanvas(*viewer, canvasId);
  ASSERT_TRUE(viewerDoc);
  auto* inViewer = dynamic_cast<ImageAsset*>(CanvasFixture::childNamed(*viewerDoc, inOwner->name()));
  ASSERT_NE(inViewer, nullptr);

  const QByteArray data = someBytes(4000, 6);
  AssetFile::SetAssetFuture set = inViewer->source().setAssetFromFile(
    writeFile(f.dir.filePath(QStringLiteral("view.png")), data), QStringLiteral("view.png"));
  ASSERT_TRUE(wait(set.done));
  EXPECT_EQ(failureText(set.done), "Permission denied");
  ASSERT_TRUE(flushAll({owner.get(), viewer.get()}));
  EXPECT_EQ(inOwner->source().publicHashHex(), QString());
}
