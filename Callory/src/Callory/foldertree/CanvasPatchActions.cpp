// Callory/foldertree/CanvasPatchActions.cpp - the patch actions of a canvas
// (rename, move, copy, demo state, permissions). Not built yet: every call
// answers code 2 "Not implemented".
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>

namespace Callory
{
  void CanvasListModel::D::setDocument(const Request& request, const QString&, const VariantMap&)
  {
    client.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }
} // namespace Callory
