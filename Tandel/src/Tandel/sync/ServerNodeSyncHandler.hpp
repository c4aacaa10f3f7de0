// Tandel/sync/ServerNodeSyncHandler.hpp - the receiver of one client connection's
// node-sync stream (stream 2).
//
// It reads each received bundle into node-sync actions, routes each either
// to the document connection the client has made active or performs it on
// itself, owns the client's document connections by wire id, and announces
// to the client which document the server's following node-sync messages
// concern. It sees its client connection as a `ClientConnection` only; the
// engine makes it for each connection (a receiver creator of stream 2).
#pragma once

#include <Tandel/messages/SlicedReceiver.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QHash>

#include <cstdint>
#include <memory>

class QString;

namespace Async
{
  template <typename T>
  class Future;
  struct Unit;
}

namespace Tandel
{
  class MessageAssetDownload;
  class MessageStatistics;
  class MessageWriter;
  class ServerDocumentConnection;
  class ServerNodeSyncActionFactory;
  class ClientConnection;

  /// Used on the main thread only. The client connection holds it by shared
  /// pointer (its receiver of stream 2) and binds it to its transport.
  class ServerNodeSyncHandler : public SlicedReceiver, public std::enable_shared_from_this<ServerNodeSyncHandler>
  {
  public:
    /// The stream this handler serves.
    static constexpr int NodeSyncStream = 2;
    using DocumentConnections = QHash<uint32_t, std::shared_ptr<ServerDocumentConnection>>;

    /// Registers itself as the receiver of stream 2 when the connection holds
    /// a transport, and follows the connection's protocol version.
    /// `connection` must outlive the handler.
    explicit ServerNodeSyncHandler(ClientConnection& connection);
    /// Unbinds stream 2 when the connection still holds a transport.
    ~ServerNodeSyncHandler() override;
    ServerNodeSyncHandler(const ServerNodeSyncHandler&) = delete;
    ServerNodeSyncHandler& operator=(const ServerNodeSyncHandler&) = delete;

    /// Reads and performs the bundle's actions from `offset` on, one at a
    /// time, until the budget runs out (`receiveData` handles the whole
    /// bundle). Throws std::invalid_argument
    /// "ServerNodeSyncHandler::receiveData # Wrong stream index" for any stream
    /// but 2. A bundle that does not read stops the client connection with
    /// "Error in server node sync handler: <reason>"; the actions read before
    /// the failure have been performed. A failure of one action is logged and
    /// the next one runs.
    qsizetype receiveSlice(int stream, const QByteArray& data, qsizetype offset, const Budget& budget) override;
    /// Refuses another stream at once (the exception above), then hands the
    /// bundle on as every sliced receiver does.
    void receiveData(int stream, const QByteArray& data) override;

    /// The document connection of the wire id: the existing one (when the
    /// view-only flag agrees), or a new one for the document the client
    /// connection's document map has under that wire id. Throws
    /// std::runtime_error "Can't have both view-only and edit connection to
    /// the same document" or std::invalid_argument "ERROR: No document with
    /// wire id <id>".
    std::shared_ptr<ServerDocumentConnection> addDocumentConnection(uint32_t wireId, bool viewOnly);
    /// Finishes the document connection of the wire id and removes it from
    /// its document and from this handler; the wire id leaves the client
    /// connection's document map in every case.
    void removeDocumentConnection(uint32_t wireId);
    /// Called at the client connection's close: finishes every document
    /// connection (the entries stay).
    void finishDocumentConnections();

    /// The client's MESSAGE_DOCUMENT_CONNECTION_ACTIVE: the document
    /// connection of the wire id becomes the target of the following actions;
    /// an unknown wire id selects none (logged), so that no action can reach
    /// another document.
    void findDocumentSyncHandler(uint32_t wireId);
    /// Before a node-sync message of the document of `wireId` goes to the
    /// client: sends MESSAGE_DOCUMENT_CONNECTION_ACTIVE when the last
    /// announced wire id differs.
    void sendDocumentConnectionActive(uint32_t wireId);
    /// Asks for the memory sendDocumentConnectionActive reads, ahead of a
    /// change fanned out to many connections (a hint, nothing changes).
    void prefetchForSend() const;

    [[nodiscard]] ClientConnection* connection() const;
    [[nodiscard]] const DocumentConnections& documentConnections() const;
    /// Null when the client has no document under that wire id.
    [[nodiscard]] std::shared_ptr<ServerDocumentConnection> documentConnection(uint32_t wireId) const;
    /// Null when none is active.
    [[nodiscard]] std::shared_ptr<ServerDocumentConnection> activeDocumentConnection() const;
    /// The wire id last announced to the client; 0 before the first.
    [[nodiscard]] uint32_t announcedWireId() const;
    /// The engine's registry of node-sync action classes.
    [[nodiscard]] ServerNodeSyncActionFactory& factory();

    /// The protocol version of the handler's reader and writer.
    [[nodiscard]] uint32_t protocolVersion() const;
    void setProtocolVersion(uint32_t version);

    // Assets.

    /// Succeeds when the client may read the asset (public hash, raw): an
    /// attribute of a node it sees in an open document refers to it, or a
    /// canvas it may view does; fails with a runtime error otherwise.
    Async::Future<Async::Unit> checkAssetAccess(const QByteArray& publicHash);
    /// Answers a download request (803) and, when granted, queues the asset
    /// on the connection's asset reader.
    void downloadAsset(const MessageAssetDownload& message);
    void sendAsset(const MessageAssetDownload& message);
    void sendAssetDownloadResponse(uint32_t requestId, bool ok, const QString& text);
    /// Lets the client send the data of an asset it announced or was asked
    /// for.
    void permitAssetUpload(const QByteArray& publicHash);
    /// Whether the client may start sending an asset's data: one it
    /// announced or was asked for, or one that a document it has open with
    /// edit rights refers to.
    [[nodiscard]] bool mayUploadAsset(const QByteArray& publicHash) const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
