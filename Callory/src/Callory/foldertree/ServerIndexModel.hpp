// Callory/foldertree/ServerIndexModel.hpp - the REST model of the folder tree
// (the server-index document) as one user sees it: the folder list and one
// folder as folder JSON, their subscriptions with the tree's change notices,
// and the folder operations (create, rename, move, copy, delete to trash,
// permissions) through the `Folders` library's view of the replica.
//
// Everything runs on the engine's main thread; the model takes no lock.
#pragma once

#include <Callory/core/DocumentModel.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <Async/Future.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

#include <functional>
#include <map>
#include <memory>
#include <set>

namespace Fabrel
{
  class ServerIndex;
  class ServerIndexFolder;
} // namespace Fabrel

namespace Tandel
{
  class AuthHandler;
  class DocumentConnection;
} // namespace Tandel

namespace Tessary
{
  class ServerIndexRootFolder;
}

namespace Callory
{
  class Callory;
  class ConnectionOwner;
  struct ResourcePermissions;

  /// The query "action" of a folder request.
  enum class FolderQueryAction : int
  {
    UNKNOWN = 0,
    RENAME = 1,
    MOVE = 2,
    COPY = 3,
    /// A copy into the folder's own parent; never read from a query.
    DUPLICATE = 4,
    PERMISSIONS = 5,
    CHILDREN = 6,
  };

  /// The query key "action" compared exactly: "rename", "move", "copy",
  /// "permissions", "children"; `UNKNOWN` when absent, and after a warning
  /// for any other value.
  [[nodiscard]] FolderQueryAction folderQueryAction(const VariantMap& query);

  /// The folder JSON object: "id", "name", "folder_id" (the parent's id, ""
  /// for the root), "state" "normal", "access" (the acting user's access
  /// text), "in_trash".
  [[nodiscard]] QJsonObject folderToJson(const Fabrel::ServerIndexFolder& folder);

  class ServerIndexModel : public DocumentModel
  {
  public:
    /// `document` is the open server-index document; never null.
    ServerIndexModel(Callory& callory, std::shared_ptr<ConnectionOwner> owner, const Tandel::User& user,
                     std::shared_ptr<Tandel::DocumentConnection> document, Tandel::AuthHandler* authHandler);
    ~ServerIndexModel() override;

    /// The root of the folder tree; null when the document's root is not one.
    [[nodiscard]] Fabrel::ServerIndex* serverIndex() const;
    /// The folder view of the tree (for the canvas list); null when the
    /// document's root is not a server index.
    [[nodiscard]] std::shared_ptr<Tessary::ServerIndexRootFolder> rootFolder() const;

    void setActingUser(const Tandel::User& user) override;
    [[nodiscard]] const Tandel::User& actingUser() const override;
    [[nodiscard]] QString docId() const override;
    [[nodiscard]] QByteArray docType() const override;
    [[nodiscard]] bool hasUploadingAssets() const override;
    [[nodiscard]] bool hasBeenArchived() const override;
    [[nodiscard]] bool hasSubscribers() const override;
    [[nodiscard]] bool hasSubscriber(int requestId) const override;
    [[nodiscard]] bool hasListSubscriber(int requestId) const;
    [[nodiscard]] bool hasFolderSubscriber(int requestId) const;
    [[nodiscard]] bool hasPermissionsSubscriber(int requestId) const;
    [[nodiscard]] std::set<int> subscribers() const override;
    void getElementList(const Request& request, const std::type_index& elementType, const VariantMap& query) override;
    void subscribeElementList(const Request& request, const std::type_index& elementType,
                              const VariantMap& query) override;
    void unsubscribe(int requestId) override;
    bool getElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& query) override;
    void subscribeElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                          const VariantMap& query) override;
    void getAsset(const Request& request, const std::type_index& elementType, const QString& elementId) override;
    void createElement(const Request& request, const std::type_index& elementType,
                       const VariantMap& parameters) override;
    void setElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                    const VariantMap& parameters) override;
    void deleteElement(const Request& request, const std::type_index& elementType, const QString& elementId,
                       const VariantMap& query) override;

    /// The folder JSON of that folder, or a future failed with code 3.
    [[nodiscard]] Async::Future<QJsonObject> getFolderImpl(const QString& folderId) const;
    /// Appends the root and every ready folder below it, depth first, each
    /// folder before its subfolders, siblings by name and then folder id.
    void getFolderListImpl(QJsonArray& list) const;
    /// The folder's permissions JSON read through the engine.
    [[nodiscard]] Async::Future<QJsonObject> getPermissions(const QString& folderId) const;

  private:
    /// Answers code 1 and returns false for any type but the folder type.
    bool checkElementType(const Request& request, const std::type_index& elementType);
    void visitFolderTree(const Fabrel::ServerIndexFolder* folder,
                         const std::function<void(const Fabrel::ServerIndexFolder&)>& visit) const;
    void subscribeTreeIfNecessary();
    void unsubscribeTreeIfNecessary();
    void notifySubscribers(const QByteArray& folderId, const QJsonObject& json);
    void notifySubscribersOnFolder(Fabrel::ServerIndexFolder* folder);
    void notifySubscribersOnFolderErased(const QByteArray& folderId);
    void notifySubscriberOnLostPermissions(int requestId, const QByteArray& folderId);
    void notifySubscriberOnPermissions(int requestId, const Tandel::ResourcePermissions& permissions, int depth);

    void setPermissions(const Request& request, const QString& folderId, const VariantMap& body);
    void setPermissions(const Request& request, const QString& folderId, const ResourcePermissions& permissions);
    /// Answers the permissions JSON of `folderId`, or the failure of reading it.
    void answerPermissions(int requestId, const QString& folderId);
    /// Rename, move and copy of one folder (the steps of `setElement`).
    void patchFolder(const Request& request, const QString& folderId, const VariantMap& parameters);

    Callory& m_callory;
    std::shared_ptr<ConnectionOwner> m_owner;
    Tandel::User m_user;
    std::shared_ptr<Tessary::ServerIndexRootFolder> m_rootFolder;
    /// Request id to folder id (UTF-8), for one folder's subscribers.
    std::map<int, QByteArray> m_folderSubscribers;
    std::map<int, QByteArray> m_permissionsSubscribers;
    std::set<int> m_listSubscribers;
    /// Ties the tree listeners to the model; made on first registration.
    std::shared_ptr<int> m_listenerToken;
  };
} // namespace Callory
