// Tandel/documents/StorageServer.cpp - the answers of a server that lacks what is asked
// for, and the destructors of the small interfaces.
#include <Tandel/documents/StorageServer.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentHandlerInterface.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerDocumentSubscriber.hpp>

#include <Async/Executor.hpp>

#include <QtCore/QString>

namespace Tandel
{
  // Supplies the fallback behaviour of four interfaces, so that an implementation overrides only
  // what it really has. Lookups answer null or an empty value, notifications do nothing, and
  // operations that return a future complete at once. Two functions do more: whenDurable() goes
  // through the storage executor, and pushToDocumentHandlers() walks whatever documentHandlers()
  // returns, so overriding that one lookup is enough to make pushes arrive.
  StorageServer::~StorageServer() = default;
  DocumentStorage::~DocumentStorage() = default;
  DocumentHandlerInterface::~DocumentHandlerInterface() = default;
  ServerDocumentSubscriber::~ServerDocumentSubscriber() = default;

  void DocumentStorage::removeDocumentFromRAM(DocumentPtr) {}
  DocumentStorage::Done DocumentStorage::persistReferencedAssets(const QByteArray&, const std::vector<QByteArray>&)
  {
    // The future is already complete, so a caller that chains on it continues without waiting for
    // any storage work.
    return Async::makeFuture();
  }

  DocumentStorage::Done DocumentStorage::whenDurable()
  {
    // Completion is tied to the executor: the future finishes only after the empty function has
    // run there. With no executor there is nothing to wait behind, so it is complete at once.
    Async::Executor* executor = storageExecutor();
    if (!executor)
      return Async::makeFuture();
    return Async::via(executor, [] {});
  }

  DocumentStorage::Done DocumentStorage::reserveNewDocument(DocumentPtr) { return Async::makeFuture(); }

  // Exposes the same executor that whenDurable() uses, but as const, so callers can compare it and
  // cannot queue work through it.
  const Async::Executor* DocumentStorage::storageThread() const { return storageExecutor(); }

  bool DocumentStorage::stepMeansDurable() const { return false; }

  // An empty optional means that no count is kept, which a caller can tell apart from a count of
  // 0.
  std::optional<uint64_t> DocumentStorage::handedResults() const { return std::nullopt; }

  DocumentStorage::SaveFailures DocumentStorage::saveFailures() const { return {}; }

  const Settings& StorageServer::settings() const
  {
    // Returned by reference, so the object must outlive the call; the static is built once, on
    // first use, and shared by every server that doesn't override this.
    static const Settings defaults;
    return defaults;
  }

  std::shared_ptr<Async::Executor> StorageServer::mainThreadExecutor() const { return nullptr; }

  const Wendrel::TypeRegistry* StorageServer::typeRegistry() const { return nullptr; }

  std::shared_ptr<ServerDocuments> StorageServer::documents() const { return nullptr; }

  std::shared_ptr<DocumentStorage> StorageServer::db() const { return nullptr; }

  std::shared_ptr<AssetStorage> StorageServer::assetStorage() const { return nullptr; }

  QList<std::shared_ptr<DocumentHandlerInterface>> StorageServer::documentHandlers() const { return {}; }

  void StorageServer::pushToDocumentHandlers(const std::function<void(DocumentHandlerInterface&)>& push) const
  {
    // The list is a copy: a handler may come or go while it is called.
    for (const auto& handler : documentHandlers())
    {
      // Null entries are skipped, and the list's shared pointer keeps a handler alive until its
      // push returns. An exception from `push` ends the loop, leaving later handlers without the
      // push.
      if (handler)
        push(*handler);
    }
  }

  const std::shared_ptr<Async::Executor>& StorageServer::passwordExecutor() const
  {
    // The return type is a reference to a shared pointer, so even "none" needs a lasting object;
    // returning nullptr directly would leave the caller with a dangling reference.
    static const std::shared_ptr<Async::Executor> none;
    return none;
  }

  const std::shared_ptr<SqlConnection>& StorageServer::sqlConnection() const
  {
    static const std::shared_ptr<SqlConnection> none;
    return none;
  }

  void StorageServer::auditCanvasDemoState(const ActingUser&, const QString&, bool) {}

  ServerIndex* StorageServer::serverIndex() const { return nullptr; }

  std::shared_ptr<ServerNode> StorageServer::canvasEntry(const QByteArray&) const { return nullptr; }

  UserManager* StorageServer::userManager() const { return nullptr; }

  PermissionManager* StorageServer::permissionManager() const { return nullptr; }

  bool StorageServer::isInternalServer() const { return false; }

  bool StorageServer::useCanvasPasswords() const { return false; }

  std::shared_ptr<AssetMigration> StorageServer::assetMigration() const { return nullptr; }

  RefusalThrottle* StorageServer::refusalThrottle() { return nullptr; }

  DocumentQuota* StorageServer::documentQuota() { return nullptr; }

  ServerDocumentOperator::~ServerDocumentOperator() = default;
  void ServerDocumentOperator::addedToDocument(std::shared_ptr<ServerDocument>) {}
  bool ServerDocumentOperator::permitDocumentConnection(ClientConnection&, std::shared_ptr<StorageServer>, QString&)
  {
    // Admits every connection unless overridden, and leaves the QString argument untouched.
    return true;
  }
  void ServerDocumentOperator::connectionAdded(ServerDocumentSubscriber*) {}
  void ServerDocumentOperator::connectionRemoved(ServerDocumentSubscriber*) {}
  void ServerDocumentOperator::rootNodeUpdated() {}
  void ServerDocumentOperator::childNodeAdded(const std::shared_ptr<ServerNode>&, const std::shared_ptr<ServerNode>&) {}
  void ServerDocumentOperator::nodeParentChanged(const std::shared_ptr<ServerNode>&, const std::shared_ptr<ServerNode>&)
  {
  }
  void ServerDocumentOperator::nodeDeleted(const std::shared_ptr<ServerNode>&) {}
  void ServerDocumentOperator::nodeGuidRecreated(const std::shared_ptr<ServerNode>&, const QByteArray&) {}
} // namespace Tandel
