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

#include <Torvik/FlagsT.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

namespace Tandel
{
  struct ActingUser;
  class ServerDocument;
  class ServerNode;
  class StorageServer;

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

    // Repairs made every time the index is opened, before it is ready; a
    // second run over a repaired tree changes nothing.
    /// Gives the guest user a home folder (moving the guest's root items and
    /// every detached canvas into it) when there is none; later, puts a
    /// canvas without entry under "Lost & Found". Password-protected
    /// canvases are moved there too (live) or deleted (archived). A server
    /// without user authentication runs `migrateInternalServer` instead.
    void migrateGuestDocuments();

  private:
    ServerIndex();

    /// The internal server's repairs: its trash folder "trash.2", an entry
    /// under the root for each live detached canvas, and the deletion of
    /// archived detached canvases.
    void migrateInternalServer();
    /// `entry` may be null.
    void migratePasswordProtectedCanvas(std::shared_ptr<ServerDocument> canvas, std::shared_ptr<ServerNode> entry);
    /// Makes the templates folder, renaming a root folder shown as
    /// "Templates" that is not it.
    void migrateTemplates();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
