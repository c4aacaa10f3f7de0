// Callory/canvas/WidgetUploads.cpp - asset sources of new items, uploads into
// the canvas's uploads folder and downloads of an item's stored file.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/UploadFiles.hpp>

#include <Fabrel/items/AssetFile.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonValue>

namespace Callory
{
  bool WidgetTreeModel::hasUploadingAssets() const
  {
    if (m_uploadsInProgress > 0)
      return true;
    const std::shared_ptr<Tandel::ClientToServerConnection> connection = m_document->connection();
    return connection && connection->isUploading();
  }

  void WidgetTreeModel::setSource(Fabrel::AssetFile& assetFile, const QString& path)
  {
    ++m_uploadsInProgress;
    const bool upload = isUploadFile(path);
    Fabrel::AssetFile::SetAssetFuture set =
      upload ? assetFile.setAssetFromTemporaryFile(path, QString()) : assetFile.setAssetFromFile(path, QString());
    const QByteArray itemId = assetFile.host() ? assetFile.host()->name() : QByteArray();
    std::move(set.done)
      .via(m_callory.mainThreadExecutor())
      .thenTry([this, alive = std::weak_ptr<int>(m_alive), canvasId = docId(), itemId, path,
                upload](Async::Try<Async::Unit>&& outcome) {
        if (outcome.hasException())
        {
          // The item stays, with an asset that refers to nothing; the upload
          // file stays for the temporary folder's housekeeping.
          Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                               "WidgetTreeModel::setSource # adopting the file of item %s on canvas %s failed: %s",
                               itemId.constData(), qUtf8Printable(canvasId), outcome.exception().what().c_str());
        }
        else if (upload)
        {
          // The file has moved into the store: its folder is empty now.
          QDir folder = QFileInfo(path).absoluteDir();
          const QString name = folder.dirName();
          const QString absolute = folder.absolutePath();
          if (!folder.cdUp() || !folder.rmdir(name))
            Torvik::Trace::trace("Callory", Torvik::Trace::ERROR, "Failed to delete directory %s",
                                 qUtf8Printable(absolute));
        }
        if (alive.lock())
          --m_uploadsInProgress;
      });
  }

  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::createUpload(const VariantMap&)
  {
    return Async::makeFuture<Fabrel::CanvasElement*>(
      RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }

  void WidgetTreeModel::getAsset(const Request& request, const std::type_index&, const QString&)
  {
    answerNotImplemented(request);
  }
} // namespace Callory
