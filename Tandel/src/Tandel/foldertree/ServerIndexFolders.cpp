// Tandel/foldertree/ServerIndexFolders.cpp - home, trash and templates folders of the
// server index: making and repairing them, trash moves, a deleted user's
// content, and the tree helpers of the merge and the migrations.
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserFolderTree.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentOperator.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeOperator.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndexPrivate.hpp>

#include <Async/Executor.hpp>
#include <Async/Future.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QString>

#include <map>
#include <utility>

namespace Tandel
{
  namespace
  {
    using ServerIndexNames::CanvasType;
    using ServerIndexNames::FolderType;
    using ServerIndexNames::LostAndFound;

    const QByteArray TrashPrefix = "trash.";
    const QByteArray TemplatesName = "templates.1";
    constexpr int FoldersAllUsersGroupId = 1;

    /// Ordinary users (1000 and above) and the guest have home folders.
    bool hasHomeFolderById(int32_t id)
    {
      return id >= UserManager::firstNormalUserId() || id == UserManager::guestUserId();
    }

    /// A root child's name as a user id, when it is one that has a home folder.
    std::optional<int32_t> homeFolderId(const QByteArray& name)
    {
      bool ok = false;
      const int32_t id = name.toInt(&ok, 10);
      if (!ok || !hasHomeFolderById(id))
        return std::nullopt;
      return id;
    }

    /// The children of `node` from the last name to the first: pushed on a
    /// stack, they come off it in name order.
    void pushChildrenReversed(const ServerNode& node, std::vector<std::shared_ptr<ServerNode>>& stack)
    {
      const auto& children = node.childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.push_back(it->second);
    }

    /// Whether something placed under `parent` lies in a trash folder.
    bool isTrashPlace(const ServerNode* parent)
    {
      return ServerIndex::isTrashFolder(parent) != 0 || ServerIndex::isInTrashFolder(parent) != 0;
    }

    /// Keeps canvases archived exactly while their entries lie in a trash
    /// folder: entries added or moved into trash archive their canvases,
    /// moved out of it restore them.
    ///
    /// With a permission manager it also gives every stored node its
    /// permission mirror: the whole tree when attached, each new node when
    /// added. The manager is asked of the server each time: it ends with the
    /// server's stop, before the tree does.
    class TreeEventsListener : public ServerDocumentOperator
    {
    public:
      TreeEventsListener(std::weak_ptr<ServerIndex::D> index, std::weak_ptr<StorageServer> server)
        : m_index(std::move(index)), m_server(std::move(server))
      {
      }
      TreeEventsListener(const TreeEventsListener&) = delete;
      TreeEventsListener& operator=(const TreeEventsListener&) = delete;

      // ServerDocumentOperator
      void addedToDocument(std::shared_ptr<ServerDocument> document) override
      {
        const auto engine = m_server.lock();
        PermissionManager* permissions = engine ? engine->permissionManager() : nullptr;
        if (permissions && document && document->rootNode())
          ServerIndex::writeAllPermissionOverrides(document->rootNode(), *permissions);
      }

      void childNodeAdded(const std::shared_ptr<ServerNode>& parent, const std::shared_ptr<ServerNode>& child) override
      {
        if (!child || child->isTransientNode())
          return;
        const auto engine = m_server.lock();
        if (PermissionManager* permissions = engine ? engine->permissionManager() : nullptr)
          ServerIndex::writePermissionOverrides(child, *permissions);
        archive(child, isTrashPlace(parent.get()));
      }

      void nodeParentChanged(const std::shared_ptr<ServerNode>& newParent,
                             const std::shared_ptr<ServerNode>& node) override
      {
        if (!node || node->isTransientNode())
          return;
        archive(node, !newParent || isTrashPlace(newParent.get()));
      }

    private:
      void archive(const std::shared_ptr<ServerNode>& node, bool archived) const
      {
        if (const auto d = m_index.lock(); d && d->owner)
          d->owner->setCanvasesArchived(node, archived);
      }

      /// The index whose tree this listens to; gone with the index.
      std::weak_ptr<ServerIndex::D> m_index;
      std::weak_ptr<StorageServer> m_server;
    };

    /// Hands what is dropped straight into a trash folder (not into a folder
    /// below it) to the trash's owner, with everything below it, and clears
    /// all their explicit permissions: what lies in a user's trash is that
    /// user's alone.
    class PermissionClearOperator : public ServerNodeOperator
    {
    public:
      explicit PermissionClearOperator(std::weak_ptr<StorageServer> server) : m_server(std::move(server)) {}

      void addedToNode(std::shared_ptr<ServerNode> node) override { m_trash = node; }

      void childNodeAdded(std::shared_ptr<ServerNode> child) override
      {
        const auto trash = m_trash.lock();
        const auto engine = m_server.lock();
        PermissionManager* permissions = engine ? engine->permissionManager() : nullptr;
        if (!child || !trash || !permissions)
          return;
        std::vector<std::shared_ptr<ServerNode>> subtree;
        std::vector<std::shared_ptr<ServerNode>> stack{child};
        while (!stack.empty())
        {
          std::shared_ptr<ServerNode> node = std::move(stack.back());
          stack.pop_back();
          pushChildrenReversed(*node, stack);
          subtree.push_back(std::move(node));
        }
        if (const std::optional<int32_t> owner = trash->intAttributeValue("owner"))
        {
          // No connection acts for the new owner: every subscriber, the
          // mover's own too, hears of it.
          ServerDocument* document = trash->document();
          ServerDocumentSubscriber* acting = document ? document->actingConnection() : nullptr;
          if (document)
            document->setActingConnection(nullptr);
          try
          {
            for (const auto& node : subtree)
              (void)permissions->setOwner(*owner, node);
          }
          catch (const PermissionDeniedError& e)
          {
            Torvik::Trace::warning("Could not hand the items moved into trash folder %s to user %d: %s",
                                   trash->guid().constData(), *owner, e.what());
          }
          if (document)
            document->setActingConnection(acting);
        }
        for (const auto& node : subtree)
          permissions->clearAllPermissionOverrides(node);
      }

    private:
      std::weak_ptr<StorageServer> m_server;
      std::weak_ptr<ServerNode> m_trash;
    };

    /// The user manager's view of the index: forwards to the index while it
    /// lives, does nothing afterwards.
    class IndexFolderTree : public UserFolderTree
    {
    public:
      explicit IndexFolderTree(std::weak_ptr<ServerIndex::D> index) : m_index(std::move(index)) {}

      // UserFolderTree
      bool hasHomeFolder(int32_t userId) override
      {
        ServerIndex* index = live();
        return index && index->homeFolder(userId);
      }
      void createHomeFolder(const User& user) override
      {
        if (ServerIndex* index = live())
          (void)index->createHomeFolder(user);
      }
      void renameHomeFolder(const User& user) override
      {
        if (ServerIndex* index = live())
          index->renameHomeFolder(user);
      }
      void deleteUserContent(int32_t userId) override
      {
        if (ServerIndex* index = live())
          index->deleteUserContent(userId);
      }

    private:
      ServerIndex* live() const
      {
        const auto d = m_index.lock();
        return d ? d->owner : nullptr;
      }

      std::weak_ptr<ServerIndex::D> m_index;
    };
  } // namespace

  void applyPermissionChange(const char* what, const ServerNode& node, const std::function<void()>& change)
  {
    try
    {
      change();
    }
    catch (const std::exception& e)
    {
      Torvik::Trace::warning("ServerIndex::%s # Permissions of node %s not changed: %s", what, node.guid().constData(),
                             e.what());
    }
  }

  std::shared_ptr<ServerNode> ServerIndex::makeFolderNode(ServerDocument& document, const QByteArray& name,
                                                          const QString& folderName, int32_t owner)
  {
    auto folder = std::make_shared<ServerNode>(&document);
    folder->setTypeName(FolderType);
    folder->setGuid(generateUuid());
    folder->setName(name.isEmpty() ? folder->guid() : name);
    folder->setStringAttributeValue("folder-name", folderName);
    folder->setIntAttributeValue("owner", owner);
    return folder;
  }

  std::shared_ptr<ServerNode> ServerIndex::createHomeFolder(const User& user)
  {
    const auto engine = server();
    const auto root = rootFolder();
    if (!engine || !root)
      return nullptr;
    auto home = makeFolderNode(*m_d->document, QByteArray::number(user.id), user.fullName, user.id);
    root->addChildNode(home, true);
    createTrashFolder(home, user.id);
    return home;
  }

  void ServerIndex::createTrashFolder(const std::shared_ptr<ServerNode>& home, int32_t userId)
  {
    auto trash = makeFolderNode(*m_d->document, TrashPrefix + home->name(), QStringLiteral("Trash"), userId);
    home->addChildNode(trash, true);
    // Nobody but its owner sees into a trash folder, whatever is shared
    // with everybody above it.
    if (const auto engine = server(); engine && engine->permissionManager())
      applyPermissionChange("createTrashFolder", *trash, [&] {
        (void)engine->permissionManager()->setGroupPermissionOverride(FoldersAllUsersGroupId, trash, Permission::None);
      });
    addTrashFolderListener(trash);
  }

  std::shared_ptr<ServerNode> ServerIndex::homeFolder(int32_t userId) const
  {
    const auto root = rootFolder();
    return root ? root->childNode(QByteArray::number(userId)) : nullptr;
  }

  void ServerIndex::renameHomeFolder(const User& user)
  {
    if (!server())
      return;
    if (const auto home = homeFolder(user.id))
      home->setStringAttributeValue("folder-name", user.fullName);
  }

  std::shared_ptr<ServerNode> ServerIndex::trashFolder(int32_t userId) const
  {
    const auto home = homeFolder(userId);
    return home ? home->childNode(TrashPrefix + home->name()) : nullptr;
  }

  std::shared_ptr<ServerNode> ServerIndex::templatesFolder() const
  {
    const auto root = rootFolder();
    return root ? root->childNode(TemplatesName) : nullptr;
  }

  std::shared_ptr<ServerNode> ServerIndex::createTemplatesFolder()
  {
    const auto root = rootFolder();
    if (!root)
    {
      Torvik::Trace::error("ServerIndex::createTemplatesFolder # Server index not loaded");
      return nullptr;
    }
    auto templates =
      makeFolderNode(*m_d->document, TemplatesName, QStringLiteral("Templates"), UserManager::systemUserId());
    root->addChildNode(templates, true);
    // Every user may use and add templates.
    if (const auto engine = server(); engine && engine->permissionManager())
      applyPermissionChange("createTemplatesFolder", *templates, [&] {
        (void)engine->permissionManager()->setGroupPermissionOverride(FoldersAllUsersGroupId, templates,
                                                                      Permission::Edit);
      });
    return templates;
  }

  void ServerIndex::fixHomeFolders()
  {
    const auto engine = server();
    UserManager* users = engine ? engine->userManager() : nullptr;
    const auto main = engine ? engine->mainThreadExecutor() : nullptr;
    if (!users || !main || engine->isInternalServer())
      return;
    // Only a weak reference travels with the list: the index may be gone by
    // the time it arrives.
    std::weak_ptr<D> weak = m_d->lifeToken;
    (void)users->listUsers().via(main.get()).thenValue([weak](std::vector<User> listed) {
      const auto d = weak.lock();
      if (!d || !d->owner || !d->owner->rootFolder())
        return;
      ServerIndex& index = *d->owner;
      std::map<int32_t, User> missing;
      for (User& user : listed)
      {
        if (hasHomeFolderById(user.id))
          missing.emplace(user.id, std::move(user));
      }
      // A copy: creating trash folders does not change the root's children,
      // but the walk must not depend on that.
      const auto children = index.rootFolder()->childNodes();
      for (const auto& [name, child] : children)
      {
        const std::optional<int32_t> id = homeFolderId(name);
        if (!id)
          continue;
        if (missing.erase(*id) == 0)
        {
          Torvik::Trace::warning("Unknown user home folder (#%d)", *id);
          continue;
        }
        index.fixTrashFolder(child, *id);
      }
      for (const auto& [id, user] : missing)
      {
        Torvik::Trace::warning("Home folder not found for user \"%s\" (#%d), creating it now",
                               user.fullName.toUtf8().constData(), id);
        (void)index.createHomeFolder(user);
      }
    });
  }

  void ServerIndex::fixTrashFolder(const std::shared_ptr<ServerNode>& home, int32_t userId)
  {
    if (home->childNode(TrashPrefix + home->name()))
      return;
    Torvik::Trace::warning("Trash folder not found for user #%d, creating it now", userId);
    createTrashFolder(home, userId);
  }

  void ServerIndex::addTrashFolderListeners()
  {
    const auto root = rootFolder();
    if (!root)
      return;
    for (const auto& [name, child] : root->childNodes())
    {
      if (!isHomeFolder(child.get()))
        continue;
      if (const auto trash = child->childNode(TrashPrefix + child->name()))
        addTrashFolderListener(trash);
    }
  }

  void ServerIndex::addTrashFolderListener(const std::shared_ptr<ServerNode>& trash)
  {
    // What is dropped into a trash folder goes to the trash's owner and
    // loses its explicit permissions; both are the permission manager's, so
    // a server without one attaches nothing.
    const auto engine = server();
    if (!engine || !engine->permissionManager() || !trash)
      return;
    const auto known = m_d->trashWithHook.find(trash.get());
    if (known != m_d->trashWithHook.end() && known->second.lock() == trash)
      return;
    m_d->trashWithHook[trash.get()] = trash;
    trash->addOperator(std::make_shared<PermissionClearOperator>(engine));
  }

  void ServerIndex::deleteUserContent(int32_t userId)
  {
    const auto engine = server();
    const auto root = rootFolder();
    if (!engine || !root)
      return;
    // Post-order over the folders (a folder is judged after its children),
    // each folder's children visited from a copy, since entries and
    // folders are removed during the walk.
    struct Visit
    {
      std::shared_ptr<ServerNode> folder;
      std::vector<std::shared_ptr<ServerNode>> children;
      size_t next = 0;
    };
    const auto childrenOf = [](const ServerNode& node) {
      std::vector<std::shared_ptr<ServerNode>> copy;
      for (const auto& [name, child] : node.childNodes())
        copy.push_back(child);
      return copy;
    };
    std::vector<Visit> stack;
    stack.push_back(Visit{root, childrenOf(*root)});
    while (!stack.empty())
    {
      Visit& top = stack.back();
      if (top.next < top.children.size())
      {
        std::shared_ptr<ServerNode> child = top.children[top.next++];
        if (child->type() == FolderType)
        {
          auto grandchildren = childrenOf(*child);
          stack.push_back(Visit{std::move(child), std::move(grandchildren)});
          continue;
        }
        if (child->type() == CanvasType && child->intAttributeValue("owner") == userId)
          deleteCanvasEntry(child);
        continue;
      }
      const std::shared_ptr<ServerNode> folder = std::move(top.folder);
      stack.pop_back();
      if (folder->intAttributeValue("owner") != userId)
        continue;
      if (folder->childNodes().empty())
      {
        if (ServerNode* parent = folder->parent())
        {
          parent->removeChildNode(folder->name());
          m_d->document->nodeDeleted(folder);
        }
        continue;
      }
      if (PermissionManager* permissions = engine->permissionManager())
        applyPermissionChange("deleteUserContent", *folder,
                              [&] { (void)permissions->setOwner(UserManager::systemUserId(), folder); });
      else
        folder->setIntAttributeValue("owner", UserManager::systemUserId());
    }
  }

  void ServerIndex::deleteCanvasEntry(const std::shared_ptr<ServerNode>& entry)
  {
    const auto engine = server();
    const auto registry = engine ? engine->documents() : nullptr;
    const std::optional<QByteArray> id = canvasIdOf(*entry);
    // Deleting the document already takes the entry off its parent (the
    // document-deleted mirror); reporting the deletion is left to this code.
    const bool attached = entry->parent() != nullptr;
    if (registry && id)
    {
      if (const auto canvas = registry->findDocumentById(*id))
        registry->deleteDocument(canvas);
    }
    if (ServerNode* parent = entry->parent())
      parent->removeChildNode(entry->name());
    if (attached && m_d->document)
      m_d->document->nodeDeleted(entry);
  }

  void ServerIndex::setCanvasesArchived(const std::shared_ptr<ServerNode>& top, bool archive)
  {
    const auto engine = server();
    const auto registry = engine ? engine->documents() : nullptr;
    if (!registry || !top)
      return;
    // Iterative, nodes before their children, children in name order.
    std::vector<std::shared_ptr<ServerNode>> stack{top};
    while (!stack.empty())
    {
      std::shared_ptr<ServerNode> node = std::move(stack.back());
      stack.pop_back();
      pushChildrenReversed(*node, stack);
      const std::optional<QByteArray> id = canvasIdOf(*node);
      const auto canvas = id ? registry->findDocumentById(*id) : nullptr;
      if (!canvas || canvas->isArchived() == archive)
        continue;
      canvas->changeDocumentState(archive ? DocumentStateArchived : DocumentStateActiveAutosave,
                                  DocumentStateChangeNone);
      registry->distributeDocumentInfo(canvas);
    }
  }

  std::shared_ptr<UserFolderTree> ServerIndex::userFolderTree()
  {
    return std::make_shared<IndexFolderTree>(m_d->lifeToken);
  }

  void ServerIndex::D::attachTreeListener()
  {
    if (treeEventsListener || !document)
      return;
    const auto engine = server.lock();
    treeEventsListener = std::make_shared<TreeEventsListener>(lifeToken, engine);
    document->addOperator(treeEventsListener);
  }

  void ServerIndex::syncArchivedStateWithTrash(const std::shared_ptr<ServerNode>& node, StorageServer& server)
  {
    const auto registry = server.documents();
    if (!registry || !node)
      return;
    std::vector<std::pair<std::shared_ptr<ServerNode>, bool>> stack{{node, false}};
    while (!stack.empty())
    {
      auto [folder, inTrash] = std::move(stack.back());
      stack.pop_back();
      inTrash = inTrash || isTrashFolder(folder.get()) != 0;
      for (const auto& [name, child] : folder->childNodes())
      {
        if (child->type() == FolderType)
        {
          stack.emplace_back(child, inTrash);
          continue;
        }
        if (child->type() != CanvasType)
          continue;
        const std::optional<QByteArray> id = canvasIdOf(*child);
        const auto canvas = id ? registry->findDocumentById(*id) : nullptr;
        if (!canvas)
          continue;
        if (inTrash && !canvas->isArchived())
          canvas->changeDocumentState(DocumentStateArchived, DocumentStateChangeNone);
        else if (!inTrash && canvas->isArchived())
          canvas->changeDocumentState(DocumentStateActiveAutosave, DocumentStateChangeNone);
      }
    }
  }

  int ServerIndex::collectCanvasEntries(const ServerNode& node, StorageServer& server, CanvasEntries& entries)
  {
    const auto registry = server.documents();
    if (!registry)
      return 0;
    const auto isLostAndFound = [](const ServerNode& folder) {
      const ServerNode* parent = folder.parent();
      return parent && parent->isRootNode() && folder.stringAttributeValue("folder-name") == LostAndFound;
    };
    if (isLostAndFound(node))
      return 0;
    int collected = 0;
    std::vector<std::shared_ptr<ServerNode>> stack;
    pushChildrenReversed(node, stack);
    while (!stack.empty())
    {
      std::shared_ptr<ServerNode> child = std::move(stack.back());
      stack.pop_back();
      if (child->type() == FolderType)
      {
        if (!isLostAndFound(*child))
          pushChildrenReversed(*child, stack);
        continue;
      }
      if (child->type() != CanvasType)
        continue;
      const std::optional<QByteArray> id = canvasIdOf(*child);
      auto canvas = id ? registry->findDocumentById(*id) : nullptr;
      if (!canvas || canvas->isArchived())
        continue;
      entries[std::move(canvas)].push_back(std::move(child));
      ++collected;
    }
    return collected;
  }

  std::shared_ptr<ServerNode> ServerIndex::findSubfolderByName(const ServerNode& node, const QString& folderName)
  {
    for (const auto& [name, child] : node.childNodes())
    {
      if (child->stringAttributeValue("folder-name") == folderName)
        return child;
    }
    return nullptr;
  }

  QString ServerIndex::uniqueFolderName(const ServerNode& node, const QString& folderName)
  {
    const auto taken = [&node](const QString& candidate) { return bool(findSubfolderByName(node, candidate)); };
    if (!taken(folderName))
      return folderName;
    for (int number = 1;; ++number)
    {
      const QString candidate = folderName + QStringLiteral(" (%1)").arg(number);
      if (!taken(candidate))
        return candidate;
    }
  }
} // namespace Tandel
