// AssetRequestSupport.hpp - what the tests of downloads by hash and of mipmap
// requests add to the HTTP fixture: an owner with an API token, two canvases,
// and an engine client of the owner (a connection manager with an asset store
// of its own on an in-process pair) that uploads files into a canvas as its
// items, as a desktop client does; files made at test time (bytes, PNG, PDF);
// and requests that name their canvas in the "canvas-id" header.
#pragma once

#include "support/CalloryServerFixture.hpp"
#include "support/CalloryTestAccess.hpp"

#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Fabrel/canvas/SharedCanvas.hpp>
#include <Fabrel/items/Asset.hpp>
#include <Fabrel/items/AssetFile.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/ConnectionManager.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/DBMigrationList.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <TestSupport/FailureText.hpp>

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtGui/QPdfWriter>

#include <map>
#include <memory>
#include <vector>

namespace CalloryAssetTest
{
  using CalloryTest::HttpCall;
  using CalloryTest::HttpReply;

  /// The cache header of downloads by hash, mipmap levels and mipmap information.
  inline constexpr const char* ImmutableCaching = "private, max-age=157680000, immutable";

  /// Bytes that look like nothing in particular, different per seed.
  inline QByteArray someBytes(int size, int seed)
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

  /// A PNG of `size` with a gradient, so that its levels differ.
  inline QByteArray pngBytes(const QSize& size, int seed = 0)
  {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
      for (int x = 0; x < size.width(); ++x)
        image.setPixel(x, y, qRgb((x + seed) % 256, (y * 3) % 256, (x + y + 7 * seed) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }

  /// A PDF with one page per size (in points), drawn with QPdfWriter.
  inline QByteArray pdfBytes(const std::vector<QSizeF>& pages)
  {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
      QPdfWriter writer(&buffer);
      writer.setResolution(72);
      writer.setPageMargins(QMarginsF(0, 0, 0, 0));
      writer.setPageSize(QPageSize(pages.front(), QPageSize::Point));
      QPainter painter(&writer);
      for (size_t i = 0; i < pages.size(); ++i)
      {
        if (i > 0)
        {
          writer.setPageSize(QPageSize(pages[i], QPageSize::Point));
          writer.newPage();
        }
        painter.fillRect(QRectF(10, 10, 100 + 20 * double(i), 50), Qt::blue);
      }
    }
    return bytes;
  }

  /// The lower-case hexadecimal public hash of the content `data`.
  inline QByteArray hexOf(const QByteArray& data)
  {
    return Tandel::AssetStorage::publicHash(Tandel::AssetStorage::privateHashData(data)).toHex();
  }

  inline QByteArray readFile(const QString& path)
  {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable " + path.toUtf8() + ">");
  }

  /// The kinds of canvas items an upload becomes.
  enum class ItemKind
  {
    File,
    Image,
    Pdf,
  };

  class AssetRequestFixture : public CalloryTest::CalloryServerFixture
  {
  protected:
    void SetUp() override
    {
      CalloryServerFixture::SetUp();
      if (HasFatalFailure())
        return;
      owner = addUser(QStringLiteral("owner@example.com"));
      token = apiToken(owner);
      ASSERT_FALSE(token.isEmpty());
      canvasA = addCanvas(QStringLiteral("Canvas A"), owner.id);
      canvasB = addCanvas(QStringLiteral("Canvas B"), owner.id);
      ASSERT_FALSE(canvasA.isEmpty());
      ASSERT_FALSE(canvasB.isEmpty());
    }

    void TearDown() override
    {
      documents.clear();
      if (connection)
        connection->close();
      connection.reset();
      if (server)
        server->processEvents();
      manager.reset();
      CalloryServerFixture::TearDown();
    }

    /// Runs Qt events and the uploader's connections until `done`.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
      return waitUntil(
        [&] {
          if (manager)
            manager->update();
          return done();
        },
        timeout);
    }

    template <typename T>
    bool settle(const Async::Future<T>& future)
    {
      return pump([&] { return future.isReady(); });
    }

    /// The owner's engine client, connected (made on first use).
    Tandel::ClientToServerConnection* uploader()
    {
      if (connection)
        return connection.get();
      const QString storePath = server->dir.filePath(QStringLiteral("uploader-store"));
      QDir().mkpath(storePath);
      manager = std::make_shared<Tandel::ConnectionManager>(
        Tandel::AssetStorage::create(storePath, nullptr),
        Tandel::migrationsToModuleVersions(Fabrel::tessaryServerMigrationsPsql(QString())));
      Fabrel::registerTypes(manager->typeRegistry());
      manager->setElementFactory(Fabrel::SharedCanvas::documentType(), Fabrel::SharedCanvas::elementFactory());
      // The folder tree too, where a canvas's preview is set.
      manager->setElementFactory(Fabrel::ServerIndex::documentType(), Fabrel::ServerIndex::elementFactory());
      // The native client reads its messages only while `pump` updates it.
      manager->setUpdatesOnDemand(false);
      auto clientEnd = Brisko::TransportManagerThreadToThread::create("asset-test-client");
      auto serverEnd = Brisko::TransportManagerThreadToThread::create("asset-test-server");
      clientEnd->setPeer(serverEnd);
      server->tandel().connectTransport(serverEnd);
      connection = manager->openConnection(clientEnd, true, false, QString::fromUtf8(token));
      if (!connection)
      {
        ADD_FAILURE() << "no client connection";
        return nullptr;
      }
      EXPECT_TRUE(pump([&] { return connection->state() == Tandel::ConnectionStateConnected; }))
        << connection->latestErrorString().toStdString();
      return connection.get();
    }

    /// The canvas opened by the uploader and complete.
    std::shared_ptr<Tandel::DocumentConnection> openCanvas(const QByteArray& canvasId)
    {
      if (auto known = documents.find(canvasId); known != documents.end())
        return known->second;
      Tandel::ClientToServerConnection* client = uploader();
      if (!client)
        return nullptr;
      auto subscribed = client->subscribeCanvas(canvasId);
      EXPECT_TRUE(settle(subscribed));
      if (!subscribed.hasValue())
      {
        ADD_FAILURE() << "subscribe: " << TestSupport::failureText(subscribed);
        return nullptr;
      }
      auto document = subscribed.value();
      EXPECT_TRUE(pump([&] { return document->isComplete(); }));
      documents[canvasId] = document;
      return document;
    }

    static Fabrel::Asset* newItem(ItemKind kind)
    {
      Fabrel::Asset* item = nullptr;
      switch (kind)
      {
      case ItemKind::File:
        item = new Fabrel::Asset();
        break;
      case ItemKind::Image:
        item = new Fabrel::ImageAsset();
        break;
      case ItemKind::Pdf:
        item = new Fabrel::PDFAsset();
        break;
      }
      item->initName();
      return item;
    }

    /// Uploads `data` as the file `fileName` of a new item of `canvasId`
    /// through the owner's engine client; waits until the server's store has
    /// verified it. The asset's lower-case hexadecimal public hash (empty and
    /// a failure when the upload failed).
    QByteArray upload(const QByteArray& canvasId, const QByteArray& data, const QString& fileName,
                      ItemKind kind = ItemKind::File)
    {
      const auto document = openCanvas(canvasId);
      if (!document)
        return {};
      const QString path = server->dir.filePath(QStringLiteral("upload-") + fileName);
      {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(data);
      }
      Fabrel::Asset* item = newItem(kind);
      Fabrel::AssetFile::SetAssetFuture set = item->source().setAssetFromFile(path, fileName);
      Async::Future<Async::Unit> committed = Async::makeFuture();
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.addNode(*item, document->documentRoot());
        committed = transaction.commit();
      }
      EXPECT_TRUE(settle(committed));
      EXPECT_EQ(TestSupport::failureText(committed), "ok");
      EXPECT_TRUE(settle(set.done));
      EXPECT_EQ(TestSupport::failureText(set.done), "ok");
      auto flushed = connection->flush();
      EXPECT_TRUE(settle(flushed));
      const QByteArray hex = hexOf(data);
      const QByteArray hash = QByteArray::fromHex(hex);
      const auto store = server->tandel().assetStorage();
      const bool verified = pump([&] {
        const auto stored = store->item(hash);
        return stored && stored->verified.load();
      });
      if (!verified)
      {
        ADD_FAILURE() << "the server did not verify the upload of " << fileName.toStdString();
        return {};
      }
      // A canvas the REST core has open already learns of the new asset
      // through its own engine connection, a little later.
      const bool known = pump([&] { return restCopiesKnow(canvasId, hash); });
      if (!known)
      {
        ADD_FAILURE() << "the REST core's open canvas did not learn of " << fileName.toStdString();
        return {};
      }
      return hex;
    }

    /// Whether every canvas model of the REST core open on `canvasId` has the
    /// asset node of `hash` with its store item.
    bool restCopiesKnow(const QByteArray& canvasId, const QByteArray& hash)
    {
      for (const auto& entry : Callory::CalloryTestAccess::d(*callory).widgetTreeModels)
      {
        const auto model = std::dynamic_pointer_cast<Callory::WidgetTreeModel>(entry.model);
        if (!model || model->docId() != QString::fromUtf8(canvasId))
          continue;
        Tandel::AssetNode* node = model->document()->assetNode(hash);
        if (!node || !node->item())
          return false;
      }
      return true;
    }

    /// The server store's item of a hexadecimal hash.
    std::shared_ptr<Tandel::AssetStorageItem> storedItem(const QByteArray& hex)
    {
      return server->tandel().assetStorage()->item(QByteArray::fromHex(hex));
    }

    /// A GET of `path` naming `canvasId` in the "canvas-id" header (none
    /// when empty), with the owner's token unless `callerToken` is given.
    HttpCall assetCall(const QByteArray& path, const QByteArray& canvasId,
                       const std::optional<QByteArray>& callerToken = std::nullopt)
    {
      HttpCall call;
      call.path = path;
      call.token = callerToken.value_or(token);
      if (!canvasId.isEmpty())
        call.headers.push_back({"canvas-id", canvasId});
      return call;
    }

    HttpReply getAsset(const QByteArray& path, const QByteArray& canvasId,
                       const std::optional<QByteArray>& callerToken = std::nullopt)
    {
      return request(assetCall(path, canvasId, callerToken));
    }

    Tandel::User owner;
    QByteArray token;
    QByteArray canvasA;
    QByteArray canvasB;
    std::shared_ptr<Tandel::ConnectionManager> manager;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::map<QByteArray, std::shared_ptr<Tandel::DocumentConnection>> documents;
  };
} // namespace CalloryAssetTest
