// Callory/canvas/WidgetUpdate.cpp - item updates from a PATCH body.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

namespace Callory
{
  void WidgetTreeModel::setWidgetImpl(int requestId, Fabrel::CanvasItem&, const std::type_index&, const VariantMap&)
  {
    m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }
} // namespace Callory
