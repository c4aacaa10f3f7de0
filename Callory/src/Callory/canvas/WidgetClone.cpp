// Callory/canvas/WidgetClone.cpp - copying an item of another canvas (or this one) into this canvas.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

namespace Callory
{
  void WidgetTreeModel::cloneWidgetFromSource(const Request& request, WidgetTreeModel*, const QString&,
                                              const VariantMap&)
  {
    answerNotImplemented(request);
  }
} // namespace Callory
