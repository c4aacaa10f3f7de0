// Callory/requests/Assets.cpp - downloads by public hash and mipmap requests,
// through a canvas the caller may open. Each checks the caller against the
// canvas, opens the canvas model, finds the asset among the canvas's asset
// nodes (verified store items only) and answers with a file the front end
// serves, or with the mipmap information. Every file path passes the served
// files' check first: only files inside the asset folder or the mipmap cache
// are ever named to the front end.
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/DocumentModel.hpp>
#include <Callory/core/ServedFiles.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/elements/AssetNode.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <QtCore/QJsonObject>

#include <memory>
#include <stdexcept>

namespace Callory
{
  namespace
  {
    using Owner = std::shared_ptr<ConnectionOwner>;
    using Done = Async::Future<Async::Unit>;

    /// What the continuations of one request keep: the hash as raw bytes and
    /// in its normalised (lower-case) form for the log, and the canvas.
    struct AssetRequest
    {
      int requestId = 0;
      QString canvasId;
      QByteArray hash;
      QByteArray hashHex;
    };

    AssetRequest assetRequest(int requestId, const QString& canvasId, const QByteArray& publicHashHex)
    {
      AssetRequest request;
      request.requestId = requestId;
      request.canvasId = canvasId;
      // Characters that are not hexadecimal digits are skipped; either case.
      request.hash = QByteArray::fromHex(publicHashHex);
      request.hashHex = request.hash.toHex();
      return request;
    }

    RestapiError assetNotFound() { return RestapiError(QStringLiteral("Asset not found"), ERR_CODE_NOT_FOUND); }

    /// The store item's file of the asset `hash` when the canvas of `model`
    /// references it and its content is verified; else "Asset not found".
    QString verifiedAssetPath(const std::shared_ptr<DocumentModel>& model, const QByteArray& hash)
    {
      const auto canvas = std::dynamic_pointer_cast<WidgetTreeModel>(model);
      if (!canvas)
        throw RestapiError(QStringLiteral("The canvas model is not available"), ERR_CODE_INTERNAL_SERVER_ERROR);
      const std::shared_ptr<Tandel::DocumentConnection> document = canvas->document();
      Tandel::AssetNode* node = document ? document->assetNode(hash) : nullptr;
      if (!node)
        throw assetNotFound();
      const std::shared_ptr<Tandel::AssetStorageItem> item = node->item();
      if (!item || !item->verified.load())
        throw assetNotFound();
      // The path is changed under the store's item lock; a copy is read.
      const QString path = item->filePath;
      if (path.isEmpty())
        throw assetNotFound();
      return path;
    }

    /// The canonical path of the verified asset file, checked to lie inside
    /// the served folders: what a download sends and what the mipmap service
    /// reads (so that no file outside the store is rendered either).
    QString servedAssetPath(Tandel::TandelServer& server, const std::shared_ptr<DocumentModel>& model,
                            const AssetRequest& asset)
    {
      return ServedFiles::checkedPath(server, verifiedAssetPath(model, asset.hash), asset.canvasId, asset.hashHex,
                                      "asset file");
    }

    QJsonObject fileAnswer(const QString& path)
    {
      return QJsonObject{{QStringLiteral("msg"), path}, {QStringLiteral("immutable"), true}};
    }

    QJsonObject mipmapInfoAnswer(const Tandel::ServerMipmapHandler::MipmapInfo& info)
    {
      return QJsonObject{
        {QStringLiteral("resolution"), QJsonObject{{QStringLiteral("width"), info.resolution.width()},
                                                   {QStringLiteral("height"), info.resolution.height()}}},
        {QStringLiteral("max_level"), qint64(info.maxLevel)},
        {QStringLiteral("pages"), qint64(info.pages)},
      };
    }

    /// A file the readers refuse answers 413 (over a limit of theirs) or
    /// 422 (not a picture or a PDF they can read) with their reason; a busy
    /// pool and the readers' own faults pass on as they are.
    template <typename T>
    Async::Future<T> readerRefusalsAnswered(Async::Future<T> read)
    {
      return std::move(read).thenError([](Async::ExceptionWrapper error) -> T {
        try
        {
          error.throw_exception();
        }
        catch (const Tandel::ServerMipmapHandler::BusyError&)
        {
          throw;
        }
        catch (const RestapiError&)
        {
          throw;
        }
        catch (const std::runtime_error& refused)
        {
          const QString reason = QString::fromUtf8(refused.what());
          const GoErrorCodeEnum code = RestapiError::readerRefusalCode(reason);
          if (code == ERR_CODE_INTERNAL_SERVER_ERROR)
            throw;
          throw RestapiError(reason, code);
        }
        throw std::runtime_error("Unknown error");
      });
    }

    std::shared_ptr<Tandel::ServerMipmapHandler> mipmapService(Tandel::TandelServer& server)
    {
      std::shared_ptr<Tandel::ServerMipmapHandler> handler = server.mipmapHandler();
      if (!handler)
        throw RestapiError(QStringLiteral("The mipmap service is not available"), ERR_CODE_INTERNAL_SERVER_ERROR);
      return handler;
    }
  } // namespace

  void Callory::getAssetByHash(Request request, QByteArray publicHashHex, QString canvasId)
  {
    const AssetRequest asset = assetRequest(request.requestId, canvasId, publicHashHex);
    const std::weak_ptr<int> alive = m_d->listenerToken;
    validateToken(std::move(request), DocumentLocator{std::move(canvasId), GCI_CANVAS},
                  [this, alive, asset](Owner owner, const Tandel::UserAndToken& who) -> Done {
                    return subscribeDocument(owner, who.user, asset.canvasId, GCI_CANVAS)
                      .thenValue([this, asset](const std::shared_ptr<DocumentModel>& model) {
                        return servedAssetPath(server(), model, asset);
                      })
                      .via(mainThreadExecutor())
                      .thenValue([this, alive, owner, asset](QString&& path) {
                        // The owner is kept until the answer is out.
                        if (!alive.expired())
                          sendJson(asset.requestId, fileAnswer(path));
                      });
                  });
  }

  void Callory::getMipmapInfo(Request request, QByteArray publicHashHex, unsigned page, QString canvasId)
  {
    const AssetRequest asset = assetRequest(request.requestId, canvasId, publicHashHex);
    const std::weak_ptr<int> alive = m_d->listenerToken;
    validateToken(std::move(request), DocumentLocator{std::move(canvasId), GCI_CANVAS},
                  [this, alive, asset, page](Owner owner, const Tandel::UserAndToken& who) -> Done {
                    // The readers of uploads are shared fairly between the
                    // users who ask.
                    const int64_t user = who.user.id;
                    return subscribeDocument(owner, who.user, asset.canvasId, GCI_CANVAS)
                      .thenValue([this, asset, page, user](const std::shared_ptr<DocumentModel>& model) {
                        const QString source = servedAssetPath(server(), model, asset);
                        return readerRefusalsAnswered(
                          mipmapService(server())->mipmapInfo(source, asset.hash, page, user));
                      })
                      .via(mainThreadExecutor())
                      .thenValue([this, alive, owner, asset](Tandel::ServerMipmapHandler::MipmapInfo&& info) {
                        if (!alive.expired())
                          sendJson(asset.requestId, mipmapInfoAnswer(info));
                      });
                  });
  }

  void Callory::getMipmapLevel(Request request, QByteArray publicHashHex, unsigned page, unsigned level,
                               QString canvasId)
  {
    const AssetRequest asset = assetRequest(request.requestId, canvasId, publicHashHex);
    const std::weak_ptr<int> alive = m_d->listenerToken;
    validateToken(std::move(request), DocumentLocator{std::move(canvasId), GCI_CANVAS},
                  [this, alive, asset, page, level](Owner owner, const Tandel::UserAndToken& who) -> Done {
                    const int64_t user = who.user.id;
                    return subscribeDocument(owner, who.user, asset.canvasId, GCI_CANVAS)
                      .thenValue([this, asset, page, level, user](const std::shared_ptr<DocumentModel>& model) {
                        const QString source = servedAssetPath(server(), model, asset);
                        return readerRefusalsAnswered(
                          mipmapService(server())->mipmapLevel(source, asset.hash, page, level, user));
                      })
                      .via(mainThreadExecutor())
                      .thenValue([this, alive, owner, asset](QString&& path) {
                        if (alive.expired())
                          return;
                        sendJson(asset.requestId, fileAnswer(ServedFiles::checkedPath(server(), path, asset.canvasId,
                                                                                      asset.hashHex, "mipmap level")));
                      });
                  });
  }
} // namespace Callory
