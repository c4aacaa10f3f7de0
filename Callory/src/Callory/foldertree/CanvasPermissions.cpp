// Callory/foldertree/CanvasPermissions.cpp - the permissions of one canvas:
// reading them (also as a subscription, with a notice on every change of the
// canvas's entry) and changing them, each read and each change one call of
// the engine's permission administration, which checks the acting user's
// rights and applies the change. The engine's refusals reach the caller with
// their texts.
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/ResourcePermissions.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/GarbageCollectable.hpp>
#include <Callory/core/TraceText.hpp>
#include <Callory/foldertree/PermissionCalls.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/foldertree/PermissionAdmin.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Async/Collect.hpp>
#include <Async/Executor.hpp>

#include <Torvik/log/Trace.hpp>

#include <exception>
#include <vector>

namespace Callory
{
  Async::Future<QJsonObject> CanvasListModel::D::getPermissions(const QString& canvasId) const
  {
    Tandel::PermissionAdmin* admin = client.server().permissionAdmin();
    if (!admin)
      return Async::makeFuture<QJsonObject>(
        RestapiError(QStringLiteral("Permissions are not available"), ERR_CODE_INTERNAL_SERVER_ERROR));
    // A read counts the canvas as opened by the caller, so that a level the
    // canvas's link gives is the caller's own.
    const QByteArray id = canvasId.toUtf8();
    Tandel::ActingUser acting(user, QByteArray());
    acting.openedCanvasIds.insert(id);
    return admin->canvasPermissions(id, acting)
      .thenValue([admin, id, acting](Tandel::ResourcePermissions&& permissions) {
        QJsonObject json = serializeResourcePermissions(permissions, 0);
        return admin->canvasLinkPermission(id, acting).thenValue([json](Tandel::Permission link) mutable {
          json.insert(QStringLiteral("link_permission"), permissionName(link));
          return json;
        });
      });
  }

  void CanvasListModel::D::getCanvasPermissions(int requestId, const QString& canvasId)
  {
    getPermissions(canvasId).thenTry([this, requestId, hold = GcLockGuard(this)](Async::Try<QJsonObject>&& result) {
      if (result.hasValue())
        client.sendJson(requestId, std::move(result).value());
      else
        client.sendErrorStatus(requestId, std::move(result).exception());
    });
  }

  void CanvasListModel::D::subscribeCanvasPermissions(const Request& request, const QString& canvasId)
  {
    const int requestId = request.requestId;
    getPermissions(canvasId).thenTry(
      [this, requestId, id = canvasId.toUtf8(), hold = GcLockGuard(this)](Async::Try<QJsonObject>&& result) {
        if (!result.hasValue())
          return client.sendErrorStatus(requestId, std::move(result).exception());
        client.sendUniqueJson(requestId, std::move(result).value());
        subscribeList();
        // A request id keeps the canvas it first subscribed to.
        permissionsSubscribers.emplace(requestId, id);
      });
  }

  void CanvasListModel::D::notifyPermissionSubscribers(const Fabrel::CanvasDocument& entry)
  {
    const QByteArray canvasId = entry.canvasId();
    const CanvasSubscribers permissions = permissionsSubscribers;
    for (const auto& [requestId, subscribed] : permissions)
      if (subscribed == canvasId)
        client.sendUniqueJson(requestId,
                              serializePermissionsWithLink(entry.localEffectivePermissions.value(),
                                                           entry.parsedLinkPermissions(), entry.permissionsDepth()));
  }

  void CanvasListModel::D::setPermissions(const Request& request, const QString& canvasId, const VariantMap& params)
  {
    // The parser throws its refusal out of the call; its future is ready
    // when returned, so the wait does not need the main thread.
    ResourcePermissions permissions;
    try
    {
      permissions = parsePermissions(params).get();
    }
    catch (const std::exception& error)
    {
      return client.sendErrorStatus(request.requestId, ERR_CODE_BAD_REQUEST, QString::fromUtf8(error.what()));
    }
    setPermissions(request, canvasId, permissions);
  }

  void CanvasListModel::D::setPermissions(const Request& request, const QString& canvasId,
                                          const ResourcePermissions& permissions)
  {
    const int requestId = request.requestId;
    if (permissions.users.empty() && permissions.groups.empty() && permissions.removedUsers.empty() &&
        permissions.removedGroups.empty() && !permissions.editorsCanShare && !permissions.linkPermission)
      return getCanvasPermissions(requestId, canvasId);
    Tandel::PermissionAdmin* admin = client.server().permissionAdmin();
    if (!admin)
      return client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                    QStringLiteral("Permissions are not available"));
    const Tandel::ActingUser acting(user, request.remoteAddr);
    const QByteArray id = canvasId.toUtf8();
    std::vector<PermissionCall> calls;
    if (permissions.editorsCanShare)
      calls.push_back({QStringLiteral("editors_can_share"),
                       admin->setCanvasEditorsCanShare(id, *permissions.editorsCanShare, acting)});
    if (permissions.linkPermission)
    {
      // "removed" reads as Nobody, a level the engine refuses for a link; the
      // engine removes link access by the level None (a canvas without the
      // setting reads as None too).
      const Tandel::Permission link = *permissions.linkPermission == Tandel::Permission::Nobody
                                        ? Tandel::Permission::None
                                        : *permissions.linkPermission;
      calls.push_back({QStringLiteral("link_permission"), admin->setCanvasLinkPermission(id, link, acting)});
    }
    for (const auto& [groupId, level] : permissions.groups)
      calls.push_back({QStringLiteral("group %1").arg(groupId),
                       admin->setCanvasGroupPermission(groupId, id, level.permission, acting)});
    for (const auto& [userId, level] : permissions.users)
      calls.push_back(
        {QStringLiteral("user %1").arg(userId), admin->setCanvasUserPermission(userId, id, level.permission, acting)});
    for (const int groupId : permissions.removedGroups)
      calls.push_back(
        {QStringLiteral("group %1").arg(groupId), admin->clearCanvasGroupPermission(groupId, id, acting)});
    for (const int userId : permissions.removedUsers)
      calls.push_back({QStringLiteral("user %1").arg(userId), admin->clearCanvasUserPermission(userId, id, acting)});

    // Logged one by one: beside a change that succeeded the caller sees
    // only the permissions after the change.
    settlePermissionCalls(client, requestId, std::move(calls),
                          "CanvasListModel::setPermissions # canvas " + traceText(canvasId), GcLockGuard(this),
                          [this, requestId, canvasId] { getCanvasPermissions(requestId, canvasId); });
  }
} // namespace Callory
