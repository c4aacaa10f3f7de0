// ImportAssetRightsTest.cpp - an imported document names stored assets by
// their public hashes: on a started server in both storage modes, with two
// users signed in by their tokens over loopback sockets, a user who may not
// read another user's asset cannot make it readable by importing a canvas
// that names it, while a user who may read it (or who lists its private
// hash, as an export gives it) still imports the canvas and downloads the
// asset.
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/DocumentJSON.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/AttributeAsset.hpp>

#include <gtest/gtest.h>

#include <QtCore/QMap>

#include <memory>
#include <optional>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace ImportAssetRights
{
  constexpr uint32_t DownloadType = 802;
  constexpr uint32_t DownloadResponseType = 803;
  constexpr uint32_t ChunkType = 804;

  QByteArray download(uint32_t request, const QByteArray& publicHash)
  {
    // Request id, hash, offset 0 (two words), priority 0.0f.
    return RawEngine::Encoder().u32(DownloadType).u32(request).bytes(publicHash).u32(0).u32(0).u32(0).data();
  }

  /// What one signed-in user receives besides the node-sync lines: import
  /// answers, download answers and the asset bytes of stream 9.
  struct Received
  {
    QList<MessageDocumentJSONImportResponse> imports;
    /// request id -> (status, text) of 803.
    QMap<uint32_t, std::pair<uint32_t, QString>> downloads;
    QByteArray bytes;
  };

  void listen(LoopbackPeer& peer, Received& received)
  {
    peer.engine->onStream(8, [&received](const QByteArray& bundle) {
      const auto answers = DocHandlerTest::decodeDocumentStream(bundle);
      ASSERT_TRUE(answers);
      for (const DocHandlerTest::Answer& answer : *answers)
      {
        if (const auto* response = answer.as<MessageDocumentJSONImportResponse>())
          received.imports << *response;
      }
    });
    peer.engine->onStream(2, [&received](const QByteArray& bundle) {
      RawEngine::Decoder d(bundle);
      while (!d.atEnd() && d.ok() && d.u32() == DownloadResponseType)
      {
        const uint32_t request = d.u32();
        const uint32_t status = d.u32();
        const QString text = QString::fromUtf8(d.bytes());
        if (d.ok())
          received.downloads.insert(request, {status, text});
      }
    });
    peer.engine->onStream(9, [&received](const QByteArray& bundle) {
      RawEngine::Decoder d(bundle);
      while (!d.atEnd() && d.ok() && d.u32() == ChunkType)
      {
        d.bytes();
        d.u32();
        d.u32();
        received.bytes += d.bytes();
      }
    });
  }

  class ImportAssetRightsTest : public TwoUserServerTest
  {
  protected:
    void SetUp() override
    {
      ASSERT_NO_FATAL_FAILURE(TwoUserServerTest::SetUp());
      canvas = addCanvas(QStringLiteral("Ann's photos"));
      auto made = index().createCanvasDocument(canvas, ActingUser(ann, "127.0.0.1"), index().homeFolder(ann.id)->guid(),
                                               ServerIndex::SkipPermissionCheck);
      ASSERT_TRUE(made.hasValue());
      entry = made.value();

      // Ann's upload: the store holds the bytes, her canvas names them.
      content = QByteArray("Ann's private photo, byte for byte. ").repeated(200);
      auto stored = f.server->assetStorage()->importData(content, QStringLiteral("photo.png"));
      ASSERT_TRUE(f.settle(stored));
      ASSERT_TRUE(stored.hasValue() && stored.value() && stored.value()->verified);
      privateHash = stored.value()->privateHash;
      publicHash = stored.value()->publicHash;
      auto image = std::make_shared<ServerNode>(canvas.get());
      image->setGuid(generateUuid());
      image->setName(image->guid());
      image->setTypeName("tessary_image_asset");
      canvas->rootNode()->addChildNode(image, true);
      Attrix::AttributeAsset source;
      source = QString::fromLatin1(publicHash.toHex());
      image->addChildAttribute(ServerAttributeSimple::createAttr(canvas.get(), "source", source), true);
      ASSERT_TRUE(f.flushStorage());
      auto referencing = f.server->db()->documentsReferencingAsset(publicHash);
      ASSERT_TRUE(f.settle(referencing));
      ASSERT_EQ(referencing.value(), QList<QByteArray>{canvas->documentId()});

      // The JSON form of Ann's canvas, as an export gives it.
      canvas->requestDocumentJSON(f.server->mainThreadExecutor(),
                                  [this](const DocumentJSON& json) { exported = json; });
      ASSERT_TRUE(f.waitUntil([&] { return exported.has_value(); }));
      ASSERT_FALSE(exported->nodes.isEmpty());
    }

    void TearDown() override
    {
      for (const auto& user : others)
        user->peer.engine->close();
      TwoUserServerTest::TearDown();
    }

    /// A user of its own, signed in.
    struct OtherUser
    {
      User user;
      LoopbackPeer peer;
      Received received;
    };
    OtherUser& signInNewUser(const QString& fullName)
    {
      auto other = std::make_unique<OtherUser>();
      other->user = addUser(f, fullName);
      signIn(other->peer, other->user);
      if (other->peer.engine)
        listen(other->peer, other->received);
      others.push_back(std::move(other));
      return *others.back();
    }

    /// The user imports Ann's canvas as a new document in its home folder;
    /// the import's answer, or none.
    std::optional<MessageDocumentJSONImportResponse> import(OtherUser& sender, const QByteArray& id,
                                                            const QList<AssetInfo>& assets)
    {
      MessageDocumentJSONImport request;
      request.documentId = id;
      request.requestId = ++lastRequest;
      request.metadata = exported->metadata;
      request.nodes = exported->nodes;
      request.assets = assets;
      const auto home = index().homeFolder(sender.user.id);
      if (!home)
        return std::nullopt;
      request.folderId = home->guid();
      EXPECT_TRUE(sender.peer.engine->send(8, DocHandlerTest::encode(request)));
      if (!f.waitUntil([&] { return !sender.received.imports.isEmpty(); }))
        return std::nullopt;
      return sender.received.imports.last();
    }

    std::shared_ptr<ServerDocument> canvas;
    std::shared_ptr<ServerNode> entry;
    QByteArray content;
    QByteArray privateHash;
    QByteArray publicHash;
    std::optional<DocumentJSON> exported;
    std::vector<std::unique_ptr<OtherUser>> others;
    int32_t lastRequest = 0;
  };
} // namespace ImportAssetRights

using ImportAssetRights::ImportAssetRightsTest;

// The import binds Ann's asset to the sender's copy only when the sender may
// already read it or lists its private hash; otherwise the import is refused
// and the download that follows stays refused, as it is without the import.
// Each row is a new user, whose rights no earlier row has changed.
TEST_P(ImportAssetRightsTest, ImportBindsOnlyAssetsTheSenderMayRead)
{
  struct Row
  {
    const char* name;
    bool shared;
    bool listsPrivateHash;
    bool granted;
  };
  const Row rows[] = {
    {"may not read the canvas, names the public hash only", false, false, false},
    {"lists the private hash, as an export of the asset gives it", false, true, true},
    {"Ann shares the canvas for viewing", true, false, true},
  };
  int n = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    OtherUser& sender = signInNewUser(QStringLiteral("Guest %1").arg(++n));
    ASSERT_TRUE(sender.peer.engine);
    f.processEvents();
    ASSERT_TRUE(f.waitUntil([&] { return index().homeFolder(sender.user.id) != nullptr; }));
    if (row.shared)
    {
      ASSERT_TRUE(permissions().setUserPermissionOverride(sender.user.id, entry, Permission::View));
    }
    // Without an import, only the share lets the download through.
    ASSERT_TRUE(sender.peer.engine->send(2, ImportAssetRights::download(6, publicHash)));
    ASSERT_TRUE(f.waitUntil([&] { return sender.received.downloads.contains(6); }));
    EXPECT_EQ(sender.received.downloads.value(6).first, row.shared ? 0u : 1u);
    ASSERT_TRUE(f.waitUntil([&] { return sender.received.bytes.size() == (row.shared ? content.size() : 0); }));
    sender.received.bytes.clear();

    const QByteArray id = generateUuid();
    QList<AssetInfo> assets;
    if (row.listsPrivateHash)
      assets << AssetInfo{uint64_t(content.size()), privateHash, QStringLiteral("photo.png")};
    const auto imported = import(sender, id, assets);
    ASSERT_TRUE(imported);
    const auto copy = f.server->documents()->findDocumentById(id);
    if (row.granted)
    {
      EXPECT_TRUE(imported->success) << imported->message.toStdString();
      EXPECT_TRUE(imported->missingAssets.isEmpty());
      ASSERT_TRUE(copy);
      EXPECT_TRUE(copy->assetNodeItem(publicHash));
    }
    else
    {
      EXPECT_FALSE(imported->success);
      EXPECT_EQ(imported->message,
                QStringLiteral("Permission denied: the document names asset %1, which was not uploaded and may not be "
                               "read")
                  .arg(QString::fromLatin1(shortHexHash(publicHash))));
      EXPECT_FALSE(copy);
    }
    ASSERT_TRUE(f.flushStorage());

    ASSERT_TRUE(sender.peer.engine->send(2, ImportAssetRights::download(7, publicHash)));
    ASSERT_TRUE(f.waitUntil([&] { return sender.received.downloads.contains(7); }));
    if (row.granted)
    {
      EXPECT_EQ(sender.received.downloads.value(7), std::make_pair(0u, QString()));
      ASSERT_TRUE(f.waitUntil([&] { return sender.received.bytes.size() >= content.size(); }));
      EXPECT_EQ(sender.received.bytes, content);
    }
    else
    {
      EXPECT_EQ(sender.received.downloads.value(7), std::make_pair(1u, QStringLiteral("Permission denied")));
      f.processEvents();
      EXPECT_TRUE(sender.received.bytes.isEmpty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, ImportAssetRightsTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
