// Callory/clients/ClientStateElements.cpp - the element operations of the
// client state model: workspace, video input and video output lists and
// reads, the workspace subscriptions, the dispatch of workspace actions and
// output patches, and the refusals of the element kinds and
// operations a client state does not serve.
#include <Callory/clients/ClientStateModelPrivate.hpp>

#include <Callory/clients/ClientEntry.hpp>

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QJsonObject>

namespace Callory
{
  QString ClientStateDetail::typeName(const std::type_index& type)
  {
    return QString::fromUtf8(Torvik::StringUtils::demangle(type.name()));
  }

  namespace ClientStateDetail
  {
    enum class Kind
    {
      Workspace,
      Video,
      Other,
    };

    Kind kindOf(const std::type_index& type)
    {
      if (type == std::type_index(typeid(Fabrel::Workspace)))
        return Kind::Workspace;
      if (type == std::type_index(typeid(Fabrel::VideoOutputSink2)) ||
          type == std::type_index(typeid(Fabrel::VideoInput)))
        return Kind::Video;
      return Kind::Other;
    }

    void answerUnsupported(Callory& client, int requestId, const std::type_index& type)
    {
      client.sendErrorStatus(
        requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
        QStringLiteral("Client state doesn't support operations on element type %1").arg(typeName(type)));
    }

    void answerNotImplemented(Callory& client, int requestId)
    {
      client.sendErrorStatus(requestId, ERR_CODE_NOT_IMPLEMENTED, QStringLiteral("Not implemented"));
    }

    /// Runs a read; an exception that escapes it is answered with code 1.
    void guarded(Callory& client, int requestId, const std::function<void()>& work)
    {
      try
      {
        work();
      }
      catch (const std::exception& error)
      {
        client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QString::fromUtf8(error.what()));
      }
    }

    /// Serves a read of `type`: `workspaces` for the workspace kind, `video`
    /// with true for video inputs and false for outputs (code 2 "Not
    /// implemented" without one: subscriptions to them are not offered),
    /// the refusal for any other kind; an escaping exception is answered
    /// with code 1.
    void serve(Callory& client, int requestId, const std::type_index& type, const std::function<void()>& workspaces,
               const std::function<void(bool input)>& video = {})
    {
      guarded(client, requestId, [&] {
        switch (kindOf(type))
        {
        case Kind::Workspace:
          return workspaces();
        case Kind::Video:
          if (!video)
            return answerNotImplemented(client, requestId);
          return video(type == std::type_index(typeid(Fabrel::VideoInput)));
        case Kind::Other:
          return answerUnsupported(client, requestId, type);
        }
      });
    }

    /// The JSON of every workspace that has one, in list order.
    QJsonArray workspaceArray(const std::vector<Fabrel::Workspace*>& workspaces)
    {
      QJsonArray array;
      for (const Fabrel::Workspace* workspace : workspaces)
        if (const std::optional<QJsonObject> json = ClientStateModel::serializeWorkspace(workspace))
          array.append(*json);
      return array;
    }
  } // namespace ClientStateDetail

  void ClientStateModel::getElementList(const Request& request, const std::type_index& elementType, const VariantMap&)
  {
    m_d->whenReady([this, requestId = request.requestId, elementType] {
      ClientStateDetail::serve(
        m_d->client, requestId, elementType,
        [&] { m_d->client.sendJson(requestId, ClientStateDetail::workspaceArray(m_d->getWorkspaces())); },
        [&](bool input) { m_d->getVideoList(requestId, input); });
    });
  }

  void ClientStateModel::subscribeElementList(const Request& request, const std::type_index& elementType,
                                              const VariantMap&)
  {
    m_d->whenReady([this, requestId = request.requestId, elementType] {
      ClientStateDetail::serve(m_d->client, requestId, elementType, [&] {
        m_d->client.sendUniqueJson(requestId, ClientStateDetail::workspaceArray(m_d->getWorkspaces()));
        m_d->listSubscribers.insert(requestId);
      });
    });
  }

  void ClientStateModel::unsubscribe(int requestId)
  {
    if (m_d->listSubscribers.erase(requestId) != 0)
      return;
    m_d->elementSubscriptions.erase(requestId);
  }

  bool ClientStateModel::getElement(const Request& request, const std::type_index& elementType,
                                    const QString& elementId, const VariantMap&)
  {
    m_d->whenReady([this, requestId = request.requestId, elementType, elementId] {
      ClientStateDetail::serve(
        m_d->client, requestId, elementType,
        [&] {
          const Fabrel::Workspace* workspace = m_d->findWorkspace(requestId, elementId);
          if (!workspace)
            return;
          // A workspace without a JSON form is not listed either.
          if (const std::optional<QJsonObject> json = serializeWorkspace(workspace))
            m_d->client.sendJson(requestId, *json);
          else
            m_d->client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace not found"));
        },
        [&](bool input) { m_d->getVideoElement(requestId, input, elementId); });
    });
    return true;
  }

  void ClientStateModel::subscribeElement(const Request& request, const std::type_index& elementType,
                                          const QString& elementId, const VariantMap&)
  {
    m_d->whenReady([this, requestId = request.requestId, elementType, elementId] {
      ClientStateDetail::serve(m_d->client, requestId, elementType, [&] {
        Fabrel::Workspace* workspace = m_d->findWorkspace(requestId, elementId);
        if (!workspace)
          return;
        const std::optional<QJsonObject> json = serializeWorkspace(workspace);
        if (!json)
        {
          m_d->client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace not found"));
          return;
        }
        m_d->client.sendUniqueJson(requestId, *json);
        if (m_d->elementSubscriptions.contains(requestId))
          return;
        // Normally watched since it was added; a workspace of a document
        // that opened before the model was ready is watched from now on.
        if (!m_d->workspaceIndexes.contains(workspace))
          m_d->watchWorkspace(workspace);
        const std::shared_ptr<Tandel::DocumentConnection> document = workspace->documentConnection();
        m_d->elementSubscriptions.emplace(requestId,
                                          ClientStateDetail::WorkspaceSubscription{document.get(), workspace});
      });
    });
  }

  void ClientStateModel::getAsset(const Request& request, const std::type_index&, const QString&)
  {
    m_d->client.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                QStringLiteral("Client state doesn't support assets"));
  }

  void ClientStateModel::createElement(const Request& request, const std::type_index&, const VariantMap&)
  {
    m_d->client.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                QStringLiteral("Client state doesn't support creation of new elements"));
  }

  void ClientStateModel::setElement(const Request& request, const std::type_index& elementType,
                                    const QString& elementId, const VariantMap& parameters)
  {
    m_d->whenReady([this, requestId = request.requestId, elementType, elementId, parameters] {
      if (elementType == std::type_index(typeid(Fabrel::VideoOutputSink2)))
      {
        m_d->setVideoOutput(requestId, elementId, parameters);
        return;
      }
      if (ClientStateDetail::kindOf(elementType) != ClientStateDetail::Kind::Workspace)
      {
        ClientStateDetail::answerUnsupported(m_d->client, requestId, elementType);
        return;
      }
      const Action action = parseAction(parameters);
      if (action == Action::None)
      {
        m_d->client.sendErrorStatus(
          requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
          QStringLiteral("Unknown action %1").arg(parameters.value(QStringLiteral("action")).toString()));
        return;
      }
      Fabrel::Workspace* workspace = m_d->findWorkspace(requestId, elementId);
      if (!workspace)
        return;
      const std::shared_ptr<Tandel::DocumentConnection> document = workspace->documentConnection();
      const std::shared_ptr<Tandel::DocumentInfo> info = document ? document->documentInfo() : nullptr;
      const std::optional<ClientEntry> entry = info ? readClientEntry(*info) : std::nullopt;
      if (!entry || entry->readOnly)
      {
        m_d->client.sendErrorStatus(requestId, ERR_CODE_FORBIDDEN, QStringLiteral("Client is read-only"));
        return;
      }
      if (action == Action::SetWorkspace)
        m_d->setWorkspace(requestId, workspace, parameters);
      else
        m_d->openCanvas(requestId, workspace, parameters);
    });
  }

  void ClientStateModel::deleteElement(const Request& request, const std::type_index&, const QString&,
                                       const VariantMap&)
  {
    m_d->client.sendErrorStatus(request.requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                QStringLiteral("Client state doesn't support deletion of elements"));
  }
} // namespace Callory
