// Tandel/assets/AssetSyncHandler.hpp - the receiving end of the asset stream
// (transport stream 9) of one connection: feeds each asset's data chunks to
// a writer of the asset store, reports failed transfers to the peer and
// takes the peer's failure reports.
//
// Every connection end owns one handler together with its `AssetReader`
// (the sending end). The handler owns no file and no writer: the background
// scheduler holds a writer while its task runs, and the handler's transfer
// table refers to it weakly.
#pragma once

#include <Tandel/messages/SlicedReceiver.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <functional>
#include <memory>

class QString;

namespace Async
{
  class Executor;
}

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class AssetReader;
  class AssetStorage;
  class MessageAssetDataChunk;
  class MessageAssetDataChunkError;
  class MessageStatistics;

  class AssetSyncHandler : public SlicedReceiver, public std::enable_shared_from_this<AssetSyncHandler>
  {
  public:
    static constexpr int AssetStream = 9;

    /// Whether the peer may send the data of an asset that has no transfer
    /// running on this handler (public hash, raw). Unset: every asset.
    using UploadGate = std::function<bool(const QByteArray& publicHash)>;

    /// Makes the handler and registers it as the transport's receiver of
    /// stream 9. `connectionId` is the client connection's id on the server
    /// and 0 on a client; every writer the handler makes carries it.
    static std::shared_ptr<AssetSyncHandler>
    create(std::shared_ptr<AssetReader> reader, std::shared_ptr<Brisko::TransportManager> transport,
           std::shared_ptr<AssetStorage> storage, std::shared_ptr<Async::Executor> executor,
           MessageStatistics* statistics, uint32_t protocolVersion, uint32_t connectionId);
    /// Unregisters from stream 9 and cancels every writer still running.
    ~AssetSyncHandler() override;
    AssetSyncHandler(const AssetSyncHandler&) = delete;
    AssetSyncHandler& operator=(const AssetSyncHandler&) = delete;

    qsizetype receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget) override;

    /// One received chunk: starts a writer for its asset or appends to the
    /// running one. Failures go to the peer as 805, never to the caller.
    void processChunk(const MessageAssetDataChunk& chunk);
    /// The peer stopped a transfer: cancels the writer and the read request
    /// of the asset.
    void processChunkError(const MessageAssetDataChunkError& error);
    /// Stops the receiving of an asset and tells the peer (805). Code 1 (a
    /// duplicate transfer) is not logged.
    void sendError(const QByteArray& publicHash, int32_t code, const QString& text);

    /// Cancels every transfer under way (the connection broke); each
    /// writer ends with "Canceled" and the stored bytes stay for a resume.
    void cancelTransfers();
    /// Decides which assets the peer may start sending.
    void setUploadGate(UploadGate gate);
    /// Bounds what the peer's uploads hold: at most `maxOpen` writers under
    /// way, and at most `maxBytesInFlight` bytes they may still bring to the
    /// store (their sizes less what is stored). An upload beyond either is
    /// refused at once with 805; 0 or less is no bound.
    void setUploadBounds(int maxOpen, int64_t maxBytesInFlight);
    /// Uploads under way (writers made by this handler, still alive).
    [[nodiscard]] int openUploadCount() const;
    void setProtocolVersion(uint32_t version);
    /// The public hash of the asset whose writer this handler made last,
    /// while that writer works; empty otherwise.
    [[nodiscard]] QByteArray currentDownload() const;
    /// Assets with a transfer entry (a writer that has not been handed its
    /// last byte yet).
    [[nodiscard]] int transferCount() const;

  private:
    AssetSyncHandler();
    qsizetype readBundle(int stream, const QByteArray& data, qsizetype offset, const Budget& budget);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
