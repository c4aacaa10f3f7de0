// Tandel/client/connection/ConnectionManagerInternal.hpp - the state of a connection
// manager, read by its connections, replicas and monitors. Not API for users
// of the client side: they hold a ConnectionManager.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <memory>

namespace Async
{
  class Executor;
}

namespace Wendrel
{
  class TypeRegistry;
}

namespace Tandel
{
  class AssetStorage;
  class ConnectionManager;
  class ElementFactory;
  class MainThreadExecutor;

  class ConnectionManagerInternal : public std::enable_shared_from_this<ConnectionManagerInternal>
  {
  public:
    ConnectionManagerInternal(ConnectionManager* owner, std::shared_ptr<AssetStorage> assetStorage,
                              QMap<QByteArray, unsigned int> moduleVersions);
    /// Closes the connections that still exist, then stops the import/export
    /// thread.
    ~ConnectionManagerInternal();
    ConnectionManagerInternal(const ConnectionManagerInternal&) = delete;
    ConnectionManagerInternal& operator=(const ConnectionManagerInternal&) = delete;

    /// The factory of the document type; null when none is set.
    [[nodiscard]] std::shared_ptr<ElementFactory> findElementFactory(const QByteArray& documentType) const;
    /// Stores the id for the URL and raises the owner's onServerIdReported
    /// when it is new or changed.
    void setReportedServerId(const QUrl& url, const QString& serverId);
    /// The owner, or null once it is gone.
    [[nodiscard]] std::shared_ptr<ConnectionManager> connectionManager() const;

    [[nodiscard]] Wendrel::TypeRegistry& typeRegistry();
    [[nodiscard]] std::shared_ptr<MainThreadExecutor> mainThreadExecutor() const;
    [[nodiscard]] std::shared_ptr<Async::Executor> importExportExecutor() const;
    [[nodiscard]] std::shared_ptr<AssetStorage> assetStorage() const;
    [[nodiscard]] QMap<QByteArray, unsigned int> moduleVersions() const;
    [[nodiscard]] bool syncAssetData() const;

    /// Asks for one `update` of every connection, run from the main-thread
    /// executor (whose posted wake-up brings it at once, without waiting for
    /// a timer). Called whenever a connection has received something to
    /// process or queued something to send; requests made before the update
    /// starts share it; nothing while updates on demand are off. Any thread.
    void requestUpdate();
    /// processIncomingMessages, then sendOutgoingMessages; asks for another
    /// update when a time budget left received messages unprocessed.
    void update();
    /// Each connection's received messages, within the processing time budget.
    void processIncomingMessages();
    /// Each connection's queued messages, handed to its transport.
    void sendOutgoingMessages();

    class D;
    [[nodiscard]] D& d() const { return *m_d; }

  private:
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
