// Tandel/documents/StorageServer.hpp - the engine services: what the document
// storage, the server documents, their registry, the folder tree, the
// account services and the stream handlers of the client connections need
// of the engine server that owns them: the document types, the start-up
// state, the settings, the main-thread and password executors, the SQL
// connection, the audit records, the registry, the store, the asset store, the
// folder tree, the permission manager and the document handlers of the
// client connections, through which every push of document information
// and states goes.
//
// The engine server implements it. The operations with a body answer for a
// server that has none of the thing asked for (no store, no asset store, no
// connected clients), so a small server used by a test implements only what
// it has.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QSet>

#include <functional>
#include <memory>

class QString;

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
  class AssetMigration;
  class AssetStorage;
  class DocumentHandlerInterface;
  class DocumentQuota;
  class DocumentStorage;
  class PermissionManager;
  class RefusalThrottle;
  class ServerDocumentTypes;
  class ServerDocuments;
  class ServerIndex;
  class ServerNode;
  class Settings;
  class SqlConnection;
  class UserManager;
  struct ActingUser;

  class StorageServer
  {
  public:
    virtual ~StorageServer();
    [[nodiscard]] virtual std::shared_ptr<ServerDocumentTypes> documentTypes() const = 0;
    /// True once the start-up listing of documents has finished.
    [[nodiscard]] virtual bool isStartupListingDone() const = 0;
    [[nodiscard]] virtual bool hasAssetStore() const = 0;
    /// The public hashes (32 raw bytes each) of the stored assets that were
    /// stored before `storedBefore`; younger assets may still be waiting for
    /// the node that will reference them.
    [[nodiscard]] virtual QSet<QByteArray> assetHashesStoredBefore(const QDateTime& storedBefore) = 0;
    /// Deletes the assets' files, rows and cached mipmaps and previews.
    virtual void deleteAssets(const QSet<QByteArray>& hashes) = 0;

    /// The server's configuration; each document keeps a copy taken when it
    /// is made. Default: every setting at its default.
    [[nodiscard]] virtual const Settings& settings() const;
    /// Runs functions on the main thread; null when the server has none.
    [[nodiscard]] virtual std::shared_ptr<Async::Executor> mainThreadExecutor() const;
    /// The server's type registry; null when it has none.
    [[nodiscard]] virtual const Wendrel::TypeRegistry* typeRegistry() const;
    /// The registry of documents; null when the server has none.
    [[nodiscard]] virtual std::shared_ptr<ServerDocuments> documents() const;
    /// The document store; null when storage is disabled.
    [[nodiscard]] virtual std::shared_ptr<DocumentStorage> db() const;
    /// The content-addressed asset store; null when the server has none.
    [[nodiscard]] virtual std::shared_ptr<AssetStorage> assetStorage() const;
    /// The document handlers of the connected clients, in connection order
    /// (connections without a handler are left out). Default: none.
    [[nodiscard]] virtual QList<std::shared_ptr<DocumentHandlerInterface>> documentHandlers() const;
    /// The one route of every push of document information and states to
    /// the clients: calls `push` for each handler of `documentHandlers()`,
    /// in that order.
    void pushToDocumentHandlers(const std::function<void(DocumentHandlerInterface&)>& push) const;

    /// Where password hashing and token hashing run; null when the server
    /// has no such executor.
    [[nodiscard]] virtual const std::shared_ptr<Async::Executor>& passwordExecutor() const;
    /// The SQL connection of the account services and the audit log; null
    /// when the server has none.
    [[nodiscard]] virtual const std::shared_ptr<SqlConnection>& sqlConnection() const;
    /// Records in the audit log that the canvas's demo state (autosave off)
    /// was set to `demo` by `user`. Default: a server without audit log
    /// records nothing.
    virtual void auditCanvasDemoState(const ActingUser& user, const QString& canvasId, bool demo);
    /// The folder tree; null when the server has none.
    [[nodiscard]] virtual ServerIndex* serverIndex() const;
    /// The folder-tree entry of the canvas document `documentId`; null
    /// without a tree or entry.
    [[nodiscard]] virtual std::shared_ptr<ServerNode> canvasEntry(const QByteArray& documentId) const;
    /// Null: access rights are not decided by a server yet, so checks that
    /// need it are skipped.
    [[nodiscard]] virtual PermissionManager* permissionManager() const;
    /// The users and groups; null when the server has none (yet).
    [[nodiscard]] virtual UserManager* userManager() const;
    /// True for a server reached only in process. Default: false.
    [[nodiscard]] virtual bool isInternalServer() const;
    /// Whether canvases may carry passwords. Default: false.
    [[nodiscard]] virtual bool useCanvasPasswords() const;
    /// What slows down the guessing of secrets (document passwords here,
    /// access tokens in the handshake); null (the default) checks every
    /// secret at once.
    [[nodiscard]] virtual RefusalThrottle* refusalThrottle();
    /// The bounds on the documents one user creates, configured from the
    /// settings; null (the default) bounds nothing.
    [[nodiscard]] virtual DocumentQuota* documentQuota();
    /// The asset hash migration step among the server's migrations, which
    /// knows the preview each migrated canvas had; null when there is none
    /// (and once the start has completed). Default: null.
    [[nodiscard]] virtual std::shared_ptr<AssetMigration> assetMigration() const;
  };
} // namespace Tandel
