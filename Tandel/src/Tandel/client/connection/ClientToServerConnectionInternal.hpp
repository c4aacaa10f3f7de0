// Tandel/client/connection/ClientToServerConnectionInternal.hpp - the state of one client
// connection: transport, handshake results, stream handlers, outgoing queues
// and the processing pass. Held by the facade, the handlers, the replicas and
// the timers; it can outlive its facade, so everything that reaches the
// facade checks `facade()` first. Main thread only.
#pragma once

#include <Tandel/client/connection/ClientToServerConnection.hpp>

#include <QtCore/QMap>
#include <QtCore/QObject>

#include <functional>

class QSslCertificate;
class QSslError;

namespace Tandel
{
  class AssetReader;
  class ClientConnectionAssets;
  class ClientFlushHandler;
  class ClientHandShakeHandler;
  class ClientNodeSyncHandler;
  class ClientVideoStreamHandler;
  class ConnectionManagerInternal;
  class MessageObject;
  class MessageStatistics;
  class MessageWriter;

  class ClientToServerConnectionInternal : public QObject,
                                           public Attrix::Node,
                                           public std::enable_shared_from_this<ClientToServerConnectionInternal>
  {
  public:
    static constexpr int STREAM_COUNT = 11;

    ClientToServerConnectionInternal(ClientToServerConnection* facade,
                                     const std::shared_ptr<ConnectionManager>& manager);
    ~ClientToServerConnectionInternal() override;

    [[nodiscard]] ClientToServerConnection* facade() const;
    [[nodiscard]] std::shared_ptr<ConnectionManagerInternal> manager() const;
    [[nodiscard]] std::weak_ptr<ConnectionManagerInternal> managerReference() const;

    bool open(const QUrl& url);
    bool open(std::shared_ptr<Brisko::TransportManager> transport);
    void close();
    /// Traces the text, stores it with exactly StoppedAfterError, closes.
    void stopAfterError(const QString& text);

    void setInProcess(bool inProcess);
    void setAutoReconnect(bool on);
    [[nodiscard]] bool isAutoReconnect() const;
    void setCredentials(const QString& credentials);
    [[nodiscard]] const QString& credentials() const;
    void setConnectionPassword(const QString& password);
    [[nodiscard]] const QString& connectionPassword() const;
    using TlsErrorHandler = std::function<void(QList<QSslError>, std::function<void(bool)>)>;
    void setTlsErrorHandler(TlsErrorHandler handler);
    [[nodiscard]] const TlsErrorHandler& tlsErrorHandler() const;
    void setCaCertificates(const QList<QSslCertificate>& certificates);
    /// Settable by tests; 6000 ms and 30000 ms by default.
    void setReconnectDelay(int milliseconds);
    void setPermanentFailureTimeout(int milliseconds);

    [[nodiscard]] ConnectionState state() const;
    void setState(ConnectionState state);
    [[nodiscard]] QString errorText() const;
    void setErrorText(const QString& text);
    [[nodiscard]] ErrorFlags errorFlags() const;
    void setErrorFlags(ErrorFlags flags);
    [[nodiscard]] const QUrl& storedServerUrl() const;
    [[nodiscard]] uint32_t connectionId() const;
    void setConnectionId(uint32_t id);
    [[nodiscard]] const QByteArray& reconnectToken() const;
    [[nodiscard]] uint32_t protocolVersion() const;
    [[nodiscard]] bool isInProcess() const;
    [[nodiscard]] Torvik::VersionString serverVersion() const;
    [[nodiscard]] QString serverId() const;
    [[nodiscard]] int32_t userId() const;
    [[nodiscard]] QString username() const;
    [[nodiscard]] QString tokenHash() const;
    [[nodiscard]] std::shared_ptr<Brisko::TransportManager> transport() const;
    [[nodiscard]] std::shared_ptr<Documents> documents() const;
    void setDocuments(std::shared_ptr<Documents> documents);
    [[nodiscard]] MessageStatistics* statistics() const;

    [[nodiscard]] std::shared_ptr<ClientHandShakeHandler> handShakeHandler() const;
    [[nodiscard]] std::shared_ptr<ClientNodeSyncHandler> nodeSyncHandler() const;
    [[nodiscard]] std::shared_ptr<ClientDocumentHandler> documentHandler() const;
    /// The receiver of the video messages; null before the first connected
    /// handshake.
    [[nodiscard]] std::shared_ptr<ClientVideoStreamHandler> videoStreamHandler() const;
    [[nodiscard]] ClientFlushHandler* flushHandler() const;
    [[nodiscard]] std::shared_ptr<ReconnectionHelper> reconnectionHelper() const;

    /// The next wire id of a document (first 1000001, never reused); the
    /// same document keeps its id on this connection.
    uint32_t documentWireId(const QByteArray& documentId);
    /// 0 when the document has none.
    [[nodiscard]] uint32_t existingDocumentWireId(const QByteArray& documentId) const;
    void forgetDocumentWireId(const QByteArray& documentId);

    // Handshake results and processing.
    void handShakeFinished(ClientHandShakeHandler* handler, int errorFlags, const QString& errorText);
    bool selectProtocol(const QByteArray& protocol);
    void setServerConfig(const QMap<QByteArray, QByteArray>& config);
    [[nodiscard]] QMap<QByteArray, QByteArray> serverConfig() const;
    [[nodiscard]] QString serverEndonym() const;
    void processIncomingMessages(Torvik::TimeStamp deadline);
    /// Received messages that a processing pass left for the next one.
    [[nodiscard]] bool hasUnprocessedMessages() const;
    void sendOutgoingMessages();
    /// Asks the manager for an update at once: the receivers call it when
    /// they have queued received messages for processing.
    void requestProcessing() const;
    /// Queues the message on the stream (0..10) and asks for the update that
    /// sends it. A message whose fields are over their limits is refused
    /// here (std::invalid_argument), so that nothing fails later at write time.
    void enqueueMessage(int stream, std::shared_ptr<MessageObject> message);
    [[nodiscard]] int queuedMessages(int stream) const;
    /// Announces the document the next node-sync messages concern.
    void setConnectionActive(uint32_t documentWireId);
    Async::Future<std::shared_ptr<Documents>> requestListOfAllDocumentsFromServer();
    Async::Future<Async::Unit> changeDocumentName(DocumentInfo* info, const QString& name, const QString& password);
    /// Runs in the update after the received messages; a task added asks for
    /// that update.
    [[nodiscard]] Async::ManualExecutor& idleExecutor();
    [[nodiscard]] QUrl createCanvasUrl(const QByteArray& canvasId) const;
    [[nodiscard]] bool configFlag(const QByteArray& key) const;

    // Asset transfers.
    [[nodiscard]] ClientConnectionAssets& assets() const;
    /// The connection's asset reader, made on first use (null without a
    /// transport).
    std::shared_ptr<AssetReader> assetReader();

    /// Points the part at another facade (a full reconnection's swap).
    void setFacade(ClientToServerConnection* facade);

    /// Timer steps; also called by tests.
    void reconnect();
    void checkForPermanentFailure();

  private:
    void scheduleReconnect();
    void failWithError(const QString& text);
    void transportStateChanged();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
