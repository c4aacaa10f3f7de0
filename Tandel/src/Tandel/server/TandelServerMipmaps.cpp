// Tandel/server/TandelServerMipmaps.cpp - the server's mipmap service, made
// on first use from the configuration and the asset store.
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
      const QSet<QByteArray> hashes = m_d->assetStorage ? m_d->assetStorage->allPublicHashes() : QSet<QByteArray>();
      m_d->mipmapHandler = std::make_shared<ServerMipmapHandler>(
        settings.mipmapCacheDir(), settings.mipmapCacheSizeMB() * uint64_t(1048576), settings.pdfResolution(), hashes);
      ServerMipmapHandler::Limits limits;
      limits.maxPixels = uint64_t(std::max(settings.mipmapMaxPixels(), 1));
      limits.decodeTime = std::chrono::seconds(std::max(settings.mipmapDecodeSeconds(), 0));
      limits.failureMemory = std::chrono::seconds(std::max(settings.mipmapFailureRetrySeconds(), 0));
      m_d->mipmapHandler->setLimits(limits);
    }
    return m_d->mipmapHandler;
  }
} // namespace Tandel
