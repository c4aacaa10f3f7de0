// Tandel/sync/ClientConnection.hpp - what the stream handlers, the document
// connections and the node actions need of one client connection: who it is
// (connection id, peer address, acting user, negotiated protocol), sending
// on its numbered streams, ending it after an error, its statistics, the
// documents it has subscribed to and the engine that serves it.
//
// The engine's ServerToClientConnection (server/) implements it; tests drive
// the handlers through a small fake without starting an engine server.
#pragma once

#include <Tandel/sync/DocumentMap.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <optional>

class QString;

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class AssetReader;
  class MessageObject;
  class MessageStatistics;
  class ServerDocument;
  class ServerNode;
  class StorageServer;
  class VideoStreamHandler;
  struct ActingUser;

  /// Main thread only, like the connection it stands for.
  class ClientConnection
  {
  public:
    using Documents = DocumentMap<QByteArray, ServerDocument>;

    ClientConnection();
    virtual ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    [[nodiscard]] virtual uint32_t connectionId() const = 0;
    /// The client's address (as the transport reports it).
    [[nodiscard]] virtual QByteArray peerAddress() const = 0;
    [[nodiscard]] virtual const ActingUser& actingUser() const = 0;
    [[nodiscard]] virtual ActingUser& actingUser() = 0;
    /// The negotiated protocol (a * 10000 + b * 100 + c); 0 until set.
    [[nodiscard]] virtual uint32_t protocolVersion() const = 0;
    /// Set by the handshake; raises `protocolVersionChanged`.
    virtual void setProtocolVersion(uint32_t version) = 0;
    /// The version of a data-model module the client announced in its
    /// handshake, or none.
    [[nodiscard]] virtual std::optional<uint32_t> migrationVersion(const QByteArray& module) const = 0;
    /// The engine that serves the connection; null once it is gone.
    [[nodiscard]] virtual std::shared_ptr<StorageServer> storageServer() const = 0;
    /// The transport the handlers bind themselves to; null when there is
    /// none (closed, or a connection without one).
    [[nodiscard]] virtual const std::shared_ptr<Brisko::TransportManager>& transport() const = 0;
    [[nodiscard]] virtual MessageStatistics* statistics() const = 0;
    [[nodiscard]] virtual bool isClosing() const = 0;

    /// Writes one message into a fresh bundle with the connection's
    /// statistics and protocol version and queues it on `stream`; false
    /// when it cannot be sent.
    virtual bool sendMessage(int stream, const MessageObject& message) = 0;
    /// Queues already encoded bytes on a stream; false when it cannot.
    virtual bool sendData(int stream, const QByteArray& bundle) = 0;
    /// A hint before bytes are queued on `stream`: step 0 asks for the
    /// connection's own state, each later step (called a few fan-out places
    /// later, once the step before has arrived) for the next part of the way
    /// to the stream's buffer. Nothing by default.
    virtual void prefetchForSend(int /*stream*/, int /*step*/) const {}
    /// Ends the client's connection with a reason that is sent to it.
    virtual void stopAfterError(const QString& reason) = 0;

    /// The documents the client has subscribed to, by wire id and id.
    [[nodiscard]] virtual Documents& documents() = 0;
    [[nodiscard]] virtual const Documents& documents() const = 0;
    [[nodiscard]] virtual const std::shared_ptr<ServerDocument>& clientStateDocument() const = 0;
    virtual void setClientStateDocument(std::shared_ptr<ServerDocument> document) = 0;
    /// Records that the client opened the canvas whose server-index entry is
    /// `node`; raises `nodePermissionsChanged` the first time per canvas.
    virtual void noteCanvasOpened(const std::shared_ptr<ServerNode>& node) = 0;

    /// Raised when the permissions of a node changed, and when the client
    /// opens a canvas for the first time through this connection.
    // Assets.

    /// The sending end of the connection's asset stream, made on first use;
    /// null in the base (a connection without asset transfer).
    [[nodiscard]] virtual std::shared_ptr<AssetReader> assetReader();
    /// The receiver of the live video stream (6); null when the connection
    /// has none.
    [[nodiscard]] virtual std::shared_ptr<VideoStreamHandler> videoStreamHandler() const { return nullptr; }

    Attrix::Event<std::shared_ptr<ServerNode>> nodePermissionsChanged;
    /// Raised with the new version when the negotiated protocol changes, so
    /// that the stream handlers read and write with it.
    Attrix::Event<uint32_t> protocolVersionChanged;
  };
} // namespace Tandel
