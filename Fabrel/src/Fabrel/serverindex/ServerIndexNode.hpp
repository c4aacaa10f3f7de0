// Fabrel/serverindex/ServerIndexNode.hpp - the common base of the nodes of a client's
// replica of the server index ("server-index"): the tree bookkeeping that
// tells the index which folders and canvas entries are ready, and the
// permissions every node derives from its own and its ancestors' owners and
// explicit entries.
//
// A node is detached (no index), attached (index known, not ready) or ready
// (reported to the index with `onAdded`). Readiness and every change report
// wait for the end of the server transaction being applied, so that the
// index's listeners see a whole tree. Everything here runs on the thread
// that applies the client's documents and takes no lock.
#pragma once

#include <Tandel/elements/Element.hpp>
#include <Tandel/foldertree/ResourcePermissions.hpp>
#include <Tandel/foldertree/ResourcePermissionsAttribute.hpp>

#include <Attrix/AttributeEnumT.hpp>
#include <Attrix/AttributeT.hpp>

#include <QtCore/QByteArray>
#include <QtCore/qcontainerfwd.h>

#include <memory>
#include <vector>

ATTRIX_ENUM_TYPE_NAME(Tandel::Permission, "Tandel::Permission")

namespace Fabrel
{
  class ServerIndex;
  class ServerIndexFolder;
  class User;

  class ServerIndexNode : public Tandel::Element
  {
  public:
    ~ServerIndexNode() override;

    /// Reported to the index with `onAdded` and not erased since.
    [[nodiscard]] bool isReady() const;
    /// The depth of the node's own entries: 0 for a node without a folder
    /// parent, the folder's depth plus 1 below a folder.
    [[nodiscard]] int permissionsDepth() const;
    /// The topmost node above (or this node) when it is the index; null
    /// otherwise.
    [[nodiscard]] ServerIndex* serverIndex() const;
    /// The node's access-control list as derived from its folders: ids with
    /// their levels and the depths at which they were defined.
    [[nodiscard]] const Tandel::AccessControlList& cachedPermissions() const;
    /// The user's level on this node: owner for its set owner, edit for an
    /// administrator, else the user's own effective entry (whatever its
    /// level), else the best entry of the user's groups; none without a user.
    [[nodiscard]] virtual Tandel::Permission resolveAccess(const User* user) const;

    /// User id of the node's owner; 0 when none.
    Attrix::AttributeT<int> owner;
    /// The node's explicit user and group entries and its editors-can-share
    /// flag, as the server mirrors them.
    Tandel::AttributeResourcePermissions permissionOverrides;
    /// Derived: the entries of every user and group on this node.
    Tandel::AttributeResourcePermissions localEffectivePermissions;
    /// Derived: the node lies below a trash folder.
    Attrix::AttributeT<bool> localInTrash;
    /// Derived: the connected user's level on this node.
    Attrix::AttributeT<Tandel::Permission> localAccess;

  protected:
    ServerIndexNode();

    /// Reports the node with `onChanged` at the end of the server
    /// transaction (at once outside one), when it is ready then.
    void changed();
    /// As `changed`, but a node that is not ready yet becomes ready at the
    /// end of the transaction and is reported with `onAdded` instead.
    void changedOrAdded();
    /// Reports the move with `onReparented` at the end of the transaction,
    /// carrying the parent recorded now.
    void reparented();
    /// Returns the node to detached: a ready node is reported with
    /// `onErased` (unless the index is being destroyed) and pending reports
    /// are dropped.
    void erased();
    /// Takes the connected user (null for none) for this node and all below.
    void setUser(const User* user);
    /// Recomputes the effective permissions from the cached list with new
    /// group memberships.
    void resolveEffectivePermissions(const QMap<int, QSet<int>>& groups);
    /// The connected user remembered by `setUser`; null when none or gone.
    [[nodiscard]] const User* user() const;
    /// The folder that recorded this node as its child; null when none.
    [[nodiscard]] ServerIndexFolder* recordedParent() const;
    /// The index stored by `attached`; null when none or destroyed.
    [[nodiscard]] ServerIndex* storedIndex() const;
    /// The nodes that reported themselves to this one as its children (in
    /// no particular order).
    [[nodiscard]] const std::vector<ServerIndexNode*>& reportedChildren() const;

  private:
    friend class ServerIndex;
    friend class ServerIndexFolder;

    virtual void onChanged(ServerIndex& index) = 0;
    virtual void onAdded(ServerIndex& index) = 0;
    virtual void onReparented(ServerIndex& index, const QByteArray& oldParentId) = 0;
    virtual void onErased(ServerIndex& index, ServerIndexFolder* oldParent) = 0;

    void hostChanged();
    /// Stores the index (a root stores itself from construction on).
    void storeIndex(ServerIndex* index);
    void attached(ServerIndex* index, ServerIndexFolder* folder);
    void childNodeAdded(ServerIndexNode* node);
    void childNodeRemoved(ServerIndexNode* node);
    void ownOverridesChanged();
    void carryEditorsCanShare();
    void effectivePermissionsChanged();
    void calculateCachedPermissions(const Tandel::AccessControlList& inherited, int depth);
    void calculateCachedPermissions(const Tandel::AccessControlList& inherited, int depth,
                                    const QMap<int, QSet<int>>& groups);
    void addGroupsChangedListener();
    void removeGroupsChangedListener();
    void updateInTrash(const ServerIndexFolder* parentFolder);

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
