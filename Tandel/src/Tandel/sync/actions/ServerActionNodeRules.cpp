/*
 * Holds the rules for creating, moving and deleting nodes in a document on behalf of a connected
 * client. The checks refuse by throwing and note what they accept in the ServerTransactionState,
 * so that a later check in the same transaction sees earlier moves, deletions and new canvases.
 * The applying functions then change the tree, the set of documents and the audit log. A new
 * canvas takes both steps: createCanvasDocument builds and records the document, and
 * registerCanvasDocument later adds that same recorded document to the server.
 */
#include <Tandel/sync/actions/ServerActionNodeRules.hpp>

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/DocumentQuota.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QSet>
#include <QtCore/QString>

#include <stdexcept>
#include <vector>

namespace Tandel::NodeRules
{
  namespace
  {
    const char* const CanvasType = "canvas_document";
    const char* const FolderType = "server_index_folder";
    const char* const QuillonActionType = "quillon_action";
    // The document type and the root node type given to a new canvas document; the node that
    // stands for it in the folder tree has CanvasType instead.
    const char* const CanvasDocumentType = "zorv-tessary";
    const char* const CanvasRootType = "tessary_shared_canvas";

    // Null when the connection has no client or the client no server. Callers treat that
    // differently: creating a canvas fails, while a deletion goes on without touching canvas
    // documents.
    std::shared_ptr<ServerDocuments> serverDocuments(ServerDocumentConnection& sender)
    {
      ClientConnection* client = sender.clientConnection();
      const std::shared_ptr<StorageServer> server = client ? client->storageServer() : nullptr;
      return server ? server->documents() : nullptr;
    }

    /// The server's bounds on the documents a user creates; null without.
    DocumentQuota* documentQuota(ServerDocumentConnection& sender)
    {
      ClientConnection* client = sender.clientConnection();
      const std::shared_ptr<StorageServer> server = client ? client->storageServer() : nullptr;
      return server ? server->documentQuota() : nullptr;
    }

    /// Writes one audit row for the sender's user; a server without an SQL
    /// connection keeps no audit log, and its changes are not recorded.
    template <typename Write>
    void audit(ServerDocumentConnection& sender, Write&& write)
    {
      ClientConnection* client = sender.clientConnection();
      const std::shared_ptr<StorageServer> server = client ? client->storageServer() : nullptr;
      // A server is found only through a client, so past this test the client pointer is set as
      // well.
      if (!server || !server->sqlConnection())
        return;
      write(AuditLog(server->sqlConnection()), client->actingUser());
    }

    /// Whether the acting user may create a canvas in `folder`. Without a
    /// permission manager the check passes, as such a server grants
    /// everything.
    void checkCreateCanvasPermission(ServerDocumentConnection& sender, const ServerNode& folder)
    {
      const PermissionManager* manager = sender.permissionManager();
      if (!manager)
        return;
      // Once there is a permission manager, a connection without a client is refused, as there is
      // no user to ask about.
      const ClientConnection* client = sender.clientConnection();
      if (!client || !manager->isAllowed(client->actingUser(), FolderAction::CreateCanvas, folder))
        throw PermissionDeniedError("Permission denied");
    }

    /// The parent the node will have once the moves recorded so far in this
    /// transaction are applied.
    const ServerNode* plannedParent(const ServerTransactionState& state, const ServerNode* node)
    {
      // A recorded move may have a null target, which means the node gets detached. The look-up
      // therefore tests whether an entry exists, not whether its parent is null; otherwise a
      // detached node would still seem to hang under its old parent.
      auto it = state.moves.constFind(node);
      if (it != state.moves.constEnd())
        return it.value().get();
      return node->parent();
    }

    /// Whether `candidate` is `node` or would lie under it after the moves
    /// recorded so far. The walk stops at a node it met before, so a chain
    /// that some recorded move already bends into a loop cannot make it run
    /// for ever.
    bool wouldLieUnder(const ServerTransactionState& state, const ServerNode* candidate, const ServerNode* node)
    {
      QSet<const ServerNode*> seen;
      for (const ServerNode* up = candidate; up; up = plannedParent(state, up))
      {
        if (up == node)
          return true;
        // A loop that does not contain the node counts as a hit too, so the move is refused rather
        // than let through.
        if (seen.contains(up))
          return true;
        seen.insert(up);
      }
      return false;
    }

    bool inOrUnderTrash(const ServerNode& node) { return trashFolderOwner(node) != 0 || trashOwnerAbove(node) != 0; }
  } // namespace

  // Returns the user id in the name of a trash folder, or 0 when the node is none: a folder
  // "trash.42" gives 42, while "trash.", "trash.4a" and a number too large for 64 bits give 0.
  // Callers use 0 as "not a trash folder".
  int64_t trashFolderOwner(const ServerNode& node)
  {
    if (!node.isFolder() || !node.name().startsWith("trash."))
      return 0;
    const QByteArray digits = node.name().mid(6);
    if (digits.isEmpty())
      return 0;
    // The digits are tested one by one because toLongLong would also take a sign or surrounding
    // blanks, so that "trash.+42" would count as a second name for the trash of user 42.
    for (char c : digits)
    {
      if (c < '0' || c > '9')
        return 0;
    }
    bool ok = false;
    const qlonglong id = digits.toLongLong(&ok);
    return ok ? int64_t(id) : 0;
  }

  // Looks at the ancestors only, not at the node: for a trash folder lying directly under the root
  // it gives 0. The nearest trash folder wins.
  int64_t trashOwnerAbove(const ServerNode& node)
  {
    for (const ServerNode* up = node.parent(); up; up = up->parent())
    {
      if (const int64_t owner = trashFolderOwner(*up))
        return owner;
    }
    return 0;
  }

  // A home folder bears the id of its owner as its name: name "42" with an "owner" attribute of 42
  // matches. A folder that a user merely names with some number does not, unless the number is the
  // owner's id.
  bool isHomeFolder(const ServerNode& node)
  {
    if (!node.isFolder() || node.name().isEmpty())
      return false;
    bool ok = false;
    const qlonglong id = node.name().toLongLong(&ok);
    const std::optional<int> owner = node.intAttributeValue("owner");
    return ok && owner && qlonglong(*owner) == id;
  }

  // A null parent passes, as a root has no place to check. The trash folder itself is refused as
  // well as everything below it.
  void checkCreationPlace(const std::shared_ptr<ServerNode>& parent)
  {
    if (parent && inOrUnderTrash(*parent))
      throw PermissionDeniedError("Creating new nodes inside trash is not allowed");
  }

  // Picks the rule by the type of the new node. The first match ends the function, so the creator
  // check at the end is reached only by nodes that are not a canvas, a folder or a quillon action,
  // and only in a "client-state" document.
  void applyCreationRules(ServerDocumentConnection& sender, ServerTransactionState& state,
                          const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent)
  {
    const QByteArray& type = node->typeName();
    if (type == CanvasType)
    {
      createCanvasDocument(sender, state, node, parent);
      return;
    }
    if (type == FolderType)
    {
      // The owner is set from the acting user here, so a value the client sent along for it does
      // not survive.
      node->setIntAttributeValue("owner", int(sender.actingUserId()));
      state.recordFolder(node, parent, QString());
      return;
    }
    if (type == QuillonActionType)
    {
      state.addNewQuillonAction(node);
      return;
    }
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (document && document->documentType() == "client-state")
      validateCreator(sender, state);
  }

  // Checks one move and records it in the state; the tree itself stays as it is. A read id of 0
  // for the parent means that the node is to be detached, and the checks that concern a parent are
  // then skipped.
  void validateMove(ServerDocumentConnection& sender, ServerTransactionState& state, uint32_t nodeReadId,
                    uint32_t newParentReadId)
  {
    const std::shared_ptr<ServerNode> newParent = newParentReadId != 0 ? state.nodeByReadId(newParentReadId) : nullptr;
    const std::shared_ptr<ServerNode> node = state.nodeByReadId(nodeReadId);
    if (!node)
      throw std::logic_error(QStringLiteral("Node %1 not found").arg(nodeReadId).toStdString());
    if (newParent)
    {
      if (isHomeFolder(*node) && inOrUnderTrash(*newParent))
        throw std::invalid_argument("A home folder can't be removed.");
      if (wouldLieUnder(state, newParent.get(), node.get()))
        throw std::invalid_argument("Circular reparenting not allowed");
    }
    // Tells an unknown parent id from a wanted detachment, as both leave newParent null.
    if (newParentReadId != 0 && !newParent)
      throw std::logic_error("New parent not found");
    const std::shared_ptr<ServerDocument> document = sender.document();
    if (document && document->documentType() == "client-state")
      throw std::invalid_argument("Reparanting nodes inside client-state document is not allowed");
    if (newParent && newParent->isTransientNode() != node->isTransientNode())
      throw std::invalid_argument("Nodes can't move between the transient and the stored part of a document");
    if (newParent)
    {
      const std::shared_ptr<ServerNode> sibling = newParent->childNode(node->name());
      // The name counts as free when its holder is the node itself, as in a move to the parent it
      // already has, or when the holder is marked deleted in this transaction. So a client can
      // delete "a" and move another "a" to its place in one go.
      if (sibling && sibling != node && !state.isDeleted(sibling->id()))
        throw std::invalid_argument("Node name is taken under the new parent");
    }
    if (!sender.isAllowed(MESSAGE_NODE_HOST_CHANGE, node, newParent))
      throw PermissionDeniedError("Permission denied");
    // Tests what lies above the target, not the target itself: the trash folder proper is still a
    // valid target here and gets its owner check below, while a folder already lying in the trash
    // takes nothing new.
    if (newParent && trashOwnerAbove(*newParent) != 0)
      throw PermissionDeniedError("Adding new items to trashed folder is not allowed");
    state.recordMove(node, newParent);
    if (newParent)
    {
      if (const int64_t trashOwner = trashFolderOwner(*newParent))
      {
        if (trashOwner != sender.actingUserId())
          throw PermissionDeniedError("User must use own trash folder");
        // A move into the user's own trash ends here, so it is recorded as a move but not as a
        // folder or canvas placed under a new parent.
        return;
      }
    }
    if (node->isFolder())
      state.recordFolder(node, newParent, QString());
    else if (node->isCanvasDocument())
      state.recordCanvas(node, newParent, QString());
  }

  // Walks the whole subtree before anything is removed, so that one canvas with a wrong password
  // refuses the deletion as a whole. It uses a stack of its own, so a deep tree does not deepen
  // the call stack. Raw pointers are enough, as the walk does not change the tree.
  void validateDeletion(ServerDocumentConnection& sender, ServerTransactionState& state,
                        const std::shared_ptr<ServerNode>& top)
  {
    struct Entry
    {
      ServerNode* node;
      bool inTrash;
    };
    const std::shared_ptr<ServerDocuments> documents = serverDocuments(sender);
    std::vector<Entry> stack{{top.get(), trashOwnerAbove(*top) != 0}};
    while (!stack.empty())
    {
      const Entry entry = stack.back();
      stack.pop_back();
      ServerNode& node = *entry.node;
      // The flag passes down: children of a trash folder, or of anything inside one, count as
      // trashed. The node itself is judged by its own flag, which speaks of its ancestors.
      const bool childrenInTrash = entry.inTrash || trashFolderOwner(node) != 0;
      for (const auto& [name, child] : node.childNodes())
        stack.push_back({child.get(), childrenInTrash});

      // A canvas already in the trash can be deleted without its password; elsewhere the password
      // is taken from the transaction state under the canvas id. An entry whose document the
      // server does not find needs none.
      if (node.isCanvasDocument() && !entry.inTrash && documents)
      {
        const std::optional<QString> canvasId = node.stringAttributeValue("canvas-id");
        if (canvasId && !canvasId->isEmpty())
        {
          const QByteArray id = canvasId->toUtf8();
          if (const std::shared_ptr<ServerDocument> canvas = documents->findDocumentById(id))
            checkCanvasPassword(sender, *canvas, state.endValue(id));
        }
      }
      state.markDeleted(node);
    }
  }

  // Returns quietly when the canvas has no main password or the given one matches, and throws
  // otherwise. A wrong password is noted in the throttle under both keys, so it counts towards the
  // wait of later attempts.
  void checkCanvasPassword(ServerDocumentConnection& sender, const ServerDocument& canvas, const QString& password)
  {
    const ServerDocumentPasswords& passwords = canvas.passwords();
    if (!passwords.password(DocumentPasswordMain).isDefined())
      return;
    // The hash runs on the main thread, so guesses are counted against the
    // address (and the address with this canvas) and, past the free ones,
    // refused unhashed until the throttle's wait has passed. Only the
    // guesser's own keys refuse: other addresses' guessing never does.
    ClientConnection* client = sender.clientConnection();
    const std::shared_ptr<StorageServer> server = client ? client->storageServer() : nullptr;
    RefusalThrottle* throttle = server ? server->refusalThrottle() : nullptr;
    const QByteArray address = sender.peerAddress();
    const QList<QByteArray> keys{RefusalThrottle::addressDocumentKey(address, canvas.documentId()), address};
    if (throttle && throttle->pendingWait(keys) > 0)
      throw PermissionDeniedError("Too many refused password attempts, try again later");
    if (!passwords.passwordMatches(password, DocumentPasswordMain))
    {
      if (throttle)
        throttle->noteRefusal(keys);
      throw PermissionDeniedError("Invalid canvas password");
    }
  }

  // Removes the subtree from the bottom up: an entry stays on the stack while its children are
  // handled and is removed itself when it comes up the second time. The entries hold shared
  // pointers, so a node outlives its removal from the parent and can still be reported and
  // forgotten.
  void deleteNodeRecursive(ServerDocumentConnection& sender, const std::shared_ptr<ServerNode>& parent,
                           const std::shared_ptr<ServerNode>& top)
  {
    struct Entry
    {
      std::shared_ptr<ServerNode> parent;
      std::shared_ptr<ServerNode> node;
      bool childrenDone;
    };
    const std::shared_ptr<ServerDocument> document = sender.document();
    const std::shared_ptr<ServerDocuments> documents = serverDocuments(sender);
    std::vector<Entry> stack{{parent, top, false}};
    while (!stack.empty())
    {
      Entry& entry = stack.back();
      if (!entry.childrenDone)
      {
        // Must be set before the children are pushed, since push_back may move the stack's storage
        // and leave the reference to the entry dangling. The node pointer is copied for the same
        // reason.
        entry.childrenDone = true;
        // A copy of the children, pushed so that they come off the stack in
        // name order; each subtree goes before the next child.
        const std::shared_ptr<ServerNode> node = entry.node;
        const ServerNode::Children children = node->childNodes();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back({node, it->second, false});
        continue;
      }
      const Entry done = std::move(entry);
      stack.pop_back();
      ServerNode& node = *done.node;
      if (node.isCanvasDocument())
      {
        const std::optional<QString> canvasId = node.stringAttributeValue("canvas-id");
        if (canvasId && !canvasId->isEmpty())
        {
          if (documents)
          {
            if (const std::shared_ptr<ServerDocument> canvas = documents->findDocumentById(canvasId->toUtf8()))
              documents->deleteDocument(canvas);
          }
          audit(sender, [&](const AuditLog& log, const ActingUser& user) {
            log.logDeleteResource(user, CanvasOrFolder::Canvas, *canvasId);
          });
        }
      }
      else if (node.isFolder())
      {
        // A folder is named by its node name, as the folder look-ups and
        // the REST API name it.
        audit(sender, [&](const AuditLog& log, const ActingUser& user) {
          log.logDeleteResource(user, CanvasOrFolder::Folder, QString::fromUtf8(node.name()));
        });
      }
      if (done.parent)
        done.parent->removeChildNode(node.name());
      if (document)
        document->nodeDeleted(done.node);
      sender.forgetIntroducedNodeRecursive(done.node);
    }
  }

  void createCanvasDocument(ServerDocumentConnection& sender, ServerTransactionState& state,
                            const std::shared_ptr<ServerNode>& node, const std::shared_ptr<ServerNode>& parent)
  {
    if (!parent)
      throw std::invalid_argument("Canvas can't be the root element");
    // A parent that is not attached to the tree yet, such as a folder made in the same
    // transaction, is not asked here; registerCanvasDocument checks the permission against the
    // parent the node then has.
    if (parent->isAttached())
      checkCreateCanvasPermission(sender, *parent);
    const std::shared_ptr<ServerDocument> index = sender.document();
    if (!index)
      throw std::logic_error("Document not found");
    // What registering the document would refuse is refused here, before
    // anything of the transaction is applied.
    const std::shared_ptr<ServerDocuments> documents = serverDocuments(sender);
    if (!documents)
      throw std::runtime_error("Failed to add document");
    // The canvases made earlier in this transaction are not in the tree yet.
    if (DocumentQuota* quota = documentQuota(sender))
    {
      // The canvases pending in this transaction are passed along, so a client cannot get past the
      // bound by packing many into one: with two made before, the third is judged with a count of
      // 2.
      const QString refusal =
        quota->refusal(sender.actingUserId(), int(state.newCanvases.size()), index->rootNode().get());
      if (!refusal.isEmpty())
        throw PermissionDeniedError(refusal.toStdString());
    }

    const std::shared_ptr<ServerDocument> canvas = ServerDocument::create(index->typeRegistry(), index->server());
    canvas->setDocumentType(CanvasDocumentType);
    QByteArray canvasId = generateUuid();
    const auto madeHere = [&state](const QByteArray& id) {
      for (const ServerTransactionState::NewCanvas& made : state.newCanvases)
      {
        if (made.document->documentId() == id)
          return true;
      }
      return false;
    };
    // An id must be free among the server's documents and among the canvases of this transaction,
    // which are not registered yet and so would not be found by the first look-up.
    while (documents->findDocumentById(canvasId) || madeHere(canvasId))
      canvasId = generateUuid();
    canvas->setDocumentId(canvasId);
    canvas->setDocumentVersion(JSONStorageDocument::currentJSONVersion(CanvasDocumentType));
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    canvas->setCreatedTimestamp(now);
    canvas->setModifiedTimestamp(now);
    auto root = std::make_shared<ServerNode>(canvas.get());
    const QByteArray rootId = generateUuid();
    root->setTypeName(CanvasRootType);
    root->setName(rootId);
    root->setGuid(rootId);
    canvas->setRootNode(root);
    canvas->setHasDefinedRootNode(true);

    // Ties the tree entry to its document: deletion and the password check find the canvas through
    // this attribute. Owner and link permission are set here too, so a new canvas starts with the
    // link permission "None".
    node->setStringAttributeValue("canvas-id", QString::fromUtf8(canvas->documentId()));
    node->setIntAttributeValue("owner", int(sender.actingUserId()));
    node->setStringAttributeValue("link-permission", QStringLiteral("None"));
    state.addNewCanvas(canvas, node, parent);
  }

  // Second step of a canvas creation, for a node that createCanvasDocument has recorded.
  // Permission is checked again, now for the parent the node really has, and only then is the
  // document added. Each failure takes the entry out of the tree before the exception leaves.
  void registerCanvasDocument(ServerDocumentConnection& sender, ServerTransactionState& state,
                              const std::shared_ptr<ServerNode>& node)
  {
    const ServerTransactionState::NewCanvas& record = state.newCanvas(node.get());
    const std::shared_ptr<ServerNode> parent = node->parent() ? node->parent()->shared_from_this() : nullptr;
    // A refusal takes the entry out of the tree again, as a deletion would
    // (the store and the other clients learn it in the same bracket): an
    // entry must not stand for a document the server does not have.
    const auto detach = [&] {
      // Removes by name only if that name still leads to this very node, so that another child of
      // the same name stays.
      if (parent && parent->childNode(node->name()) == node)
        parent->removeChildNode(node->name());
      if (const std::shared_ptr<ServerDocument> document = sender.document())
        document->nodeDeleted(node);
      sender.forgetIntroducedNodeRecursive(node);
    };
    if (parent)
    {
      try
      {
        checkCreateCanvasPermission(sender, *parent);
      }
      catch (...)
      {
        detach();
        throw;
      }
    }
    const std::shared_ptr<ServerDocuments> documents = serverDocuments(sender);
    if (!documents || !documents->addDocument(record.document, true))
    {
      detach();
      throw std::runtime_error("Failed to add document");
    }
    // Counted only once the document has been added, so a failed creation does not use up the
    // user's quota.
    if (DocumentQuota* quota = documentQuota(sender))
      quota->record(sender.actingUserId());
    if (parent)
    {
      audit(sender, [&](const AuditLog& log, const ActingUser& user) {
        log.logCreateCanvas(user, QString::fromUtf8(record.document->documentId()), record.document->documentName(),
                            *parent);
      });
    }
  }

  void auditCreateFolder(ServerDocumentConnection& sender, const ServerNode& folder, const ServerNode* parent)
  {
    if (!parent)
      return;
    audit(sender, [&](const AuditLog& log, const ActingUser& user) { log.logCreateFolder(user, folder, *parent); });
  }

  // Detaching a node, or attaching one that had no parent, writes no row, and neither does a move
  // of any other kind of node.
  void auditMove(ServerDocumentConnection& sender, const ServerNode& node, const ServerNode* from, const ServerNode* to)
  {
    // Only a move between two folders of the tree is a move of a resource.
    if (!from || !to || !(node.isFolder() || node.isCanvasDocument()))
      return;
    audit(sender, [&](const AuditLog& log, const ActingUser& user) { log.logMoveResource(user, node, *from, *to); });
  }

  // Lets only the connection that created the document's root go on. The id is compared with the
  // connection, not the user, so the same user on a second connection is refused.
  void validateCreator(ServerDocumentConnection& sender, const ServerTransactionState& state)
  {
    const std::shared_ptr<ServerDocument> document = sender.document();
    std::shared_ptr<ServerNode> root = document ? document->rootNode() : nullptr;
    // The root may be introduced in the same transaction and not be in the document yet; then the
    // one recorded in the state stands in for it.
    if (!root)
      root = state.newRoot;
    if (!root)
      throw std::invalid_argument("Document has no root node");
    const QVariant creator = root->metadata(QStringLiteral("creator_connection_id"));
    if (!creator.isValid())
      throw std::invalid_argument("Document has unknown creator");
    if (creator.toUInt() != sender.connectionId())
      throw PermissionDeniedError("Permission denied");
  }
} // namespace Tandel::NodeRules
