/*
 * Checks a transaction as a whole, from the records its actions left in the
 * ServerTransactionState, and throws at the first broken rule. Permission changes come first, then
 * canvas names, folder names and, if there are any, marker actions. The two name checks work
 * alike: they complete each record's parent and name, group the records by parent, collect the
 * names of the siblings that stay as they are, and then let the records claim names in recorded
 * order. They also write: completed records stay in the state, and a new canvas or folder without
 * a name receives a free one.
 */
#include <Tandel/sync/ServerTransactionRules.hpp>

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/sync/ClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>

#include <QtCore/QSet>
#include <QtCore/QString>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    using NodeChange = ServerTransactionState::NodeChange;
    using Changes = QHash<const ServerNode*, NodeChange>;

    // Null without a client connection. The canvas check then treats the password setting as off,
    // and no document can be looked up by its id.
    std::shared_ptr<StorageServer> storageServerOf(ServerDocumentConnection& connection)
    {
      ClientConnection* client = connection.clientConnection();
      return client ? client->storageServer() : nullptr;
    }

    /// The document a canvas entry stands for; null without a "canvas-id"
    /// or without such a document.
    std::shared_ptr<ServerDocument> canvasDocumentOf(const ServerDocuments* documents, const ServerNode& node)
    {
      if (!documents)
        return nullptr;
      const std::optional<QString> id = node.stringAttributeValue("canvas-id");
      if (!id || id->isEmpty())
        return nullptr;
      return documents->findDocumentById(id->toUtf8());
    }

    // A count of 2 fails whatever else was recorded, a count of 1 passes only if every list tested
    // below is empty, and 0 leaves the decision to the other rules.
    void checkPermissionChanges(const ServerTransactionState& state)
    {
      if (state.permissionChangeCount > 1)
        throw PermissionDeniedError("Only one node permission overrides can be changed in the transaction");
      if (state.permissionChangeCount == 1 &&
          (state.newRoot || !state.deletedNodeIds.isEmpty() || !state.newCanvases.empty() ||
           !state.canvasChanges.isEmpty() || !state.folderChanges.isEmpty() || !state.moves.isEmpty()))
        throw PermissionDeniedError("Permission change must be the only operation in the transaction");
    }

    /// The entries of one parent, in the order they were recorded.
    std::vector<NodeChange*> inOrder(std::vector<NodeChange*> entries)
    {
      // Each entry of the map has its own order number, so a plain sort
      // keeps the recorded order.
      std::sort(entries.begin(), entries.end(),
                [](const NodeChange* a, const NodeChange* b) { return a->order < b->order; });
      return entries;
    }

    /// The first of "base", "base (1)", "base (2)", ... not in `taken`.
    QString freeName(const QString& base, const QSet<QString>& taken)
    {
      // `taken` must hold lowercase names; the result keeps the case of `base`. With "new canvas"
      // and "new canvas (1)" taken, the base "New canvas" gives "New canvas (2)".
      if (!taken.contains(base.toLower()))
        return base;
      for (qint64 n = 1;; ++n)
      {
        const QString name = QStringLiteral("%1 (%2)").arg(base).arg(n);
        if (!taken.contains(name.toLower()))
          return name;
      }
    }

    /// The entries grouped by their parent, the groups in the order of their
    /// first entry so that the first failure does not depend on hashing.
    std::vector<std::pair<const ServerNode*, std::vector<NodeChange*>>> byParent(Changes& changes)
    {
      // The groups point into `changes`, so no entry may be added to or removed from the map while
      // they are in use. The raw parent pointers are kept alive by the `parent` each entry holds.
      std::vector<NodeChange*> all;
      all.reserve(size_t(changes.size()));
      for (auto it = changes.begin(); it != changes.end(); ++it)
        all.push_back(&it.value());
      all = inOrder(std::move(all));
      std::vector<std::pair<const ServerNode*, std::vector<NodeChange*>>> groups;
      QHash<const ServerNode*, size_t> slot;
      for (NodeChange* entry : all)
      {
        const ServerNode* parent = entry->parent.get();
        auto it = slot.constFind(parent);
        if (it == slot.constEnd())
        {
          // The size before the push is the index of the new group. An index stays right when the
          // vector grows, where a pointer to the group would not. Entries with order 3 under A, 5
          // under B and 7 under A give A with 3 and 7, then B with 5.
          slot.insert(parent, groups.size());
          groups.push_back({parent, {entry}});
        }
        else
          groups[it.value()].second.push_back(entry);
      }
      return groups;
    }

    // The parent the node has in the tree now, as an owning pointer that can be stored in a
    // NodeChange; null for a node that hangs under nothing.
    std::shared_ptr<ServerNode> currentParent(const ServerNode& node)
    {
      ServerNode* parent = node.parent();
      return parent ? parent->shared_from_this() : nullptr;
    }

    void checkCanvasRules(ServerTransactionState& state, ServerDocumentConnection& connection)
    {
      // The connection is asked only when there is something to check.
      if (state.newCanvases.empty() && state.canvasChanges.isEmpty())
        return;
      const std::shared_ptr<StorageServer> server = storageServerOf(connection);
      const bool enforcePassword = server && server->settings().enforceCanvasPassword();
      QSet<const ServerNode*> newNodes;
      for (const ServerTransactionState::NewCanvas& record : state.newCanvases)
      {
        const ServerDocumentPasswords& passwords = record.document->passwords();
        const bool noMain = passwords.password(DocumentPasswordMain).isEmpty();
        // Without enforcement, only an access password with no main password is refused. With it,
        // every new canvas lacking a main password is.
        if (enforcePassword && noMain)
          throw std::invalid_argument("The server configuration forbids creating canvases without a password");
        if (!passwords.password(DocumentPasswordAccess).isEmpty() && noMain)
          throw std::invalid_argument("Can't have access password without owner password");
        // New canvases are recorded before `canvasChanges` is read, so that they compete for names
        // together with the renamed and moved ones. `newNodes` remembers which entries may receive
        // a default name.
        state.recordCanvas(record.node, record.parent, record.document->documentName());
        newNodes.insert(record.node.get());
      }
      if (state.canvasChanges.isEmpty())
        return;

      const std::shared_ptr<ServerDocuments> documents = server ? server->documents() : nullptr;
      for (NodeChange& entry : state.canvasChanges)
      {
        // A change without a recorded parent leaves the canvas where it is, so it is compared with
        // its present siblings.
        if (!entry.parent)
          entry.parent = currentParent(*entry.node);
        // Null means that no name was recorded, and the current one is looked up. A name recorded
        // as empty but not null is kept and judged below. If the lookup finds no document, the
        // name stays null and counts as empty there.
        if (entry.name.isNull())
        {
          if (const auto document = canvasDocumentOf(documents.get(), *entry.node))
            entry.name = document->documentName();
        }
      }

      for (auto& [parent, entries] : byParent(state.canvasChanges))
      {
        // One set per parent: equal names under different parents do not collide.
        QSet<QString> taken;
        if (parent)
        {
          for (const auto& [key, child] : parent->childNodes())
          {
            // A changed child is judged by its recorded name in the group of its recorded parent,
            // and a deleted one gives its name up. Two canvases can therefore swap names in one
            // transaction, since neither old name is in `taken`.
            if (state.canvasChanges.contains(child.get()) || state.isDeleted(child->id()))
              continue;
            if (const auto document = canvasDocumentOf(documents.get(), *child))
              taken.insert(document->documentName().toLower());
          }
        }
        for (NodeChange* entry : entries)
        {
          if (state.isDeleted(entry->node->id()))
            continue;
          if (!entry->name.isEmpty())
          {
            const QString lower = entry->name.toLower();
            // Without a parent there is no sibling to collide with.
            if (parent && taken.contains(lower))
              throw DuplicateError("Duplicate canvas name");
            // Added without a parent too, because freeName reads the set for later unnamed entries
            // of the group.
            taken.insert(lower);
            continue;
          }
          // Only a new canvas may come without a name; emptying the name of an existing one is an
          // error.
          if (!newNodes.contains(entry->node.get()))
            throw std::invalid_argument("Canvas name can't be empty");
          // Each chosen name is claimed at once, so two unnamed new canvases under an otherwise
          // empty parent become "New canvas" and "New canvas (1)".
          entry->name = freeName(QStringLiteral("New canvas"), taken);
          taken.insert(entry->name.toLower());
          // The name is set on the canvas's document, since that is where sibling names are read
          // from.
          state.newCanvas(entry->node.get()).document->setDocumentName(entry->name);
        }
      }
    }

    void checkFolderRules(ServerTransactionState& state)
    {
      for (NodeChange& entry : state.folderChanges)
      {
        // A recorded parent marks a folder that is new here or moves here;
        // `isNew` is decided before the current parent is filled in.
        if (entry.name.isNull())
        {
          // A folder without the attribute keeps a null name, which counts as empty below.
          if (const std::optional<QString> name = entry.node->stringAttributeValue("folder-name"))
            entry.name = *name;
        }
      }
      QSet<const ServerNode*> newFolders;
      for (NodeChange& entry : state.folderChanges)
      {
        // New means not yet in the tree but with a recorded parent. A folder that moves still has
        // its old parent here, so it gets no default name.
        if (!entry.node->parent() && entry.parent)
          newFolders.insert(entry.node.get());
        if (!entry.parent)
          entry.parent = currentParent(*entry.node);
      }

      for (auto& [parent, entries] : byParent(state.folderChanges))
      {
        QSet<QString> taken;
        if (parent)
        {
          for (const auto& [key, child] : parent->childNodes())
          {
            if (state.folderChanges.contains(child.get()) || state.isDeleted(child->id()))
              continue;
            // Children without a "folder-name", such as other kinds of node, claim no name.
            if (const std::optional<QString> name = child->stringAttributeValue("folder-name"))
              taken.insert(name->toLower());
          }
        }
        for (NodeChange* entry : entries)
        {
          if (state.isDeleted(entry->node->id()))
            continue;
          if (!entry->name.isEmpty())
          {
            // A folder with neither a parent nor a recorded one has no
            // siblings: its name is not compared.
            const QString lower = entry->name.toLower();
            if (parent && taken.contains(lower))
              throw std::invalid_argument("Duplicate folder name");
            taken.insert(lower);
            continue;
          }
          if (!newFolders.contains(entry->node.get()))
            throw std::invalid_argument("Folder name can't be empty");
          entry->name = freeName(QStringLiteral("New folder"), taken);
          taken.insert(entry->name.toLower());
          // A folder's name lives on its own node. This node has no parent yet, so the tree of the
          // document is unchanged if a later rule refuses the transaction.
          entry->node->setStringAttributeValue("folder-name", entry->name);
        }
      }
    }

    void checkMarkerCardActions(const ServerTransactionState& state, ServerDocumentConnection& connection)
    {
      const std::shared_ptr<ServerDocument> document = connection.document();
      std::shared_ptr<ServerNode> root = document ? document->rootNode() : nullptr;
      // A document without a root can receive it in this same transaction.
      if (!root)
        root = state.newRoot;
      if (!root)
        throw std::runtime_error("Internal error: root document not found");

      // The codes in use among the root's children. A child deleted by this transaction is left
      // out, so its code can be used again at once.
      QSet<int64_t> codes;
      for (const auto& [key, child] : root->childNodes())
      {
        if (state.isDeleted(child->id()))
          continue;
        if (const std::optional<int64_t> code = child->int64AttributeValue("code"))
          codes.insert(*code);
      }

      const std::shared_ptr<StorageServer> server = storageServerOf(connection);
      const std::shared_ptr<ServerDocuments> documents = server ? server->documents() : nullptr;
      const PermissionManager* manager = connection.permissionManager();
      const ClientConnection* client = connection.clientConnection();
      for (const std::shared_ptr<ServerNode>& action : state.newQuillonActions)
      {
        const std::optional<QString> scheme = action->stringAttributeValue("scheme");
        const std::optional<QString> target = action->stringAttributeValue("target");
        const std::optional<int64_t> code = action->int64AttributeValue("code");
        // Presence is what counts here: a code of 0 passes.
        if (!scheme || !target || !code)
          throw MissingFieldError("quillon_action is missing a required field");
        if (*scheme != QLatin1String("open_canvas") && *scheme != QLatin1String("open_personal_folder"))
          throw std::invalid_argument("Invalid scheme for quillon_action");
        const std::shared_ptr<ServerDocument> targetDocument =
          documents ? documents->findDocumentById(target->toUtf8()) : nullptr;
        if (!targetDocument)
          throw NotFoundError("Target document for quillon_action not found");
        if (codes.contains(*code))
          throw DuplicateError("quillon_action code already in use");
        // Without a permission manager the target is not checked. With one, the acting user must
        // be allowed to edit the target document, and a connection without a client is denied.
        if (manager &&
            (!client || !manager->isAllowed(client->actingUser(), DocumentAction::EditContent, *targetDocument)))
          throw PermissionDeniedError("Permission denied");
      }
    }
  } // namespace

  void validateTransactionRules(ServerTransactionState& state, ServerDocumentConnection& connection)
  {
    checkPermissionChanges(state);
    checkCanvasRules(state, connection);
    checkFolderRules(state);
    // Asked only when there are such actions, because the check throws if it finds no root, which
    // must not fail other transactions.
    if (!state.newQuillonActions.empty())
      checkMarkerCardActions(state, connection);
  }
} // namespace Tandel
