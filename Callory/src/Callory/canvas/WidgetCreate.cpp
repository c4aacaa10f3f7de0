// Callory/canvas/WidgetCreate.cpp - creating ordinary canvas items from a request.
#include <Callory/canvas/WidgetTreeModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RestapiError.hpp>
#include <Callory/core/Callory.hpp>

#include <Async/Future.hpp>

#include <QtCore/QJsonValue>

namespace Callory
{
  void WidgetTreeModel::createItemFromRequest(const Request& request, const std::type_index&, const VariantMap&)
  {
    answerNotImplemented(request);
  }
} // namespace Callory
