// Callory/canvas/WidgetBackground.cpp - the canvas background and the colour presets.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

namespace Callory
{
  void WidgetTreeModel::setCanvasBackground(int requestId, Fabrel::CanvasBackground&, const VariantMap&)
  {
    m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }
  Async::Future<Fabrel::CanvasElement*> WidgetTreeModel::uploadBackgroundImage(const VariantMap&)
  {
    return Async::makeFuture<Fabrel::CanvasElement*>(
      RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }
  QJsonValue WidgetTreeModel::colorPresets()
  {
    throw RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED);
  }
  Async::Future<QJsonValue> WidgetTreeModel::setColorPresets(const VariantMap&)
  {
    return Async::makeFuture<QJsonValue>(RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }
  Async::Future<QJsonValue> WidgetTreeModel::resetColorPresetsToServerDefaults()
  {
    return Async::makeFuture<QJsonValue>(RestapiError(QStringLiteral("Not implemented"), ERR_CODE_NOT_IMPLEMENTED));
  }
} // namespace Callory
