// Tandel/foldertree/PermissionAdmin.hpp - the permissions of canvases and
// folders administered on behalf of an acting user: reading a node's
// effective permissions and link permission, setting and clearing user and
// group entries, ownership transfer and the editors-can-share flag.
//
// Every operation checks the acting user's state, finds the node in the
// server index and asks the permission manager whether the acting user may
// do the action, all synchronously on the calling thread (the main thread,
// which owns the folder tree), so it sees the tree as it is at the call.
// Each change the permission manager reports writes one audit event; a
// refusal changes nothing and writes nothing. Every failure arrives inside
// the returned future.
#pragma once

#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class AuditLog;
  class ServerNode;
  class StorageServer;
  struct ActingUser;

  class PermissionAdmin
  {
  public:
    /// The audit log belongs to the same server and outlives the object.
    PermissionAdmin(std::weak_ptr<StorageServer> server, AuditLog& auditLog);
    ~PermissionAdmin();
    PermissionAdmin(const PermissionAdmin&) = delete;
    PermissionAdmin& operator=(const PermissionAdmin&) = delete;

    [[nodiscard]] Async::Future<ResourcePermissions> canvasPermissions(const QByteArray& canvasId,
                                                                       const ActingUser& acting);
    [[nodiscard]] Async::Future<ResourcePermissions> folderPermissions(const QByteArray& folderId,
                                                                       const ActingUser& acting);
    [[nodiscard]] Async::Future<Permission> canvasLinkPermission(const QByteArray& canvasId, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> setCanvasLinkPermission(const QByteArray& canvasId, Permission level,
                                                                     const ActingUser& acting);
    /// `Owner` transfers the ownership: the previous owner keeps edit.
    [[nodiscard]] Async::Future<Async::Unit> setCanvasUserPermission(int32_t userId, const QByteArray& canvasId,
                                                                     Permission level, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> setFolderUserPermission(int32_t userId, const QByteArray& folderId,
                                                                     Permission level, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> setCanvasGroupPermission(int32_t groupId, const QByteArray& canvasId,
                                                                      Permission level, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> setFolderGroupPermission(int32_t groupId, const QByteArray& folderId,
                                                                      Permission level, const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> clearCanvasUserPermission(int32_t userId, const QByteArray& canvasId,
                                                                       const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> clearCanvasGroupPermission(int32_t groupId, const QByteArray& canvasId,
                                                                        const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> clearFolderUserPermission(int32_t userId, const QByteArray& folderId,
                                                                       const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> clearFolderGroupPermission(int32_t groupId, const QByteArray& folderId,
                                                                        const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> setCanvasEditorsCanShare(const QByteArray& canvasId, bool flag,
                                                                      const ActingUser& acting);
    [[nodiscard]] Async::Future<Async::Unit> setFolderEditorsCanShare(const QByteArray& folderId, bool flag,
                                                                      const ActingUser& acting);

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
} // namespace Tandel
