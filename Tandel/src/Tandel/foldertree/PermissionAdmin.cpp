// Tandel/foldertree/PermissionAdmin.cpp - canvas and folder permissions on
// behalf of an acting user. The look-up with its check runs on the
// queued-immediate executor, so the permission manager's changes happen
// inside the call on the main thread; their statements and the audit rows go
// on to the database thread. The operation completes only once what it
// changed is stored durably: the entries' rows, and for an owner, a sharing
// flag or a link level, the server index's own store.
#include <Tandel/foldertree/PermissionAdmin.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Async/QueuedImmediateExecutor.hpp>

#include <stdexcept>

namespace Tandel
{
  using NodePtr = std::shared_ptr<ServerNode>;

  /// Shared with the steps of an operation: a look-up added while another
  /// function of the executor runs on this thread waits behind it, and may
  /// then outlive the call.
  class PermissionAdmin::D : public std::enable_shared_from_this<PermissionAdmin::D>
  {
  public:
    // Locked anew in each helper that needs the server, so a step waiting in a future does not
    // keep the server alive. Once it is gone, permissions() and index() throw, and inside a step
    // that becomes a failed future.
    std::weak_ptr<StorageServer> server;
    // Not owned. The constructor sets it right after creating this object, and the steps use it
    // without a null check.
    AuditLog* audit = nullptr;

    /// The permission manager of the running server; throws without one.
    PermissionManager& permissions() const
    {
      // The lock ends with this method, so the reference does not keep the server alive. Each step
      // calls permissions() again instead of capturing the manager, because a step may run later
      // than the call that built it.
      const auto engine = server.lock();
      PermissionManager* manager = engine ? engine->permissionManager() : nullptr;
      if (!manager)
        throw std::runtime_error("Null PermissionManager");
      return *manager;
    }

    /// The server index behind the server's documents; throws without them.
    ServerIndex& index() const
    {
      // The documents are tested before the index is asked for, so the two messages tell which of
      // the two is missing.
      const auto engine = server.lock();
      if (!engine || !engine->documents())
        throw std::runtime_error("Null ServerDocumentsPtr");
      ServerIndex* found = engine->serverIndex();
      if (!found)
        throw std::runtime_error("Null ServerIndex");
      return *found;
    }

    // The future holds a node that is never null and on which the acting user may do `action`, so
    // the steps chained to it neither test the node nor check the permission again. They do rely
    // on the caller having chosen the action that matches the change they make.
    Async::Future<NodePtr> findServerIndexNodeForCanvas(const QByteArray& canvasId, DocumentAction action,
                                                        const ActingUser& acting)
    {
      // Everything is captured by value, and `self` keeps this object alive, because the function
      // may run after the caller's references are gone. Whatever it throws ends up in the future,
      // and the thenValue steps behind it are then skipped, so a refusal reaches neither the
      // manager's setters nor the audit log.
      return Async::via(
        &Async::QueuedImmediateExecutor::instance(), [self = shared_from_this(), canvasId, action, acting] {
          // Comes before the look-up, so a user refused for their state does not learn whether the
          // canvas exists. The result is not used; only a throw can stop the operation here.
          checkUserState(acting.user);
          NodePtr node = self->index().findNodeForCanvas(canvasId);
          if (!node)
            throw NotFoundError("Failed to find canvas " + canvasId.toStdString());
          // A missing canvas has already failed as not found, so this error tells the acting user
          // that the canvas exists but the action is refused.
          if (!self->permissions().isAllowed(acting, action, *node))
            throw PermissionDeniedError(
              QStringLiteral("User is not allowed to %1 this document").arg(documentActionToStr(action)).toStdString());
          return node;
        });
    }

    // The counterpart for folders, with the same order of checks and the same promise of a
    // non-null node. The id is matched by findFolderByName, and a folder action that requires
    // ownership looks at the whole subtree, not just at this folder.
    Async::Future<NodePtr> findFolder(const QByteArray& folderId, FolderAction action, const ActingUser& acting)
    {
      return Async::via(
        &Async::QueuedImmediateExecutor::instance(), [self = shared_from_this(), folderId, action, acting] {
          checkUserState(acting.user);
          NodePtr node = self->index().findFolderByName(folderId);
          if (!node)
            throw NotFoundError("Failed to find folder " + folderId.toStdString());
          if (!self->permissions().isAllowed(acting, action, *node))
            throw PermissionDeniedError(
              QStringLiteral("User is not allowed to %1 for this folder").arg(folderActionToStr(action)).toStdString());
          return node;
        });
    }

    // Both actions are passed, but only the one belonging to `kind` is used. This lets one chain
    // of steps serve canvases and folders, whose actions are separate enumerations.
    Async::Future<NodePtr> find(CanvasOrFolder kind, const QByteArray& id, DocumentAction canvasAction,
                                FolderAction folderAction, const ActingUser& acting)
    {
      return kind == CanvasOrFolder::Canvas ? findServerIndexNodeForCanvas(id, canvasAction, acting)
                                            : findFolder(id, folderAction, acting);
    }

    /// Completes once the writes are durable and, when `attributes` is set
    /// (a node attribute of the server index changed), once the document
    /// store has made its changes so far durable too; fails when either
    /// could not be stored.
    Async::Future<Async::Unit> whenStored(PermissionManager::Writes&& writes, bool attributes) const
    {
      // Handed over first and in every case, so the entries' rows are on their way whether or not
      // the document store has to be waited for too.
      auto stored = permissions().whenStored(std::move(writes));
      if (!attributes)
        return stored;
      // Without a server or a storage there is no document store to wait for, and the result then
      // depends on the entries alone.
      const auto engine = server.lock();
      const std::shared_ptr<DocumentStorage> storage = engine ? engine->db() : nullptr;
      if (!storage)
        return stored;
      const std::shared_ptr<Async::Executor> main = engine->mainThreadExecutor();
      // Asked for now and not after `stored` completes, so that it covers the attribute change the
      // caller has just made on this thread.
      auto durable = storage->whenDurable();
      // Brings the completion back to the main thread's executor, where the caller's next steps
      // may touch the folder tree. thenTry runs for a failure as well, and value() throws it
      // again, so an error passes through; the captures hold the storage and the executor until
      // then.
      if (main)
        durable = std::move(durable).via(main.get()).thenTry([storage, main](Async::Try<Async::Unit>&& result) {
          return std::move(result).value();
        });
      // Waits for both in turn. If the entries fail, their error is the result and the outcome of
      // `durable` is not looked at. The lambda is mutable because it moves the future out of its
      // capture, which works once.
      return std::move(stored).thenValue(
        [durable = std::move(durable)]() mutable -> Async::Future<Async::Unit> { return std::move(durable); });
    }

    /// Sets a user's level; `Owner` transfers the ownership from the current
    /// owner, who keeps an explicit edit entry. True when an attribute of
    /// the node (the owner) changed.
    bool setUserPermission(CanvasOrFolder kind, const QByteArray& id, int32_t userId, Permission level,
                           const NodePtr& node, const ActingUser& acting, PermissionManager::Writes& writes)
    {
      // Runs inside a step after the acting user was checked for the matching action; it makes no
      // check of that user itself. Changed entries are collected in `writes`, and the returned
      // bool becomes the `attributes` argument of whenStored.
      PermissionManager& manager = permissions();
      const QString name = QString::fromUtf8(id);
      const std::optional<int> owner = node->intAttributeValue("owner");
      if (level != Permission::Owner)
      {
        // The owner attribute outranks a user entry in PermissionManager::explicitPermission, so a
        // lower entry for the owner would have no effect. With owner 7, setting View for user 7
        // throws, while setting it for user 9 goes on.
        if (owner && *owner == userId)
          throw PermissionDeniedError(QStringLiteral("Can't set %1 permissions for the %2 owner")
                                        .arg(permissionToStr(level), kind == CanvasOrFolder::Canvas
                                                                       ? QStringLiteral("canvas")
                                                                       : QStringLiteral("folder"))
                                        .toStdString());
        // Only a change the manager reports is audited. False is returned either way, since an
        // entry is a row of its own and no attribute of the node.
        if (manager.setUserPermissionOverride(userId, node, level, &writes))
          audit->logSetPermission(acting, kind, name, UserOrGroup::User, userId, permissionToStr(level));
        return false;
      }
      // Without an owner, or when the user already owns the node, nothing
      // is to be transferred.
      if (!owner || *owner == userId)
        return false;
      // The previous owner is given Edit before the attribute moves on. For a transfer from user 7
      // to user 9 this stores Edit for 7, then sets the owner to 9, and the audit log gets both
      // events in that order.
      if (manager.setUserPermissionOverride(*owner, node, Permission::Edit, &writes))
        audit->logSetPermission(acting, kind, name, UserOrGroup::User, *owner, permissionToStr(Permission::Edit));
      // True is returned only after this succeeded, so the caller waits for the document store
      // exactly when the owner attribute has changed.
      if (!manager.setOwner(userId, node))
        return false;
      audit->logSetPermission(acting, kind, name, UserOrGroup::User, userId, permissionToStr(Permission::Owner));
      return true;
    }

    // The level goes to the manager as it is: unlike for a user, `Owner` has no special path here
    // and no ownership is transferred. The action required is the same for every level.
    Async::Future<Async::Unit> setGroupPermission(CanvasOrFolder kind, const QByteArray& id, int32_t groupId,
                                                  Permission level, const ActingUser& acting)
    {
      return find(kind, id, DocumentAction::EditSettings, FolderAction::EditPermissions, acting)
        .thenValue([self = shared_from_this(), kind, id, groupId, level, acting](NodePtr&& node) {
          // Lives only in this step and is moved into whenStored, which ties the operation's
          // completion to the rows of this change and not to those of others.
          PermissionManager::Writes writes;
          if (self->permissions().setGroupPermissionOverride(groupId, node, level, &writes))
            self->audit->logSetPermission(acting, kind, QString::fromUtf8(id), UserOrGroup::Group, groupId,
                                          permissionToStr(level));
          // Called even if nothing changed; the audit event depends on the change, the waiting
          // does not. False, because a group entry touches no attribute of the node.
          return self->whenStored(std::move(writes), false);
        });
    }

    // Serves users and groups alike; `holder` decides which table `holderId` refers to, so user 5
    // and group 5 are not mixed up. Clearing requires the same actions as setting a level below
    // `Owner`.
    Async::Future<Async::Unit> clearPermission(CanvasOrFolder kind, UserOrGroup holder, const QByteArray& id,
                                               int32_t holderId, const ActingUser& acting)
    {
      return find(kind, id, DocumentAction::EditSettings, FolderAction::EditPermissions, acting)
        .thenValue([self = shared_from_this(), kind, holder, id, holderId, acting](NodePtr&& node) {
          PermissionManager& manager = self->permissions();
          PermissionManager::Writes writes;
          const bool changed = holder == UserOrGroup::User
                                 ? manager.clearUserPermissionOverride(holderId, node, &writes)
                                 : manager.clearGroupPermissionOverride(holderId, node, &writes);
          // Clearing an entry that the manager does not report as changed still succeeds, but
          // leaves no audit event.
          if (changed)
            self->audit->logClearPermission(acting, kind, QString::fromUtf8(id), holder, holderId);
          return self->whenStored(std::move(writes), false);
        });
    }

    // Uses an action of its own, which requires ownership, and not EditSettings, which editors may
    // hold. Otherwise an editor could change the very flag that limits editors.
    Async::Future<Async::Unit> setEditorsCanShare(CanvasOrFolder kind, const QByteArray& id, bool flag,
                                                  const ActingUser& acting)
    {
      return find(kind, id, DocumentAction::SetEditorsCanShare, FolderAction::SetEditorsCanShare, acting)
        .thenValue([self = shared_from_this(), kind, id, flag, acting](NodePtr&& node) {
          // An unchanged flag completes at once, with no audit event and no wait for the store.
          if (!self->permissions().setEditorsCanShare(flag, node))
            return Async::makeFuture();
          self->audit->logSetEditorsCanChange(acting, kind, QString::fromUtf8(id), flag);
          // The flag is an attribute of the node and makes no entry rows, hence the empty writes
          // and the wait for the document store.
          return self->whenStored({}, true);
        });
    }
  };

  // The private object must be made with make_shared, because its steps call shared_from_this().
  PermissionAdmin::PermissionAdmin(std::weak_ptr<StorageServer> server, AuditLog& auditLog) : m_d(std::make_shared<D>())
  {
    m_d->server = std::move(server);
    m_d->audit = &auditLog;
  }

  // Steps still pending hold their own reference to the private object, so they can finish after
  // this one is destroyed.
  PermissionAdmin::~PermissionAdmin() = default;

  // For canvases ViewSettings is decided by visibility, not by a level comparison. The permissions
  // are computed in the step that follows the check and returned by value, so the result is a
  // snapshot.
  Async::Future<ResourcePermissions> PermissionAdmin::canvasPermissions(const QByteArray& canvasId,
                                                                        const ActingUser& acting)
  {
    return m_d->findServerIndexNodeForCanvas(canvasId, DocumentAction::ViewSettings, acting)
      .thenValue([d = m_d](NodePtr&& node) { return d->permissions().effectivePermissions(*node); });
  }

  // ViewPermissions takes View on an ordinary folder but ownership on the trash folder and on
  // folders inside it.
  Async::Future<ResourcePermissions> PermissionAdmin::folderPermissions(const QByteArray& folderId,
                                                                        const ActingUser& acting)
  {
    return m_d->findFolder(folderId, FolderAction::ViewPermissions, acting).thenValue([d = m_d](NodePtr&& node) {
      return d->permissions().effectivePermissions(*node);
    });
  }

  // Yields `None` for a canvas that has no link level set.
  Async::Future<Permission> PermissionAdmin::canvasLinkPermission(const QByteArray& canvasId, const ActingUser& acting)
  {
    return m_d->findServerIndexNodeForCanvas(canvasId, DocumentAction::ViewSettings, acting)
      .thenValue([d = m_d](NodePtr&& node) { return d->permissions().canvasLinkPermission(*node); });
  }

  // Requires EditSettings, so an editor may change the link level as long as editors can share;
  // otherwise it takes the owner. An unchanged level completes at once without an audit event.
  Async::Future<Async::Unit> PermissionAdmin::setCanvasLinkPermission(const QByteArray& canvasId, Permission level,
                                                                      const ActingUser& acting)
  {
    return m_d->findServerIndexNodeForCanvas(canvasId, DocumentAction::EditSettings, acting)
      .thenValue([d = m_d, canvasId, level, acting](NodePtr&& node) {
        if (!d->permissions().setCanvasLinkPermission(level, node))
          return Async::makeFuture();
        d->audit->logSetCanvasLinkPermission(acting, QString::fromUtf8(canvasId), permissionToStr(level));
        return d->whenStored({}, true);
      });
  }

  Async::Future<Async::Unit> PermissionAdmin::setCanvasUserPermission(int32_t userId, const QByteArray& canvasId,
                                                                      Permission level, const ActingUser& acting)
  {
    // A transfer needs its own action: EditSettings may be satisfied by Edit, and with it an
    // editor could make themselves the owner.
    const DocumentAction action =
      level == Permission::Owner ? DocumentAction::ChangeOwner : DocumentAction::EditSettings;
    return m_d->findServerIndexNodeForCanvas(canvasId, action, acting)
      .thenValue([d = m_d, userId, canvasId, level, acting](NodePtr&& node) {
        PermissionManager::Writes writes;
        const bool owner = d->setUserPermission(CanvasOrFolder::Canvas, canvasId, userId, level, node, acting, writes);
        // `owner` is true only after a transfer, so setting View or Edit waits for the entry rows
        // alone.
        return d->whenStored(std::move(writes), owner);
      });
  }

  Async::Future<Async::Unit> PermissionAdmin::setFolderUserPermission(int32_t userId, const QByteArray& folderId,
                                                                      Permission level, const ActingUser& acting)
  {
    // ChangeOwner is stricter for folders: it is refused for the root, a home folder, the
    // templates folder and anything in the trash, and elsewhere a user who is not an admin must
    // own the folder with no other owner below it.
    const FolderAction action = level == Permission::Owner ? FolderAction::ChangeOwner : FolderAction::EditPermissions;
    return m_d->findFolder(folderId, action, acting)
      .thenValue([d = m_d, userId, folderId, level, acting](NodePtr&& node) {
        PermissionManager::Writes writes;
        const bool owner = d->setUserPermission(CanvasOrFolder::Folder, folderId, userId, level, node, acting, writes);
        return d->whenStored(std::move(writes), owner);
      });
  }

  // The public methods take the holder's id first, the private ones the canvas or folder id. Their
  // types differ, so a mix-up does not compile.
  Async::Future<Async::Unit> PermissionAdmin::setCanvasGroupPermission(int32_t groupId, const QByteArray& canvasId,
                                                                       Permission level, const ActingUser& acting)
  {
    return m_d->setGroupPermission(CanvasOrFolder::Canvas, canvasId, groupId, level, acting);
  }

  Async::Future<Async::Unit> PermissionAdmin::setFolderGroupPermission(int32_t groupId, const QByteArray& folderId,
                                                                       Permission level, const ActingUser& acting)
  {
    return m_d->setGroupPermission(CanvasOrFolder::Folder, folderId, groupId, level, acting);
  }

  // The kind of node and the kind of holder are fixed by these four clear methods; all else is
  // shared.
  Async::Future<Async::Unit> PermissionAdmin::clearCanvasUserPermission(int32_t userId, const QByteArray& canvasId,
                                                                        const ActingUser& acting)
  {
    return m_d->clearPermission(CanvasOrFolder::Canvas, UserOrGroup::User, canvasId, userId, acting);
  }

  Async::Future<Async::Unit> PermissionAdmin::clearCanvasGroupPermission(int32_t groupId, const QByteArray& canvasId,
                                                                         const ActingUser& acting)
  {
    return m_d->clearPermission(CanvasOrFolder::Canvas, UserOrGroup::Group, canvasId, groupId, acting);
  }

  Async::Future<Async::Unit> PermissionAdmin::clearFolderUserPermission(int32_t userId, const QByteArray& folderId,
                                                                        const ActingUser& acting)
  {
    return m_d->clearPermission(CanvasOrFolder::Folder, UserOrGroup::User, folderId, userId, acting);
  }

  Async::Future<Async::Unit> PermissionAdmin::clearFolderGroupPermission(int32_t groupId, const QByteArray& folderId,
                                                                         const ActingUser& acting)
  {
    return m_d->clearPermission(CanvasOrFolder::Folder, UserOrGroup::Group, folderId, groupId, acting);
  }

  Async::Future<Async::Unit> PermissionAdmin::setCanvasEditorsCanShare(const QByteArray& canvasId, bool flag,
                                                                       const ActingUser& acting)
  {
    return m_d->setEditorsCanShare(CanvasOrFolder::Canvas, canvasId, flag, acting);
  }

  Async::Future<Async::Unit> PermissionAdmin::setFolderEditorsCanShare(const QByteArray& folderId, bool flag,
                                                                       const ActingUser& acting)
  {
    return m_d->setEditorsCanShare(CanvasOrFolder::Folder, folderId, flag, acting);
  }
} // namespace Tandel
