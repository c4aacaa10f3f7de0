// Tandel/foldertree/ServerIndex.cpp - the server-wide folder tree: creating and opening
// the index document, the tree look-ups and canvas entries.
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndexPrivate.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/DocumentStorage.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>

#include <Async/SharedPromise.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <functional>
#include <map>
#include <stdexcept>

namespace Tandel
{
  namespace
  {
    using ServerIndexNames::CanvasType;
    using ServerIndexNames::FolderType;
    using ServerIndexNames::RootType;

    /// The number after "<prefix>." when the whole name is exactly that; empty
    /// otherwise (a second dot, another prefix, a number that does not parse).
    std::optional<int> numberAfterPrefix(const ServerNode& node, const QByteArray& prefix)
    {
      // The type is checked first, so a canvas entry that happens to be named "trash.7" does not
      // count as a trash folder.
      if (node.type() != FolderType)
        return std::nullopt;
      // With the prefix "trash", "trash.7" splits into two parts and gives 7; "trash.7.1" has
      // three parts, and "trash.x" fails in toInt, so both give nothing.
      const QList<QByteArray> parts = node.name().split('.');
      if (parts.size() != 2 || parts[0] != prefix)
        return std::nullopt;
      bool ok = false;
      const int number = parts[1].toInt(&ok, 10);
      if (!ok)
        return std::nullopt;
      return number;
    }

    bool isFolderOrRoot(const ServerNode& node) { return node.type() == FolderType || node.type() == RootType; }

    /// Depth-first, children in name order, parents before their children;
    /// the root itself is not visited. Iterative, so that a deep tree read
    /// from storage cannot exhaust the stack.
    std::shared_ptr<ServerNode> findInTree(const std::shared_ptr<ServerNode>& root,
                                           const std::function<bool(const ServerNode&)>& match)
    {
      std::vector<std::shared_ptr<ServerNode>> stack;
      // Children are pushed in reverse because the stack hands back the last one first. For
      // children a and b, where a has a child a1, the visits run a, a1, b.
      const auto pushChildren = [&stack](const ServerNode& node) {
        const auto& children = node.childNodes();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back(it->second);
      };
      pushChildren(*root);
      while (!stack.empty())
      {
        std::shared_ptr<ServerNode> node = std::move(stack.back());
        stack.pop_back();
        if (match(*node))
          return node;
        pushChildren(*node);
      }
      return nullptr;
    }

    /// The first entry below `node` (not `node` itself) whose "canvas-id" is
    /// the id; a node that has a canvas id is never searched below.
    std::shared_ptr<ServerNode> findCanvasEntry(const ServerNode& node, const QByteArray& canvasId)
    {
      // This is the same walk order as findInTree, written out separately because it must be able
      // to skip the subtree of a node that does not match.
      std::vector<std::shared_ptr<ServerNode>> stack;
      const auto pushChildren = [&stack](const ServerNode& parent) {
        const auto& children = parent.childNodes();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back(it->second);
      };
      pushChildren(node);
      while (!stack.empty())
      {
        std::shared_ptr<ServerNode> child = std::move(stack.back());
        stack.pop_back();
        if (const std::optional<QByteArray> id = canvasIdOf(*child))
        {
          if (*id == canvasId)
            return child;
          // Another canvas's entry ends this branch; its children are not pushed.
          // isCachedEntryValid has to follow the same rule, or the cache and the walk would
          // disagree.
          continue;
        }
        pushChildren(*child);
      }
      return nullptr;
    }
    /// Whether an entry found earlier is still the one the walk below
    /// `root` would find: it has the id, hangs below `root`, and no node
    /// between them has a canvas id (the walk never searches below one).
    bool isCachedEntryValid(const ServerNode& entry, const ServerNode& root, const QByteArray& canvasId)
    {
      // An entry without a canvas id compares unequal as well, so a node that lost its attribute
      // is rejected here.
      if (canvasIdOf(entry) != canvasId)
        return false;
      // Climbing the parents costs the depth of the entry rather than the size of the tree. An
      // entry that was detached or moved out of the tree runs out of parents before meeting `root`
      // and is rejected.
      for (const ServerNode* node = entry.parent(); node; node = node->parent())
      {
        if (node == &root)
          return true;
        if (canvasIdOf(*node))
          return false;
      }
      return false;
    }
  } // namespace


  std::optional<QByteArray> canvasIdOf(const ServerNode& node)
  {
    const std::optional<QString> id = node.stringAttributeValue("canvas-id");
    if (!id)
      return std::nullopt;
    return id->toUtf8();
  }

  // Completes the opening of the index, either straight from openDocument when the tree exists or
  // from its load callback. The first outcome stands: once the promise is fulfilled, a further
  // call does nothing.
  void ServerIndex::D::becomeReady()
  {
    if (ready.isFulfilled())
      return;
    // These steps work on the tree and run before the promise is fulfilled, so whoever waits on
    // whenReady continues after they have been called. Without an owner or a root node they are
    // skipped, yet the index still becomes ready.
    if (owner && document && document->rootNode())
    {
      owner->fixHomeFolders();
      owner->migrateGuestDocuments();
      owner->addTrashFolderListeners();
      owner->migrateTemplates();
    }
    ready.setValue(Async::Unit{});
    attachTreeListener();
  }

  // The message is logged on each call, but it reaches the waiters just when no outcome has been
  // set before, since the promise takes one result.
  void ServerIndex::D::fail(const std::string& message)
  {
    Torvik::Trace::error("ServerIndex # %s", message.c_str());
    if (!ready.isFulfilled())
      ready.setException(std::runtime_error(message));
  }

  void ServerIndex::D::openDocument(std::shared_ptr<ServerDocument> indexDocument)
  {
    document = std::move(indexDocument);
    document->setKeepInMemory(true);
    // The flag keeps the four sync calls to one round per index, even if another document is
    // opened later. They come before the root check, so they must cope with a document whose tree
    // is not loaded yet.
    if (!mirrorsStarted && owner)
    {
      mirrorsStarted = true;
      owner->syncUsers();
      owner->syncGroups();
      owner->syncDocuments();
      owner->syncPermissions();
    }
    // A document that already has its tree, such as one coming from create, makes the index ready
    // before openDocument returns; no load is started.
    if (document->rootNode())
    {
      becomeReady();
      return;
    }
    const auto engine = server.lock();
    if (engine)
      document->loadFromStorage(engine->db());
    // A load that ends without a tree (unreadable files, no store) fails the
    // index instead of leaving the server's start waiting for ever.
    std::weak_ptr<D> weak = lifeToken;
    // The callback may run after the index or the document is gone. Weak references let it notice
    // that and return, without keeping either of them alive.
    std::weak_ptr<ServerDocument> weakDocument = document;
    document->runWhenLoaded([weak, weakDocument] {
      const auto d = weak.lock();
      const auto loaded = weakDocument.lock();
      if (!d || !loaded)
        return;
      if (loaded->rootNode())
      {
        d->becomeReady();
        return;
      }
      // A load error supplies its own text. Ending without both a tree and an error is reported as
      // a missing store.
      const QString reason = loaded->hasLoadError() ? loaded->loadError() : QStringLiteral("no document store");
      d->fail("Could not load the server-index document " + loaded->documentId().toStdString() + ": " +
              reason.toStdString());
    });
  }

  // D keeps a plain pointer back to its ServerIndex for the calls in becomeReady and openDocument,
  // so whatever moves D to another ServerIndex has to update it.
  ServerIndex::ServerIndex() : m_d(std::make_unique<D>()) { m_d->owner = this; }

  ServerIndex::~ServerIndex() = default;

  // D itself stays at its address, so a load callback that is still pending remains usable; just
  // the back pointer changes. The source is left without a D and may then only be destroyed or
  // assigned to, as the other methods use m_d unchecked.
  ServerIndex::ServerIndex(ServerIndex&& other) noexcept : m_d(std::move(other.m_d))
  {
    if (m_d)
      m_d->owner = this;
  }

  ServerIndex& ServerIndex::operator=(ServerIndex&& other) noexcept
  {
    // The state this index held before is destroyed here, and the back pointer is set afterwards
    // on the one taken over.
    m_d = std::move(other.m_d);
    if (m_d)
      m_d->owner = this;
    return *this;
  }

  // Builds a complete document with a root folder in memory, stores it and hands it to open. As
  // the root exists by then, the returned index has already gone through becomeReady.
  std::unique_ptr<ServerIndex> ServerIndex::create(std::shared_ptr<StorageServer> server)
  {
    if (!server || !server->typeRegistry() || !server->documents())
      throw std::invalid_argument("ServerIndex::create # No engine server");
    auto document = ServerDocument::create(*server->typeRegistry(), server);
    document->setDocumentName(QStringLiteral("Server Index"));
    document->setDocumentType("server-index");
    document->setDocumentId(generateUuid());
    document->setDocumentState(DocumentStateActiveAutosave);
    document->setDocumentVersion(JSONStorageDocument::currentJSONVersion("server-index"));
    // One reading of the clock serves both stamps, so a new index has equal created and modified
    // times.
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    document->setCreatedTimestamp(now);
    document->setModifiedTimestamp(now);

    auto root = std::make_shared<ServerNode>(document.get());
    root->setTypeName(RootType);
    root->setGuid(generateUuid());
    // The root is named after its own guid, so findNodeByName finds it by that text.
    root->setName(root->guid());
    root->setIntAttributeValue("owner", 1);

    Torvik::Trace::info("Creating a new server-index document %s", document->documentId().constData());
    // The root is attached and marked as defined before addToStorage, so the document is handed to
    // the store with its tree in place.
    document->setRootNode(root);
    document->setHasDefinedRootNode(true);
    document->setNodeTypes(server->documents()->documentTypes().documentType("server-index"));
    document->addToStorage(server->db());
    return open(std::move(server), std::move(document));
  }

  std::unique_ptr<ServerIndex> ServerIndex::open(std::shared_ptr<StorageServer> server,
                                                 std::shared_ptr<ServerDocument> document)
  {
    if (!document)
      throw std::invalid_argument("ServerIndex::open # No server-index document");
    std::unique_ptr<ServerIndex> index(new ServerIndex);
    // The server has to be set before openDocument, which locks it to reach the database for
    // loading.
    index->m_d->server = server;
    index->m_d->openDocument(std::move(document));
    return index;
  }

  // The future succeeds after becomeReady and carries a runtime_error after fail. It may be asked
  // for before or after that outcome.
  Async::Future<Async::Unit> ServerIndex::whenReady() { return m_d->ready.getFuture(); }

  std::shared_ptr<ServerDocument> ServerIndex::document() const { return m_d->document; }

  // Null once the engine server is gone, because the index holds it weakly; callers must test the
  // result.
  std::shared_ptr<StorageServer> ServerIndex::server() const { return m_d->server.lock(); }

  // Null while the document has no tree, for example during loading. The look-ups below then
  // return null instead of failing.
  std::shared_ptr<ServerNode> ServerIndex::rootFolder() const
  {
    return m_d->document ? m_d->document->rootNode() : nullptr;
  }

  std::shared_ptr<ServerNode> ServerIndex::findNodeByGuid(const QByteArray& guid) const
  {
    const auto root = rootFolder();
    if (!root)
      return nullptr;
    // The root is compared here because findInTree starts with its children.
    if (root->guid() == guid)
      return root;
    return findInTree(root, [&guid](const ServerNode& node) { return node.guid() == guid; });
  }

  std::shared_ptr<ServerNode> ServerIndex::findNodeByName(const QByteArray& name) const
  {
    const auto root = rootFolder();
    if (!root)
      return nullptr;
    if (root->name() == name)
      return root;
    // If several nodes share the name, the first in depth-first order is returned: a match deep
    // below an early folder comes before one in a later sibling.
    return findInTree(root, [&name](const ServerNode& node) { return node.name() == name; });
  }

  std::shared_ptr<ServerNode> ServerIndex::findFolderByGuid(const QByteArray& guid) const
  {
    auto node = findNodeByGuid(guid);
    // A guid that belongs to a canvas entry gives null, so callers can add children to the result
    // without checking its type.
    return node && isFolderOrRoot(*node) ? node : nullptr;
  }

  std::shared_ptr<ServerNode> ServerIndex::findFolderByName(const QByteArray& name) const
  {
    auto node = findNodeByName(name);
    return node && isFolderOrRoot(*node) ? node : nullptr;
  }

  // Looks in the cache first and walks the tree on a miss. The cache is just a shortcut: a hit is
  // checked against the present tree before it is returned, so moving or deleting nodes needs no
  // cache update.
  std::shared_ptr<ServerNode> ServerIndex::findNodeForCanvas(const QByteArray& canvasId) const
  {
    const auto root = rootFolder();
    if (!root)
      return nullptr;
    {
      // The lock covers the cache look-up and the check of the hit, and is released before the
      // walk. Two threads may thus walk for the same id at once; the later one simply overwrites
      // the cache entry.
      const std::lock_guard lock(m_d->canvasEntryCacheMutex);
      const auto cached = m_d->canvasEntryCache.constFind(canvasId);
      if (cached != m_d->canvasEntryCache.constEnd())
      {
        // The cached reference is weak, so lock gives null for a node that has been destroyed, and
        // the search falls through to the walk.
        if (std::shared_ptr<ServerNode> entry = cached->lock();
            entry && entry.get() != root.get() && isCachedEntryValid(*entry, *root, canvasId))
          return entry;
      }
    }
    std::shared_ptr<ServerNode> entry = findCanvasEntry(*root, canvasId);
    const std::lock_guard lock(m_d->canvasEntryCacheMutex);
    if (entry)
      m_d->canvasEntryCache.insert(canvasId, entry);
    else
      m_d->canvasEntryCache.remove(canvasId);
    return entry;
  }

  // The result is a flag, not a user id. A folder named "7" with owner 7 gives 1; the same name
  // with owner 1, or with no owner attribute, gives 0.
  int ServerIndex::isHomeFolder(const ServerNode* node)
  {
    if (!node || node->type() != FolderType)
      return 0;
    bool ok = false;
    const int number = node->name().toInt(&ok, 10);
    if (!ok)
      return 0;
    const std::optional<int> owner = node->intAttributeValue("owner");
    return owner && *owner == number ? 1 : 0;
  }

  int ServerIndex::isTrashFolder(const ServerNode* node)
  {
    if (!node)
      return 0;
    // The result is the number in the name, so "trash.7" gives 7. As 0 means no trash folder,
    // "trash.0" is not told apart from an ordinary folder.
    return numberAfterPrefix(*node, "trash").value_or(0);
  }

  int ServerIndex::isInTrashFolder(const ServerNode* node)
  {
    if (!node)
      return 0;
    // The search starts at the parent, so a trash folder is not inside itself. The nearest trash
    // folder above decides which number is returned.
    for (const ServerNode* ancestor = node->parent(); ancestor; ancestor = ancestor->parent())
    {
      const int owner = numberAfterPrefix(*ancestor, "trash").value_or(0);
      if (owner != 0)
        return owner;
    }
    return 0;
  }

  bool ServerIndex::isTemplatesFolder(const ServerNode* node)
  {
    // An empty optional never equals 1, so of the numbered names just number 1 passes:
    // "templates.1" does, "templates.2" does not.
    return node && numberAfterPrefix(*node, "templates") == 1;
  }

  // Adds an entry for an existing canvas document to a folder. Arguments, server, permission and
  // name are checked in that order, and the tree is touched only after all of them. The refusals
  // come back inside the Try instead of being thrown, so callers must look at the result.
  Async::Try<std::shared_ptr<ServerNode>> ServerIndex::createCanvasDocument(std::shared_ptr<ServerDocument> canvas,
                                                                            const ActingUser& user,
                                                                            const QByteArray& folderId,
                                                                            CreateFlags flags)
  {
    using Result = Async::Try<std::shared_ptr<ServerNode>>;
    if (!canvas)
      return Result(Async::ExceptionWrapper(std::invalid_argument("No canvas document")));
    // An empty id means the root folder. An id that belongs to a canvas entry is refused like an
    // unknown one.
    const auto folder = folderId.isEmpty() ? rootFolder() : findFolderByGuid(folderId);
    if (!folder)
      return Result(Async::ExceptionWrapper(std::invalid_argument("Failed to find folder " + folderId.toStdString())));
    const auto storageServer = m_d->document ? m_d->document->server() : nullptr;
    const auto registry = storageServer ? storageServer->documents() : nullptr;
    if (!storageServer || !registry)
      return Result(Async::ExceptionWrapper(std::runtime_error("Server is shutting down")));
    // The folder right "create canvas" is decided by the permission manager;
    // a server without one skips the check.
    const PermissionManager* permissions = storageServer->permissionManager();
    if (!flags.testFlag(SkipPermissionCheck) && permissions &&
        !permissions->isAllowed(user, FolderAction::CreateCanvas, *folder))
    {
      Torvik::Trace::warning("ServerIndex::createCanvasDocument # User %d (%s) doesn't have permission to %s in "
                             "folder %s (%s)",
                             int(user.user.id), user.user.fullName.toUtf8().constData(),
                             folderActionToStr(FolderAction::CreateCanvas).toUtf8().constData(),
                             folder->guid().constData(), folder->name().constData());
      return Result(Async::ExceptionWrapper(PermissionDeniedError("Permission denied")));
    }

    if (!flags.testFlag(SkipNameCheck))
    {
      QSet<QString> taken;
      // Names are compared in lower case and come from the registry, because an entry's own name
      // is a guid. Subfolders have no canvas id and so take no name, and neither do entries whose
      // document the registry does not find.
      for (const auto& [name, child] : folder->childNodes())
      {
        const std::optional<QByteArray> id = canvasIdOf(*child);
        if (const auto listed = id ? registry->findDocumentById(*id) : nullptr)
          taken.insert(listed->documentName().toLower());
      }
      if (taken.contains(canvas->documentName().toLower()))
      {
        if (!flags.testFlag(RenameOnNameClash))
          return Result(
            Async::ExceptionWrapper(std::invalid_argument("The folder already contains a canvas with the same name")));
        const QString lower = canvas->documentName().toLower();
        // Numbering starts at 2 and takes the first free one. With "plan" and "plan 2" taken, a
        // canvas called "Plan" tries 2, then 3, and becomes "Plan 3", keeping its letter case. The
        // loop ends because the set is finite.
        int number = 2;
        while (taken.contains(lower + QLatin1Char(' ') + QString::number(number)))
          ++number;
        canvas->setDocumentName(canvas->documentName() + QLatin1Char(' ') + QString::number(number));
        // The new name goes to storage when the canvas has one; otherwise it changes just the
        // document in memory. The result of saving is dropped, so a failed save does not stop the
        // entry from being added.
        if (const auto storage = canvas->documentStorage())
          (void)storage->saveDocumentName(canvas);
      }
    }

    // The entry is filled completely before addChildNode, so nobody who sees it in the folder
    // finds it without its canvas id or owner.
    auto entry = std::make_shared<ServerNode>(m_d->document.get());
    entry->setTypeName(CanvasType);
    entry->setGuid(generateUuid());
    entry->setName(entry->guid());
    entry->setStringAttributeValue("canvas-id", QString::fromUtf8(canvas->documentId()));
    // A user id of 0 leaves the entry without an owner attribute, instead of naming 0 as the
    // owner.
    if (user.user.id != 0)
      entry->setIntAttributeValue("owner", user.user.id);
    folder->addChildNode(entry, true);
    return Result(entry);
  }
} // namespace Tandel
