// CanvasSyncSupport.hpp - what the tests of canvas items in real canvases
// add to the structured items' server fixture: a canvas of the installation's
// type "zorv-tessary" made on the server as the folder tree makes one (in
// the owner's home folder), a client factory knowing every item type of the
// shared canvas, clients with asset stores of their own, and subscribing to
// a canvas by its id.
#pragma once

#include "support/TableSyncSupport.hpp"

#include <Fabrel/items/Anchor.hpp>
#include <Fabrel/items/Annotation.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/items/CanvasBackground.hpp>
#include <Fabrel/items/Connector.hpp>
#include <Fabrel/items/ItemTypes.hpp>
#include <Fabrel/items/Note.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <Torvik/time/TimeStamp.hpp>

namespace FabrelSync
{
  inline constexpr const char* CanvasDocumentType = "zorv-tessary";
  inline constexpr const char* CanvasRootType = "tessary_shared_canvas";

  /// A factory of the canvas type with the item types of the shared canvas.
  inline std::shared_ptr<Tandel::ElementFactory> sharedCanvasFactory()
  {
    using namespace Fabrel;
    auto factory = std::make_shared<Tandel::ElementFactory>();
    factory->setDocumentRootType<TestCanvas>(CanvasRootType);
    registerItemType<Anchor>(*factory, "tessary_anchor", SharedCanvasFactory);
    registerItemType<Note>(*factory, "tessary_note", SharedCanvasFactory);
    registerItemType<Connector>(*factory, "tessary_connector", SharedCanvasFactory);
    registerItemType<ConnectorContainer>(*factory, "tessary_connector_container", SharedCanvasFactory);
    registerItemType<Asset>(*factory, "tessary_asset", SharedCanvasFactory);
    registerItemType<ImageAsset>(*factory, "tessary_image_asset", SharedCanvasFactory);
    registerItemType<PDFAsset>(*factory, "tessary_pdf_asset", SharedCanvasFactory);
    registerItemType<VideoAsset>(*factory, "tessary_video_asset", SharedCanvasFactory);
    registerItemType<Annotation>(*factory, "tessary_annotation", SharedCanvasFactory);
    registerItemType<CanvasBackground>(*factory, "tessary_canvas_background", SharedCanvasFactory);
    return factory;
  }

  class CanvasFixture : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      token = tokenFor(QStringLiteral("owner@example.com"), &ownerId);
    }

    /// A stored canvas in the owner's home folder (the root when there is
    /// none), owned by the owner; its id (empty and a failure when refused).
    QByteArray addCanvas(const QString& name)
    {
      using namespace Tandel;
      auto document = ServerDocument::create(*f.server->typeRegistry(), f.server);
      document->setDocumentName(name);
      document->setDocumentType(CanvasDocumentType);
      // A new canvas is at the newest stored layout, as the server makes
      // them; version 0 would run every canvas migration at the next load.
      document->setDocumentVersion(JSONStorageDocument::currentJSONVersion(CanvasDocumentType));
      document->setDocumentId(generateUuid());
      document->setDocumentState(DocumentStateActiveAutosave);
      const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
      document->setCreatedTimestamp(now);
      document->setModifiedTimestamp(now);
      auto root = std::make_shared<ServerNode>(document.get());
      root->setTypeName(CanvasRootType);
      root->setGuid(generateUuid());
      root->setName(root->guid());
      document->setRootNode(root);
      document->setHasDefinedRootNode(true);
      EXPECT_TRUE(f.server->documents()->addDocument(document, true));
      ActingUser owner;
      owner.user.id = ownerId;
      const auto home = f.server->serverIndex()->homeFolder(ownerId);
      auto entry = f.server->serverIndex()->createCanvasDocument(document, owner, home ? home->guid() : QByteArray(),
                                                                 Tandel::ServerIndex::SkipPermissionCheck);
      if (!entry.hasValue())
      {
        ADD_FAILURE() << "canvas refused: " << entry.exception().what();
        return QByteArray();
      }
      lastEntry = entry.value();
      f.flushStorage();
      return document->documentId();
    }

    /// A manager of the canvas type whose clients keep assets in a store of
    /// their own under the test's folder.
    std::shared_ptr<Tandel::ConnectionManager> addCanvasManager(const QString& storeName = QString())
    {
      std::shared_ptr<Tandel::AssetStorage> store;
      if (!storeName.isEmpty())
      {
        const QString path = f.dir.filePath(QStringLiteral("client-stores/") + storeName);
        QDir().mkpath(path);
        store = Tandel::AssetStorage::create(path, nullptr);
      }
      auto manager =
        std::make_shared<Tandel::ConnectionManager>(store, QMap<QByteArray, unsigned int>{{"tessary_data_model", 1}});
      manager->setElementFactory(CanvasDocumentType, sharedCanvasFactory());
      // The asset-file attribute is sent as an asset, not as text.
      Fabrel::AssetFile::registerType(manager->typeRegistry());
      managers.push_back(manager);
      return manager;
    }

    /// Subscribes to the canvas and waits until it is complete.
    std::shared_ptr<Tandel::DocumentConnection> openCanvas(Tandel::ClientToServerConnection& connection,
                                                           const QByteArray& canvasId)
    {
      auto subscribed = connection.subscribeCanvas(canvasId);
      EXPECT_TRUE(wait(subscribed));
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << "subscribe: " << failureText(subscribed);
        return nullptr;
      }
      auto document = subscribed.value();
      EXPECT_TRUE(pump([&] { return document->isComplete(); }));
      return document;
    }

    /// Adds `item` (named already) under the canvas root in one transaction
    /// and flushes; the item of that name in the replica afterwards.
    Tandel::Element* addItem(Tandel::DocumentConnection& document, Tandel::ClientToServerConnection& connection,
                             Tandel::Element* item)
    {
      const QByteArray name = item->name();
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction t(document);
        t.addNode(*item, document.documentRoot());
        committed = t.commit();
      }
      EXPECT_TRUE(wait(committed));
      EXPECT_EQ(failureText(committed), "ok");
      EXPECT_TRUE(flushAll({&connection}));
      Tandel::Element* inReplica = childNamed(document, name);
      if (inReplica != item && !item->host())
        delete item;
      return inReplica;
    }

    static Tandel::Element* childNamed(Tandel::DocumentConnection& document, const QByteArray& name)
    {
      for (const auto& [childName, child] : document.documentRoot().attributes())
        if (auto* element = dynamic_cast<Tandel::Element*>(child); element && element->name() == name)
          return element;
      return nullptr;
    }

    int32_t ownerId = 0;
    /// The folder-tree entry of the canvas `addCanvas` made last.
    std::shared_ptr<Tandel::ServerNode> lastEntry;
  };
} // namespace FabrelSync
