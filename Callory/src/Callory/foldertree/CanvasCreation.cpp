// Callory/foldertree/CanvasCreation.cpp - creating a canvas entry in a folder
// of the acting user's server-index replica, and deleting a canvas to the
// trash (or erasing it when it lies in one) through the folder library.
#include <Callory/foldertree/CanvasListModelPrivate.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>

namespace Callory
{
  void CanvasListModel::D::createDocument(const Request& request, const VariantMap&)
  {
    client.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }

  void CanvasListModel::D::deleteDocument(const Request& request, const QString&, const VariantMap&)
  {
    client.sendErrorStatus(request.requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }
} // namespace Callory
