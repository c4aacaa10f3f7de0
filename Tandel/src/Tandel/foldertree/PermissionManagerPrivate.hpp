// Tandel/foldertree/PermissionManagerPrivate.hpp - the permission manager's
// state, shared by its check and storage sources. Not part of the API.
#pragma once

#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>

#include <Async/SharedPromise.hpp>

#include <QtCore/QByteArray>

#include <atomic>
#include <climits>
#include <latch>
#include <map>
#include <memory>
#include <shared_mutex>
#include <utility>

namespace Tandel
{
  /// (node guid, holder id): all entries of one node form one contiguous
  /// range, guids compared byte-wise.
  using PermissionKey = std::pair<QByteArray, int32_t>;
  using PermissionMap = std::map<PermissionKey, Permission>;

  class PermissionManager::D
  {
  public:
    D(StorageServer& server, UserManager& users, std::shared_ptr<SqlConnection> sql)
      : server(server), users(users), sql(std::move(sql)), audit(this->sql)
    {
    }

    /// Waits for the initial load (once it has ended this is one atomic
    /// read), then takes the read lock.
    [[nodiscard]] std::shared_lock<std::shared_mutex> readLock() const
    {
      if (!loadEnded.load(std::memory_order_acquire))
        loadLatch.wait();
      return std::shared_lock(lock);
    }
    [[nodiscard]] std::unique_lock<std::shared_mutex> writeLock() const
    {
      if (!loadEnded.load(std::memory_order_acquire))
        loadLatch.wait();
      return std::unique_lock(lock);
    }

    [[nodiscard]] PermissionMap& map(UserOrGroup kind) { return kind == UserOrGroup::User ? userMap : groupMap; }
    [[nodiscard]] const PermissionMap& map(UserOrGroup kind) const
    {
      return kind == UserOrGroup::User ? userMap : groupMap;
    }

    static PermissionMap::const_iterator rangeBegin(const PermissionMap& map, const QByteArray& guid)
    {
      return map.lower_bound({guid, INT32_MIN});
    }
    static PermissionMap::const_iterator rangeEnd(const PermissionMap& map, const QByteArray& guid)
    {
      return map.upper_bound({guid, INT32_MAX});
    }

    StorageServer& server;
    UserManager& users;
    std::shared_ptr<SqlConnection> sql;
    AuditLog audit;

    /// Guards both maps; written by the main thread's changes and by the
    /// database thread's load and repairs.
    mutable std::shared_mutex lock;
    PermissionMap userMap;
    PermissionMap groupMap;

    /// Counted down by the load task when it ends, however it ends; checks
    /// made before wait on it.
    mutable std::latch loadLatch{1};
    std::atomic<bool> loadEnded{false};
    /// Set by the load task before the latch opens.
    /// Shared with the load's end, which completes it after its last touch
    /// of this object: a waiter may destroy the manager as soon as it is.
    std::shared_ptr<Async::SharedPromise<Async::Unit>> loaded = std::make_shared<Async::SharedPromise<Async::Unit>>();

    /// Weak owner of the listeners on the user manager.
    std::shared_ptr<D> lifetime;
  };
} // namespace Tandel
