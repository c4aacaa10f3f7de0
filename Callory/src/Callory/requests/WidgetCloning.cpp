// Callory/requests/WidgetCloning.cpp - the copy of an item (widget) of one
// canvas into another, the clone branch of an element creation: both canvases
// are opened for the requesting user (the source first, so a source the user
// may not open never opens the destination), both must be canvas models, and
// the destination's model makes the copy and answers. Main thread only.
#include <Callory/base/RestapiError.hpp>
#include <Callory/canvas/WidgetTreeModel.hpp>
#include <Callory/core/CalloryPrivate.hpp>
#include <Callory/core/ConnectionOwner.hpp>
#include <Callory/core/TraceText.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Tandel/accounts/User.hpp>

#include <Torvik/log/Trace.hpp>

namespace Callory
{
  Async::Future<Async::Unit> Callory::cloneWidget(Request request, DocumentLocator destination,
                                                  const VariantMap& parameters, std::shared_ptr<ConnectionOwner> owner,
                                                  const Tandel::UserAndToken& user)
  {
    const QString sourceCanvasId = parameters.value(QStringLiteral("source_canvas_id")).toString();
    const QString sourceWidgetId = parameters.value(QStringLiteral("source_widget_id")).toString();
    if (sourceCanvasId.isEmpty() || sourceWidgetId.isEmpty())
      return Async::makeFuture<Async::Unit>(
        RestapiError(QStringLiteral("source_canvas_id and source_widget_id are required"), ERR_CODE_BAD_REQUEST));
    Torvik::Trace::trace("Callory", Torvik::Trace::DEBUG,
                         "Callory::cloneWidget # requestId: %d source canvas: %s, widget: %s -> dest canvas: %s",
                         request.requestId, traceText(sourceCanvasId).constData(),
                         traceText(sourceWidgetId).constData(), traceText(destination.docId).constData());

    const int requestId = request.requestId;
    // Each step belongs to this object: once it is gone, nothing more runs
    // and nothing is answered.
    const std::weak_ptr<int> alive = m_d->listenerToken;
    const auto answerFailure = [this, alive, requestId](const Async::ExceptionWrapper& error) {
      if (!alive.expired())
        sendErrorStatus(requestId, error);
    };
    const Tandel::User actingUser = user.user;
    return subscribeDocument(owner, actingUser, sourceCanvasId, GCI_CANVAS)
      .thenValue([this, alive, request = std::move(request), destination = std::move(destination), parameters, owner,
                  actingUser, sourceWidgetId,
                  answerFailure](std::shared_ptr<DocumentModel>&& source) mutable -> Async::Future<Async::Unit> {
        if (alive.expired())
          return Async::makeFuture();
        // The destination's own failures are answered on its chain, so the
        // chain returned here completes normally and is not answered again.
        return subscribeDocument(std::move(owner), actingUser, destination.docId, destination.docType)
          .thenValue([this, alive, request = std::move(request), source = std::move(source), sourceWidgetId,
                      parameters](const std::shared_ptr<DocumentModel>& target) {
            if (alive.expired())
              return;
            auto* sourceCanvas = dynamic_cast<WidgetTreeModel*>(source.get());
            auto* targetCanvas = dynamic_cast<WidgetTreeModel*>(target.get());
            if (!sourceCanvas || !targetCanvas)
              return sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                     QStringLiteral("Failed to access canvas documents"));
            targetCanvas->cloneWidgetFromSource(request, sourceCanvas, sourceWidgetId, parameters);
          })
          .thenError(answerFailure);
      })
      .thenError(answerFailure);
  }
} // namespace Callory
