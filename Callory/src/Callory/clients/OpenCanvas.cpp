// Callory/clients/OpenCanvas.cpp - opening a canvas on a workspace of a
// display client: the request becomes the command "canvas:server:user" in
// the workspace's `command`, which the display client carries out. The
// engine checks the command's form and the workspace's owner rule; a canvas
// of this server must be one the acting user's folder tree shows.
#include <Callory/clients/ClientStateModelPrivate.hpp>

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/serverindex/ServerIndex.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/actions/ServerActionAttributeChangeHandlers.hpp>

#include <Async/ExceptionWrapper.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

namespace Callory
{
  namespace OpenCanvasDetail
  {
    /// A request member as text: a string as it is, a number or boolean as
    /// its text; else empty.
    QString memberText(const VariantMap& parameters, const QString& key)
    {
      const auto found = parameters.find(key);
      if (found == parameters.end())
        return QString();
      switch (found->userType())
      {
      case QMetaType::QString:
      case QMetaType::Bool:
      case QMetaType::Double:
      case QMetaType::Int:
      case QMetaType::LongLong:
      case QMetaType::UInt:
      case QMetaType::ULongLong:
        return found->toString();
      default:
        return QString();
      }
    }

    /// Whether the engine would take the command: a canvas id, and no ":"
    /// inside any of its three parts. A command it refuses needs no lookup:
    /// the engine's refusal is the answer.
    bool isWellFormed(const Tandel::ClientStateChangeHandler::Command& command)
    {
      return !command.canvasId.isEmpty() && !command.canvasId.contains(':') &&
             !command.userEmail.contains(QLatin1Char(':')) && !command.serverId.contains(QLatin1Char(':'));
    }

    /// The server-index document the acting user's connection lists as
    /// active; null when none.
    std::shared_ptr<Tandel::DocumentInfo> activeServerIndex(const Tandel::Documents& documents)
    {
      for (const std::shared_ptr<Tandel::DocumentInfo>& info :
           documents.documentsByType(Fabrel::ServerIndex::documentType()))
        if (info && info->documentState() == Tandel::DocumentStateActiveAutosave)
          return info;
      return nullptr;
    }

    std::string whatOf(const Async::ExceptionWrapper& error, const char* otherwise)
    {
      const std::exception* exception = error.get_exception<std::exception>();
      return exception ? exception->what() : otherwise;
    }
  } // namespace OpenCanvasDetail

  void ClientStateModel::D::openCanvas(int requestId, Fabrel::Workspace* workspace, const VariantMap& parameters)
  {
    if (!parameters.contains(QStringLiteral("canvas_id")))
    {
      client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("canvas_id is mandatory"));
      return;
    }
    Tandel::ClientStateChangeHandler::Command command;
    command.canvasId = OpenCanvasDetail::memberText(parameters, QStringLiteral("canvas_id")).toUtf8();
    command.userEmail = OpenCanvasDetail::memberText(parameters, QStringLiteral("user_email"));
    command.serverId = OpenCanvasDetail::memberText(parameters, QStringLiteral("server_id"));
    // The engine's own text form, which its command parser (the display
    // client's side) reads back field by field.
    const QString text = Tandel::ClientStateChangeHandler::formatCommand(command);
    const std::weak_ptr<Attrix::Node> weakWorkspace = workspace->sharedPtr();

    // Writes the command once the canvas has passed the check below; answers.
    auto write = [this, requestId, weakWorkspace, text] {
      const std::shared_ptr<Attrix::Node> node = weakWorkspace.lock();
      auto* target = static_cast<Fabrel::Workspace*>(node.get());
      const std::shared_ptr<Tandel::DocumentConnection> document = target ? target->documentConnection() : nullptr;
      if (!document)
      {
        client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace has gone"));
        return;
      }
      Async::Future<Async::Unit> committed = Async::makeFuture();
      try
      {
        Tandel::NodeTransaction transaction(*document);
        transaction.setAttributeValue(target->command, text);
        committed = transaction.commit();
      }
      catch (...)
      {
        committed = Async::makeFuture<Async::Unit>(Async::ExceptionWrapper(std::current_exception()));
      }
      model.gcAddRef();
      (void)std::move(committed).thenTry(
        [this, requestId, life = std::weak_ptr<int>(lifeToken)](Async::Try<Async::Unit> result) {
          if (life.expired())
            return;
          if (result.hasException())
            client.sendErrorStatus(
              requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
              QString::fromStdString(OpenCanvasDetail::whatOf(result.exception(), "Failed to write the command")));
          else
            client.sendOkStatus(requestId);
          model.gcRelease();
        });
    };

    // A canvas of another server cannot be looked up here; the display
    // client asks that server. A canvas of this server is sent only when the
    // acting user's folder tree shows it, so that nobody can have a display
    // open a canvas id they were never given.
    const bool local = command.serverId.isEmpty() || command.serverId == client.server().serverId();
    if (!local || !OpenCanvasDetail::isWellFormed(command))
    {
      write();
      return;
    }
    const std::shared_ptr<Tandel::DocumentInfo> indexInfo =
      documents ? OpenCanvasDetail::activeServerIndex(*documents) : nullptr;
    if (!indexInfo || !connection)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                           "ClientStateModel::openCanvas # The acting user's connection lists no active server index");
      client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                             QStringLiteral("The folder tree is not available"));
      return;
    }
    model.gcAddRef();
    (void)connection->subscribeDocument(indexInfo, QString(), Tandel::DocumentPasswordMain, true)
      .thenTry([this, requestId, write, canvasId = command.canvasId,
                life = std::weak_ptr<int>(lifeToken)](Async::Try<std::shared_ptr<Tandel::DocumentConnection>> opened) {
        if (life.expired())
          return;
        if (opened.hasException() || !opened.value())
        {
          client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 opened.hasException() ? QString::fromStdString(OpenCanvasDetail::whatOf(
                                                           opened.exception(), "The folder tree could not be opened"))
                                                       : QStringLiteral("The folder tree could not be opened"));
          model.gcRelease();
          return;
        }
        // Kept open while the model lives: later requests find it at once.
        serverIndex = opened.value();
        const Fabrel::ServerIndex* index = Fabrel::ServerIndex::root(serverIndex->documentRoot());
        if (!index || !index->findByCanvasId(canvasId))
          client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                                 QStringLiteral("Canvas %1 was not found").arg(QString::fromUtf8(canvasId)));
        else
          write();
        model.gcRelease();
      });
  }
} // namespace Callory
