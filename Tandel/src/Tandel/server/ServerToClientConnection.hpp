// Tandel/server/ServerToClientConnection.hpp - the server's side of one
// authenticated native client: its transport, the receivers of its numbered
// streams, the acting user, the connection id, the reconnect token and the
// negotiated protocol version. It is the `ClientConnection` that the stream
// handlers, the document connections and the documents see, and the
// `ReconnectableConnection` that a reconnecting client's handshake sees.
#pragma once

#include <Tandel/server/ReconnectableConnection.hpp>
#include <Tandel/sync/ClientConnection.hpp>

#include <Attrix/Node.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace Brisko
{
  class TransportManager;
  class TransportReceiver;
}

namespace Tandel
{
  class AssetReader;
  class AssetSyncHandler;
  class MessageObject;
  class MessageStatistics;
  class ServerDocument;
  class ServerFlushHandler;
  class ServerHandShakeHandler;
  class ServerNode;
  class ServerVideoStreamHandler;
  class TandelServer;
  struct ActingUser;
  struct User;

  /// Made by `create` when a handshake succeeds and kept in the engine
  /// server's list of connections. Lives in shared pointers only. Every
  /// operation runs on the server's (main) thread; timers and listeners hold
  /// the connection and the server weakly.
  ///
  /// Streams: 0 handshake, configuration and shutdown notice; 2 node sync; 6
  /// live video; 8 document management; 9 asset data; 10 flush. A receiver
  /// that cannot go on with the client calls `stopAfterError`.
  class ServerToClientConnection : public Attrix::Node,
                                   public ClientConnection,
                                   public ReconnectableConnection,
                                   public std::enable_shared_from_this<ServerToClientConnection>
  {
  public:
    /// Streams 0 to 10 may have a receiver of the connection.
    static constexpr int RECEIVER_COUNT = 11;
    static constexpr int STREAM_HANDSHAKE = 0;
    static constexpr int STREAM_NODE_SYNC = 2;
    static constexpr int STREAM_VIDEO = 6;
    static constexpr int STREAM_DOCUMENT = 8;
    static constexpr int STREAM_ASSET = 9;
    static constexpr int STREAM_FLUSH = 10;
    /// A connection whose transport failed longer ago than this cannot be
    /// re-attached by a reconnecting client.
    static constexpr double RECONNECT_WINDOW_SECONDS = 30.0;
    /// Time between `stopAfterError` and the removal of the connection, so
    /// the shutdown notice can reach the client.
    static constexpr int STOP_DELAY_MS = 1000;

    /// Makes the receiver of one stream for a new connection (normal mode).
    /// The result is kept in the connection's receiver slot of that stream
    /// and registered on the transport; a null result leaves the stream
    /// without a receiver. Creators run in ascending stream order, so the
    /// node-sync handler (2) exists when the document handler (8) is made;
    /// the negotiated protocol is set after them (`protocolVersionChanged`).
    using ReceiverCreator =
      std::function<std::shared_ptr<Brisko::TransportReceiver>(const std::shared_ptr<ServerToClientConnection>&)>;

    /// Registers, process-wide, the creator of a stream's receiver for every
    /// connection made from then on (main thread, before clients connect).
    /// The engine registers its node-sync and document handlers here at
    /// its construction (`TandelServer::installStreamReceivers`), so that
    /// this class does not depend on them. A later creator for the same
    /// stream replaces the earlier one; an empty function removes it.
    static void setReceiverCreator(int stream, ReceiverCreator creator);

    /// Constructs, then `init`. `handler` is the succeeded handshake; its
    /// connection id, token and protocol are taken over.
    static std::shared_ptr<ServerToClientConnection> create(const std::shared_ptr<TandelServer>& server,
                                                            std::shared_ptr<Brisko::TransportManager> transport,
                                                            std::shared_ptr<ServerHandShakeHandler> handler,
                                                            uint32_t connectionId, const User& user);
    ~ServerToClientConnection() override;

    ServerToClientConnection(const ServerToClientConnection&) = delete;
    ServerToClientConnection& operator=(const ServerToClientConnection&) = delete;

    /// Ends the client's connection with a reason that is sent to it
    /// (MESSAGE_CONNECTION_SHUTDOWN, once a protocol is negotiated); nothing
    /// more is received, the token no longer reconnects, and the server
    /// removes the connection STOP_DELAY_MS later.
    void stopAfterError(const QString& reason) override;
    /// Final teardown: archives the client-state document, finishes the
    /// document connections, closes and releases the transport. Called by the
    /// server when it removes the connection or stops.
    void close();
    /// Sends the server's shared configuration (MESSAGE_HAND_SHAKE_CONFIG) on
    /// stream 0, when connected and not closing.
    void sendConfig();

    /// Takes over the transport of a reconnecting client and sends
    /// `pendingData` (the encoded reconnect answer) over it; false when the
    /// connection has no transport or the transport refuses.
    bool adoptTransport(std::shared_ptr<Brisko::TransportManager> transport, const QByteArray& pendingData) override;
    /// False once the transport failed more than RECONNECT_WINDOW_SECONDS ago.
    [[nodiscard]] bool canReconnect() const override;
    /// Moves the time of the transport failure (a `Torvik::TimeStamp`
    /// value), so that tests reach the edges of the reconnect window without
    /// waiting.
    void setTransportFailedAtForTest(int64_t timeStamp);

    /// Writes one message into a fresh bundle with the connection's
    /// statistics and protocol version and queues it on `stream`. False
    /// when the connection has no transport, is closing or writing throws
    /// (logged).
    bool sendMessage(int stream, const MessageObject& message) override;
    /// Queues already encoded bytes on a stream; false without a transport.
    bool sendData(int stream, const QByteArray& bundle) override;
    void prefetchForSend(int stream, int step) const override;

    /// Makes `receiver` the receiver of `stream` (0 to RECEIVER_COUNT - 1):
    /// kept alive by the connection and registered on the transport. Null
    /// unregisters. Out-of-range streams are refused (false).
    bool setReceiver(int stream, std::shared_ptr<Brisko::TransportReceiver> receiver);
    /// The receiver kept for a stream; null when none.
    [[nodiscard]] std::shared_ptr<Brisko::TransportReceiver> receiver(int stream) const;

    /// Raises `protocolVersionChanged`, so the stream handlers write and
    /// read with the connection's version.
    void setProtocolVersion(uint32_t version) override;
    /// The negotiated protocol (a * 10000 + b * 100 + c); 0 until set.
    [[nodiscard]] uint32_t protocolVersion() const override;
    [[nodiscard]] uint32_t connectionId() const override;
    /// Empty after `stopAfterError`.
    [[nodiscard]] const QByteArray& token() const;
    [[nodiscard]] bool isClosing() const override;
    /// 0 while the transport has not failed.
    [[nodiscard]] int64_t transportFailedAt() const;
    [[nodiscard]] const ActingUser& actingUser() const override;
    [[nodiscard]] ActingUser& actingUser() override;
    /// The client's address (as the transport reports it).
    [[nodiscard]] QByteArray peerAddress() const override;
    /// From the handshake's module list.
    [[nodiscard]] std::optional<uint32_t> migrationVersion(const QByteArray& module) const override;
    /// Null after `close`.
    [[nodiscard]] const std::shared_ptr<Brisko::TransportManager>& transport() const override;
    [[nodiscard]] std::weak_ptr<TandelServer> server() const;
    /// The server, locked; null once it is gone.
    [[nodiscard]] std::shared_ptr<StorageServer> storageServer() const override;
    [[nodiscard]] MessageStatistics* statistics() const override;
    [[nodiscard]] Documents& documents() override;
    [[nodiscard]] const Documents& documents() const override;
    [[nodiscard]] const std::shared_ptr<ServerDocument>& clientStateDocument() const override;
    void setClientStateDocument(std::shared_ptr<ServerDocument> document) override;
    [[nodiscard]] const std::shared_ptr<ServerHandShakeHandler>& handShakeHandler() const;
    [[nodiscard]] ServerFlushHandler* flushHandler() const;
    /// The receiver of stream 6, made in both server modes; shared with the
    /// video-stream adapters of the connection's documents.
    [[nodiscard]] std::shared_ptr<VideoStreamHandler> videoStreamHandler() const override;

    /// Called when the connection closes, so the node-sync handler can finish
    /// its document connections (set by the node-sync handler's creator).
    void setFinishDocumentConnections(std::function<void()> finish);

    void noteCanvasOpened(const std::shared_ptr<ServerNode>& node) override;

    /// The sending end of the asset stream, made on first use; null after
    /// `close`.
    [[nodiscard]] std::shared_ptr<AssetReader> assetReader() override;
    /// The receiver of the asset stream; null after `close` and for a
    /// connection without server.
    [[nodiscard]] AssetSyncHandler* assetSyncHandler() const;

    /// Connection objects alive in the process.
    static int totalConnectionCount();

    // Reactions to the account services and the transport; public so the
    // listeners of the server's services can reach them.
    void onUserChanged(const User& user, bool forcedReset);
    void onUserDeleted(int32_t userId);
    void transportStateChanged();

    class D;

  private:
    ServerToClientConnection(const std::shared_ptr<TandelServer>& server,
                             std::shared_ptr<Brisko::TransportManager> transport,
                             std::shared_ptr<ServerHandShakeHandler> handler, uint32_t connectionId, const User& user);
    void init();
    /// Makes the asset stream's receiver (and reader) for the transport.
    void initAssetStream();

    std::unique_ptr<D> d;
  };
} // namespace Tandel
