// Tandel/accounts/UserManager.hpp - users, groups and memberships over the
// account tables (`users`, `groups`, `group_users`, `email_confirm_tokens`).
//
// One manager per engine server. It creates, changes, archives and looks up
// users and groups, keeps memberships, stores and redeems address
// confirmations and removes stale registrations. It checks no acting user
// (its callers do); it enforces only the rules on the reserved accounts.
//
// Threads: every statement runs on the SQL connection's database thread. The
// asynchronous operations return futures that complete there, or on the
// server's main thread where a folder-tree step follows (home folders). The
// "Sync" operations run on the calling thread, which must be the database
// thread. Each operation that writes more than one row runs in one database
// transaction; the caches, the events and the folder-tree steps follow only
// its commit, so a failed operation leaves neither rows nor news behind.
// Events are raised on the database thread, outside the cache mutexes.
#pragma once

#include <Tandel/accounts/User.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Attrix/Event.hpp>

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

class QDateTime;

namespace Tandel
{
  class Settings;
  class SqlConnection;
  class StorageServer;
  class UserFolderTree;
  struct PasswordComplexity;

  class UserManager
  {
  public:
    /// Which users a look-up by id finds. Archived users are never found.
    enum FindUserSyncFlags : int32_t
    {
      /// Only users whose address is confirmed.
      ConfirmedOnly = 0,
      /// Also users awaiting the confirmation of their address.
      IncludeNotConfirmed = 1,
    };

    /// Loads the caches on the database thread while the calling thread
    /// waits; throws `std::runtime_error` "SQL query failed" when that fails.
    /// `sql` is not owned and must outlive the manager; `server` (the engine
    /// services) gives the settings, the documents, the folder tree's
    /// presence and the main-thread executor. The owner must not destroy the
    /// manager while tasks of it are queued on the database thread.
    UserManager(std::weak_ptr<StorageServer> server, SqlConnection* sql);
    ~UserManager();
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    /// A user became a confirmed member of the server.
    Attrix::Event<User> onUserCreated;
    /// A confirmed user's record or memberships changed; the flag is true
    /// only after a forced password reset.
    Attrix::Event<User, bool> onUserUpdated;
    /// A confirmed user was deleted (archived); the argument is its id.
    Attrix::Event<int> onUserDeleted;
    Attrix::Event<Group> onGroupCreated;
    /// A group's name, description or member list changed.
    Attrix::Event<Group> onGroupUpdated;
    Attrix::Event<int> onGroupDeleted;

    // Reserved ids and built-in records (no database involved).

    static constexpr int32_t systemUserId() { return 1; }
    /// A group id; the same value as the system user's id.
    static constexpr int32_t allUsersGroupId() { return 1; }
    static constexpr int32_t internalServerUserId() { return 2; }
    static constexpr int32_t guestUserId() { return 100; }
    /// The first id of ordinary users and groups.
    static constexpr int32_t firstNormalUserId() { return 1000; }
    /// True below 1000, negative ids included.
    static constexpr bool isReservedUserId(int32_t id) { return id < firstNormalUserId(); }
    static constexpr bool isReservedGroupId(int32_t id) { return id < firstNormalUserId(); }

    /// Id 1, "System", administrator.
    [[nodiscard]] static User systemUser();
    /// Id 2, "Guest" (the guest's name), administrator: the user of an
    /// in-process server.
    [[nodiscard]] static User internalServerUser();
    /// Id 100, "Guest", not administrator, no groups.
    [[nodiscard]] static User defaultGuestUserWithoutGroups();
    /// Id 1, "All Users", "All users on this server.".
    [[nodiscard]] static Group defaultAllUsersGroup();

    // Password rules.

    /// Empty on success, else the message of the first failed rule. The user
    /// name is tested without regard to letter case; a character is one
    /// UTF-16 code unit.
    [[nodiscard]] static std::expected<void, QString>
    isPasswordComplex(const PasswordComplexity& rules, const QString& password, const QString& userName);
    /// The whole test of a password that `actingUserId` wants to give to
    /// `user`: nothing for the system user; the current and recent passwords
    /// when users change their own (and the history length is above 0); then
    /// the configured rules with the user's address as the user name.
    [[nodiscard]] static std::expected<void, QString> isPasswordComplex(const Settings& settings, const User& user,
                                                                        int actingUserId, const QString& password);

    // Users.

    /// A new user; unconfirmed (awaiting its address's confirmation, stored
    /// unapproved, no membership, no event) when the fields say so, else a
    /// member of "All Users" with a home folder. Fails at once without
    /// server documents or folder tree, without full name, or with an
    /// address that is not one.
    [[nodiscard]] Async::Future<User> createUser(UserFields fields);
    /// Changes the present fields. The guest may change only its flags; the
    /// system user and the other reserved users not at all. A confirmed user
    /// may not be unconfirmed or unapproved. Clearing `needEmailConfirmation`
    /// of an unconfirmed user confirms it.
    [[nodiscard]] Async::Future<User> updateUser(int id, UserFields fields);
    /// Archives the user (name and address replaced, no password) and
    /// removes its memberships, access tokens and explicit permissions.
    [[nodiscard]] Async::Future<Async::Unit> deleteUser(int id);
    /// Clears the password and ends the user's sign-ins (its login tokens;
    /// API tokens stay); listeners hear it with the forced-reset flag.
    [[nodiscard]] Async::Future<User> forcePasswordReset(int id);

    // Groups and memberships.

    [[nodiscard]] Async::Future<Group> createGroup(GroupFields fields);
    [[nodiscard]] Async::Future<Group> updateGroup(int id, GroupFields fields);
    [[nodiscard]] Async::Future<Async::Unit> deleteGroup(int id);
    /// Succeeds without change when the user already is a member.
    [[nodiscard]] Async::Future<Async::Unit> addUserToGroup(int userId, int groupId);
    /// Succeeds without change when the user is no member.
    [[nodiscard]] Async::Future<Async::Unit> removeUserFromGroup(int userId, int groupId);

    // Look-ups.

    /// Members with their groups, unconfirmed ones included.
    [[nodiscard]] Async::Future<std::vector<User>> groupMembers(int groupId);
    /// Every confirmed user but the system user, with its groups.
    [[nodiscard]] Async::Future<std::vector<User>> listUsers();
    [[nodiscard]] Async::Future<std::vector<Group>> listGroups();
    [[nodiscard]] Async::Future<User> findUserById(int id);
    /// A confirmed user by address (any letter case); `NotFoundError`
    /// "Invalid username or password." when there is none.
    [[nodiscard]] Async::Future<User> findUserByEmail(const QString& email);
    /// A user awaiting confirmation by address, without its groups.
    [[nodiscard]] Async::Future<User> findNotConfirmedUser(const QString& email);
    [[nodiscard]] Async::Future<User> guestUser();
    [[nodiscard]] Async::Future<Group> findGroupById(int id);
    [[nodiscard]] Async::Future<Group> allUsersGroup();

    // Address confirmation.

    /// Stores a one-day confirmation of `email` for the user (replacing the
    /// user's earlier ones) and returns the user with the clear token, which
    /// is kept nowhere else. Fails with `std::invalid_argument` "Invalid email
    /// address" before any token is made when the address is not one.
    [[nodiscard]] Async::Future<UserAndEmailConfirmToken> createEmailConfirmToken(int userId, const QString& email);
    /// Redeems a confirmation: confirms the user, or changes its address to
    /// the confirmed one, and deletes every confirmation of the user.
    [[nodiscard]] Async::Future<User> confirmEmail(const QString& token);

    // On the database thread only; these throw their errors.

    [[nodiscard]] User findUserSync(int id, FindUserSyncFlags flags);
    [[nodiscard]] Group findGroupSync(int id);
    [[nodiscard]] std::vector<User> groupMembersSync(int groupId);
    [[nodiscard]] std::vector<Group> userGroupsSync(int userId);
    void updateLastLoginSync(int id, const QDateTime& time);

    // Caches, from any thread. The copies share no data with the caches,
    // which the database thread changes meanwhile.

    /// Ids of the confirmed, non-archived users.
    [[nodiscard]] QSet<int> cachedUsers() const;
    /// Every group's id with its members' ids.
    [[nodiscard]] QMap<int, QSet<int>> cachedGroups() const;
    /// Whether `id` is among cachedUsers(), without copying them.
    [[nodiscard]] bool isCachedUser(int id) const;
    /// Whether `id` is among cachedGroups(), without copying them.
    [[nodiscard]] bool isCachedGroup(int id) const;

    // Modes and maintenance.

    /// The in-process server mode: stores the internal server user (2) and
    /// its membership in "All Users" on the database thread without waiting.
    void initInternalServer();
    [[nodiscard]] bool isInternalServer() const;
    /// Removes expired confirmations and the registrations left without one,
    /// on the database thread without waiting.
    void runDbGarbageCollection();
    [[nodiscard]] SqlConnection* sql() const;

    /// The home-folder steps; none until the folder tree's owner sets them
    /// (then the steps are skipped). Main thread only.
    void setFolderTree(std::shared_ptr<UserFolderTree> folderTree);

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
} // namespace Tandel
