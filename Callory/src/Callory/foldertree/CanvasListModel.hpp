// Callory/foldertree/CanvasListModel.hpp - the REST model of the canvases one
// user may see: the canvas list, one canvas's JSON and preview, their
// subscriptions with change notices from the user's server-index replica,
// creating and deleting canvases, and (in their own sources) the patch
// actions and canvas permissions. The work is done by the private part
// (CanvasListModelPrivate.hpp); this class forwards to it.
//
// Everything runs on the engine's main thread; the model takes no lock.
#pragma once

#include <Callory/core/DocumentListModel.hpp>

#include <QtCore/QString>

#include <memory>

namespace Tandel
{
  class AuthHandler;
}

namespace Callory
{
  class Callory;
  class ConnectionOwner;
  class ServerIndexModel;

  /// The query "action" of a canvas request.
  enum class CanvasQueryAction : int
  {
    UNKNOWN = 0,
    RENAME = 1,
    MOVE = 2,
    COPY = 3,
    /// A copy into the canvas's own folder; never read from a query.
    DUPLICATE = 4,
    INFO = 5,
    PERMISSIONS = 6,
    PREVIEW = 7,
    RESTORE_DEMO_STATE = 8,
    SAVE_DEMO_STATE = 9,
  };

  /// The query key "action" compared exactly: "rename", "move", "copy",
  /// "info", "permissions", "preview", "restoredemo", "savedemo"; `UNKNOWN`
  /// when absent, and after a warning for any other value.
  [[nodiscard]] CanvasQueryAction canvasQueryAction(const VariantMap& query);
  /// The enumerator's name ("RENAME" ... "SAVE_DEMO_STATE"); "UNKNOWN" for 0
  /// and any value outside the enumeration.
  [[nodiscard]] QString canvasActionName(CanvasQueryAction action);

  class CanvasListModel : public DocumentListModel
  {
  public:
    /// `serverIndexModel` is the acting user's folder-tree model; the list
    /// is read from its root folder and keeps it alive.
    CanvasListModel(Callory& client, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& actingUser,
                    std::shared_ptr<ServerIndexModel> serverIndexModel, Tandel::AuthHandler* authHandler);
    ~CanvasListModel() override;

    /// True only while neither this model nor its private part is held.
    [[nodiscard]] bool isGcAllowed() const override;

    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getDocumentList(const Request& request, const VariantMap& query) override;
    void subscribeDocumentList(const Request& request, const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
    void subscribeDocument(const Request& request, const QString& documentId, const VariantMap& query) override;
    void createDocument(const Request& request, const VariantMap& parameters) override;
    void setDocument(const Request& request, const QString& documentId, const VariantMap& parameters) override;
    void deleteDocument(const Request& request, const QString& documentId, const VariantMap& query) override;

    class D;

  private:
    std::unique_ptr<D> d;
  };
} // namespace Callory
