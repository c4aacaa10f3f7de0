// Callory/clients/ClientStateModelPrivate.hpp - the client state model's
// state, shared by its sources: the documents it tracks and the workspace
// patch (ClientStateModel.cpp), and the element operations
// (ClientStateElements.cpp).
#pragma once

#include <Callory/clients/ClientStateModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Attrix/Node.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <typeindex>
#include <vector>

namespace Tandel
{
  class DocumentConnection;
  class DocumentInfo;
  class Documents;
} // namespace Tandel

namespace Fabrel
{
  class Workspace;
}

namespace Callory
{
  namespace ClientStateDetail
  {
    /// One subscription to one workspace. `workspace` is cleared when the
    /// workspace goes, so that a new node at the same address is never taken
    /// for it; the record stays until the core unsubscribes the request.
    struct WorkspaceSubscription
    {
      const Tandel::DocumentConnection* connection = nullptr;
      const Fabrel::Workspace* workspace = nullptr;
    };

    /// The state listener on one open document's list entry.
    struct StateWatch
    {
      std::weak_ptr<Tandel::DocumentInfo> info;
      uint32_t listener = 0;
    };

    /// The demangled name of an element class, for refusals.
    [[nodiscard]] QString typeName(const std::type_index& type);
  } // namespace ClientStateDetail

  class ClientStateModel::D
  {
  public:
    D(ClientStateModel& m, Callory& c, std::shared_ptr<ConnectionOwner> o, const Tandel::User& u, const QString& id)
      : model(m), client(c), connectionOwner(std::move(o)), actingUser(u), clientId(id)
    {
      connection = connectionOwner ? connectionOwner->connection() : nullptr;
      documents = connection ? connection->documents() : nullptr;
    }

    ~D()
    {
      // Listeners first, so that closing the documents below notifies nobody.
      lifeToken.reset();
      for (auto& [documentId, watch] : stateWatches)
        if (const auto info = watch.info.lock())
          info->onStateChanged.removeListener(watch.listener);
      listenerHolder.reset();
    }

    ClientStateModel& model;
    Callory& client;
    std::shared_ptr<ConnectionOwner> connectionOwner;
    Tandel::User actingUser;
    QString clientId;
    std::shared_ptr<Tandel::ClientToServerConnection> connection;
    std::shared_ptr<Tandel::Documents> documents;
    /// Held weakly by the listeners on document roots and entries, and by
    /// the continuations: they do nothing once the model is gone.
    std::shared_ptr<int> lifeToken = std::make_shared<int>(0);
    /// Owns every attribute and event listener of the model.
    std::unique_ptr<Attrix::Node> listenerHolder = std::make_unique<Attrix::Node>();
    std::map<int, ClientStateDetail::WorkspaceSubscription> elementSubscriptions;
    std::set<int> listSubscribers;
    /// The watched workspaces and their last known "workspace-index".
    std::map<const Fabrel::Workspace*, int> workspaceIndexes;
    /// The open client-state documents of the client, by document id.
    std::map<QByteArray, std::shared_ptr<Tandel::DocumentConnection>> clientStates;
    std::map<QByteArray, ClientStateDetail::StateWatch> stateWatches;
    bool ready = false;
    /// Element operations that arrived before `ready`, in arrival order.
    std::vector<std::function<void()>> waiting;

    void whenReady(std::function<void()> work)
    {
      if (ready)
        work();
      else
        waiting.push_back(std::move(work));
    }

    void becomeReady()
    {
      ready = true;
      std::vector<std::function<void()>> run = std::move(waiting);
      waiting.clear();
      for (auto& work : run)
        work();
    }

    void start();
    void onDocumentAdded(const QByteArray& documentId);
    void onDocumentRemoved(const QByteArray& documentId);
    void onDocumentStateChanged(const QByteArray& documentId);
    void onClientStateAdded(const std::shared_ptr<Tandel::DocumentConnection>& document);
    void onClientStateRemoved(const std::shared_ptr<Tandel::DocumentConnection>& document);
    void watchWorkspace(Fabrel::Workspace* workspace);
    void onWorkspaceAdded(Fabrel::Workspace* workspace);
    void onWorkspaceChanged(Fabrel::Workspace* workspace);
    void onWorkspaceRemoved(const Fabrel::Workspace* workspace);
    [[nodiscard]] std::vector<Fabrel::Workspace*> getWorkspaces() const;
    [[nodiscard]] Fabrel::Workspace* findWorkspace(int requestId, const QString& elementId) const;
    [[nodiscard]] bool isClientDocument(const Tandel::DocumentInfo& info) const;
    void setWorkspace(int requestId, Fabrel::Workspace* workspace, const VariantMap& parameters);
    void sendToListSubscribers(const QJsonArray& array)
    {
      for (const int requestId : listSubscribers)
        client.sendUniqueJson(requestId, array);
    }
  };
} // namespace Callory
