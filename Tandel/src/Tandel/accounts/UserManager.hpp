// Tandel/accounts/UserManager.hpp - the engine server's users over the "users" table.
//
// The least the engine server and the handshake need: the reserved accounts,
// the built-in users of an in-process server, lookups by id, and the events
// that tell client connections about changed or deleted users. Every query runs
// on the SQL connection's own thread; results come back as futures, on the
// main-thread executor of the engine services (`StorageServer`) when there is one.
#pragma once

#include <Tandel/accounts/User.hpp>

#include <Async/Future.hpp>
#include <Async/Unit.hpp>

#include <Attrix/Event.hpp>

#include <cstdint>
#include <memory>

namespace Tandel
{
  class SqlConnection;
  class StorageServer;

  class UserManager
  {
  public:
    /// `sqlConnection` is not owned; it must outlive the manager or be null
    /// (then every lookup fails with "No database connection").
    UserManager(std::weak_ptr<StorageServer> server, SqlConnection* sqlConnection);
    ~UserManager();
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    /// Raised with the new record and true when the change is a forced
    /// password reset (the password hash was cleared).
    Attrix::Event<User, bool> onUserChanged;
    /// Raised with the id of a deleted user.
    Attrix::Event<int32_t> onUserDeleted;

    static constexpr int32_t systemUserId() { return 1; }
    static constexpr int32_t allUsersGroupId() { return 1; }
    static constexpr int32_t internalServerUserId() { return 2; }
    static constexpr int32_t guestUserId() { return 100; }
    static constexpr int32_t firstNormalUserId() { return 1000; }
    /// True below 1000, negative ids included.
    static constexpr bool isReservedUserId(int32_t id) { return id < firstNormalUserId(); }

    /// Id 1, "System", administrator.
    [[nodiscard]] static User systemUser();
    /// Id 2, "Guest", administrator: the user of an in-process server. Only a
    /// server started as internal admits clients as this user.
    [[nodiscard]] static User internalServerUser();
    /// Id 100, "Guest".
    [[nodiscard]] static User defaultGuestUser();

    /// Makes sure the system user (1), the guest (100) and the "All Users"
    /// group (1) exist, the guest a member. Blocks until the database thread
    /// has done it; false on failure (logged). The start of a server calls it.
    [[nodiscard]] bool initBuiltInAccounts();
    /// As `initBuiltInAccounts`, and also the internal server user (2) with
    /// its membership. Marks the manager as one of an internal server.
    [[nodiscard]] bool initInternalServer();
    [[nodiscard]] bool isInternalServer() const;
    [[nodiscard]] SqlConnection* sql() const;

    /// The user with that id; fails with `NotFoundError` "User not found"
    /// when there is none, with `std::runtime_error` "SQL query failed" when
    /// the query fails.
    [[nodiscard]] Async::Future<User> findUser(int32_t id);
    /// As `findUser`, on the database thread of `connection` itself (for
    /// steps that already run there); throws the same errors.
    [[nodiscard]] static User findUserSync(SqlConnection& connection, int32_t id);
    /// The guest user's record as stored (the built-in one when the row is missing).
    [[nodiscard]] Async::Future<User> guestUser();

    /// Sets the blocked flag of a user and raises `onUserChanged`.
    [[nodiscard]] Async::Future<User> setUserBlocked(int32_t id, bool blocked);
    /// Deletes the user's row and tokens and raises `onUserDeleted`; reserved
    /// users are refused with `PermissionDeniedError`.
    [[nodiscard]] Async::Future<Async::Unit> deleteUser(int32_t id);

  private:
    class D;
    std::shared_ptr<D> m_d;
  };
} // namespace Tandel
