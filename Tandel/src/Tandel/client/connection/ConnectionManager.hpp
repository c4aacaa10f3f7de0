// Tandel/client/connection/ConnectionManager.hpp - the entry point of the engine's client
// side in one process: opens client connections (by URL or over a transport
// made by the caller), drives them, and holds what they share.
#pragma once

#include <Attrix/Event.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

class QSslCertificate;
class QSslError;

namespace Async
{
  class Executor;
}

namespace Brisko
{
  class TransportManager;
}

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class AssetStorage;
  class ClientToServerConnection;
  class ConnectionManagerInternal;
  class ElementFactory;

  /// Must be owned by a shared pointer before a connection is opened. Used on
  /// the Qt thread that made it; its main-thread executor runs there from
  /// the event loop. A connection that receives something to process or
  /// queues something to send asks for an `update` through that executor,
  /// so the owner's own calls of `update` are needed only for work due by
  /// time (the release of old locks).
  class ConnectionManager : public std::enable_shared_from_this<ConnectionManager>
  {
  public:
    using TlsErrorHandler =
      std::function<void(std::shared_ptr<ClientToServerConnection>, QList<QSslError>, std::function<void(bool)>)>;

    /// `moduleVersions`: migration-list name to its highest version, sent in
    /// every handshake.
    ConnectionManager(std::shared_ptr<AssetStorage> assetStorage, QMap<QByteArray, unsigned int> moduleVersions);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    /// Throws std::bad_weak_ptr when the manager is not owned by a shared
    /// pointer.
    std::shared_ptr<ClientToServerConnection> openConnection(const QUrl& url, bool autoReconnect,
                                                             const QString& credentials,
                                                             TlsErrorHandler tlsErrorHandler = {});
    std::shared_ptr<ClientToServerConnection> openConnection(std::shared_ptr<Brisko::TransportManager> transport,
                                                             bool inProcess, bool autoReconnect,
                                                             const QString& credentials);

    /// The connections that still exist, in opening order.
    [[nodiscard]] QList<std::shared_ptr<ClientToServerConnection>> connections() const;

    /// processIncomingMessages, then sendOutgoingMessages.
    void update();
    void processIncomingMessages();
    void sendOutgoingMessages();
    /// Seconds one processing pass may spend on received data; 0 = no limit.
    void setProcessingTimeBudget(float seconds);
    /// On (the default): the connections ask for their `update` themselves as
    /// described above. Off: received and queued messages wait for the
    /// owner's next call of `update` (for an owner that processes its
    /// connections at moments of its own choosing).
    void setUpdatesOnDemand(bool on);

    void setElementFactory(const QByteArray& documentType, std::shared_ptr<ElementFactory> factory);
    [[nodiscard]] std::shared_ptr<ElementFactory> elementFactory(const QByteArray& documentType) const;

    [[nodiscard]] Wendrel::TypeRegistry& typeRegistry();
    [[nodiscard]] std::shared_ptr<Async::Executor> mainThreadExecutor() const;
    [[nodiscard]] std::shared_ptr<Async::Executor> importExportExecutor() const;
    [[nodiscard]] std::shared_ptr<AssetStorage> assetStorage() const;

    [[nodiscard]] bool syncAssetData() const;
    void setSyncAssetData(bool sync);

    void addCaCertificate(const QString& host, const QSslCertificate& certificate);
    [[nodiscard]] QSslCertificate caCertificate(const QString& host) const;
    /// Loads "*.cert" and "*.cert.pem" files, keyed by the name without the
    /// suffixes.
    void readCaCertificatesFromDirectory(const QString& directory);

    [[nodiscard]] QString lastReportedServerId(const QUrl& url) const;
    [[nodiscard]] QUrl serverUrlFromServerId(const QString& serverId) const;

    [[nodiscard]] ConnectionManagerInternal* internal() const { return m_d.get(); }
    [[nodiscard]] std::shared_ptr<ConnectionManagerInternal> internalPtr() const { return m_d; }

    /// Raised with the server URL (scheme, host, port) and the server id
    /// when a handshake reports a new id for that URL.
    Attrix::Event<QUrl, QString> onServerIdReported;

  private:
    std::shared_ptr<ConnectionManagerInternal> m_d;
  };
} // namespace Tandel
