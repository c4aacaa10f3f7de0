// Tandel/server/TandelServerPrivate.hpp - the private state of TandelServer, shared
// by the server's source files. Not part of the library's interface: it may
// change with every version.
//
// Every field is used on the server's thread only, except `mainThreadId`
// (written by the first task of the main-thread executor).
#pragma once

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/foldertree/DocumentQuota.hpp>
#include <Tandel/foldertree/PermissionAdmin.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/server/BufferBudget.hpp>
#include <Tandel/server/ConnectionsByUser.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Torvik/platform/VersionString.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <Brisko/TcpListener.hpp>
#include <Brisko/TransportThreads.hpp>
#include <QtCore/QList>

#include <atomic>
#include <memory>
#include <mutex>

namespace Torvik
{
  class BGThread;
}

namespace Tandel
{
  class MainThreadExecutorDriver;

  /// A transport whose handshake runs or has ended, with its handler.
  struct HandShakeEntry
  {
    std::shared_ptr<ServerHandShakeHandler> handler;
    std::shared_ptr<Brisko::TransportManager> transport;
    /// When a failed entry may be erased; 0 lets the next erase pass drop it.
    Torvik::TimeStamp expiry;
  };

  class TandelServer::D
  {
  public:
    D(const Settings& settings, const QList<std::shared_ptr<DBMigrationList>>& migrationLists,
      std::shared_ptr<AssetStorage> assetStorage, std::shared_ptr<SqlConnection> sqlConnection);
    ~D();

    /// Serialisers of attribute values, given to the stores and documents.
    Wendrel::TypeRegistry typeRegistry;
    Mode mode = ModeNormal;
    /// The listening socket of native clients.
    Brisko::TcpListener tcpServer;
    /// Failed accepts (the descriptor limit, for one) since the last
    /// successful one; the listener rests after each (TandelServer.cpp).
    uint64_t acceptFailures = 0;
    /// Made by the start.
    std::shared_ptr<ServerDocuments> documents;
    /// The folder tree, started by the registry's `init` once the stored
    /// documents are listed (TandelServerStart.cpp); null until then.
    std::unique_ptr<ServerIndex> serverIndex;
    /// The live client connections.
    QList<std::shared_ptr<ServerToClientConnection>> connections;
    /// The same connections by user; listens to the user manager of each start.
    ConnectionsByUser connectionsByUser;
    /// Entries whose handshake is running.
    QList<HandShakeEntry> pendingHandshakes;
    /// Slows down the guessing of credentials per address.
    RefusalThrottle refusalThrottle;
    /// Bounds the documents each user creates.
    DocumentQuota documentQuota;
    /// The I/O threads of the accepted connections; null while they run on
    /// the main thread.
    std::unique_ptr<Brisko::TransportThreads> transportThreads;
    /// The budget of what all accepted TCP connections hold, made with the
    /// first of them from "connection/max-buffered-bytes-total".
    std::unique_ptr<BufferBudget> bufferBudget;
    /// The share of it of the handshakes and the guest user's connections,
    /// from "connection/max-buffered-bytes-guests" (null when 0 or less).
    std::unique_ptr<BufferBudget> guestBudget;
    /// Entries whose handshake ended, waiting to be erased.
    QList<HandShakeEntry> failedHandshakes;
    /// Handlers kept alive until a deferred release.
    QList<std::shared_ptr<ServerHandShakeHandler>> releasingHandShakeHandlers;
    /// The running configuration.
    Settings settings;
    /// How long a connection whose transport failed waits for a reconnect.
    float connectionFailureTimeoutSeconds = 30.0f;
    /// Given to every new TCP transport; the start sets both from the settings.
    double pingIntervalSeconds = 10.0;
    double pingTimeoutSeconds = 20.0;
    Torvik::TimeStamp clockShiftOffset;
    /// The process's shared background scheduler.
    std::shared_ptr<Torvik::BGThread> bgThread;
    std::shared_ptr<MainThreadExecutor> mainThreadExecutor;
    /// The same executor as an `Async::Executor` (what the stores take).
    std::shared_ptr<Async::Executor> mainExecutor;
    std::atomic<void*> mainThreadId{nullptr};
    /// Runs the main-thread executor when tasks arrive.
    std::unique_ptr<MainThreadExecutorDriver> executorDriver;
    std::shared_ptr<SqlConnection> sqlConnection;
    /// Applied during the start and emptied when it completes.
    QList<std::shared_ptr<DBMigrationList>> migrations;
    std::shared_ptr<DocumentStorage> storage;
    std::unique_ptr<UserManager> userManager;
    std::unique_ptr<AuthHandler> authHandler;
    /// Made after the user manager, whose deletions it follows; goes first.
    std::unique_ptr<PermissionManager> permissionManager;
    AuditLog auditLog;
    /// Made by `create` once the server is shared, kept until it is destroyed;
    /// declared after the audit log it writes to, so it goes first.
    std::unique_ptr<PermissionAdmin> permissionAdmin;
    std::shared_ptr<AssetStorage> assetStorage;
    /// The mipmap service, made on first use under `mipmapMutex`.
    std::shared_ptr<ServerMipmapHandler> mipmapHandler;
    std::mutex mipmapMutex;
    HandShakeCreator handShakeCreator;
    /// The next port to listen on when the configured one is taken (see
    /// TandelServer::setListenPortRetry); empty: no retry.
    std::function<int()> nextListenPort;
    /// Where password and token hashing run.
    std::shared_ptr<Async::Executor> passwordExecutor;
    Torvik::VersionString serverVersion;
    EmailSender emailSender;
    bool useCanvasPasswords = false;
    bool ready = false;
    bool internalServer = false;
    /// Cleared while the start-up listing of documents runs; the database
    /// thread's collection reads it.
    std::atomic<bool> listingDone{true};
    /// Set while `start` runs; handshakes are refused with it.
    QString startRefusal;
  };
} // namespace Tandel
