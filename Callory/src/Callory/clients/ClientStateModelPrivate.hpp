// Callory/clients/ClientStateModelPrivate.hpp - the client state model's
// state, shared by its sources: the documents it tracks and the workspace
// patch (ClientStateModel.cpp), the element operations
// (ClientStateElements.cpp), the video inputs and outputs
// (ClientStateVideo.cpp) and the opening of a canvas (OpenCanvas.cpp).
#pragma once

#include <Callory/clients/ClientStateModel.hpp>

#include <Callory/base/Request.hpp>
#include <Callory/core/Callory.hpp>
#include <Callory/core/ConnectionOwner.hpp>

#include <Attrix/Node.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/connection/DocumentInfo.hpp>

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
  class VideoInput;
  class VideoOutputSink2;
  class Workspace;
} // namespace Fabrel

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
    /// The acting user's server-index document, once open-canvas has
    /// looked a canvas up in it.
    std::shared_ptr<Tandel::DocumentConnection> serverIndex;
    bool ready = false;
    /// Element operations that arrived before `ready`, in arrival order.
    std::vector<std::function<void()>> waiting;

    /// Runs `work` now when ready, else once ready. A waiting operation
    /// holds the model (when it is a shared object): the core may drop its
    /// last reference meanwhile, and the request must still be answered.
    void whenReady(std::function<void()> work)
    {
      if (ready)
      {
        work();
        return;
      }
      waiting.push_back([self = model.weak_from_this().lock(), work = std::move(work)] { work(); });
    }

    /// The caller must hold the model: the waiting operations may hold its
    /// last references, released when this returns.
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
    /// The document reads come from: the one with the smallest document id;
    /// empty when there is none.
    [[nodiscard]] std::shared_ptr<Tandel::DocumentConnection> getROClientState() const;
    /// The document a change of the acting user goes to: the first (by
    /// document id) whose name carries the acting user's id, else the last
    /// one of the guest user (100); empty when there is none.
    [[nodiscard]] std::shared_ptr<Tandel::DocumentConnection> getRWClientState() const;
    /// Every video input (output) anywhere in the document, depth first,
    /// sorted by "source" (by "index"); empty for an empty connection.
    [[nodiscard]] static std::vector<Fabrel::VideoInput*>
    getVideoInputs(const std::shared_ptr<Tandel::DocumentConnection>& document);
    [[nodiscard]] static std::vector<Fabrel::VideoOutputSink2*>
    getVideoOutputs(const std::shared_ptr<Tandel::DocumentConnection>& document);
    /// The list and single reads of video inputs (`input` true) or outputs.
    void getVideoList(int requestId, bool input);
    void getVideoElement(int requestId, bool input, const QString& elementId);
    /// The patch of one video output: a source item and/or the suspended flag.
    void setVideoOutput(int requestId, const QString& elementId, const VariantMap& parameters);
    /// Writes the "open a canvas" command into the workspace's `command`.
    void openCanvas(int requestId, Fabrel::Workspace* workspace, const VariantMap& parameters);
    void sendToListSubscribers(const QJsonArray& array)
    {
      for (const int requestId : listSubscribers)
        client.sendUniqueJson(requestId, array);
    }
  };
} // namespace Callory
