// Callory/foldertree/CanvasListModelPrivate.hpp - the private part of the
// canvas list model, shared by its sources: CanvasListModel.cpp (list, read,
// preview, subscriptions and change notices), CanvasCreation.cpp (creating
// and deleting canvases), CanvasPatchActions.cpp (the patch actions) and
// CanvasPermissions.cpp (the permission reads, subscriptions and notices).
//
// Main thread only. Every continuation that answers later holds this part
// with a garbage-collection hold (GcLockGuard) until it has answered.
#pragma once

#include <Callory/foldertree/CanvasInfo.hpp>
#include <Callory/foldertree/CanvasListModel.hpp>

#include <Tandel/accounts/User.hpp>

#include <Attrix/Node.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>

#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Fabrel
{
  class CanvasDocument;
  class ServerIndex;
} // namespace Fabrel

namespace Tandel
{
  class DocumentConnection;
  class DocumentInfo;
} // namespace Tandel

namespace Tessary
{
  class ServerIndexRootFolder;
}

namespace Callory
{
  struct ResourcePermissions;

  class CanvasListModel::D : public DocumentListModel, public Attrix::Node
  {
  public:
    /// Request id to the canvas id (UTF-8) it is subscribed to: one entry per
    /// request id; the subscribers of one canvas are the entries with its id.
    using CanvasSubscribers = std::map<int, QByteArray>;

    D(Callory& client, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& actingUser,
      std::shared_ptr<ServerIndexModel> serverIndexModel, Tandel::AuthHandler* authHandler);
    /// Stops listening first (also when it never listened).
    ~D() override;

    // DocumentListModel
    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getDocumentList(const Request& request, const VariantMap& query) override;
    void subscribeDocumentList(const Request& request, const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getDocument(const Request& request, const QString& canvasId, const VariantMap& query) override;
    void subscribeDocument(const Request& request, const QString& canvasId, const VariantMap& query) override;
    /// POST /api/v1/canvases (CanvasCreation.cpp).
    void createDocument(const Request& request, const VariantMap& parameters) override;
    /// PATCH of a canvas and the POSTs on its copy, move, save, restore and
    /// permissions paths; dispatches the "permissions" action itself
    /// (CanvasPatchActions.cpp).
    void setDocument(const Request& request, const QString& canvasId, const VariantMap& params) override;
    /// DELETE of a canvas: to the trash, or erased when it lies in one
    /// (CanvasCreation.cpp).
    void deleteDocument(const Request& request, const QString& canvasId, const VariantMap& query) override;

    /// The acting user's server-index replica; null once it is gone.
    [[nodiscard]] Fabrel::ServerIndex* serverIndex() const;
    /// The record of one entry (not deleted, in_trash set).
    [[nodiscard]] CanvasInfo canvasInfo(const Fabrel::CanvasDocument& entry) const;
    /// The records of every canvas of the replica (trashed ones included), by
    /// name and then folder id, both compared by UTF-16 code units.
    [[nodiscard]] std::vector<CanvasInfo> canvasList() const;
    /// The canvas JSON of one canvas. A canvas not in the replica is
    /// subscribed once through the acting user's connection and looked up
    /// again; not found: code 3 "Canvas %1 was not found".
    [[nodiscard]] Async::Future<QJsonObject> canvasInfoFuture(const QString& canvasId);
    /// {"msg": the local path of the preview file}; code 3 when the canvas
    /// is unknown or has no local preview file.
    [[nodiscard]] Async::Future<QJsonObject> previewFuture(const QString& canvasId) const;
    /// Sends the entry's canvas JSON with `sendJson`.
    void sendCanvas(int requestId, const Fabrel::CanvasDocument& entry);

    /// Starts listening to the server index unless any subscriber set is
    /// non-empty; call it before inserting a subscription.
    void subscribeList();
    /// Stops listening: removes every listener tied to `listenerToken`.
    void unsubscribeList();
    /// Sends the entry's JSON to the list subscribers (as a one-element
    /// array) and to its canvas subscribers, and its permissions to its
    /// permission subscribers (`notifyPermissionSubscribers`).
    void onCanvasChanged(const Fabrel::CanvasDocument* entry);
    /// The deletion notice to the list and canvas subscribers (then code 3
    /// "Canvas %1 not found" to the canvas subscribers), code 6 "Canvas %1
    /// not found" to the permission subscribers.
    void onCanvasErased(const Fabrel::CanvasDocument* entry);

    // Permissions (CanvasPermissions.cpp).
    /// Answers the canvas's permissions JSON, or the failure of reading it.
    void getCanvasPermissions(int requestId, const QString& canvasId);
    /// Answers the canvas's permissions JSON with `sendUniqueJson`; on
    /// success calls `subscribeList` and then records the request in
    /// `permissionsSubscribers`. A failure answers and subscribes nothing.
    void subscribeCanvasPermissions(const Request& request, const QString& canvasId);
    /// Sends every permission subscriber of the entry's canvas its current
    /// permissions JSON with `sendUniqueJson` (called on every change of
    /// the entry while listening).
    void notifyPermissionSubscribers(const Fabrel::CanvasDocument& entry);
    /// The canvas's permissions JSON read through the engine: "users",
    /// "groups", "editors_can_share" and "link_permission"; a refusal or an
    /// unknown canvas fails the future with the engine's error.
    [[nodiscard]] Async::Future<QJsonObject> getPermissions(const QString& canvasId) const;
    /// Parses a permission change (code 4 with the parser's text when it is
    /// malformed), then applies it.
    void setPermissions(const Request& request, const QString& canvasId, const VariantMap& params);
    /// Starts one engine call per change and answers the permissions after
    /// them once one succeeded; each failure is logged at WARNING.
    void setPermissions(const Request& request, const QString& canvasId, const ResourcePermissions& permissions);

    // Patch actions (CanvasPatchActions.cpp).
    /// Saves or restores the demo state of a demo canvas, or switches its
    /// mode to `mode` ("demo" or "normal").
    void changeDemoState(int requestId, CanvasQueryAction action, Fabrel::CanvasDocument& entry,
                         const std::shared_ptr<Tandel::DocumentInfo>& info, const QString& mode);

    Callory& client;
    Tandel::AuthHandler* authHandler = nullptr;
    std::shared_ptr<Tessary::ServerIndexRootFolder> rootFolder;
    std::shared_ptr<ConnectionOwner> connectionOwner;
    Tandel::User user;
    std::shared_ptr<ServerIndexModel> serverIndexModel;
    CanvasSubscribers canvasSubscribers;
    std::set<int> listSubscribers;
    CanvasSubscribers permissionsSubscribers;
    /// Ties the four server-index listeners to this part; made on first use.
    std::shared_ptr<int> listenerToken;
    /// The last list's size: a list asked again grows its text no more.
    size_t listBytesHint = 0;
    /// The list text of the server-index replica at `keptListRevision` of
    /// `keptListReplica`: every byte of it comes from the replica (the
    /// entries, their access and trash flags), so while the replica's
    /// revision stays, a list asked again is that text. Null when none.
    QByteArray keptList;
    std::weak_ptr<Tandel::DocumentConnection> keptListReplica;
    uint64_t keptListRevision = 0;
  };
} // namespace Callory
