// Tandel/client/connection/ClientToServerConnection.hpp - one client's connection to an
// engine server: the facade that users hold. All state lives in the internal
// part (ClientToServerConnectionInternal), which a full reconnection replaces
// under the same facade.
#pragma once

#include <Tandel/base/EngineUtils.hpp>

#include <Attrix/Event.hpp>
#include <Attrix/Node.hpp>
#include <Torvik/base/FlagsT.hpp>
#include <Torvik/platform/VersionString.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include <cstdint>
#include <memory>
#include <stdexcept>

namespace Async
{
  class ManualExecutor;
  template <typename T>
  class Future;
  struct Unit;
} // namespace Async

namespace Brisko
{
  class TransportManager;
}

namespace Tandel
{
  class AssetReader;
  class ClientDocumentHandler;
  class ClientToServerConnectionInternal;
  class ConnectionManager;
  class DocumentConnection;
  class DocumentInfo;
  class Documents;
  class Element;
  class ExportProgress;
  class ReconnectionHelper;
  struct DocumentJSON;

  /// Why a connection failed; a value holds several.
  enum ErrorFlag : unsigned int
  {
    HandshakeError = 1,
    ConnectionFailed = 2,
    ProtocolFailure = 4,
    InvalidCredentials = 8,
    PermissionDenied = 16,
    CredentialsError = 32,
    UserBlocked = 64,
    ReconnectRefused = 128,
    StoppedAfterError = 256,
  };
  using ErrorFlags = Torvik::FlagsT<ErrorFlag, unsigned int>;

  class ClientToServerConnection : public Attrix::Node, public std::enable_shared_from_this<ClientToServerConnection>
  {
  public:
    /// A failed subscription; `reason` tells why (see ClientDocumentHandler).
    class SubscribeException : public std::runtime_error
    {
    public:
      SubscribeException(int reason, const QString& text);
      [[nodiscard]] int reason() const { return m_reason; }

    private:
      int m_reason;
    };

    ~ClientToServerConnection() override;

    void close();
    void setAutoReconnect(bool on);
    [[nodiscard]] bool isFullReconnectionEnabled() const;

    [[nodiscard]] ConnectionState state() const;
    [[nodiscard]] QString stateDescription() const;
    [[nodiscard]] QString latestErrorString() const;
    [[nodiscard]] ErrorFlags latestErrorFlags() const;
    [[nodiscard]] uint32_t connectionId() const;
    [[nodiscard]] uint32_t protocolVersion() const;
    /// Scheme, host and port of the server URL.
    [[nodiscard]] QUrl serverUrl() const;
    [[nodiscard]] QString serverId() const;
    [[nodiscard]] QString username() const;
    [[nodiscard]] QString tokenHash() const;
    [[nodiscard]] Torvik::VersionString serverVersion() const;
    [[nodiscard]] int32_t userId() const;
    [[nodiscard]] bool isUsersSupported() const;
    [[nodiscard]] Torvik::TimeStamp currentServerTime() const;
    [[nodiscard]] std::shared_ptr<Brisko::TransportManager> transport() const;
    [[nodiscard]] std::shared_ptr<Documents> documents() const;
    [[nodiscard]] std::shared_ptr<ClientDocumentHandler> documentHandler() const;
    [[nodiscard]] std::shared_ptr<ConnectionManager> connectionManager() const;
    [[nodiscard]] ClientToServerConnectionInternal* internal() const { return m_internal.get(); }

    /// "internal://internal".
    static QUrl internalUrl();

    // Server configuration.
    [[nodiscard]] QString serverEndonym() const;
    [[nodiscard]] bool enforceCanvasPassword() const;
    [[nodiscard]] bool enforceQuillonFolderPassword() const;
    [[nodiscard]] bool enforceQuillonFolderRegistration() const;
    [[nodiscard]] QUrl createCanvasUrl(const QByteArray& canvasId) const;
    /// Tasks here run in the first processing pass that finds no received
    /// node-sync action left.
    [[nodiscard]] Async::ManualExecutor& idleExecutor();

    // Document operations; each fails its future instead of throwing.
    Async::Future<std::shared_ptr<Documents>> requestListOfAllDocumentsFromServer();
    Async::Future<std::shared_ptr<DocumentConnection>> subscribeDocument(std::shared_ptr<DocumentInfo> info,
                                                                         const QString& password,
                                                                         DocumentPasswordType passwordType,
                                                                         bool waitUntilComplete);
    Async::Future<std::shared_ptr<DocumentConnection>> subscribeCanvas(const QByteArray& canvasId);
    Async::Future<std::shared_ptr<DocumentConnection>> createNewDocument(const QString& name, const QString& password,
                                                                         const QByteArray& documentType, Element* root);
    Async::Future<DocumentJSON> requestDocumentAsJSON(std::shared_ptr<DocumentInfo> info, const QString& password,
                                                      DocumentPasswordType passwordType);
    /// Exports the document with its assets into an archive at `path`
    /// (ExportDocument); the progress reports each step. The path is the
    /// caller's: a front end that takes paths from users must confine them.
    std::shared_ptr<ExportProgress> exportDocument(std::shared_ptr<DocumentInfo> info, const QString& path,
                                                   const QString& password, DocumentPasswordType passwordType,
                                                   bool overwrite);
    /// Imports an archive as a new document in the folder `folderId`
    /// (ClientDocumentHandler::importDocument); the future carries its id.
    Async::Future<QByteArray> importDocument(const QString& path, const QByteArray& folderId, const QString& name,
                                             bool flag);
    /// Completes once the server has applied everything sent before it and
    /// every change it sent before its answer has been applied here.
    Async::Future<Async::Unit> flush();

    // Asset transfers.
    /// Asks the server for the asset's bytes from `offset`; the future ends
    /// with the server's answer (a failure carries its text, "Disconnected"
    /// when the connection fails for good first). The data follows on the
    /// asset stream.
    Async::Future<Async::Unit> downloadAsset(const QByteArray& publicHash, unsigned long long offset, float priority);
    [[nodiscard]] bool isDownloading(const QByteArray& publicHash) const;
    [[nodiscard]] QSet<QByteArray> downloads() const;
    [[nodiscard]] bool isUploading(const QByteArray& publicHash) const;
    [[nodiscard]] bool isUploading() const;
    /// The asset whose bytes the asset stream writes now; empty when none.
    [[nodiscard]] QByteArray currentDownload() const;
    /// The connection's asset reader; null before it is made (does not make one).
    [[nodiscard]] std::shared_ptr<AssetReader> assetReader() const;
    /// Whether any connection of the process downloads the asset.
    [[nodiscard]] static bool isAnyDownloading(const QByteArray& publicHash);
    /// (asset, true) when the first connection of the process starts
    /// downloading an asset, (asset, false) when the last one ends.
    static Attrix::Event<QByteArray, bool> onAnyDownload;

    Attrix::Event<QString> onErrorString;
    Attrix::Event<ErrorFlags> onErrorFlags;
    Attrix::Event<> onServerConfig;
    Attrix::Event<QByteArray, bool> onDownload;
    Attrix::Event<QByteArray, bool> onUpload;

  private:
    friend class ConnectionManager;
    friend class ReconnectionHelper;

    explicit ClientToServerConnection(const std::shared_ptr<ConnectionManager>& manager);
    bool open(const QUrl& url);
    bool open(std::shared_ptr<Brisko::TransportManager> transport);
    /// Moves `other`'s connected internal part under this facade; each
    /// facade keeps its own document list.
    void swap(ClientToServerConnection& other);

    std::shared_ptr<ClientToServerConnectionInternal> m_internal;
  };
} // namespace Tandel
