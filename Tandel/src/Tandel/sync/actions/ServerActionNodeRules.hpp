// Tandel/sync/actions/ServerActionNodeRules.hpp - the structural rules that the node
// actions apply while they validate and perform a transaction: no new nodes
// in a trash, the canvas documents behind new canvas entries, moves of
// folders and canvases (home folders, trashes, circles), what a deletion
// checks (canvas passwords) and does (documents of deleted canvases), and the
// creator rule of client states.
//
// The server-index rules look at the node types "server_index_folder" and
// "canvas_document"; in documents without them they add nothing but the
// generic checks (circles, parents, the creator of a client state). Every
// walk over a subtree uses an explicit stack: trees from clients can be far
// deeper than the call stack.
//
// Main thread only, like the actions that call them.
#pragma once

#include <cstdint>
#include <memory>

class QString;

namespace Tandel
{
  class ServerDocument;
  class ServerDocumentConnection;
  class ServerNode;
  class ServerTransactionState;

  namespace NodeRules
  {
    /// Before the permission check of a new node: a parent that is a trash
    /// folder or lies in one throws PermissionDeniedError "Creating new
    /// nodes inside trash is not allowed".
    void checkCreationPlace(const std::shared_ptr<ServerNode>& parent);

    /// After the permission check of a new node, by its type: a canvas entry
    /// gets its canvas document, a folder its owner and a name check, a
    /// marker-card action is recorded, and any other node of a client state
    /// needs the document's creator.
    void applyCreationRules(ServerDocumentConnection& sender, ServerTransactionState& state,
                            const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent);

    /// The rules of a move in a transaction, in order (node lookup, home
    /// folder, circle, lost parent, client state, permission, trashes), then
    /// records the move and the name checks it needs.
    void validateMove(ServerDocumentConnection& sender, ServerTransactionState& state, uint32_t nodeReadId,
                      uint32_t newParentReadId);

    /// Deletion check of a subtree: every canvas entry outside a trash must
    /// be opened by the owner password the end message carries under its
    /// document id; every node of the subtree is marked deleted in `state`.
    void validateDeletion(ServerDocumentConnection& sender, ServerTransactionState& state,
                          const std::shared_ptr<ServerNode>& node);

    /// The main-password check of a canvas (its deletion or rename), made at
    /// once on the main thread inside the transaction: a canvas without a
    /// main password accepts any text and nothing is hashed. While the
    /// server's refusal throttle holds a wait for the sender's address, or
    /// for that address and this canvas, the check is not made and
    /// PermissionDeniedError "Too many refused password attempts, try again
    /// later" is thrown (a transaction cannot wait); a wrong password counts
    /// a refusal there and throws PermissionDeniedError "Invalid canvas
    /// password".
    void checkCanvasPassword(ServerDocumentConnection& sender, const ServerDocument& canvas, const QString& password);

    /// Deletes the subtree, children before their parents: the documents of
    /// canvas entries are deleted, each node is detached, reported deleted to
    /// the document and forgotten by the sender's id tables.
    void deleteNodeRecursive(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& parent,
                             const std::shared_ptr<ServerNode>& node);

    /// The canvas document of a new canvas entry, recorded in `state` (not
    /// yet registered with the server).
    void createCanvasDocument(ServerDocumentConnection& sender, ServerTransactionState& state,
                              const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent);
    /// Registers the canvas document of a new entry with the server's
    /// documents and its storage, once the entry is attached, and writes its
    /// audit row. A refusal detaches the entry again before it throws.
    void registerCanvasDocument(ServerDocumentConnection& sender, ServerTransactionState& state,
                                const std::shared_ptr<ServerNode>& node);

    /// Audit rows of the perform steps: a new folder under `parent`, and a
    /// folder or canvas entry moved between two folders. Nothing is written
    /// without both folders or without the server's audit log.
    void auditCreateFolder(ServerDocumentConnection& sender, const ServerNode& folder, const ServerNode* parent);
    void auditMove(ServerDocumentConnection& sender, const ServerNode& node, const ServerNode* from,
                   const ServerNode* to);

    /// In a "client-state" document: PermissionDeniedError "Permission
    /// denied" unless the sender created the document (the root's
    /// "creator_connection_id"); std::invalid_argument "Document has no root
    /// node" / "Document has unknown creator" when that cannot be told.
    void validateCreator(ServerDocumentConnection& sender, const ServerTransactionState& state);

    /// The user id of a trash folder ("trash." and a decimal user id); 0 for
    /// any other node.
    [[nodiscard]] int64_t trashFolderOwner(const ServerNode& node);
    /// The user id of the first trash folder above the node (the node itself
    /// does not count); 0 when there is none.
    [[nodiscard]] int64_t trashOwnerAbove(const ServerNode& node);
    /// A folder whose name is the decimal number in its "owner" attribute.
    [[nodiscard]] bool isHomeFolder(const ServerNode& node);
  } // namespace NodeRules
} // namespace Tandel
