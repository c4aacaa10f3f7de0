// Tandel/foldertree/ServerIndex.hpp - the server-wide folder tree: the one document of
// type "server-index" that holds folders and one entry per canvas.
//
// The engine server's start makes the one instance (create, open or merge,
// whichever the stored documents call for) once the stored documents are
// listed, and owns it; everything else reaches it through the engine
// services (`StorageServer::serverIndex()`), which it also takes itself.
//
// Nodes of the index:
//   "server_index"        the root; "owner" = 1
//   "server_index_folder" a folder; "folder-name" (text), "owner" (integer).
//                         A home folder is named by its owner's user id, a
//                         trash folder "trash.<user id>", the templates
//                         folder "templates.1".
//   "canvas_document"     the entry of one canvas; "canvas-id" (text, the
//                         canvas document's id), "owner" (integer user id)
// Children are visited in ascending byte order of their names in every walk.
#pragma once

#include <Async/Future.hpp>
#include <Async/Try.hpp>
#include <Async/Unit.hpp>

#include <Torvik/base/FlagsT.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class QString;

namespace Tandel
{
  struct ActingUser;
  struct Group;
  class AssetMigration;
  class PermissionManager;
  class ServerDocument;
  class ServerNode;
  class StorageServer;
  struct User;
  class UserFolderTree;

  /// Used on the server's main thread only; takes no lock. `whenReady()` may
  /// be waited on from any thread.
  class ServerIndex
  {
  public:
    enum CreateFlag : uint32_t
    {
      SkipPermissionCheck = 1,
      SkipNameCheck = 2,
      /// A canvas whose name is taken in the folder (ignoring case) is
      /// renamed to "<name> N" with the first free N from 2 on.
      RenameOnNameClash = 4,
    };
    using CreateFlags = Torvik::FlagsT<CreateFlag>;

    /// Makes and stores a new index document ("Server Index", with a root of
    /// type "server_index") and opens it. The caller lists the document.
    [[nodiscard]] static std::unique_ptr<ServerIndex> create(std::shared_ptr<StorageServer> server);
    /// Wraps an existing index document, loading its tree when it is not in
    /// memory; the document is kept in memory from then on.
    [[nodiscard]] static std::unique_ptr<ServerIndex> open(std::shared_ptr<StorageServer> server,
                                                           std::shared_ptr<ServerDocument> document);
    /// Merges several index documents into the one that lists the most
    /// canvases: canvases only the others list are moved into it, the others
    /// are deleted. `document()` is null until the index is ready.
    [[nodiscard]] static std::unique_ptr<ServerIndex> merge(std::shared_ptr<StorageServer> server,
                                                            std::vector<std::shared_ptr<ServerDocument>> documents);

    ~ServerIndex();
    ServerIndex(ServerIndex&&) noexcept;
    ServerIndex& operator=(ServerIndex&&) noexcept;
    ServerIndex(const ServerIndex&) = delete;
    ServerIndex& operator=(const ServerIndex&) = delete;

    /// Completes once the tree is loaded (at once when it is already); fails
    /// when the tree could not be loaded.
    [[nodiscard]] Async::Future<Async::Unit> whenReady();
    /// The index document; null only while a merge is running.
    [[nodiscard]] std::shared_ptr<ServerDocument> document() const;
    /// Empty when the server is gone.
    [[nodiscard]] std::shared_ptr<StorageServer> server() const;
    /// The document's root; empty without a document or root.
    [[nodiscard]] std::shared_ptr<ServerNode> rootFolder() const;

    /// The root when its guid (name) matches, else the first node of a
    /// depth-first walk; empty when none.
    [[nodiscard]] std::shared_ptr<ServerNode> findNodeByGuid(const QByteArray& guid) const;
    [[nodiscard]] std::shared_ptr<ServerNode> findNodeByName(const QByteArray& name) const;
    /// As above, but only a folder or the root.
    [[nodiscard]] std::shared_ptr<ServerNode> findFolderByGuid(const QByteArray& guid) const;
    [[nodiscard]] std::shared_ptr<ServerNode> findFolderByName(const QByteArray& name) const;
    /// The entry whose "canvas-id" is the id; empty when none or no root.
    [[nodiscard]] std::shared_ptr<ServerNode> findNodeForCanvas(const QByteArray& canvasId) const;

    /// 1 for a folder named by a decimal number equal to its "owner", else 0.
    [[nodiscard]] static int isHomeFolder(const ServerNode* node);
    /// The user id of a folder named "trash.<id>" (0 when the id does not
    /// parse); 0 for any other node.
    [[nodiscard]] static int isTrashFolder(const ServerNode* node);
    /// The user id of the nearest ancestor that is a folder "trash.<id>" with
    /// a non-zero id; 0 when there is none. The node itself is not tested.
    [[nodiscard]] static int isInTrashFolder(const ServerNode* node);
    /// True for the folder "templates.1".
    [[nodiscard]] static bool isTemplatesFolder(const ServerNode* node);

    /// Makes the entry of the new canvas `canvas` in the folder of that guid
    /// (the root for an empty id), stored with the index. Never throws: the
    /// result holds std::invalid_argument for a missing folder or a taken
    /// name, std::runtime_error when the server is shutting down and
    /// PermissionDeniedError when the user may not create canvases there.
    [[nodiscard]] Async::Try<std::shared_ptr<ServerNode>> createCanvasDocument(std::shared_ptr<ServerDocument> canvas,
                                                                               const ActingUser& user,
                                                                               const QByteArray& folderId,
                                                                               CreateFlags flags = {});

    // Home, trash and templates folders (ServerIndexFolders.cpp).
    //
    // Home folders hang under the root, named by the user's id, titled with
    // the user's full name, owned by the user; each holds the user's trash
    // folder "trash.<id>" ("Trash"). Users above 999 and the guest (100) have
    // them. The templates folder "templates.1" ("Templates") is the system
    // user's. Special folders are known by their names, never by their
    // titles, which users may change.

    /// Makes the user's home folder and its trash folder; empty when the
    /// server is gone or the tree is not there. Makes a second one when the
    /// user has one already: callers ask `homeFolder` first.
    std::shared_ptr<ServerNode> createHomeFolder(const User& user);
    /// The root's child named by the id; empty when none.
    [[nodiscard]] std::shared_ptr<ServerNode> homeFolder(int32_t userId) const;
    /// Gives the home folder the user's current full name.
    void renameHomeFolder(const User& user);
    /// The home folder's child "trash.<id>"; empty when either is missing.
    [[nodiscard]] std::shared_ptr<ServerNode> trashFolder(int32_t userId) const;
    /// The root's child "templates.1"; empty when none.
    [[nodiscard]] std::shared_ptr<ServerNode> templatesFolder() const;
    /// Makes the templates folder under the root; empty (logged) without a tree.
    std::shared_ptr<ServerNode> createTemplatesFolder();
    /// Hands whatever is dropped straight into `trash` to the trash's owner
    /// and clears its explicit permissions (with a permission manager).
    void addTrashFolderListener(const std::shared_ptr<ServerNode>& trash);
    /// `addTrashFolderListener` for the trash folder of every home folder.
    void addTrashFolderListeners();
    /// Deletes the canvases the user owns (documents and entries); a folder
    /// the user owns is removed when it ends up empty, else handed to the
    /// system user.
    void deleteUserContent(int32_t userId);
    /// Deletes the entry's canvas document (when registered) and the entry.
    void deleteCanvasEntry(const std::shared_ptr<ServerNode>& entry);
    /// Archives (or restores to active) the canvases of `node` and below
    /// whose state differs, telling the clients.
    void setCanvasesArchived(const std::shared_ptr<ServerNode>& node, bool archive);
    /// The hook through which the user manager keeps home folders in step
    /// with the accounts; it does nothing once the index is gone.
    [[nodiscard]] std::shared_ptr<UserFolderTree> userFolderTree();

    // Tree helpers of the merge and the migrations (ServerIndexFolders.cpp).

    /// Live canvas documents, each with its entries in tree order.
    using CanvasEntries = std::map<std::shared_ptr<ServerDocument>, std::vector<std::shared_ptr<ServerNode>>>;
    /// A new folder of `document`, not attached: named `name` (its guid when
    /// empty), titled `folderName`, owned by `owner`.
    [[nodiscard]] static std::shared_ptr<ServerNode> makeFolderNode(ServerDocument& document, const QByteArray& name,
                                                                    const QString& folderName, int32_t owner);
    /// Archives the canvases whose entries lie in a trash folder and restores
    /// archived ones outside trash, without telling the clients.
    static void syncArchivedStateWithTrash(const std::shared_ptr<ServerNode>& node, StorageServer& server);
    /// Adds the entries below `node` of registered, non-archived canvases to
    /// `entries`, skipping a top-level "Lost & Found"; the number added.
    static int collectCanvasEntries(const ServerNode& node, StorageServer& server, CanvasEntries& entries);
    /// The first direct child (in name order) titled `folderName`; empty when none.
    [[nodiscard]] static std::shared_ptr<ServerNode> findSubfolderByName(const ServerNode& node,
                                                                         const QString& folderName);
    /// `folderName`, or the first "<folderName> (N)" from N = 1 that no
    /// direct child of `node` is titled.
    [[nodiscard]] static QString uniqueFolderName(const ServerNode& node, const QString& folderName);

    // Mirrors of users, groups and permissions (ServerIndexMirrors.cpp).
    //
    // Users and groups hang below the document's transient root (never
    // stored, rebuilt at every start); every stored node carries its explicit
    // permissions as the unstored "permission-overrides".

    /// "full-name", "is-admin", "is-blocked", "email", "avatar-color", "groups".
    static void writeUserAttributes(ServerNode& node, const User& user);
    /// "group-name", "description".
    static void writeGroupAttributes(ServerNode& node, const Group& group);
    /// The node's "permission-overrides": its explicit entries and its
    /// editors-can-share flag, never stored; nothing for a transient node.
    static void writePermissionOverrides(const std::shared_ptr<ServerNode>& node, const PermissionManager& permissions);
    /// `writePermissionOverrides` for `top` and every stored node below it,
    /// each before its children.
    static void writeAllPermissionOverrides(const std::shared_ptr<ServerNode>& top,
                                            const PermissionManager& permissions);
    /// Gives `target` the explicit entries and the editors-can-share flag of
    /// `source` (any document's node), acting as the system user; a change
    /// the permission rules refuse is logged and skipped.
    static void copyPermissionOverrides(const std::shared_ptr<ServerNode>& target,
                                        const std::shared_ptr<ServerNode>& source, PermissionManager& permissions);

    // Repairs made every time the index is opened, before it is ready
    // (ServerIndexRepairs.cpp); a second run over a repaired tree changes
    // nothing.

    /// Gives the guest user a home folder (moving the guest's root items and
    /// every detached canvas into it) when there is none; later, puts a
    /// canvas without entry under "Lost & Found". Password-protected
    /// canvases are moved there too (live) or deleted (archived). A server
    /// without user authentication runs `migrateInternalServer` instead.
    void migrateGuestDocuments();

    /// The private state, shared by the index's sources (ServerIndexPrivate.hpp).
    class D;

  private:
    ServerIndex();

    /// The internal server's repairs: its trash folder "trash.2", an entry
    /// under the root for each live detached canvas, and the deletion of
    /// archived detached canvases.
    void migrateInternalServer();
    /// `entry` may be null.
    void migratePasswordProtectedCanvas(std::shared_ptr<ServerDocument> canvas, std::shared_ptr<ServerNode> entry);
    /// Gives a canvas entry without a preview (no "preview", or one without
    /// a value) the preview that the asset hash migration recorded for the
    /// canvas, as lowercase hexadecimal text; a preview with a value stays.
    void migratePreview(AssetMigration& migration, const std::shared_ptr<ServerNode>& entry,
                        const QByteArray& canvasId);
    /// Makes the templates folder, renaming a root folder titled "Templates"
    /// that is not it.
    void migrateTemplates();

    // Set up by `open` before the tree is loaded (ServerIndexMirrors.cpp).
    void syncUsers();
    void syncGroups();
    void syncDocuments();
    void syncPermissions();
    /// Repairs home and trash folders once the user list arrives.
    void fixHomeFolders();
    void fixTrashFolder(const std::shared_ptr<ServerNode>& home, int32_t userId);
    void createTrashFolder(const std::shared_ptr<ServerNode>& home, int32_t userId);

    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
