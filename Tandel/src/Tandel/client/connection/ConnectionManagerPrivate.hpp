// Tandel/client/connection/ConnectionManagerPrivate.hpp - the fields of a connection
// manager's internal part. Private to the client's connection folder.
#pragma once

#include <Tandel/client/connection/ConnectionManagerInternal.hpp>

#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>

#include <atomic>
#include <memory>

namespace Torvik
{
  class BGThread;
  class BGThreadExecutor;
} // namespace Torvik

namespace Tandel
{
  class ClientToServerConnection;
  class MainThreadExecutorDriver;

  class ConnectionManagerInternal::D
  {
  public:
    /// Every connection opened here, in opening order; never owned.
    QList<std::weak_ptr<ClientToServerConnection>> connections;
    QMap<QByteArray, std::shared_ptr<ElementFactory>> factories;
    /// Key: the host exactly as QUrl::host() gives it, fully decoded.
    QMap<QString, QSslCertificate> caCertificates;
    /// Key: server URL reduced to scheme, host and port.
    QMap<QUrl, QString> serverIds;
    ConnectionManager* owner = nullptr;
    std::unique_ptr<Wendrel::TypeRegistry> typeRegistry;
    std::shared_ptr<MainThreadExecutor> mainThreadExecutor;
    std::unique_ptr<MainThreadExecutorDriver> driver;
    std::shared_ptr<AssetStorage> assetStorage;
    std::shared_ptr<Torvik::BGThread> importExportThread;
    std::shared_ptr<Torvik::BGThreadExecutor> importExportExecutor;
    float processingTimeBudget = 0;
    QMap<QByteArray, unsigned int> moduleVersions;
    bool syncAssetData = true;
    /// An update is queued on the main-thread executor and has not started.
    std::atomic<bool> updateRequested{false};
    /// Off: `requestUpdate` does nothing (see setUpdatesOnDemand).
    std::atomic<bool> updatesOnDemand{true};
  };

  /// The URL with only scheme, host (fully decoded) and port.
  QUrl reducedServerUrl(const QUrl& url);
} // namespace Tandel
