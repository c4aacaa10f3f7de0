// Tandel/foldertree/ServerIndexMerge.cpp - merging several server-index documents into
// one at start, and the "Lost & Found" folder that takes canvases whose place
// in the tree is lost.
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Tandel/foldertree/ServerIndexPrivate.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <algorithm>
#include <stdexcept>

namespace Tandel
{
  using namespace ServerIndexNames;

  namespace
  {
    /// The guest user's home folder: left out of the path kept under
    /// "Lost & Found", since the guest's folder is no place to recover into.
    const QString GuestHomeFolderName = QStringLiteral("100");
    // The two user ids are the possible owners of what moveCanvasToLostAndFound recovers: 2 on an
    // internal server, 1 on another server or when the engine is gone. The group id names the
    // group whose access to recovered nodes is set to none.
    constexpr int MergeSystemUserId = 1;
    constexpr int MergeInternalServerUserId = 2;
    constexpr int MergeAllUsersGroupId = 1;

    QByteArray joinIds(const std::vector<std::shared_ptr<ServerDocument>>& documents)
    {
      QList<QByteArray> ids;
      for (const auto& document : documents)
        ids << document->documentId();
      return ids.join(", ");
    }

    // Gives an empty id for a node without a document, so the log calls below can use it on nodes
    // of whichever index.
    QByteArray documentIdOf(const ServerNode& node)
    {
      return node.document() ? node.document()->documentId() : QByteArray();
    }

    /// The value of a simple "preview" attribute; empty when there is none,
    /// it is not simple or it has no value.
    QByteArray previewValue(const ServerNode& node)
    {
      const auto preview = node.childAttribute("preview");
      const ServerAttributeSimple* simple = preview ? preview->asSimpleAttribute() : nullptr;
      return simple ? simple->serializedValue() : QByteArray();
    }

    /// True when the entry's preview may be filled in: missing, or simple
    /// and empty. A preview of another kind is left alone.
    bool previewMissing(const ServerNode& entry)
    {
      const auto preview = entry.childAttribute("preview");
      if (!preview)
        return true;
      // A preview that exists but is not simple gives false here, so restorePreview neither
      // overwrites it nor adds a second attribute under the same name.
      const ServerAttributeSimple* simple = preview->asSimpleAttribute();
      return simple && simple->serializedValue().isEmpty();
    }

    /// Copies the first non-empty preview of another document's entry of
    /// the same canvas into the kept entry.
    void restorePreview(ServerNode& entry, const ServerDocument& canvas,
                        const std::vector<std::shared_ptr<ServerNode>>& nodes, ServerDocument& kept)
    {
      if (!previewMissing(entry))
        return;
      for (const auto& node : nodes)
      {
        // The kept document's own entry was just found to lack a preview, so only entries of the
        // other documents can supply one.
        if (node->document() == &kept)
          continue;
        const QByteArray value = previewValue(*node);
        if (value.isEmpty())
          continue;
        Torvik::Trace::info("Restoring canvas %s preview from server-index %s", canvas.documentId().constData(),
                            documentIdOf(*node).constData());
        const auto existing = entry.childAttribute("preview");
        // An empty simple attribute is filled in place. The code further down runs only when the
        // entry has no preview at all, because previewMissing has ruled out one that is not
        // simple.
        if (ServerAttributeSimple* simple = existing ? existing->asSimpleAttribute() : nullptr)
        {
          simple->setSerializedValue(value, ServerAttribute::ServerClientId);
          return;
        }
        // This cannot be null: previewValue returned bytes from the same attribute. Its type is
        // carried over so that the copied bytes keep their meaning.
        const auto other = node->childAttribute("preview");
        entry.addChildAttribute(
          std::make_shared<ServerAttributeSimple>(&kept, QByteArray("preview"), value, other->type()), true);
        return;
      }
    }
  } // namespace

  // No documents is an error and a single one is opened directly. With several, the index may be
  // returned before the merge is done: loads are started here, awaitMergeLoads waits for them, and
  // finishMerge chooses a document and opens it. A caller must therefore not expect a usable tree
  // as soon as this returns.
  std::unique_ptr<ServerIndex> ServerIndex::merge(std::shared_ptr<StorageServer> server,
                                                  std::vector<std::shared_ptr<ServerDocument>> documents)
  {
    if (documents.empty())
      throw std::invalid_argument("ServerIndex::merge # No server-index documents");
    if (documents.size() == 1)
      return open(std::move(server), documents.front());
    Torvik::Trace::warning("Found %d server-index documents: %s", int(documents.size()),
                           joinIds(documents).constData());
    std::unique_ptr<ServerIndex> index(new ServerIndex);
    D* d = index->m_d.get();
    d->server = server;
    d->mergeInputs = std::move(documents);
    const auto storage = server ? server->db() : nullptr;
    // The flag is set on every input, but a load is started only for those without a root node.
    // The loads must be under way before awaitMergeLoads registers for their completion.
    for (const auto& document : d->mergeInputs)
    {
      document->setKeepInMemory(true);
      if (!document->rootNode())
        document->loadFromStorage(storage);
    }
    d->awaitMergeLoads();
    return index;
  }

  void ServerIndex::D::awaitMergeLoads()
  {
    // The loads complete through the main-thread queues; the merge runs from
    // the last load's completion (or from the timer), so the caller's task
    // never spins an event loop of its own.
    pendingLoads = int(mergeInputs.size());
    // The callbacks hold only a weak reference. An index destroyed while loads or the timer are
    // outstanding is not kept alive by them, and they then do nothing.
    const std::weak_ptr<D> weak = lifeToken;
    // The loop runs over a copy because a callback may run at once for a loaded document. The last
    // one then calls finishMerge, which clears mergeInputs while this loop is still going.
    const std::vector<std::shared_ptr<ServerDocument>> inputs = mergeInputs;
    for (const auto& document : inputs)
    {
      document->runWhenLoaded([weak] {
        // With three inputs the counter goes 3, 2, 1, 0 and the third completion starts the merge.
        // The counter was set to the full number before the first registration, so an early
        // completion cannot bring it to zero too soon. A load that ends after the timer has fired
        // may still reach finishMerge, which returns at once.
        const auto self = weak.lock();
        if (!self || --self->pendingLoads > 0)
          return;
        self->finishMerge();
      });
    }
    // All documents may have been loaded already, in which case the merge ran inside the loop and
    // no timer is needed.
    if (mergeFinished)
      return;
    const auto engine = server.lock();
    // A negative setting counts as 0, so -5 lets the timer fire on the next pass of the event
    // loop. Without an engine the wait is 60 seconds, although finishMerge will then only report
    // the shutdown.
    const int seconds = std::max(0, engine ? engine->settings().serverIndexMergeLoadWaitSeconds() : 60);
    QTimer::singleShot(std::chrono::seconds(seconds), [weak] {
      if (const auto self = weak.lock())
        self->finishMerge();
    });
  }

  // Works in a fixed order: score the loaded documents and choose one, bring canvases missing from
  // it into its tree, delete the other merged documents, then open the result. Everything before
  // openDocument works directly on the chosen document's tree.
  void ServerIndex::D::finishMerge()
  {
    // Both the last completed load and the timer lead here; the flag lets only the first of them
    // do the merge.
    if (mergeFinished)
      return;
    mergeFinished = true;
    const auto engine = server.lock();
    const auto registry = engine ? engine->documents() : nullptr;
    if (!registry)
    {
      fail("The server is shutting down");
      return;
    }
    const int waited = std::max(0, engine->settings().serverIndexMergeLoadWaitSeconds());
    CanvasEntries table;
    std::shared_ptr<ServerDocument> kept;
    // Starting at -1 lets a document with score 0 be chosen. The comparison below is strict, so a
    // tie goes to the earlier document: scores 5, 8 and 8 keep the second.
    int keptScore = -1;
    std::vector<std::shared_ptr<ServerDocument>> scored;
    for (const auto& input : mergeInputs)
    {
      const auto root = input->rootNode();
      // A document left out stays in the store: a later start that can read
      // it merges it then.
      if (!root && input->dataBaseLoadingInProgress())
      {
        Torvik::Trace::error("ServerIndex::merge # Server-index document %s did not load within %d s, leaving it "
                             "out of the merge",
                             input->documentId().constData(), waited);
        continue;
      }
      if (!root)
      {
        Torvik::Trace::error("ServerIndex::merge # Could not load server-index document %s, leaving it out of the "
                             "merge",
                             input->documentId().constData());
        continue;
      }
      // Only documents in this list are deleted at the end. One that was skipped above has
      // contributed nothing to the table and must survive.
      scored.push_back(input);
      const int score = collectCanvasEntries(*root, *engine, table);
      if (score > keptScore)
      {
        kept = input;
        keptScore = score;
      }
    }
    if (!kept)
    {
      fail("None of the server-index documents could be loaded");
      return;
    }
    Torvik::Trace::info("Using server-index document %s", kept->documentId().constData());

    // Recovery works on the kept document through this very index.
    document = kept;
    const auto keptRoot = kept->rootNode();
    // The table groups the entries of one canvas from all scored documents. A canvas that already
    // has an entry from the kept document stays where it is and can only gain a preview; the
    // others are placed anew.
    for (const auto& [canvas, nodes] : table)
    {
      const auto keptEntry =
        std::find_if(nodes.begin(), nodes.end(), [&kept](const auto& node) { return node->document() == kept.get(); });
      std::shared_ptr<ServerNode> entry = keptEntry != nodes.end() ? *keptEntry : nullptr;
      if (!entry)
      {
        // An entry the kept document holds where the score does not look
        // (its "Lost & Found") gives way to the place the other index knew.
        if (const auto stale = owner->findNodeForCanvas(canvas->documentId()))
        {
          if (ServerNode* parent = stale->parent())
            parent->removeChildNode(stale->name());
          kept->nodeDeleted(stale);
        }
        if (nodes.size() > 1)
        {
          QList<QByteArray> ids;
          for (const auto& node : nodes)
            ids << documentIdOf(*node);
          Torvik::Trace::warning("Canvas \"%s\" [%s] is detached from the main server-index, but is attached to "
                                 "several other server-index documents (%s)",
                                 canvas->documentName().toUtf8().constData(), canvas->documentId().constData(),
                                 ids.join(", ").constData());
        }
        // When several other documents hold the canvas, the first node decides its folder, owner
        // and permissions. The remaining nodes serve only as further sources for the preview.
        entry = moveCanvasToMainIndex(canvas, *nodes.front());
        if (!entry)
        {
          Torvik::Trace::warning("Failed to fully restore canvas \"%s\" [%s], moving it to \"Lost & Found\"",
                                 canvas->documentName().toUtf8().constData(), canvas->documentId().constData());
          // Passing no entry makes the function create one directly in "Lost & Found", without any
          // of the old folder path.
          entry = moveCanvasToLostAndFound(canvas, nullptr);
        }
      }
      // The entry is still null if "Lost & Found" failed too; that canvas is passed over and the
      // merge goes on with the next.
      if (entry)
        restorePreview(*entry, *canvas, nodes, *kept);
    }

    // Deletion waits until the whole table has been worked through, since folders, permissions and
    // previews are read from nodes of these documents.
    for (const auto& other : scored)
    {
      if (other == kept)
        continue;
      Torvik::Trace::warning("Deleting extra server-index document %s", other->documentId().constData());
      registry->deleteDocument(other);
    }
    syncArchivedStateWithTrash(keptRoot, *engine);
    Torvik::Trace::info("Recovery complete");
    mergeInputs.clear();
    openDocument(kept);
  }

  // Rebuilds the canvas's folder path in the kept document and creates its entry there. Names and
  // owners are all read before the tree is touched, so a missing one returns null without leaving
  // new folders behind. A failure to create the entry itself comes later and leaves the folders in
  // place.
  std::shared_ptr<ServerNode> ServerIndex::D::moveCanvasToMainIndex(const std::shared_ptr<ServerDocument>& canvas,
                                                                    const ServerNode& otherNode)
  {
    Torvik::Trace::warning("Moving canvas \"%s\" [%s] from server-index document %s to %s",
                           canvas->documentName().toUtf8().constData(), canvas->documentId().constData(),
                           documentIdOf(otherNode).constData(), document->documentId().constData());
    struct PathElement
    {
      QString name;
      int owner;
      /// The folder of the other index, whose explicit permissions a
      /// recreated folder takes over.
      std::shared_ptr<ServerNode> source;
    };
    std::vector<PathElement> path;
    // The walk goes from the canvas upwards and stops at the first node that is not a folder. A
    // canvas in "Sales/Plans" gives "Plans", "Sales", which the reversal below turns into the
    // order needed for descending from the root.
    for (const ServerNode* folder = otherNode.parent(); folder && folder->type() == FolderType;
         folder = folder->parent())
    {
      const std::optional<QString> name = folder->stringAttributeValue("folder-name");
      if (!name)
      {
        Torvik::Trace::warning("Failed to find folder name for folder %s", folder->guid().constData());
        return nullptr;
      }
      const std::optional<int> folderOwner = folder->intAttributeValue("owner");
      if (!folderOwner)
      {
        Torvik::Trace::warning("Failed to find folder owner for folder %s", folder->guid().constData());
        return nullptr;
      }
      path.push_back(PathElement{*name, *folderOwner, std::const_pointer_cast<ServerNode>(folder->shared_from_this())});
    }
    std::reverse(path.begin(), path.end());
    const std::optional<int> canvasOwner = otherNode.intAttributeValue("owner");
    if (!canvasOwner)
    {
      Torvik::Trace::warning("Failed to find owner for canvas %s", canvas->documentId().constData());
      return nullptr;
    }
    const auto engine = server.lock();
    PermissionManager* permissions = engine ? engine->permissionManager() : nullptr;
    std::shared_ptr<ServerNode> current = document->rootNode();
    for (const PathElement& element : path)
    {
      // Folders are matched by name, not by guid. If "Sales" exists and "Plans" does not, only
      // "Plans" is made; the existing "Sales" keeps its own owner and permissions. An empty path
      // leaves the canvas directly below the root.
      auto next = findSubfolderByName(*current, element.name);
      if (!next)
      {
        next = makeFolderNode(*document, QByteArray(), element.name, element.owner);
        // Attached first: permissions are only given to nodes of the tree.
        current->addChildNode(next, true);
        if (permissions)
          copyPermissionOverrides(next, element.source, *permissions);
      }
      current = next;
    }
    ActingUser canvasOwnerUser;
    canvasOwnerUser.user.id = *canvasOwner;
    // A name already taken in the target folder leads to a rename rather than a refusal, and the
    // permission check is skipped because no user is asking for this move.
    auto created =
      owner->createCanvasDocument(canvas, canvasOwnerUser, current->guid(), SkipPermissionCheck | RenameOnNameClash);
    if (created.hasException())
    {
      Torvik::Trace::warning("Failed to move canvas %s to folder %s: %s", canvas->documentId().constData(),
                             current->guid().constData(), created.exception().what().c_str());
      return nullptr;
    }
    if (permissions)
      copyPermissionOverrides(created.value(), std::const_pointer_cast<ServerNode>(otherNode.shared_from_this()),
                              *permissions);
    return created.value();
  }

  // Works in two ways: an existing entry is moved with its folder path repeated under "Lost &
  // Found", while a null entry means that a new one is created for the canvas. Returns null when
  // there is no root node or the creation fails.
  std::shared_ptr<ServerNode> ServerIndex::D::moveCanvasToLostAndFound(const std::shared_ptr<ServerDocument>& canvas,
                                                                       std::shared_ptr<ServerNode> entry)
  {
    const auto engine = server.lock();
    const auto root = document ? document->rootNode() : nullptr;
    if (!root)
      return nullptr;
    QStringList path;
    // Names are prepended on the way up, so the path reads from the top down. The walk ends at the
    // first ancestor without a folder name.
    for (const ServerNode* folder = entry ? entry->parent() : nullptr; folder; folder = folder->parent())
    {
      const std::optional<QString> name = folder->stringAttributeValue("folder-name");
      if (!name)
        break;
      // The comparison uses the node's name, not the folder name shown to users. An entry in
      // "Team", then the node named 100, then "Plans" ends up in "Lost & Found/Team/Plans".
      if (folder->name() != GuestHomeFolderName.toUtf8())
        path.prepend(*name);
    }
    path.prepend(LostAndFound);
    const bool internal = engine && engine->isInternalServer();
    const int ownerId = internal ? MergeInternalServerUserId : MergeSystemUserId;
    PermissionManager* permissions = engine ? engine->permissionManager() : nullptr;
    // What is recovered is hidden from everybody but administrators until
    // one of them places it again.
    const auto hideFromAllUsers = [permissions, internal](const std::shared_ptr<ServerNode>& node) {
      if (permissions && !internal)
        applyPermissionChange("moveCanvasToLostAndFound", *node, [&] {
          (void)permissions->setGroupPermissionOverride(MergeAllUsersGroupId, node, Permission::None);
        });
    };

    std::shared_ptr<ServerNode> folder = root;
    for (const QString& name : path)
    {
      auto next = findSubfolderByName(*folder, name);
      // Only a folder made here is hidden. One that already exists keeps the access an
      // administrator may have given it since. The new folder is attached before its permissions
      // are changed.
      if (!next)
      {
        next = makeFolderNode(*document, QByteArray(), name, ownerId);
        folder->addChildNode(next, true);
        hideFromAllUsers(next);
      }
      folder = next;
    }

    if (entry)
    {
      entry->changeParentNode(folder);
      // Whoever owned the lost entry gives it up: only its new owner may
      // place it again.
      if (permissions)
        applyPermissionChange("moveCanvasToLostAndFound", *entry, [&] { (void)permissions->setOwner(ownerId, entry); });
      else
        entry->setIntAttributeValue("owner", ownerId);
    }
    else
    {
      ActingUser ownerUser;
      ownerUser.user.id = ownerId;
      auto created =
        owner->createCanvasDocument(canvas, ownerUser, folder->guid(), SkipPermissionCheck | SkipNameCheck);
      if (created.hasException())
      {
        Torvik::Trace::warning("Failed to move canvas %s [%s] to Lost & Found: %s",
                               canvas->documentName().toUtf8().constData(), canvas->documentId().constData(),
                               created.exception().what().c_str());
        return nullptr;
      }
      entry = created.value();
    }
    // The entry is hidden as well as its folders, because an existing folder on the path may be
    // open to others.
    hideFromAllUsers(entry);

    if (engine && !engine->useCanvasPasswords())
    {
      // Nobody could open a recovered canvas whose passwords only its lost
      // folder's owners knew.
      canvas->passwords().setPassword(ServerDocumentPassword(), DocumentPasswordMain);
      canvas->passwords().setPassword(ServerDocumentPassword(), DocumentPasswordAccess);
      // Without a storage the passwords are cleared only in memory; with one, both kinds must be
      // saved.
      if (const auto storage = canvas->documentStorage())
      {
        static_cast<void>(storage->saveDocumentPassword(canvas, DocumentPasswordMain));
        static_cast<void>(storage->saveDocumentPassword(canvas, DocumentPasswordAccess));
      }
    }
    return entry;
  }
} // namespace Tandel
