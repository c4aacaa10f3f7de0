// Tandel/StorageServer.hpp - what the document storage needs of the engine
// server that owns it: the document types, the start-up state and the asset
// store.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QSet>

#include <memory>

namespace Tandel
{
  class ServerDocumentTypes;

  class StorageServer
  {
  public:
    virtual ~StorageServer();
    [[nodiscard]] virtual std::shared_ptr<ServerDocumentTypes> documentTypes() const = 0;
    /// True once the start-up listing of documents has finished.
    [[nodiscard]] virtual bool isStartupListingDone() const = 0;
    [[nodiscard]] virtual bool hasAssetStore() const = 0;
    /// The public hashes (32 raw bytes each) of the stored assets that were
    /// stored before `storedBefore`; younger assets may still be waiting for
    /// the node that will reference them.
    [[nodiscard]] virtual QSet<QByteArray> assetHashesStoredBefore(const QDateTime& storedBefore) = 0;
    /// Deletes the assets' files, rows and cached mipmaps and previews.
    virtual void deleteAssets(const QSet<QByteArray>& hashes) = 0;
  };
} // namespace Tandel
