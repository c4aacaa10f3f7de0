// Tandel/foldertree/PermissionManager.cpp - the permission checks: the levels
// each action requires, the walk up the folder tree, visibility, ownership
// of folder subtrees and the effective permissions of a node. Everything
// here reads memory only.
#include <Tandel/foldertree/PermissionManager.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManagerPrivate.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Torvik/log/Trace.hpp>

#include <algorithm>
#include <vector>

namespace Tandel
{
  namespace
  {
    // Nodes owned by this user pass no inherited Edit entry on to the nodes below them; see
    // collectCachedPermissions.
    constexpr int SystemUserId = 1;

    /// A held level that grants something: set, above `None`, not `Nobody`.
    bool grantsAny(const std::optional<Permission>& held)
    {
      // `Nobody` is excluded by name, since comparing with `None` alone does not rule it out.
      return held && *held > Permission::None && *held != Permission::Nobody;
    }

    /// A held level that satisfies `level`; a held `Nobody` satisfies nothing.
    bool satisfies(const std::optional<Permission>& held, Permission level)
    {
      return held && *held != Permission::Nobody && *held >= level;
    }

    // Decides where the search for other owners descends.
    bool isFolder(const ServerNode& node) { return node.typeName() == "server_index_folder"; }

    /// Whether `found` holds for a node below `node`, depth-first in child
    /// order with an explicit stack (clients choose the depth); a node's
    /// children are visited when `descend` says so.
    template <typename Found, typename Descend>
    bool anyBelow(const ServerNode& node, Found found, Descend descend)
    {
      using Iterator = ServerNode::Children::const_iterator;
      // Holds one pair of iterators for each level on the current path, so memory grows with depth
      // and not with the number of nodes. The children must not change during the walk, as the
      // iterators point into them.
      std::vector<std::pair<Iterator, Iterator>> stack;
      // Starts with the children, so `node` itself is never passed to `found`.
      stack.emplace_back(node.childNodes().begin(), node.childNodes().end());
      while (!stack.empty())
      {
        auto& [it, end] = stack.back();
        if (it == end)
        {
          stack.pop_back();
          continue;
        }
        const ServerNode& child = *it->second;
        // Must come before the emplace_back below, which may move the stack's storage and leave
        // `it` and `end` dangling. `child` refers to the node and not to the stack, so it stays
        // usable.
        ++it;
        if (found(child))
          return true;
        if (descend(child) && !child.childNodes().empty())
          stack.emplace_back(child.childNodes().begin(), child.childNodes().end());
      }
      return false;
    }
  } // namespace

  bool PermissionManager::editorsCanShare(const ServerNode& node) const
  {
    // An unset flag counts as true, so by default Edit is enough for EditSettings and
    // EditPermissions.
    return node.boolAttributeValue("editors-can-share").value_or(true);
  }

  Permission PermissionManager::canvasLinkPermission(const ServerNode& node) const
  {
    const std::optional<QString> text = node.stringAttributeValue("link-permission");
    return text ? strToPermission(*text) : Permission::None;
  }

  // Looks at this one node only and keeps the three sources apart, because hasPermission treats
  // them differently: a user entry settles the matter, a group or link level can only grant.
  PermissionManager::ExplicitPermissions
  PermissionManager::explicitPermission(const ActingUser& user, const ServerNode& node, QSet<int>* groupsSeen) const
  {
    ExplicitPermissions found;
    const int userId = int(user.user.id);
    // Ownership comes from the node's attribute and wins over a stored entry; the user map is then
    // not consulted.
    if (const std::optional<int> owner = node.intAttributeValue("owner"); owner && *owner == userId)
      found.user = Permission::Owner;
    {
      // Guards the two maps only. The block ends before the link level is read, which comes from
      // the node's attributes.
      const auto lock = m_d->readLock();
      if (!found.user)
      {
        const auto it = m_d->userMap.find({node.guid(), userId});
        if (it != m_d->userMap.end())
          found.user = it->second;
      }
      for (const Group& group : user.user.groups)
      {
        const int groupId = int(group.id);
        // A group whose entry was found on a nearer node is skipped on farther ones. If group 5
        // has View on a canvas and Edit on its folder, a walk up from the canvas counts only View
        // for group 5.
        if (groupsSeen && groupsSeen->contains(groupId))
          continue;
        const auto it = m_d->groupMap.find({node.guid(), groupId});
        if (it == m_d->groupMap.end())
          continue;
        // Marked only once an entry was found, so a group without one here can still count farther
        // up.
        if (groupsSeen)
          groupsSeen->insert(groupId);
        // Of several groups with an entry on this node the highest level counts: View and Edit
        // give Edit.
        found.group = found.group ? std::max(*found.group, it->second) : it->second;
      }
    }
    if (node.typeName() == "canvas_document")
    {
      const std::optional<QString> canvasId = node.stringAttributeValue("canvas-id");
      // A link level counts only for users who have opened this canvas; for others `link` stays
      // unset, whatever the attribute says.
      if (canvasId && user.openedCanvasIds.contains(canvasId->toUtf8()))
        found.link = canvasLinkPermission(node);
    }
    return found;
  }

  bool PermissionManager::hasPermission(const ActingUser& user, Permission level, const ServerNode& node,
                                        QSet<int>* groupsSeen) const
  {
    // Stands before the admin shortcut on purpose: where `Nobody` is the required level, admins
    // are to be refused as well. This relies on `Nobody` ranking above `Owner`.
    if (level > Permission::Owner)
      return false;
    if (user.user.admin)
      return true;
    // Without a set from the caller the walk uses its own, so the rule of the nearest group entry
    // holds within each call.
    QSet<int> ownSet;
    QSet<int>* seen = groupsSeen ? groupsSeen : &ownSet;
    // Iterative: clients choose the depth of the tree.
    for (const ServerNode* current = &node; current; current = current->parent())
    {
      const ExplicitPermissions found = explicitPermission(user, *current, seen);
      // Tested before the user entry, so an opened link can grant more than that entry does.
      if (satisfies(found.link, level))
        return true;
      // The nearest user entry ends the walk either way. With View on a canvas and Edit on its
      // folder, the user is refused Edit on the canvas.
      if (found.user)
        return satisfies(found.user, level);
      // Ownership is not inherited: without a user entry on the first node the answer is no, even
      // if the user owns the folder above.
      if (level == Permission::Owner)
        return false;
      // A group level that is too low does not end the walk; a user entry or another group farther
      // up may still grant the level.
      if (satisfies(found.group, level))
        return true;
    }
    return false;
  }

  // Searches all descendants, not just the direct children. Each is judged by its own entries, so
  // no set of seen groups is passed: an entry on one branch must not hide one on another.
  bool PermissionManager::hasChildWithViewPermission(const ActingUser& user, const ServerNode& node) const
  {
    return anyBelow(
      node,
      [&](const ServerNode& child) {
        const ExplicitPermissions found = explicitPermission(user, child, nullptr);
        // A user entry on the same node overrides its group entries, so a user held at `None`
        // gains nothing from a group there. A link level counts regardless.
        return grantsAny(found.link) || grantsAny(found.user) || (!found.user && grantsAny(found.group));
      },
      [](const ServerNode&) { return true; });
  }

  bool PermissionManager::isNodeVisibleToUser(const ActingUser& user, const ServerNode& node) const
  {
    // A folder is also visible if something below it is shared with the user, since they could not
    // reach that node otherwise. The climb comes first because it follows one path, while the
    // search may visit the whole subtree.
    return hasPermission(user, Permission::View, node, nullptr) || hasChildWithViewPermission(user, node);
  }

  // Nodes without an owner are no obstacle, and `node` itself is not compared.
  bool PermissionManager::hasAnotherOwnerRecursive(const ActingUser& user, const ServerNode& node) const
  {
    const int userId = int(user.user.id);
    return anyBelow(
      node,
      [userId](const ServerNode& child) {
        const std::optional<int> owner = child.intAttributeValue("owner");
        return owner && *owner != userId;
      },
      // Canvas entries are compared but not descended into.
      [](const ServerNode& child) { return isFolder(child); });
  }

  bool PermissionManager::hasOwnershipRecursive(const ActingUser& user, const ServerNode& node) const
  {
    // An admin passes the first half but can still fail the second, which is why isAllowed does
    // not send admins here.
    return hasPermission(user, Permission::Owner, node, nullptr) && !hasAnotherOwnerRecursive(user, node);
  }

  Permission PermissionManager::permissionForAction(DocumentAction action, const ServerNode& canvasEntry) const
  {
    // In the trash only Delete, Move and ViewSettings keep a level that can be held, so a canvas
    // can be taken out or removed but not used. The rest yield `Nobody`.
    const bool inTrash = ServerIndex::isInTrashFolder(&canvasEntry) != 0;
    switch (action)
    {
    case DocumentAction::Delete:
    case DocumentAction::Move:
      return Permission::Owner;
    case DocumentAction::ViewSettings:
      // isAllowed decides this action by visibility and does not ask for this level.
      return inTrash ? Permission::Owner : Permission::View;
    case DocumentAction::Rename:
    case DocumentAction::EditContent:
      return inTrash ? Permission::Nobody : Permission::Edit;
    case DocumentAction::Copy:
    case DocumentAction::ViewContent:
      return inTrash ? Permission::Nobody : Permission::View;
    case DocumentAction::EditSettings:
      if (inTrash)
        return Permission::Nobody;
      return editorsCanShare(canvasEntry) ? Permission::Edit : Permission::Owner;
    case DocumentAction::SetEditorsCanShare:
    case DocumentAction::ChangeOwner:
      return inTrash ? Permission::Nobody : Permission::Owner;
    }
    return inTrash ? Permission::Nobody : Permission::Owner;
  }

  Permission PermissionManager::permissionForAction(FolderAction action, const ServerNode& folder) const
  {
    // The order of these tests matters: the first special place that matches decides, and the
    // general rules at the end apply only outside the trash.
    if (ServerIndex::isTrashFolder(&folder) != 0)
    {
      switch (action)
      {
      // Moving something out of the trash folder is an action on that folder, so it stays possible
      // for its owner, while creating in it is not.
      case FolderAction::MoveCanvas:
      case FolderAction::MoveFolder:
      case FolderAction::ViewContent:
      case FolderAction::ViewPermissions:
        return Permission::Owner;
      default:
        return Permission::Nobody;
      }
    }
    if (ServerIndex::isInTrashFolder(&folder) != 0)
    {
      switch (action)
      {
      case FolderAction::Move:
      case FolderAction::Delete:
      case FolderAction::ViewContent:
      case FolderAction::ViewPermissions:
        return Permission::Owner;
      default:
        return Permission::Nobody;
      }
    }
    // Only takes actions away; those not listed fall through to the general rules below.
    if (ServerIndex::isTemplatesFolder(&folder))
    {
      switch (action)
      {
      case FolderAction::Rename:
      case FolderAction::Move:
      case FolderAction::Delete:
      case FolderAction::ChangeOwner:
        return Permission::Nobody;
      default:
        break;
      }
    }
    const bool root = folder.parent() == nullptr;
    const bool rootOrHome = root || ServerIndex::isHomeFolder(&folder) != 0;
    switch (action)
    {
    case FolderAction::CreateFolder:
    case FolderAction::MoveFolder:
      return Permission::Edit;
    case FolderAction::CreateCanvas:
    case FolderAction::MoveCanvas:
      // Canvases directly in the root are possible only on an internal server. Folders may be
      // created there with Edit on any server.
      if (root)
        return m_d->users.isInternalServer() ? Permission::Edit : Permission::Nobody;
      return Permission::Edit;
    case FolderAction::Rename:
      return rootOrHome ? Permission::Nobody : Permission::Edit;
    case FolderAction::Copy:
    case FolderAction::ViewContent:
    case FolderAction::ViewPermissions:
      return Permission::View;
    case FolderAction::Move:
    case FolderAction::Delete:
    case FolderAction::ChangeOwner:
      return rootOrHome ? Permission::Nobody : Permission::Owner;
    case FolderAction::EditPermissions:
      // The root's permissions are fixed, while a home folder can be shared though not renamed,
      // moved, deleted or transferred.
      if (root)
        return Permission::Nobody;
      return editorsCanShare(folder) ? Permission::Edit : Permission::Owner;
    case FolderAction::SetEditorsCanShare:
      return root ? Permission::Nobody : Permission::Owner;
    }
    return Permission::Nobody;
  }

  bool PermissionManager::isAllowed(const ActingUser& user, DocumentAction action, const ServerNode& canvasEntry) const
  {
    if (action == DocumentAction::ViewSettings)
      return isNodeVisibleToUser(user, canvasEntry);
    return hasPermission(user, permissionForAction(action, canvasEntry), canvasEntry, nullptr);
  }

  bool PermissionManager::isAllowed(const ActingUser& user, FolderAction action, const ServerNode& folder) const
  {
    const Permission required = permissionForAction(action, folder);
    // Owning a folder is not enough where `Owner` is required: if user 7 owns a folder holding a
    // canvas of user 9, user 7 may not delete it. Admins are checked by level alone, without the
    // search for other owners.
    if (required != Permission::Owner || user.user.admin)
      return hasPermission(user, required, folder, nullptr);
    return hasOwnershipRecursive(user, folder);
  }

  bool PermissionManager::isAllowed(const ActingUser& user, DocumentAction action, const ServerDocument& document) const
  {
    const QByteArray& type = document.documentType();
    if (type == "server-index")
    {
      // The index document has no entry in itself to check, so the answer depends on the action
      // alone and is the same for all users, admins included.
      return action == DocumentAction::ViewContent || action == DocumentAction::EditContent ||
             action == DocumentAction::ViewSettings;
    }
    // Types other than the one named here are not held to the folder tree's permissions.
    if (type != "zorv-tessary")
      return true;
    // From here on a check that cannot be made is a refusal: no documents, no index or no entry
    // for the canvas each return false with a warning.
    if (!m_d->server.documents())
    {
      Torvik::Trace::warning("PermissionManager::isAllowed # null ServerDocumentsPtr");
      return false;
    }
    const ServerIndex* index = m_d->server.serverIndex();
    if (!index)
    {
      Torvik::Trace::warning("PermissionManager::isAllowed # null ServerIndex");
      return false;
    }
    const std::shared_ptr<ServerNode> entry = index->findNodeForCanvas(document.documentId());
    if (!entry)
    {
      Torvik::Trace::warning("PermissionManager::isAllowed # Server index node not found for %s [%s]",
                             document.documentName().toUtf8().constData(), document.documentId().constData());
      return false;
    }
    return isAllowed(user, action, *entry);
  }

  AccessControlList PermissionManager::permissionOverrides(const QByteArray& guid) const
  {
    AccessControlList acl;
    const auto lock = m_d->readLock();
    // The maps are keyed by guid and holder id, so the entries of one node form a range and
    // `first.second` is the id. Depth 0 marks an entry on the node itself.
    for (auto it = D::rangeBegin(m_d->userMap, guid), end = D::rangeEnd(m_d->userMap, guid); it != end; ++it)
      acl.users[it->first.second] = {it->second, 0};
    for (auto it = D::rangeBegin(m_d->groupMap, guid), end = D::rangeEnd(m_d->groupMap, guid); it != end; ++it)
      acl.groups[it->first.second] = {it->second, 0};
    return acl;
  }

  void PermissionManager::collectCachedPermissions(const ServerNode& node, AccessControlList& acl, int depth) const
  {
    // Root first, so that each nearer level replaces the farther ones.
    std::vector<const ServerNode*> chain;
    for (const ServerNode* current = &node; current; current = current->parent())
      chain.push_back(current);
    // Numbers the chain so that `node` gets `depth` and each ancestor one less. With depth 0 and a
    // chain of three, the root is -2, the parent -1 and the node 0.
    int level = depth - int(chain.size()) + 1;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it, ++level)
    {
      const ServerNode& current = **it;
      const AccessControlList own = permissionOverrides(current.guid());
      for (const auto& [id, entry] : own.users)
        acl.users[id] = {entry.permission, level};
      for (const auto& [id, entry] : own.groups)
        acl.groups[id] = {entry.permission, level};
      // Applied after the entries of the same level, so the owner replaces an entry that user may
      // have there.
      const std::optional<int> owner = current.intAttributeValue("owner");
      if (!owner)
        continue;
      // Only the node's own owner is shown as `Owner`. An owner farther up appears with Edit,
      // unless a nearer level replaces it.
      if (level == 0)
        acl.users[*owner] = {Permission::Owner, 0};
      else if (*owner != SystemUserId)
        acl.users[*owner] = {Permission::Edit, level};
    }
  }

  void PermissionManager::resolveAcl(AccessControlList& acl, const QMap<int, QSet<int>>& membersOfGroup)
  {
    for (const auto& [groupId, groupEntry] : acl.groups)
    {
      const auto members = membersOfGroup.constFind(groupId);
      if (members == membersOfGroup.constEnd())
        continue;
      for (auto& [userId, userEntry] : acl.users)
      {
        // A group entry nearer to the node than the user's own can raise the user but never lower
        // them: View from depth -2 and a member's group with Edit at -1 give Edit. At equal depth
        // the user entry stands, and members without a user entry are not added.
        if (userEntry.depth < groupEntry.depth && members->contains(userId))
          userEntry.permission = std::max(userEntry.permission, groupEntry.permission);
      }
    }
  }

  ResourcePermissions PermissionManager::effectivePermissions(const ServerNode& node) const
  {
    AccessControlList acl;
    // Must come before resolveAcl, which compares the depths recorded here.
    collectCachedPermissions(node, acl, 0);
    resolveAcl(acl, m_d->users.cachedGroups());
    ResourcePermissions result;
    result.users = std::move(acl.users);
    result.groups = std::move(acl.groups);
    result.editorsCanShare = editorsCanShare(node);
    return result;
  }
} // namespace Tandel

namespace Tandel
{
  const AuditLog& PermissionManager::auditLog() const { return m_d->audit; }
} // namespace Tandel
