// Callory/canvas/WidgetAnnotations.cpp - creating and updating annotations.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

namespace Callory
{
  void WidgetTreeModel::createAnnotationFromRequest(const Request& request, const VariantMap&)
  {
    answerNotImplemented(request);
  }
  void WidgetTreeModel::setAnnotation(int requestId, Fabrel::Annotation&, const VariantMap&)
  {
    m_callory.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
  }
} // namespace Callory
