// Tandel/foldertree/PermissionManager.hpp - what a user may do with the
// folders and canvas entries of the server index, and the explicit user and
// group entries of those nodes.
//
// The rights on a node come from its explicit entries (loaded once from the
// tables user_permissions and group_permissions and kept in memory), from
// its "owner", "editors-can-share" and "link-permission" attributes, and
// from the same on every folder above it. Every check reads memory only; a
// change updates the memory at once and posts its one statement to the
// database thread. A caller that answers someone for a change collects the
// change's write and waits for `whenStored`, which completes once the row is
// durable and fails when the database refused it.
#pragma once

#include <Tandel/foldertree/ResourcePermissions.hpp>

#include <Attrix/Event.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QSet>

#include <memory>
#include <optional>
#include <vector>

namespace Tandel
{
  struct ActingUser;
  class AuditLog;
  class ServerDocument;
  class ServerNode;
  class SqlConnection;
  class StorageServer;
  class UserManager;

  /// Checks and changes run on the engine's main thread. The cache is also
  /// written on the database thread by the initial load and by the repair
  /// after a failed write; a reader-writer lock guards it, and a check made
  /// before the load has ended waits for it.
  class PermissionManager
  {
  public:
    /// The levels found on one node for one user; all empty at the start.
    struct ExplicitPermissions
    {
      std::optional<Permission> link;
      std::optional<Permission> user;
      std::optional<Permission> group;
    };

    /// Starts loading the entries on the database thread without waiting
    /// (`whenLoaded`); listens to the user manager's deletions. `server`,
    /// `users` and `sql` must outlive the manager, and the database thread
    /// must be drained before it is destroyed.
    PermissionManager(StorageServer& server, UserManager& users, std::shared_ptr<SqlConnection> sql);
    ~PermissionManager();
    PermissionManager(const PermissionManager&) = delete;
    PermissionManager& operator=(const PermissionManager&) = delete;

    /// Raised on the caller's thread with the node whose entries, owner or
    /// sharing attributes changed; raised again, from the main thread, when a
    /// write failed and the node's stored rows were read back.
    Attrix::Event<std::shared_ptr<ServerNode>> permissionsChanged;

    /// Completes once the initial load has ended; fails with
    /// `std::runtime_error` "SQL query failed" when a SELECT failed (the
    /// cache is then left empty and the server must not start).
    [[nodiscard]] Async::Future<Async::Unit> whenLoaded() const;
    /// Completes on the database thread once every write posted so far for
    /// any node has run (and a failed one has been repaired).
    [[nodiscard]] Async::Future<Async::Unit> whenWritten() const;

    /// The outcomes of the database writes of changes, one per written
    /// entry: each completes once its statement ran, and fails (after the
    /// node's cache entries were read back) when the statement failed.
    using Writes = std::vector<Async::Future<Async::Unit>>;
    /// Completes once every write of `writes` ran and the commits so far are
    /// durable, on the main thread where the server has one. Fails with the
    /// first failed write's error, with "PermissionManager: the change could
    /// not be made durable" when the durable step failed, and with
    /// `Async::BrokenPromise` when the database work was dropped (the
    /// connection was lost): a caller answers the change as done only when
    /// this completes with a value.
    [[nodiscard]] Async::Future<Async::Unit> whenStored(Writes&& writes) const;

    // Checks

    [[nodiscard]] bool isAllowed(const ActingUser& user, DocumentAction action, const ServerDocument& document) const;
    [[nodiscard]] bool isAllowed(const ActingUser& user, DocumentAction action, const ServerNode& canvasEntry) const;
    [[nodiscard]] bool isAllowed(const ActingUser& user, FolderAction action, const ServerNode& folder) const;
    /// Whether the user holds at least `level` on the node. `groupsSeen`
    /// (may be null) collects the groups whose nearest entry was found.
    [[nodiscard]] bool hasPermission(const ActingUser& user, Permission level, const ServerNode& node,
                                     QSet<int>* groupsSeen) const;
    /// Viewable, or something below it is shared with the user.
    [[nodiscard]] bool isNodeVisibleToUser(const ActingUser& user, const ServerNode& node) const;
    [[nodiscard]] Permission permissionForAction(DocumentAction action, const ServerNode& canvasEntry) const;
    [[nodiscard]] Permission permissionForAction(FolderAction action, const ServerNode& folder) const;
    /// The node's and its ancestors' entries with their depths, owners
    /// included, users raised by their groups' nearer entries.
    [[nodiscard]] ResourcePermissions effectivePermissions(const ServerNode& node) const;
    /// The node's explicit entries, all of depth 0.
    [[nodiscard]] AccessControlList permissionOverrides(const QByteArray& guid) const;
    /// "editors-can-share"; true when absent.
    [[nodiscard]] bool editorsCanShare(const ServerNode& node) const;
    /// "link-permission"; `None` when absent.
    [[nodiscard]] Permission canvasLinkPermission(const ServerNode& node) const;

    // Changes. None checks the acting user's right: callers ask `isAllowed`
    // first. Validation failures throw before anything changes. Where
    // `writes` is given, the change's database write (when it has one) is
    // appended to it.

    /// Levels above `Edit` throw `std::logic_error` "Not implemented".
    bool setUserPermissionOverride(int userId, const std::shared_ptr<ServerNode>& node, Permission permission,
                                   Writes* writes = nullptr);
    bool setGroupPermissionOverride(int groupId, const std::shared_ptr<ServerNode>& node, Permission permission,
                                    Writes* writes = nullptr);
    bool clearUserPermissionOverride(int userId, const std::shared_ptr<ServerNode>& node, Writes* writes = nullptr);
    bool clearGroupPermissionOverride(int groupId, const std::shared_ptr<ServerNode>& node, Writes* writes = nullptr);
    void clearAllPermissionOverrides(const std::shared_ptr<ServerNode>& node);
    /// Replaces the node's entries, owner and flag by the request, writing
    /// audit events for `actingUser`.
    bool setPermissionOverrides(const ActingUser& actingUser, const ResourcePermissions& request,
                                const std::shared_ptr<ServerNode>& node);
    bool setOwner(int userId, const std::shared_ptr<ServerNode>& node);
    bool setEditorsCanShare(bool flag, const std::shared_ptr<ServerNode>& node);
    bool setCanvasLinkPermission(Permission permission, const std::shared_ptr<ServerNode>& node);

    // The audit log the manager writes to; the change handlers write their
    // rename and link-permission records there too.
    [[nodiscard]] const AuditLog& auditLog() const;

    /// Raises each member's entry that lies farther from the node than a
    /// group entry to that group's level; creates no entries.
    static void resolveAcl(AccessControlList& acl, const QMap<int, QSet<int>>& membersOfGroup);

    class D;

  private:
    [[nodiscard]] ExplicitPermissions explicitPermission(const ActingUser& user, const ServerNode& node,
                                                         QSet<int>* groupsSeen) const;
    void collectCachedPermissions(const ServerNode& node, AccessControlList& acl, int depth) const;
    [[nodiscard]] bool hasChildWithViewPermission(const ActingUser& user, const ServerNode& node) const;
    [[nodiscard]] bool hasOwnershipRecursive(const ActingUser& user, const ServerNode& node) const;
    [[nodiscard]] bool hasAnotherOwnerRecursive(const ActingUser& user, const ServerNode& node) const;

    void loadCache();
    bool setPermissionImpl(UserOrGroup kind, int id, const std::shared_ptr<ServerNode>& node, Permission permission,
                           Writes* writes);
    bool clearPermissionImpl(UserOrGroup kind, int id, const std::shared_ptr<ServerNode>& node, Writes* writes);
    void checkPermissionConstraints(UserOrGroup kind, int id, const ServerNode& node) const;
    void checkOwnershipConstraints(int userId) const;
    void userDeleted(int id);
    void groupDeleted(int id);

    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
