// Callory/foldertree/CanvasPermissions.cpp - the permission reads and
// subscriptions of a canvas. The reads are not built yet and answer code 2
// "Not implemented", so no permission subscription can exist; the change
// notice sends the permissions JSON of the entry.
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/ResourcePermissions.hpp>
#include <Callory/core/Callory.hpp>

#include <Fabrel/serverindex/CanvasEntry.hpp>

namespace Callory
{
  void CanvasListModel::D::getCanvasPermissions(int requestId, const QString&)
  {
    client.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  void CanvasListModel::D::subscribeCanvasPermissions(const Request& request, const QString&)
  {
    client.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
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
} // namespace Callory
