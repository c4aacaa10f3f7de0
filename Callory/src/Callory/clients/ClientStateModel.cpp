// Callory/clients/ClientStateModel.cpp - the client state model: the
// client's open client-state documents, the watched workspaces and their
// notifications, the workspace JSON object and the workspace patch.
#include <Callory/clients/ClientStateModel.hpp>
#include <Callory/clients/ClientStateModelPrivate.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/base/RequestValues.hpp>
#include <Callory/clients/ClientEntry.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/documents/VideoInput.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/elements/Element.hpp>

#include <Async/Collect.hpp>
#include <Async/Future.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <vector>

namespace Callory
{
  namespace ClientStateDetail
  {
    /// The workspace attributes whose changes are pushed, in this order.
    constexpr const char* WatchedAttributes[] = {
      "size",
      "location",
      "pinned",
      "canvas-id",
      "canvas-size",
      "workspace-name",
      "view-location",
      "view-scale",
      "info-panel-visible",
      "workspace-state",
      "workspace-index",
      "user-email",
      "server-id",
    };

    QJsonObject sizeJson(float width, float height)
    {
      return QJsonObject{{QStringLiteral("width"), double(width)}, {QStringLiteral("height"), double(height)}};
    }

    QJsonObject deletedWorkspace(int index)
    {
      return QJsonObject{{QStringLiteral("index"), index}, {QStringLiteral("state"), QStringLiteral("deleted")}};
    }

    /// The workspaces directly under a document's root, in child order.
    std::vector<Fabrel::Workspace*> rootWorkspaces(const Tandel::DocumentConnection& document)
    {
      std::vector<Fabrel::Workspace*> out;
      for (const auto& child : document.documentRoot().attributes())
        if (auto* workspace = dynamic_cast<Fabrel::Workspace*>(child.second))
          out.push_back(workspace);
      return out;
    }


    /// A patch member as a boolean: a JSON boolean as it is, a number when
    /// not 0, a text unless empty, "0" or "false" (any case); else false.
    bool patchBool(const QVariant& value)
    {
      switch (value.userType())
      {
      case QMetaType::Bool:
        return value.toBool();
      case QMetaType::Double:
      case QMetaType::Int:
      case QMetaType::LongLong:
      case QMetaType::UInt:
      case QMetaType::ULongLong:
        return value.toDouble() != 0;
      case QMetaType::QString:
      {
        const QString text = value.toString();
        return !text.isEmpty() && text != QLatin1String("0") &&
               text.compare(QLatin1String("false"), Qt::CaseInsensitive) != 0;
      }
      default:
        return false;
      }
    }

    /// A patch member as text: a string as it is, a number or boolean as its
    /// text; else empty.
    QString patchText(const QVariant& value)
    {
      switch (value.userType())
      {
      case QMetaType::QString:
      case QMetaType::Bool:
      case QMetaType::Double:
      case QMetaType::Int:
      case QMetaType::LongLong:
      case QMetaType::UInt:
      case QMetaType::ULongLong:
        return value.toString();
      default:
        return QString();
      }
    }

  } // namespace ClientStateDetail


  bool ClientStateModel::D::isClientDocument(const Tandel::DocumentInfo& info) const
  {
    if (info.documentType() != Fabrel::ClientState::documentType())
      return false;
    const std::optional<ClientEntry> entry = readClientEntry(info);
    return entry && entry->id == clientId;
  }

  void ClientStateModel::D::start()
  {
    if (!documents)
    {
      ready = true;
      return;
    }
    documents->eventAddListenerBd("document-added", listenerHolder.get(), [this](Torvik::BinaryData& payload) {
      payload.rewind();
      QByteArray documentId;
      if (payload.readString(documentId))
        onDocumentAdded(documentId);
    });
    documents->eventAddListenerBd("document-removed", listenerHolder.get(), [this](Torvik::BinaryData& payload) {
      payload.rewind();
      QByteArray documentId;
      if (payload.readString(documentId))
        onDocumentRemoved(documentId);
    });
    std::vector<Async::Future<std::shared_ptr<Tandel::DocumentConnection>>> opening;
    std::vector<QByteArray> openingIds;
    for (const std::shared_ptr<Tandel::DocumentInfo>& listed :
         documents->documentsByType(Fabrel::ClientState::documentType()))
    {
      if (!listed || listed->documentState() == Tandel::DocumentStateArchived || !isClientDocument(*listed))
        continue;
      const std::shared_ptr<Tandel::DocumentInfo> info = documents->findDocumentInfoById(listed->documentId());
      if (!info)
        continue;
      openingIds.push_back(info->documentId());
      opening.push_back(connection->subscribeDocument(info, QString(), Tandel::DocumentPasswordMain, true));
    }
    if (opening.empty())
    {
      ready = true;
      return;
    }
    // The hold keeps the core from collecting the model while it waits.
    model.gcAddRef();
    (void)Async::collectAll(opening).thenValue(
      [this, life = std::weak_ptr<int>(lifeToken),
       openingIds](std::vector<Async::Try<std::shared_ptr<Tandel::DocumentConnection>>> opened) {
        if (life.expired())
          return;
        // The waiting operations may hold the last references to the model.
        const std::shared_ptr<ClientStateModel> self = model.weak_from_this().lock();
        for (size_t i = 0; i < opened.size(); ++i)
        {
          if (!opened[i].hasValue() || !opened[i].value())
            continue;
          clientStates.insert_or_assign(openingIds[i], opened[i].value());
          onClientStateAdded(opened[i].value());
        }
        becomeReady();
        model.gcRelease();
      });
  }

  void ClientStateModel::D::onDocumentAdded(const QByteArray& documentId)
  {
    const std::shared_ptr<Tandel::DocumentInfo> info = documents->findDocumentInfoById(documentId);
    if (!info || !isClientDocument(*info))
      return;
    model.gcAddRef();
    (void)connection->subscribeDocument(info, QString(), Tandel::DocumentPasswordMain, true)
      .thenTry([this, life = std::weak_ptr<int>(lifeToken),
                documentId](Async::Try<std::shared_ptr<Tandel::DocumentConnection>> opened) {
        if (life.expired())
          return;
        if (opened.hasValue() && opened.value())
        {
          const bool known = clientStates.contains(documentId);
          clientStates.insert_or_assign(documentId, opened.value());
          if (ready && !known)
            onClientStateAdded(opened.value());
        }
        model.gcRelease();
      });
  }

  void ClientStateModel::D::onDocumentRemoved(const QByteArray& documentId)
  {
    const auto found = clientStates.find(documentId);
    if (!ready || found == clientStates.end())
      return;
    const std::shared_ptr<Tandel::DocumentConnection> document = found->second;
    onClientStateRemoved(document);
    clientStates.erase(documentId);
  }

  void ClientStateModel::D::onDocumentStateChanged(const QByteArray& documentId)
  {
    const auto found = clientStates.find(documentId);
    if (found == clientStates.end())
      return;
    const std::shared_ptr<Tandel::DocumentConnection> document = found->second;
    const std::shared_ptr<Tandel::DocumentInfo> info = documents->findDocumentInfoById(documentId);
    if (info && info->documentState() == Tandel::DocumentStateArchived)
      onClientStateRemoved(document);
    clientStates.erase(documentId);
  }

  void ClientStateModel::D::onClientStateAdded(const std::shared_ptr<Tandel::DocumentConnection>& document)
  {
    if (const std::shared_ptr<Tandel::DocumentInfo> info = document->documentInfo())
    {
      const QByteArray documentId = info->documentId();
      if (!stateWatches.contains(documentId))
      {
        const uint32_t listener =
          info->onStateChanged.addListener(std::weak_ptr<void>(lifeToken), [this, documentId](Tandel::DocumentState) {
            onDocumentStateChanged(documentId);
          });
        stateWatches.emplace(documentId, ClientStateDetail::StateWatch{info, listener});
      }
    }
    for (Fabrel::Workspace* workspace : ClientStateDetail::rootWorkspaces(*document))
      onWorkspaceAdded(workspace);
    document->documentRoot().onAttributeAdded().addListener(
      std::weak_ptr<void>(lifeToken), [this](Attrix::Attribute* added) {
        if (auto* workspace = dynamic_cast<Fabrel::Workspace*>(added))
          onWorkspaceAdded(workspace);
      });
  }

  void ClientStateModel::D::onClientStateRemoved(const std::shared_ptr<Tandel::DocumentConnection>& document)
  {
    for (auto& [requestId, subscription] : elementSubscriptions)
    {
      if (subscription.connection != document.get() || !subscription.workspace)
        continue;
      client.sendUniqueJson(requestId,
                            ClientStateDetail::deletedWorkspace(subscription.workspace->workspaceIndex.value()));
      client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace not found"));
      subscription.workspace = nullptr;
    }
    QJsonArray removed;
    for (Fabrel::Workspace* workspace : ClientStateDetail::rootWorkspaces(*document))
    {
      removed.append(ClientStateDetail::deletedWorkspace(workspace->workspaceIndex.value()));
      // Announced here once: when the replica is torn down later, its
      // workspaces are not reported a second time.
      for (const char* name : ClientStateDetail::WatchedAttributes)
        if (Attrix::Attribute* attribute = workspace->attribute(name))
          attribute->removeListener(listenerHolder.get(), Attrix::Attribute::CHANGE_ROLE);
      workspace->removeListener(listenerHolder.get(), Attrix::Attribute::DELETE_ROLE);
      workspaceIndexes.erase(workspace);
    }
    const bool last = clientStates.size() == 1;
    for (const int requestId : listSubscribers)
    {
      client.sendUniqueJson(requestId, removed);
      if (last)
        client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND,
                               QStringLiteral("Client %1 has gone offline").arg(clientId));
    }
  }

  void ClientStateModel::D::watchWorkspace(Fabrel::Workspace* workspace)
  {
    for (const char* name : ClientStateDetail::WatchedAttributes)
    {
      Attrix::Attribute* attribute = workspace->attribute(name);
      if (!attribute)
      {
        Torvik::Trace::trace("Callory", Torvik::Trace::ERROR,
                             "ClientStateModel::subscribeProperties # Workspace hast no attribute %s", name);
        continue;
      }
      attribute->addListener(
        listenerHolder.get(), [this, workspace] { onWorkspaceChanged(workspace); }, Attrix::Attribute::CHANGE_ROLE);
    }
    workspace->addListener(
      listenerHolder.get(), [this, workspace] { onWorkspaceRemoved(workspace); }, Attrix::Attribute::DELETE_ROLE);
    workspaceIndexes[workspace] = workspace->workspaceIndex.value();
  }

  void ClientStateModel::D::onWorkspaceAdded(Fabrel::Workspace* workspace)
  {
    // A workspace is watched once: a second registration would report each
    // removal twice (and the second time as an unknown workspace).
    if (workspaceIndexes.contains(workspace))
      return;
    watchWorkspace(workspace);
    if (const std::optional<QJsonObject> json = serializeWorkspace(workspace))
      sendToListSubscribers(QJsonArray{*json});
  }

  void ClientStateModel::D::onWorkspaceChanged(Fabrel::Workspace* workspace)
  {
    if (const std::optional<QJsonObject> json = serializeWorkspace(workspace))
    {
      sendToListSubscribers(QJsonArray{*json});
      for (const auto& [requestId, subscription] : elementSubscriptions)
        if (subscription.workspace == workspace)
          client.sendUniqueJson(requestId, *json);
    }
    workspaceIndexes[workspace] = workspace->workspaceIndex.value();
  }

  void ClientStateModel::D::onWorkspaceRemoved(const Fabrel::Workspace* workspace)
  {
    // Runs while the node is being destroyed: only its address is used.
    const auto found = workspaceIndexes.find(workspace);
    if (found == workspaceIndexes.end())
    {
      Torvik::Trace::error("Unknown Fabrel::Workspace node %p", static_cast<const void*>(workspace));
      return;
    }
    const QJsonObject removed = ClientStateDetail::deletedWorkspace(found->second);
    workspaceIndexes.erase(found);
    sendToListSubscribers(QJsonArray{removed});
    for (auto& [requestId, subscription] : elementSubscriptions)
    {
      if (subscription.workspace != workspace)
        continue;
      client.sendUniqueJson(requestId, removed);
      client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace not found"));
      subscription.workspace = nullptr;
    }
  }

  std::vector<Fabrel::Workspace*> ClientStateModel::D::getWorkspaces() const
  {
    std::vector<Fabrel::Workspace*> out;
    for (const auto& [documentId, document] : clientStates)
      for (Fabrel::Workspace* workspace : ClientStateDetail::rootWorkspaces(*document))
        out.push_back(workspace);
    std::sort(out.begin(), out.end(), [](const Fabrel::Workspace* a, const Fabrel::Workspace* b) {
      const int ia = a->workspaceIndex.value();
      const int ib = b->workspaceIndex.value();
      if (ia != ib)
        return ia < ib;
      return a->location.value().x < b->location.value().x;
    });
    return out;
  }

  Fabrel::Workspace* ClientStateModel::D::findWorkspace(int requestId, const QString& elementId) const
  {
    bool ok = false;
    const int index = elementId.toInt(&ok, 10);
    if (!ok)
    {
      client.sendErrorStatus(requestId, ERR_CODE_BAD_REQUEST, QStringLiteral("Workspace id is not integer"));
      return nullptr;
    }
    for (Fabrel::Workspace* workspace : getWorkspaces())
      if (workspace->workspaceIndex.value() == index)
        return workspace;
    client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace not found"));
    return nullptr;
  }

  ClientStateModel::ClientStateModel(Callory& client, std::shared_ptr<ConnectionOwner> owner,
                                     const Tandel::User& actingUser, const QString& clientId)
    : m_d(std::make_unique<D>(*this, client, std::move(owner), actingUser, clientId))
  {
    m_d->start();
  }

  ClientStateModel::~ClientStateModel() = default;

  std::optional<QJsonObject> ClientStateModel::serializeWorkspace(const Fabrel::Workspace* workspace)
  {
    if (!workspace)
      return std::nullopt;
    const QString state = workspace->workspaceState.value();
    const int index = workspace->workspaceIndex.value();
    const Geomi::Vector2f location = workspace->location.value();
    const Geomi::SizeT<float> size = workspace->size.value();
    // Strict comparisons: a component that is not a number passes.
    if (state.isEmpty() || index < 0 || location.x < 0 || location.y < 0 || size.width < 0 || size.height < 0)
      return std::nullopt;
    QJsonObject object;
    object.insert(QStringLiteral("index"), index);
    object.insert(QStringLiteral("size"), ClientStateDetail::sizeJson(size.width, size.height));
    object.insert(QStringLiteral("pinned"), workspace->pinned.value());
    object.insert(QStringLiteral("location"),
                  QJsonObject{{QStringLiteral("x"), double(location.x)}, {QStringLiteral("y"), double(location.y)}});
    object.insert(QStringLiteral("canvas_id"), workspace->canvasId.value());
    const Geomi::SizeT<float> canvasSize = workspace->canvasSize.value();
    if (state == QLatin1String("open") && canvasSize.width > 0 && canvasSize.height > 0)
      object.insert(QStringLiteral("canvas_size"), ClientStateDetail::sizeJson(canvasSize.width, canvasSize.height));
    object.insert(QStringLiteral("workspace_name"), workspace->workspaceName.value());
    object.insert(QStringLiteral("info_panel_visible"), workspace->infoPanelVisible.value());
    // The canvas region the whole workspace shows, in canvas units (single precision).
    const float scale = workspace->viewScale.value();
    const Geomi::Vector2f view = workspace->viewLocation.value();
    const float x = (view.x * -1.0f) / scale;
    const float y = (view.y * -1.0f) / scale;
    const float width = ((view.x - size.width) * -1.0f) / scale - x;
    const float height = ((view.y - size.height) * -1.0f) / scale - y;
    if (std::isfinite(double(width)) && std::isfinite(double(height)))
      object.insert(QStringLiteral("view_rectangle"), QJsonObject{{QStringLiteral("x"), double(x)},
                                                                  {QStringLiteral("y"), double(y)},
                                                                  {QStringLiteral("width"), double(width)},
                                                                  {QStringLiteral("height"), double(height)}});
    object.insert(QStringLiteral("state"), QStringLiteral("normal"));
    object.insert(QStringLiteral("user"), workspace->userEmail.value());
    object.insert(QStringLiteral("server_id"), workspace->serverId.value());
    object.insert(QStringLiteral("workspace_state"), state);
    return object;
  }

  ClientStateModel::Action ClientStateModel::parseAction(const VariantMap& parameters)
  {
    const auto found = parameters.find(QStringLiteral("action"));
    if (found == parameters.end())
      return Action::None;
    const QString action = found->toString();
    if (action == QLatin1String("set_workspace"))
      return Action::SetWorkspace;
    if (action == QLatin1String("open_canvas"))
      return Action::OpenCanvas;
    return Action::None;
  }

  std::optional<std::pair<float, Geomi::Vector2f>>
  ClientStateModel::getViewRectangle(const Fabrel::Workspace* workspace, const VariantMap& parameters)
  {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    const QString key = QStringLiteral("view_rectangle");
    const Geomi::Vector2f corner = vector2Value(parameters, key, Geomi::Vector2f(nan, nan));
    const Geomi::SizeT<float> extent = sizeValue(parameters, key, Geomi::SizeT<float>(nan, nan));
    if (!std::isfinite(corner.x) || !std::isfinite(corner.y) || !std::isfinite(extent.width) ||
        !std::isfinite(extent.height))
      return std::nullopt;
    const Geomi::SizeT<float> size = workspace->size.value();
    if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < 0 || size.height < 0)
    {
      Torvik::Trace::error("Fabrle::Workspace has no valid workspace size");
      return std::nullopt;
    }
    const Geomi::SizeT<float> canvas = workspace->canvasSize.value();
    if (!std::isfinite(canvas.width) || !std::isfinite(canvas.height) || canvas.width < 0 || canvas.height < 0)
    {
      Torvik::Trace::error("Fabrel::Workspace has no valid canvas size information");
      return std::nullopt;
    }
    float width = extent.width < 0 ? 0.0f : std::min(canvas.width, extent.width);
    const float height = extent.height < 0 ? 0.0f : std::min(canvas.height, extent.height);
    // The clamped width and height themselves are compared, not their ratios.
    if (!(width > height))
      width = (size.width / size.height) * height;
    const float scale = size.width / width;
    // A zero extent (or a workspace of zero size) gives no usable view:
    // writing it would leave the workspace showing nothing.
    if (!std::isfinite(scale) || scale <= 0)
    {
      Torvik::Trace::error("ClientStateModel::getViewRectangle # The view rectangle gives no usable view scale");
      return std::nullopt;
    }
    return std::make_pair(scale, Geomi::Vector2f((corner.x * -1.0f) * scale, (corner.y * -1.0f) * scale));
  }

  void ClientStateModel::D::setWorkspace(int requestId, Fabrel::Workspace* workspace, const VariantMap& parameters)
  {
    std::optional<bool> pinned;
    if (const auto found = parameters.find(QStringLiteral("pinned")); found != parameters.end())
      if (const bool value = ClientStateDetail::patchBool(*found); value != workspace->pinned.value())
        pinned = value;
    std::optional<QString> name;
    if (const auto found = parameters.find(QStringLiteral("workspace_name")); found != parameters.end())
      if (QString value = ClientStateDetail::patchText(*found); value != workspace->workspaceName.value())
        name = std::move(value);
    std::optional<std::pair<float, Geomi::Vector2f>> view = getViewRectangle(workspace, parameters);
    if (view)
    {
      constexpr float tolerance = 1.1920928955078125e-07f;
      const Geomi::Vector2f current = workspace->viewLocation.value();
      const bool same = view->first == workspace->viewScale.value() &&
                        std::fabs(view->second.x - current.x) <= tolerance &&
                        std::fabs(view->second.y - current.y) <= tolerance;
      if (same)
        view.reset();
    }
    std::optional<bool> infoPanel;
    if (const auto found = parameters.find(QStringLiteral("info_panel_visible")); found != parameters.end())
      if (const bool value = ClientStateDetail::patchBool(*found); value != workspace->infoPanelVisible.value())
        infoPanel = value;

    const std::weak_ptr<Attrix::Node> weakWorkspace = workspace->sharedPtr();
    const auto answer = [this, requestId, weakWorkspace] {
      const std::shared_ptr<Attrix::Node> node = weakWorkspace.lock();
      if (!node)
      {
        client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace has gone"));
        return;
      }
      const std::optional<QJsonObject> json = serializeWorkspace(static_cast<const Fabrel::Workspace*>(node.get()));
      if (!json)
      {
        client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR, QStringLiteral("Invalid workspace object"));
        return;
      }
      client.sendJson(requestId, *json);
    };
    if (!pinned && !name && !view && !infoPanel)
    {
      answer();
      return;
    }
    const std::shared_ptr<Tandel::DocumentConnection> document = workspace->documentConnection();
    if (!document)
    {
      client.sendErrorStatus(requestId, ERR_CODE_NOT_FOUND, QStringLiteral("Workspace has gone"));
      return;
    }
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction transaction(*document);
      if (pinned)
        transaction.setAttributeValue(workspace->pinned, *pinned);
      if (name)
        transaction.setAttributeValue(workspace->workspaceName, *name);
      if (view)
      {
        transaction.setAttributeValue(workspace->viewScale, view->first);
        transaction.setAttributeValue(workspace->viewLocation, view->second);
      }
      if (infoPanel)
        transaction.setAttributeValue(workspace->infoPanelVisible, *infoPanel);
      committed = transaction.commit();
    }
    // The hold keeps the core from collecting the model until the answer is sent.
    model.gcAddRef();
    (void)std::move(committed).thenTry(
      [this, requestId, answer, life = std::weak_ptr<int>(lifeToken)](Async::Try<Async::Unit> result) {
        if (life.expired())
          return;
        if (result.hasException())
        {
          const std::exception* error = result.exception().get_exception<std::exception>();
          client.sendErrorStatus(requestId, ERR_CODE_INTERNAL_SERVER_ERROR,
                                 error ? QString::fromUtf8(error->what())
                                       : QStringLiteral("Failed to change the workspace"));
        }
        else
        {
          answer();
        }
        model.gcRelease();
      });
  }

  void ClientStateModel::setActingUser(const Tandel::User& user) { m_d->actingUser = user; }

  const Tandel::User& ClientStateModel::actingUser() const { return m_d->actingUser; }

  QString ClientStateModel::docId() const { return m_d->clientId; }

  QByteArray ClientStateModel::docType() const { return Fabrel::ClientState::documentType(); }

  bool ClientStateModel::hasUploadingAssets() const { return false; }

  bool ClientStateModel::hasBeenArchived() const { return m_d->ready && m_d->clientStates.empty(); }

  bool ClientStateModel::hasSubscribers() const
  {
    return !m_d->listSubscribers.empty() || !m_d->elementSubscriptions.empty();
  }

  bool ClientStateModel::hasSubscriber(int requestId) const
  {
    return m_d->listSubscribers.contains(requestId) || m_d->elementSubscriptions.contains(requestId);
  }

  std::set<int> ClientStateModel::subscribers() const
  {
    std::set<int> out = m_d->listSubscribers;
    for (const auto& [requestId, subscription] : m_d->elementSubscriptions)
      out.insert(requestId);
    return out;
  }
} // namespace Callory
