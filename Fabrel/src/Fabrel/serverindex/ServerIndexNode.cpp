// Fabrel/serverindex/ServerIndexNode.cpp - tree bookkeeping and derived permissions of
// the nodes of a server-index replica.
#include <Fabrel/serverindex/ServerIndexNode.hpp>

#include <Fabrel/serverindex/ServerIndex.hpp>
#include <Fabrel/serverindex/ServerIndexFolder.hpp>
#include <Fabrel/serverindex/ServerIndexUser.hpp>

#include <Tandel/client/replica/ReplicaTransaction.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>

#include <QtCore/QMap>
#include <QtCore/QSet>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Fabrel
{
  namespace
  {
    /// Element flags of server-index nodes: the client sends no local change
    /// of their attributes (the replica is changed by node transactions).
    constexpr uint32_t ServerIndexNodeFlags = 2;
    /// The built-in system user: an ownership it holds gives no entry below.
    constexpr int SystemUserId = 1;

    /// The end-of-transaction kinds, one pending call per node and kind.
    enum TransactionEndKind : int
    {
      ChangedOrAddedKind = 0,
      ChangedKind = 1,
      ReparentedKind = 2,
    };

  } // namespace

  class ServerIndexNode::D
  {
  public:
    /// The key of this node's end-of-transaction calls. Not the element
    /// itself: the replica keys its own node-added report by the element
    /// under kind 0, and a call under the same key and kind replaces the
    /// other, so one of the two reports would be lost.
    const void* transactionKey() const { return this; }

    /// Set by `attached`; `indexRef` expires when the index is destroyed, so
    /// a node that outlives it (moved elsewhere) never touches it.
    ServerIndex* index = nullptr;
    std::weak_ptr<Attrix::Node> indexRef;
    bool ready = false;
    /// The folder that holds this node in its `children`; weak because a
    /// node moved under a non-folder keeps it while the folder may go.
    ServerIndexFolder* parent = nullptr;
    std::weak_ptr<Attrix::Node> parentRef;
    /// The nodes that reported themselves to this one. A vector: a folder
    /// has few enough children that a linear search costs less than a
    /// node-based set, and no caller depends on the order.
    std::vector<ServerIndexNode*> children;
    const User* user = nullptr;
    std::weak_ptr<Attrix::Node> userRef;
    Tandel::AccessControlList cached;
    int depth = 0;
    int64_t groupsListener = -1;
    int hostListener = -1;
  };

  ServerIndexNode::ServerIndexNode()
    : owner(this, "owner", 0),
      permissionOverrides(this, "permission-overrides"),
      localEffectivePermissions(this, ".local-effective-permissions"),
      localInTrash(this, ".local-in-trash", false),
      localAccess(this, ".local-access", Tandel::Permission::None),
      m_d(std::make_unique<D>())
  {
    setFlags(ServerIndexNodeFlags);
    m_d->hostListener = addListener([this] { hostChanged(); }, Attrix::Attribute::HOST_CHANGE_ROLE);
    permissionOverrides.addListener([this] { ownOverridesChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    owner.addListener([this] { ownOverridesChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    permissionOverrides.addListener([this] { carryEditorsCanShare(); }, Attrix::Attribute::CHANGE_ROLE);
    localEffectivePermissions.addListener([this] { effectivePermissionsChanged(); }, Attrix::Attribute::CHANGE_ROLE);
    localAccess.addListener([this] { changed(); }, Attrix::Attribute::CHANGE_ROLE);
  }

  ServerIndexNode::~ServerIndexNode()
  {
    removeGroupsChangedListener();
    Tandel::ClientTransaction::clearTransactionEndCallback(m_d->transactionKey());
    removeListener(m_d->hostListener);
    // The children outlive this part of the node (the tree deletes them
    // later): they must not reach back to it.
    for (ServerIndexNode* child : m_d->children)
    {
      if (child->m_d->parent == this)
      {
        child->m_d->parent = nullptr;
        child->m_d->parentRef.reset();
      }
    }
    if (ServerIndexFolder* parent = recordedParent())
      parent->childNodeRemoved(this);
  }

  bool ServerIndexNode::isReady() const { return m_d->ready; }

  int ServerIndexNode::permissionsDepth() const { return m_d->depth; }

  ServerIndex* ServerIndexNode::serverIndex() const { return ServerIndex::root(*this); }

  const Tandel::AccessControlList& ServerIndexNode::cachedPermissions() const { return m_d->cached; }

  const User* ServerIndexNode::user() const { return m_d->userRef.expired() ? nullptr : m_d->user; }

  ServerIndexFolder* ServerIndexNode::recordedParent() const
  {
    return m_d->parentRef.expired() ? nullptr : m_d->parent;
  }

  const std::vector<ServerIndexNode*>& ServerIndexNode::reportedChildren() const { return m_d->children; }

  ServerIndex* ServerIndexNode::storedIndex() const { return m_d->indexRef.expired() ? nullptr : m_d->index; }

  void ServerIndexNode::hostChanged()
  {
    if (isBeingDestroyed())
      return;
    if (!host())
    {
      erased();
      return;
    }
    attached(ServerIndex::root(*this), dynamic_cast<ServerIndexFolder*>(host()));
  }

  void ServerIndexNode::storeIndex(ServerIndex* index)
  {
    m_d->index = index;
    m_d->indexRef = index->sharedPtr();
  }

  void ServerIndexNode::attached(ServerIndex* index, ServerIndexFolder* folder)
  {
    if (index)
    {
      storeIndex(index);
      addGroupsChangedListener();
      reparented();
    }
    updateInTrash(folder);
    ServerIndexFolder* recorded = recordedParent();
    if (folder != recorded)
    {
      if (recorded)
        recorded->childNodeRemoved(this);
      // Under a host that is no folder the node keeps the folder it had.
      if (folder)
      {
        folder->childNodeAdded(this);
        m_d->parent = folder;
        m_d->parentRef = folder->sharedPtr();
      }
    }
    if (folder)
    {
      calculateCachedPermissions(folder->m_d->cached, folder->m_d->depth + 1);
      setUser(folder->user());
    }
    // A child may leave the list while its own bookkeeping runs.
    const std::vector<ServerIndexNode*> children = m_d->children;
    auto* asFolder = dynamic_cast<ServerIndexFolder*>(this);
    for (ServerIndexNode* child : children)
      child->attached(index, asFolder);
  }

  void ServerIndexNode::childNodeAdded(ServerIndexNode* node)
  {
    if (std::find(m_d->children.begin(), m_d->children.end(), node) == m_d->children.end())
      m_d->children.push_back(node);
  }

  void ServerIndexNode::childNodeRemoved(ServerIndexNode* node)
  {
    auto it = std::find(m_d->children.begin(), m_d->children.end(), node);
    if (it == m_d->children.end())
      return;
    *it = m_d->children.back();
    m_d->children.pop_back();
  }

  void ServerIndexNode::changed()
  {
    Tandel::ClientTransaction::onTransactionEnd(m_d->transactionKey(), ChangedKind, [this] {
      ServerIndex* index = ServerIndex::root(*this);
      if (index && m_d->ready)
        onChanged(*index);
    });
  }

  void ServerIndexNode::changedOrAdded()
  {
    Tandel::ClientTransaction::onTransactionEnd(m_d->transactionKey(), ChangedOrAddedKind, [this] {
      ServerIndex* index = ServerIndex::root(*this);
      if (!index)
        return;
      if (m_d->ready)
      {
        onChanged(*index);
        return;
      }
      if (!storedIndex())
        attached(index, dynamic_cast<ServerIndexFolder*>(host()));
      m_d->ready = true;
      onAdded(*index);
    });
  }

  void ServerIndexNode::reparented()
  {
    const ServerIndexFolder* parent = recordedParent();
    const QByteArray oldParentId = parent ? parent->name() : QByteArray();
    Tandel::ClientTransaction::onTransactionEnd(m_d->transactionKey(), ReparentedKind, [this, oldParentId] {
      if (ServerIndex* index = storedIndex())
        onReparented(*index, oldParentId);
    });
  }

  void ServerIndexNode::erased()
  {
    Tandel::ClientTransaction::clearTransactionEndCallback(m_d->transactionKey());
    ServerIndex* index = storedIndex();
    if (index && !index->isBeingDestroyed())
    {
      if (m_d->ready)
      {
        // Cleared first: a listener that looks at the node sees it erased.
        m_d->ready = false;
        onErased(*index, recordedParent());
      }
      removeGroupsChangedListener();
    }
    m_d->ready = false;
    m_d->index = nullptr;
    m_d->indexRef.reset();
    if (ServerIndexFolder* parent = recordedParent())
      parent->childNodeRemoved(this);
    m_d->parent = nullptr;
    m_d->parentRef.reset();
  }

  void ServerIndexNode::setUser(const User* user)
  {
    localAccess.setValue(resolveAccess(user), Attrix::Attribute::USER);
    m_d->user = user;
    if (user)
      m_d->userRef = const_cast<User*>(user)->sharedPtr();
    else
      m_d->userRef.reset();
    const std::vector<ServerIndexNode*> children = m_d->children;
    for (ServerIndexNode* child : children)
      child->setUser(user);
  }

  Tandel::Permission ServerIndexNode::resolveAccess(const User* user) const
  {
    if (!user)
      return Tandel::Permission::None;
    const int userId = user->userId();
    // Ownership counts only when the server set it, not by default.
    if (userId == owner.value() && owner.isValueDefinedOnLayer(Attrix::Attribute::USER))
      return Tandel::Permission::Owner;
    if (user->isAdmin.value())
      return Tandel::Permission::Edit;
    const Tandel::ResourcePermissions& effective = localEffectivePermissions.value();
    if (const auto it = effective.users.find(userId); it != effective.users.end())
      return it->second.permission;
    Tandel::Permission best = Tandel::Permission::None;
    for (const int groupId : user->groups.value())
    {
      if (const auto it = effective.groups.find(groupId); it != effective.groups.end())
        best = std::max(best, it->second.permission);
    }
    return best;
  }

  void ServerIndexNode::ownOverridesChanged()
  {
    if (isBeingDestroyed())
      return;
    if (auto* folder = dynamic_cast<ServerIndexFolder*>(host()))
    {
      calculateCachedPermissions(folder->m_d->cached, folder->m_d->depth + 1);
      return;
    }
    if (ServerIndex* index = ServerIndex::root(*this))
      calculateCachedPermissions(Tandel::AccessControlList(), 0, index->cachedGroups());
  }

  void ServerIndexNode::carryEditorsCanShare()
  {
    // The derivation compares the maps only; a change of the flag alone
    // would not reach the effective permissions without this.
    const bool flag = permissionOverrides.value().editorsCanShare;
    if (flag == localEffectivePermissions.value().editorsCanShare)
      return;
    Tandel::ResourcePermissions value = localEffectivePermissions.value();
    value.editorsCanShare = flag;
    localEffectivePermissions.setValue(value);
  }

  void ServerIndexNode::effectivePermissionsChanged()
  {
    if (isBeingDestroyed())
      return;
    localAccess.setValue(resolveAccess(user()), Attrix::Attribute::USER);
    changed();
  }

  void ServerIndexNode::calculateCachedPermissions(const Tandel::AccessControlList& inherited, int depth)
  {
    if (ServerIndex* index = ServerIndex::root(*this))
      calculateCachedPermissions(inherited, depth, index->cachedGroups());
  }

  void ServerIndexNode::calculateCachedPermissions(const Tandel::AccessControlList& inherited, int depth,
                                                   const QMap<int, QSet<int>>& groups)
  {
    Tandel::AccessControlList list = inherited;
    // Ownership is not inherited: an owner is an editor below, and the
    // system user's ownership gives nothing.
    for (auto it = list.users.begin(); it != list.users.end();)
    {
      if (it->second.permission != Tandel::Permission::Owner)
      {
        ++it;
        continue;
      }
      if (it->first == SystemUserId)
      {
        it = list.users.erase(it);
        continue;
      }
      it->second.permission = Tandel::Permission::Edit;
      ++it;
    }
    const Tandel::ResourcePermissions& own = permissionOverrides.value();
    for (const auto& [id, entry] : own.users)
      list.users[id] = {entry.permission, depth};
    for (const auto& [id, entry] : own.groups)
      list.groups[id] = {entry.permission, depth};
    if (owner.value() > SystemUserId)
      list.users[owner.value()] = {Tandel::Permission::Owner, depth};
    m_d->depth = depth;
    // Unchanged lists stop here, so a change costs only the subtree whose
    // lists really change.
    if (list == m_d->cached)
      return;
    m_d->cached = std::move(list);
    Tandel::AccessControlList resolved = m_d->cached;
    Tandel::PermissionManager::resolveAcl(resolved, groups);
    Tandel::ResourcePermissions effective;
    effective.users = std::move(resolved.users);
    effective.groups = std::move(resolved.groups);
    effective.editorsCanShare = own.editorsCanShare;
    localEffectivePermissions.setValue(effective);
    addGroupsChangedListener();
    const std::vector<ServerIndexNode*> children = m_d->children;
    for (ServerIndexNode* child : children)
      child->calculateCachedPermissions(m_d->cached, depth + 1, groups);
  }

  void ServerIndexNode::resolveEffectivePermissions(const QMap<int, QSet<int>>& groups)
  {
    Tandel::AccessControlList resolved = m_d->cached;
    Tandel::PermissionManager::resolveAcl(resolved, groups);
    Tandel::ResourcePermissions effective;
    effective.users = std::move(resolved.users);
    effective.groups = std::move(resolved.groups);
    effective.editorsCanShare = permissionOverrides.value().editorsCanShare;
    localEffectivePermissions.setValue(effective);
  }

  void ServerIndexNode::addGroupsChangedListener()
  {
    ServerIndex* index = storedIndex();
    if (!index || m_d->groupsListener >= 0 || index->isBeingDestroyed())
      return;
    // Only a node whose result can depend on group memberships listens: one
    // with group entries and user entries beyond a lone owner.
    const Tandel::AccessControlList& list = m_d->cached;
    if (list.groups.empty() || list.users.empty())
      return;
    if (list.users.size() == 1 && list.users.begin()->second.permission == Tandel::Permission::Owner)
      return;
    m_d->groupsListener = index->groupsChanged.addListener(std::weak_ptr<void>(sharedPtr()),
                                                           [this](const ServerIndex::GroupMembers* groups) {
                                                             if (groups)
                                                               resolveEffectivePermissions(*groups);
                                                           });
  }

  void ServerIndexNode::removeGroupsChangedListener()
  {
    if (m_d->groupsListener < 0)
      return;
    if (ServerIndex* index = storedIndex(); index && !index->isBeingDestroyed())
      index->groupsChanged.removeListener(uint32_t(m_d->groupsListener));
    m_d->groupsListener = -1;
  }

  void ServerIndexNode::updateInTrash(const ServerIndexFolder* parentFolder)
  {
    // Case-sensitive: "trash.5" and "trashcan" are trash, "Trash" is not.
    const bool inTrash =
      parentFolder && (parentFolder->localInTrash.value() || parentFolder->name().startsWith("trash"));
    if (inTrash == localInTrash.value())
      return;
    localInTrash.setValue(inTrash, Attrix::Attribute::USER);
    const auto* asFolder = dynamic_cast<const ServerIndexFolder*>(this);
    const std::vector<ServerIndexNode*> children = m_d->children;
    for (ServerIndexNode* child : children)
      child->updateInTrash(asFolder);
  }
} // namespace Fabrel
