// Tandel/server/TandelServerMipmaps.cpp - the server's mipmap service, made
// at the server's start (or on first use, for a server started otherwise)
// from the configuration and the asset store.
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/ServerMipmapHandler.hpp>
#include <Tandel/server/TandelServerPrivate.hpp>

#include <algorithm>

namespace Tandel
{
  std::shared_ptr<ServerMipmapHandler> TandelServer::mipmapHandler()
  {
    std::lock_guard lock(m_d->mipmapMutex);
    if (!m_d->mipmapHandler)
    {
      const Settings& settings = m_d->settings;
      // The cache deletes the level files of hashes the store does not know:
      // the store's start-up pass has to be over before its hashes are read,
      // or the levels of every asset not loaded yet would go. Looking up an
      // item waits for that pass.
      if (m_d->assetStorage)
        (void)m_d->assetStorage->item(QByteArray());
      const QSet<QByteArray> hashes = m_d->assetStorage ? m_d->assetStorage->allPublicHashes() : QSet<QByteArray>();
      m_d->mipmapHandler = std::make_shared<ServerMipmapHandler>(
        settings.mipmapCacheDir(), settings.mipmapCacheSizeMB() * uint64_t(1048576), settings.pdfResolution(), hashes);
      ServerMipmapHandler::Limits limits;
      limits.maxPixels = uint64_t(std::max(settings.mipmapMaxPixels(), 1));
      limits.decodeTime = std::chrono::seconds(std::max(settings.mipmapDecodeSeconds(), 0));
      limits.failureMemory = std::chrono::seconds(std::max(settings.mipmapFailureRetrySeconds(), 0));
      limits.readers = std::max(settings.mipmapReaders(), 1);
      limits.readerMemoryBytes = uint64_t(std::max(settings.mipmapReaderMemoryMB(), 0)) * uint64_t(1048576);
      limits.readerCpuSeconds = uint32_t(std::max(settings.mipmapReaderCpuSeconds(), 0));
      limits.queueWait = std::chrono::seconds(std::max(settings.mipmapReaderWaitSeconds(), 0));
      limits.readerTimePerUserMinute = std::chrono::seconds(std::max(settings.mipmapReaderUserSecondsPerMinute(), 0));
      limits.levelMemoryBytes = uint64_t(std::max(settings.mipmapLevelMemoryMB(), 0)) * uint64_t(1048576);
      m_d->mipmapHandler->setLimits(limits);
    }
    return m_d->mipmapHandler;
  }
} // namespace Tandel
