// Tandel/server/TandelServer.hpp - the engine server object: one per running server.
//
// It owns the configuration, the document store (PostgreSQL or JSON files),
// the SQL connection, the user and authentication services, the audit log,
// the e-mail configuration, the asset store, the executors that bring work
// back to the main thread, the document registry, the folder tree (made by
// the start once the stored documents are listed), the TCP listener of
// native clients and the lists of client connections and handshakes in
// progress. It implements the engine services (`StorageServer`) that the
// documents, the folder tree, the account services and the stream handlers
// see of it, and what the handshakes of new transports need of it
// (`HandShakeEngine`); it registers the receivers of the client streams 2 and 8.
//
// Everything here runs on the thread that created the server (the Qt main
// thread) and takes no lock; only the live-server count and the connection id
// counter are shared between threads.
//
// The sources are split by topic: TandelServer.cpp (object and accessors),
// TandelServerStart.cpp (start, stop, listener, document registry and folder
// tree), TandelServerSettings.cpp (settings update) and
// TandelServerConnections.cpp (connection intake, the stream receivers and
// the handshake bookkeeping, owned by the connection code). Their shared private
// state is TandelServer::D in TandelServerPrivate.hpp.
#pragma once

#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/server/HandShakeEngine.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QList>
#include <QtCore/QObject>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

class QByteArray;
class QSslConfiguration;
class QString;
class QUrl;

namespace Brisko
{
  class TransportManager;
}

namespace Torvik
{
  class TimeStamp;
  class VersionString;
} // namespace Torvik

namespace Tandel
{
  class AuditLog;
  class PermissionAdmin;
  class AuthHandler;
  class AssetMigration;
  class BufferBudget;
  class ConnectionsByUser;
  class DBMigrationList;
  class DocumentQuota;
  class EmailSender;
  class MainThreadExecutor;
  class PermissionManager;
  class ReconnectableConnection;
  class ServerHandShakeHandler;
  class ServerIndex;
  class ServerMipmapHandler;
  class ServerNode;
  class ServerToClientConnection;
  class SqlConnection;
  class UserManager;
  struct ActingUser;
  struct User;
  struct UserAndToken;

  class TandelServer : public QObject,
                       public StorageServer,
                       public HandShakeEngine,
                       public std::enable_shared_from_this<TandelServer>
  {
    Q_OBJECT

  public:
    enum Mode : int32_t
    {
      /// The engine's handlers answer every stream.
      ModeNormal = 0,
      /// Every client connection answers its streams with a transport test receiver.
      ModeTransportTest = 1,
    };

    /// Makes a new handshake handler for a transport taken by the server:
    /// (server, transport, connection id, flag). The server keeps the result.
    using HandShakeCreator = std::function<std::shared_ptr<ServerHandShakeHandler>(
      std::shared_ptr<TandelServer>, std::shared_ptr<Brisko::TransportManager>, uint32_t, bool)>;

    /// The only way to make a server. `assetStorage` and `sqlConnection` may
    /// be null; the start makes what is missing. The server is destroyed on
    /// the thread that made it: a last reference dropped on another thread
    /// is logged as an error and the destruction is queued to the server's
    /// thread.
    [[nodiscard]] static std::shared_ptr<TandelServer>
    create(const Settings& settings, const QList<std::shared_ptr<DBMigrationList>>& migrationLists,
           std::shared_ptr<AssetStorage> assetStorage = nullptr,
           std::shared_ptr<SqlConnection> sqlConnection = nullptr);
    /// Runs `stop()` first. Runs on the server's own thread (`create`).
    ~TandelServer() override;
    TandelServer(const TandelServer&) = delete;
    TandelServer& operator=(const TandelServer&) = delete;

    /// The program-data root of the server ("<program data>/Vornell/tessary").
    [[nodiscard]] static QString defaultRootPath();
    /// `defaultRootPath()` + "/assets".
    [[nodiscard]] static QString defaultAssetPath();
    /// Server objects that exist now, started or not.
    [[nodiscard]] static int totalServerCount();
    /// Deletes all stored content of the configured storage modes, the asset
    /// files and the mipmap cache. Throws `std::runtime_error` "Could not
    /// connect to database" when the database cannot be reached.
    static void clearDb(const Settings& settings);
    /// Raises the process's soft limit of open descriptors (RLIMIT_NOFILE)
    /// to its hard limit and logs the limit in force: every client holds a
    /// descriptor, and the usual soft limit of 1024 is far below what a
    /// server is allowed. For the server programs, at their start.
    static void raiseDescriptorLimit();

    // Life cycle (TandelServerStart.cpp)

    /// Opens the TCP listener, loads the document types, opens the storage,
    /// connects and migrates the database, makes the user services and lists
    /// the stored documents. False when a step fails (logged); the listener is
    /// then closed again. Fails when neither "sql/enabled" nor
    /// "json-storage/enabled" is set.
    [[nodiscard]] bool start();
    /// For a listening port picked a moment before the listen (a free port
    /// taken from the shared counter): when another process took it in
    /// between, `start` listens on the port `nextPort` gives instead, a few
    /// times, and the settings then hold the port it listens on. Without it
    /// (the default) a taken port fails the start.
    void setListenPortRetry(std::function<int()> nextPort);
    /// Starts a server reached only through `transport` (in process): JSON
    /// files under `rootPath`, the asset store and SQL connection given to
    /// `create`. Returns before the listing has completed; `isReady()` follows.
    [[nodiscard]] bool startInternal(std::shared_ptr<Brisko::TransportManager> transport, const QString& rootPath,
                                     bool enforceCanvasPassword);
    /// Closes every client connection, stops the database thread after its
    /// queued work, drops the store, drains the main-thread executor and
    /// closes the listener. May be called more than once.
    void stop();

    // Settings (TandelServerSettings.cpp)

    /// Applies the keys that may change while the server runs: writes the
    /// changed ones into the configuration file (when the settings have one)
    /// and the running settings, rebuilds the e-mail configuration when mail
    /// settings or the external URL changed, emits `settingsUpdated()` and
    /// sends the shared configuration to every connected client. Other keys of
    /// `settings` are ignored. On failure nothing changes and the text says why.
    [[nodiscard]] std::expected<void, QString> updateSettings(const Settings& settings);

    // TCP listener (TandelServerStart.cpp)

    /// Starts listening on the URL's host (a literal address) and port.
    [[nodiscard]] bool openTcpServer(const QUrl& url);
    /// 1 while the TCP listener listens, else 0.
    [[nodiscard]] int numberOfOpenServerSockets() const;
    /// The port the listener is bound to (the real one when "tcp/port" is 0);
    /// 0 while not listening.
    [[nodiscard]] uint16_t listeningPort() const;

    // Connection intake and handshake bookkeeping. Defined in
    // TandelServerConnections.cpp, except where noted (TandelServer.cpp).

    /// Takes an already connected transport (such as the server end of an
    /// in-process pair) into the pending handshakes.
    void connectTransport(std::shared_ptr<Brisko::TransportManager> transport);
    /// Registers the engine's receivers of the client streams (the node-sync
    /// handler on stream 2, the document handler on stream 8) for every
    /// connection made from then on; the constructor calls it.
    static void installStreamReceivers();
    /// Replaces the handshake creator for transports taken from then on (TandelServer.cpp).
    void setHandShakeCreator(HandShakeCreator creator);
    /// Called by a handler whose handshake succeeded: makes the client connection.
    void handShakeSucceeded(std::shared_ptr<ServerHandShakeHandler> handler, User user) override;
    /// Called by a handler whose handshake failed. With `closeNow` false the
    /// transport stays open a little longer so that a refusal still arrives.
    void handShakeFailed(std::shared_ptr<ServerHandShakeHandler> handler, bool closeNow) override;
    /// Forgets a handler; it is released only after the current call returned.
    void removeHandShakeHandler(std::shared_ptr<ServerHandShakeHandler> handler) override;
    /// Closes a connection and takes it off the list.
    void removeConnection(std::shared_ptr<ServerToClientConnection> connection);
    /// The live connection with this reconnect token; null for an empty token or none.
    [[nodiscard]] std::shared_ptr<ServerToClientConnection> findConnectionByToken(const QByteArray& token) const;
    /// `findConnectionByToken`, as the handshake of a reconnecting client sees it.
    [[nodiscard]] std::shared_ptr<ReconnectableConnection>
    reconnectableConnection(const QByteArray& token) const override;
    /// Per address, per document and server-wide, configured from the
    /// settings; the handshake and the document handlers share it.
    [[nodiscard]] RefusalThrottle* refusalThrottle() override;
    /// Configured from the settings at each call, so a settings update
    /// applies to the next creation (TandelServerConnections.cpp).
    [[nodiscard]] DocumentQuota* documentQuota() override;
    /// True while there is an authentication handler.
    [[nodiscard]] bool canCheckCredentials() const override;
    /// The authentication handler's checks; without one they fail with
    /// std::logic_error "Server is not ready to accept clients".
    [[nodiscard]] Async::Future<UserAndToken> validateToken(const QString& token) override;
    [[nodiscard]] Async::Future<User> connectAsGuest(const QString& peerAddress) override;
    /// True once the user manager exists.
    [[nodiscard]] bool hasUserServices() const override;
    /// While `start` runs: the reason given to clients whose handshake
    /// arrives before the server is ready (TandelServerStart.cpp).
    [[nodiscard]] QString handShakeRefusal() const override;
    /// The live client connections (TandelServer.cpp).
    [[nodiscard]] const QList<std::shared_ptr<ServerToClientConnection>>& connections() const;
    /// The budget of what all accepted TCP connections together hold of
    /// unfinished input and unsent output; null until the first TCP
    /// connection (TandelServerConnections.cpp).
    [[nodiscard]] const BufferBudget* bufferBudget() const;
    /// The guests' share of it (made with it; null when the share is off).
    [[nodiscard]] const BufferBudget* guestBudget() const;
    /// The client connections by user, which the account events reach
    /// (TandelServerConnections.cpp).
    [[nodiscard]] ConnectionsByUser& connectionsByUser();
    [[nodiscard]] int numberOfConnections() const;
    /// The next connection id of the process: 1, 2, 3 ... shared by all
    /// servers, never reused (TandelServer.cpp).
    [[nodiscard]] static uint32_t newConnectionId();

    // Accessors

    [[nodiscard]] Mode mode() const;
    void setMode(Mode mode);
    /// The id of the thread that runs the main-thread executor; null until its first task ran.
    [[nodiscard]] void* mainThreadId() const;
    /// Where password hashing and token hashing run: a `PasswordExecutor` with
    /// "authentication/password-threads" threads, read when the server is made.
    [[nodiscard]] const std::shared_ptr<Async::Executor>& passwordExecutor() const override;
    [[nodiscard]] const std::shared_ptr<SqlConnection>& sqlConnection() const override;
    /// The migration lists given to `create`; during a start, those with the
    /// engine's own lists added that the start runs; empty once a start has
    /// completed.
    [[nodiscard]] QList<std::shared_ptr<DBMigrationList>> migrations() const;
    /// The first asset hash migration step of `migrations()`, in list order
    /// and step order; null when there is none, so always once a start has
    /// completed. The folder tree's repairs read the canvas previews it
    /// recorded while the start runs.
    [[nodiscard]] std::shared_ptr<AssetMigration> assetMigration() const override;
    /// Null before the start, after a failed start or a stop, and on an
    /// internal server. Only `isInternalServer()` means that clients are
    /// admitted as the internal server user; a null handler on any other
    /// server means that no credentials can be checked, so clients are refused.
    [[nodiscard]] AuthHandler* authHandler() const;
    /// The permission administration of canvases and folders on behalf of an
    /// acting user; never null once `create` has returned.
    [[nodiscard]] PermissionAdmin* permissionAdmin() const;
    /// Null before the start.
    [[nodiscard]] UserManager* userManager() const override;
    /// Null: access rights are not decided by this server yet, so checks that
    /// need it are skipped.
    [[nodiscard]] PermissionManager* permissionManager() const override;
    [[nodiscard]] AuditLog& auditLog();
    [[nodiscard]] EmailSender& emailSender();
    /// The folder tree that the start made once the stored documents were
    /// listed; null before, and without the "server-index" document type.
    [[nodiscard]] ServerIndex* serverIndex() const override;
    [[nodiscard]] std::shared_ptr<ServerNode> canvasEntry(const QByteArray& documentId) const override;
    void auditCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo) override;
    [[nodiscard]] QString serverId() const override;
    [[nodiscard]] QSslConfiguration sslConfiguration() const;
    [[nodiscard]] const Torvik::VersionString& serverVersion() const override;
    void overrideServerVersion(const Torvik::VersionString& version);
    [[nodiscard]] float connectionFailureTimeoutSeconds() const;
    void setConnectionFailureTimeoutSeconds(float seconds);
    /// For transports accepted from then on; `start()` replaces both from the settings.
    void setPingParameters(double intervalSeconds, double timeoutSeconds);
    [[nodiscard]] double pingIntervalSeconds() const;
    [[nodiscard]] double pingTimeoutSeconds() const;
    void setClockShiftOffset(const Torvik::TimeStamp& offset);
    [[nodiscard]] Torvik::TimeStamp clockShiftOffset() const;
    [[nodiscard]] bool useCanvasPasswords() const override;
    void setUseCanvasPasswords(bool use);
    /// True once a start has completed.
    [[nodiscard]] bool isReady() const;
    [[nodiscard]] bool isInternalServer() const override;
    /// Listed documents whose tree is in memory; 0 without a registry.
    [[nodiscard]] int numberOfDocumentsInRAM() const;
    /// Completes on the main thread once the store's own thread (the JSON
    /// store's worker or the SQL connection) has run everything queued before
    /// this call; at once without a store.
    [[nodiscard]] Async::Future<Async::Unit> whenStorageFlushed();

    // StorageServer
    [[nodiscard]] std::shared_ptr<ServerDocumentTypes> documentTypes() const override;
    [[nodiscard]] bool isStartupListingDone() const override;
    [[nodiscard]] bool hasAssetStore() const override;
    [[nodiscard]] QSet<QByteArray> assetHashesStoredBefore(const QDateTime& storedBefore) override;
    void deleteAssets(const QSet<QByteArray>& hashes) override;
    /// The running configuration.
    [[nodiscard]] const Settings& settings() const override;
    [[nodiscard]] std::shared_ptr<Async::Executor> mainThreadExecutor() const override;
    [[nodiscard]] const Wendrel::TypeRegistry* typeRegistry() const override;
    [[nodiscard]] std::shared_ptr<ServerDocuments> documents() const override;
    [[nodiscard]] std::shared_ptr<DocumentStorage> db() const override;
    [[nodiscard]] std::shared_ptr<AssetStorage> assetStorage() const override;
    /// The mipmap and preview service of the stored assets; made by `start`
    /// (or by the first call) from the mipmap cache settings, the PDF raster
    /// resolution and the store's public hashes once the store's start-up
    /// pass is over, and kept as long as the server lives.
    [[nodiscard]] std::shared_ptr<ServerMipmapHandler> mipmapHandler();
    /// Defined with the connection intake.
    [[nodiscard]] QList<std::shared_ptr<DocumentHandlerInterface>> documentHandlers() const override;

  signals:
    /// The SQL connection failed; emitted on the server's thread.
    void databaseConnectionFailure();
    /// A settings update changed the running settings.
    void settingsUpdated();

  public slots:
    /// Takes every pending socket of the TCP listener.
    void newTcpConnection();
    /// Drops the failed handshakes whose grace time has passed.
    void eraseFailedHandshakes();

  public:
    /// The server's private state, shared by its source files (TandelServerPrivate.hpp).
    class D;

  private:
    TandelServer(const Settings& settings, const QList<std::shared_ptr<DBMigrationList>>& migrationLists,
                 std::shared_ptr<AssetStorage> assetStorage, std::shared_ptr<SqlConnection> sqlConnection);
    /// The deleter of `create`'s pointer: destroys the server at once on
    /// its own thread, else queues the destruction there.
    static void release(TandelServer* server);

    // Start steps (TandelServerStart.cpp)
    bool startStorage();
    bool startPsql();
    bool startJson();
    /// The user manager over the SQL connection; false when its caches
    /// could not be loaded (logged).
    bool makeUserManager();
    /// Makes the permission manager and waits for its initial load; false
    /// (logged) when the load failed.
    bool makePermissionManager();
    bool makeUserServices();
    /// Makes a fresh document registry whose folder tree this server starts
    /// (see `startFolderTree`) once the stored documents are listed.
    void makeDocumentRegistry();
    /// Creates, opens or merges the folder tree from the listed
    /// "server-index" documents and keeps it.
    ServerDocuments::FolderTreeStart startFolderTree(std::vector<std::shared_ptr<ServerDocument>> indexes);
    void installFailureListener(const std::shared_ptr<SqlConnection>& connection);
    void closeTcpServer();

    // Connection intake helpers (TandelServerConnections.cpp)
    /// The handshake creator installed at construction.
    static HandShakeCreator defaultHandShakeCreator();
    /// The deferred second half of `removeHandShakeHandler`.
    void removeHandshakeFinal(std::shared_ptr<ServerHandShakeHandler> handler);
    /// Takes the whole connections list out of the server and closes each
    /// connection; the caller releases them (after draining the executor).
    QList<std::shared_ptr<ServerToClientConnection>> closeAllConnections();
    /// Sends the shared configuration to every connected client.
    void distributeServerSettingsToClients();

    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
