// Tandel/client/connection/ClientConnectionAssets.hpp - the asset transfers of one client
// connection's internal part: download requests and their answers, the sets
// of assets moving on the connection, and the process-wide count of
// connections that download each asset. Private to the client's connection folder.
#pragma once

#include <Async/Future.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QSet>

#include <cstdint>
#include <functional>
#include <memory>

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class AssetReader;
  class AssetStorage;
  class AssetSyncHandler;
  class ClientToServerConnectionInternal;
  class MessageAssetDownloadResponse;
  class MessageStatistics;

  class ClientConnectionAssets
  {
  public:
    explicit ClientConnectionAssets(ClientToServerConnectionInternal* owner);
    /// Leaves no process-wide count behind: every asset still in the
    /// download set is counted out (the facade's events are not raised, the
    /// facade may be gone).
    ~ClientConnectionAssets();

    /// Sends a download request (802) on stream 2; the future ends with the
    /// answer (803): a failure carries the server's text; on a connection
    /// that failed for good it fails at once with "Disconnected".
    Async::Future<Async::Unit> downloadAsset(const QByteArray& publicHash, uint64_t offset, float priority);
    void processAssetDownloadResponse(const MessageAssetDownloadResponse& response);
    /// The connection failed for good: every pending request fails with
    /// "Disconnected" and the assets of the download set are released, so
    /// that no other connection of the process stays blocked by them.
    void failPermanently();

    /// Made on first use; listens to its send and receive events.
    std::shared_ptr<AssetReader> assetReader(const std::shared_ptr<Brisko::TransportManager>& transport);
    [[nodiscard]] std::shared_ptr<AssetReader> existingAssetReader() const;
    /// Stops following the reader's send event and drops the reader.
    void closeReader();
    /// Makes the stream-9 receiver once.
    void openSyncHandler(const std::shared_ptr<Brisko::TransportManager>& transport,
                         std::shared_ptr<AssetStorage> storage, std::shared_ptr<Async::Executor> executor,
                         MessageStatistics* statistics, uint32_t protocolVersion);
    void setProtocolVersion(uint32_t version);

    [[nodiscard]] bool isDownloading(const QByteArray& publicHash) const;
    [[nodiscard]] QSet<QByteArray> downloads() const;
    [[nodiscard]] bool isUploading(const QByteArray& publicHash) const;
    [[nodiscard]] bool isUploading() const;
    [[nodiscard]] QByteArray currentDownload() const;
    [[nodiscard]] int32_t nextSequenceNumber() const { return m_nextSequence; }

    /// Whether any connection of the process downloads the asset.
    static bool isAnyDownloading(const QByteArray& publicHash);

  private:
    /// The download set changed: counts it process-wide, then raises the
    /// facade's event (when there is a facade).
    void downloadChanged(const QByteArray& publicHash, bool started);
    void setDownloading(const QByteArray& publicHash, bool started);
    void setUploading(const QByteArray& publicHash, bool started);
    static void trackAnyDownload(const QByteArray& publicHash, bool started);

    ClientToServerConnectionInternal* m_owner;
    int32_t m_nextSequence = 1;
    QHash<int32_t, std::function<void(const MessageAssetDownloadResponse&)>> m_pending;
    mutable Torvik::Mutex m_downloadMutex;
    QSet<QByteArray> m_downloads;
    mutable Torvik::Mutex m_uploadMutex;
    QSet<QByteArray> m_uploads;
    std::shared_ptr<AssetReader> m_reader;
    std::shared_ptr<AssetSyncHandler> m_syncHandler;
    /// Owner of the listeners on the reader's events.
    std::shared_ptr<int> m_sendToken = std::make_shared<int>(0);
    std::shared_ptr<int> m_receiveToken = std::make_shared<int>(0);
  };
} // namespace Tandel
