// Tandel/client/connection/ClientToServerConnectionPrivate.hpp - the fields of a client
// connection's internal part. Private to the client's connection folder.
#pragma once

#include <Tandel/client/connection/ClientConnectionAssets.hpp>
#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/messages/MessageStatistics.hpp>

#include <Async/ManualExecutor.hpp>
#include <Attrix/ListenerHolder.hpp>

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslError>

#include <array>
#include <deque>

namespace Tandel
{
  class ClientToServerConnectionInternal::D
  {
  public:
    ClientToServerConnection* facade = nullptr;
    std::shared_ptr<Brisko::TransportManager> transport;
    std::shared_ptr<Documents> documents;
    ConnectionState state = ConnectionStateUninitialized;
    QString errorText;
    ErrorFlags errorFlags;
    QUrl serverUrl;
    QString connectionPassword;
    QString credentials;
    int reconnectDelay = 6000;
    int permanentFailureTimeout = 30000;
    Torvik::TimeStamp disconnectedSince = 0;
    uint32_t connectionId = 0;
    QByteArray reconnectToken;
    uint32_t protocolVersion = 0;
    bool reconnectScheduled = false;
    bool reconnecting = false;
    bool inProcess = false;
    Torvik::VersionString serverVersion;
    QString serverId;
    int32_t userId = 0;
    QString username;
    QString tokenHash;
    std::shared_ptr<ReconnectionHelper> reconnectionHelper;
    Attrix::ListenerHolder listeners;
    TlsErrorHandler tlsErrorHandler;
    QList<QSslCertificate> caCertificates;
    std::shared_ptr<ClientHandShakeHandler> handShakeHandler;
    std::shared_ptr<ClientNodeSyncHandler> nodeSyncHandler;
    std::shared_ptr<ClientDocumentHandler> documentHandler;
    /// The receiver of stream 6, made with the document handler.
    std::shared_ptr<ClientVideoStreamHandler> videoStreamHandler;
    std::weak_ptr<ConnectionManagerInternal> manager;
    /// Document id to wire id; wire ids are never handed out twice.
    QHash<QByteArray, uint32_t> wireIds;
    uint32_t wireIdCounter = 1000000;
    std::unique_ptr<ClientFlushHandler> flushHandler;

    MessageStatistics statistics;
    /// Messages are written when queued, so an over-long field fails its
    /// sender at once; the queues hold the finished bytes per stream.
    std::array<std::deque<QByteArray>, STREAM_COUNT> queues;
    uint32_t activeDocumentWireId = 0;
    QMap<QByteArray, QByteArray> serverConfig;
    QString serverEndonym;
    /// The idle step's tasks; each one added asks for an update.
    class IdleExecutor final : public Async::ManualExecutor
    {
    public:
      /// Set once, before the connection opens.
      std::weak_ptr<ConnectionManagerInternal> manager;
      void add(Async::Function<void()> func) override;
    };
    IdleExecutor idleExecutor;
    /// Downloads, uploads and the asset stream; last, so that it is
    /// released first.
    std::unique_ptr<ClientConnectionAssets> assets;
  };
} // namespace Tandel
