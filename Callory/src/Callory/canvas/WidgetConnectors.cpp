// Callory/canvas/WidgetConnectors.cpp - creating and updating connectors.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

namespace Callory
{
  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::createConnector(const VariantMap&)
  {
    return Async::makeFuture<Fabrel::CanvasElement*>(
      RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }
  void WidgetTreeModel::setConnector(int requestId, Fabrel::Connector&, const VariantMap&)
  {
    m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }
} // namespace Callory
