// Tandel/foldertree/PermissionManagerStorage.cpp - the permission manager's
// storage half: the initial load, single and whole-set changes of a node's
// entries, owner and sharing attributes, their statements on the database
// thread, and the repair of the cache after a write that failed.
#include <Tandel/foldertree/PermissionManager.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/StorageServer.hpp>
#include <Tandel/foldertree/PermissionManagerPrivate.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/PreparedSqlQueries.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqlUtils.hpp>

#include <Async/Executor.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace Tandel
{
  namespace
  {
    // The checks below accept these three ids by comparison, without asking the user manager's
    // cache: 100 and 1 as holders of entries, 2 as the owner of nodes on an internal server.
    constexpr int GuestUserId = 100;
    constexpr int InternalServerUserId = 2;
    constexpr int AllUsersGroupId = 1;

    /// A statement of the connection's cache, finished when the scope ends
    /// so that no read keeps its result (on SQLite its read lock) longer.
    class Statement
    {
    public:
      Statement(SqlConnection& connection, const char* sql) : m_query(connection.preparedQueries().query(sql)) {}
      // Runs at the end of the full expression when the statement is a temporary, so in the
      // one-line bind and exec calls below the query is finished after its result has been taken.
      ~Statement() { m_query.finish(); }
      // Two copies would refer to the same cached query, and the first to go would finish it under
      // the other.
      Statement(const Statement&) = delete;
      Statement& operator=(const Statement&) = delete;

      // Binds by position, from 0 in argument order, so the arguments must follow the question
      // marks of the SQL text. The comma fold evaluates left to right, which is what keeps
      // `index++` in step with the values. The returned reference to a temporary must not outlive
      // the expression.
      template <typename... Values>
      Statement& bind(const Values&... values)
      {
        int index = 0;
        (m_query.bindValue(index++, QVariant(values)), ...);
        return *this;
      }
      bool exec(const char* function) { return execSql(m_query, __FILE__, __LINE__, function); }
      QSqlQuery& query() { return m_query; }

    private:
      // A reference into the connection's cache, not a query of its own: the connection must
      // outlive the statement, and values bound here stay on the shared query until the next bind
      // replaces them.
      QSqlQuery& m_query;
    };

    // Placeholders in the order holder id, node guid, level. The update statement takes the level
    // first, so the bind calls of the two can't be exchanged.
    const char* insertStatement(UserOrGroup kind)
    {
      return kind == UserOrGroup::User
               ? "INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (?, ?, ?)"
               : "INSERT INTO group_permissions (group_id, server_index_node_id, permission) VALUES (?, ?, ?)";
    }
    // Placeholders in the order level, holder id, node guid.
    const char* updateStatement(UserOrGroup kind)
    {
      return kind == UserOrGroup::User
               ? "UPDATE user_permissions SET permission = ? WHERE user_id = ? AND server_index_node_id = ?"
               : "UPDATE group_permissions SET permission = ? WHERE group_id = ? AND server_index_node_id = ?";
    }
    // Placeholders in the order holder id, node guid; removes the entry of one holder on one node.
    const char* deleteStatement(UserOrGroup kind)
    {
      return kind == UserOrGroup::User
               ? "DELETE FROM user_permissions WHERE user_id = ? AND server_index_node_id = ?"
               : "DELETE FROM group_permissions WHERE group_id = ? AND server_index_node_id = ?";
    }

    /// Reads every row of one table into `map`; the first row of a key wins.
    bool loadTable(SqlConnection& sql, const char* statement, PermissionMap& map)
    {
      // PostgreSQL's driver fetches a forward-only result row by row, with
      // a wait on the socket for each; the whole table comes faster as one
      // result. SQLite steps through its rows either way and would only
      // keep a copy of them for going back.
      QSqlQuery select(sql.db());
      select.setForwardOnly(sql.db().driverName() != QLatin1String("QPSQL"));
      (void)select.prepare(QString::fromLatin1(statement));
      if (!execSql(select, __FILE__, __LINE__, __func__))
        return false;
      // Rows are collected before they enter the map, because the SELECT names no order and the
      // map is filled fastest in key order.
      struct Row
      {
        PermissionKey key;
        Permission permission;
        // Position in which the row was read. `std::sort` is not stable, so without it the winner
        // among rows of one key would be left to chance.
        size_t order;
      };
      std::vector<Row> rows;
      // Qt reports -1 when a driver can't tell the size of a result; the test keeps that from
      // turning into a huge `size_t`.
      if (select.size() > 0)
        rows.reserve(size_t(select.size()));
      while (select.next())
      {
        // The columns come as holder id, guid, level, while the key is guid first: a row (7, A,
        // level) becomes the key (A, 7). `rows.size()` is evaluated before the push, so the first
        // row gets order 0.
        rows.push_back(Row{PermissionKey{select.value(1).toString().toUtf8(), select.value(0).toInt()},
                           strToPermission(select.value(2).toString()), rows.size()});
      }
      select.finish();
      // Sorted first, the rows go into the map at its end without a search
      // each; among rows of one key the first read comes first and wins.
      std::sort(rows.begin(), rows.end(),
                [](const Row& a, const Row& b) { return a.key != b.key ? a.key < b.key : a.order < b.order; });
      // Given the rows (B, 7), (A, 3), (B, 7) in reading order, sorting yields (A, 3), then (B, 7)
      // of order 0, then (B, 7) of order 2. The last finds its key taken, and `emplace_hint`
      // leaves the earlier level in place.
      for (Row& row : rows)
        map.emplace_hint(map.end(), std::move(row.key), row.permission);
      return true;
    }

    /// Reads the rows of one node of one table into `map`.
    bool loadNode(SqlConnection& sql, const char* statement, const QByteArray& guid, PermissionMap& map)
    {
      Statement select(sql, statement);
      if (!select.bind(QString::fromUtf8(guid)).exec(__func__))
        return false;
      // Here too the first row of a key wins, since `emplace` does not overwrite. The columns are
      // holder id and level; the guid is the one asked for.
      while (select.query().next())
        map.emplace(PermissionKey{guid, select.query().value(0).toInt()},
                    strToPermission(select.query().value(1).toString()));
      return true;
    }

    // Removes the node's entries for all holders, from the smallest to the largest possible id.
    // With (A, 3), (A, 7) and (B, 1) in the map, erasing A leaves (B, 1). A guid without entries
    // gives an empty range and changes nothing. The caller must hold the write lock when `map` is
    // one of the shared maps.
    void eraseNode(PermissionMap& map, const QByteArray& guid)
    {
      map.erase(PermissionManager::D::rangeBegin(map, guid), PermissionManager::D::rangeEnd(map, guid));
    }

    /// Ends the initial load however it ends, also when the database thread
    /// drops the task: a load that did not finish leaves the cache empty, so
    /// that no half-read set of entries decides anything.
    struct LoadEnd
    {
      explicit LoadEnd(PermissionManager::D* d) : d(d) {}
      LoadEnd(const LoadEnd&) = delete;
      LoadEnd& operator=(const LoadEnd&) = delete;
      // The order matters: the maps are put in their final state first, then `loadEnded` and the
      // latch let the checks through, and the promise completes last.
      ~LoadEnd()
      {
        if (!succeeded)
        {
          // Taken directly, not through `D::writeLock`, which would wait for the very latch that
          // is opened a few lines further down.
          std::unique_lock lock(d->lock);
          d->userMap.clear();
          d->groupMap.clear();
        }
        // Release pairs with the acquire in `readLock` and `writeLock`: a thread that sees true
        // may skip the latch and still sees the maps as the load left them.
        d->loadEnded.store(true, std::memory_order_release);
        // The promise goes last and from a reference of its own: whoever
        // waits for it may destroy the manager (and this latch) at once.
        const std::shared_ptr<Async::SharedPromise<Async::Unit>> loaded = d->loaded;
        d->loadLatch.count_down();
        loaded->setTry(succeeded ? Async::Try<Async::Unit>(Async::Unit{})
                                 : Async::Try<Async::Unit>(Async::ExceptionWrapper(
                                     std::make_exception_ptr(std::runtime_error("SQL query failed")))));
      }

      PermissionManager::D* d;
      // Set by the task once both tables are read. It stays false on a failed SELECT, an exception
      // or a dropped task, and each of these leads to empty maps and a failed future.
      bool succeeded = false;
    };
  } // namespace

  PermissionManager::PermissionManager(StorageServer& server, UserManager& users, std::shared_ptr<SqlConnection> sql)
  {
    // Tested before `D` is built, because `D` hands the connection on to its audit log and
    // `loadCache` posts to it.
    if (!sql)
      throw std::invalid_argument("PermissionManager needs an SQL connection");
    m_d = std::make_unique<D>(server, users, std::move(sql));
    // A token with an empty deleter: it owns nothing, `m_d` alone deletes the object. Weak
    // pointers to it tell listeners and posted tasks whether the manager still exists.
    m_d->lifetime = std::shared_ptr<D>(m_d.get(), [](D*) {});
    loadCache();
    const std::weak_ptr<D> weak = m_d->lifetime;
    users.onUserDeleted.addListener(weak, [this](int id) { userDeleted(id); });
    users.onGroupDeleted.addListener(weak, [this](int id) { groupDeleted(id); });
  }

  PermissionManager::~PermissionManager()
  {
    // Listeners that still hold the token end with it.
    m_d->lifetime.reset();
  }

  // Posts one task that reads both tables. The task shares ownership of `end`, so the load counts
  // as ended when the last owner lets go of it, whether the task ran, threw or was dropped unrun.
  void PermissionManager::loadCache()
  {
    D* d = m_d.get();
    auto end = std::make_shared<LoadEnd>(d);
    // The task takes the write lock itself, on the database thread; checks
    // made before it runs wait on the latch instead.
    (void)Async::via(d->sql.get(), [d, end] {
      {
        // Held over both SELECTs. Its scope closes, on the early returns too, before the task
        // releases `end`; the destructor of `LoadEnd` locks the same mutex after a failure and
        // would otherwise block on its own thread.
        std::unique_lock lock(d->lock);
        if (!loadTable(*d->sql, "SELECT user_id, server_index_node_id, permission FROM user_permissions", d->userMap))
          return;
        // If this second read fails, the user entries already loaded are dropped as well:
        // `succeeded` stays false and `LoadEnd` clears both maps.
        if (!loadTable(*d->sql, "SELECT group_id, server_index_node_id, permission FROM group_permissions",
                       d->groupMap))
          return;
      }
      end->succeeded = true;
    });
  }

  Async::Future<Async::Unit> PermissionManager::whenLoaded() const { return m_d->loaded->getFuture(); }

  Async::Future<Async::Unit> PermissionManager::whenWritten() const
  {
    // An empty task behind the ones already posted. It relies on the connection running its tasks
    // in the order they were posted; a repair needs no extra wait, as it runs inside the task of
    // the failed write.
    return Async::via(m_d->sql.get(), [] {});
  }

  // Removes the user's entries from memory and posts no statement. The map is ordered by guid
  // first, so the entries of one user lie scattered and the whole map has to be walked.
  void PermissionManager::userDeleted(int id)
  {
    const auto lock = m_d->writeLock();
    std::erase_if(m_d->userMap, [id](const auto& item) { return item.first.second == id; });
  }

  // The same for a group: a walk over the whole group map, in memory only.
  void PermissionManager::groupDeleted(int id)
  {
    const auto lock = m_d->writeLock();
    std::erase_if(m_d->groupMap, [id](const auto& item) { return item.first.second == id; });
  }

  namespace
  {
    /// Runs on the database thread after a write of the node failed: the
    /// cache takes the node's stored rows again, so that a right the
    /// database did not record is not granted until the next restart undoes
    /// it; listeners hear of the node once more, on the main thread.
    void repairNode(PermissionManager::D* d, const std::weak_ptr<PermissionManager::D>& alive,
                    PermissionManager* manager, const QByteArray& guid, const std::weak_ptr<ServerNode>& node)
    {
      // Both reads go into local maps, so the lock isn't held while the database works, and
      // nothing is replaced unless both reads succeed.
      PermissionMap users;
      PermissionMap groups;
      if (!loadNode(*d->sql, "SELECT user_id, permission FROM user_permissions WHERE server_index_node_id = ?", guid,
                    users) ||
          !loadNode(*d->sql, "SELECT group_id, permission FROM group_permissions WHERE server_index_node_id = ?", guid,
                    groups))
      {
        Torvik::Trace::error("PermissionManager::repairNode # Writing the permissions of node %s failed and its "
                             "stored permissions could not be read back",
                             guid.constData());
        return;
      }
      {
        std::unique_lock lock(d->lock);
        // Erasing must come before merging, because `merge` leaves out keys the target already
        // has. If the cache holds (A, 7) as Edit and the table holds it as View, merging alone
        // would keep Edit. One lock around all four steps hides the half-empty state from checks.
        eraseNode(d->userMap, guid);
        eraseNode(d->groupMap, guid);
        d->userMap.merge(users);
        d->groupMap.merge(groups);
      }
      Torvik::Trace::error("PermissionManager::repairNode # Writing the permissions of node %s failed; the stored "
                           "permissions were read back",
                           guid.constData());
      const std::shared_ptr<Async::Executor> main = d->server.mainThreadExecutor();
      // Without a main thread executor the cache is still repaired, but no event is raised.
      if (!main)
        return;
      // Events belong on the main thread, so the raise is posted there. `alive` is tested when the
      // task runs, not when it is posted, since the manager may go in between; `manager` must not
      // be touched before that test.
      main->add([alive, manager, node] {
        if (alive.expired())
          return;
        if (std::shared_ptr<ServerNode> changed = node.lock())
          manager->permissionsChanged.raise(std::move(changed));
      });
    }

    /// Posts `write` for the node; a failure repairs the node's cache
    /// entries and fails the write's future, which goes to `writes` when
    /// given.
    template <typename Write>
    void postWrite(PermissionManager::D* d, PermissionManager* manager, const std::shared_ptr<ServerNode>& node,
                   PermissionManager::Writes* writes, Write write)
    {
      // The guid is copied and the node held weakly: a waiting write does not keep the node alive,
      // yet can still repair its entries by guid when the node is gone. `d` is a bare pointer,
      // which is why the database thread must be drained before the manager is destroyed.
      auto written = Async::via(d->sql.get(), [d, manager, alive = std::weak_ptr<PermissionManager::D>(d->lifetime),
                                               guid = node->guid(), weakNode = std::weak_ptr<ServerNode>(node),
                                               write = std::move(write)] {
        if (write(*d->sql))
          return;
        // Repaired before the throw, so whoever sees the future fail finds the stored rows in the
        // cache again.
        repairNode(d, alive, manager, guid, weakNode);
        throw std::runtime_error("PermissionManager: writing the permissions of node " + guid.toStdString() +
                                 " failed");
      });
      // Without a collector the future is dropped, and a failure shows itself through the repair,
      // its trace line and the repeated event.
      if (writes)
        writes->push_back(std::move(written));
    }
  } // namespace

  Async::Future<Async::Unit> PermissionManager::whenStored(Writes&& writes) const
  {
    SqlConnection* sql = m_d->sql.get();
    // The writes ran before this step on the same thread: each is settled
    // when it runs. A step dropped with the rest of the queue (the session
    // is lost) breaks its promise, so the change is never answered as done.
    auto stored = Async::via(sql, [sql, writes = std::move(writes)] {
      // The first failure ends the step: if the second of three writes failed, its error is passed
      // on, the third is not looked at and nothing is made durable here. With an empty list the
      // step goes straight on to the durable part.
      for (const Async::Future<Async::Unit>& write : writes)
      {
        // A write posted after this step, or to another executor, would not be settled yet;
        // reading its result would then be wrong, so this counts as a programming error.
        if (!write.isReady())
          throw std::logic_error("PermissionManager::whenStored # A write has not run before the durable step");
        if (write.hasException())
          write.result().exception().throw_exception();
      }
      if (!sql->makeTaskCommitsDurable())
      {
        Torvik::Trace::error("PermissionManager::whenStored # Could not make the committed change durable");
        throw std::runtime_error("PermissionManager: the change could not be made durable");
      }
    });
    const std::shared_ptr<Async::Executor> main = m_d->server.mainThreadExecutor();
    // With no main thread executor the returned future completes on the database thread, and so do
    // its continuations.
    if (!main)
      return stored;
    // `via` gets a bare pointer, so the continuation holds `main` to keep the executor alive until
    // it has run. `value()` rethrows a stored error, which carries the failure through to the
    // caller.
    return std::move(stored).via(main.get()).thenTry([main](Async::Try<Async::Unit>&& result) {
      return std::move(result).value();
    });
  }

  // Changes the cache and posts the matching statement; returns false, with nothing posted, when
  // the entry already has this level. For a user without an entry, setting View posts an INSERT,
  // then Edit an UPDATE, and Edit once more returns false. It neither validates nor raises the
  // event: callers check first and raise afterwards.
  bool PermissionManager::setPermissionImpl(UserOrGroup kind, int id, const std::shared_ptr<ServerNode>& node,
                                            Permission permission, Writes* writes)
  {
    const PermissionKey key{node->guid(), id};
    bool isNew = true;
    {
      // A `shared_mutex` can't be upgraded from read to write, so the read lock ends with this
      // block before the write lock is taken; holding both would block the thread on itself.
      const auto lock = m_d->readLock();
      const PermissionMap& map = m_d->map(kind);
      const auto it = map.find(key);
      if (it != map.end())
      {
        if (it->second == permission)
          return false;
        // A row is expected in the table for an entry found in the cache; this picks UPDATE over
        // INSERT below.
        isNew = false;
      }
    }
    {
      const auto lock = m_d->writeLock();
      m_d->map(kind)[key] = permission;
    }
    const QString guid = QString::fromUtf8(node->guid());
    const QString name = permissionToStr(permission);
    // The lambda runs later on the database thread, so it captures plain values, among them
    // `isNew` as it was found before the cache changed.
    postWrite(m_d.get(), this, node, writes, [kind, id, guid, name, isNew](SqlConnection& sql) {
      if (isNew)
        return Statement(sql, insertStatement(kind)).bind(id, guid, name).exec("setPermissionImpl");
      return Statement(sql, updateStatement(kind)).bind(name, id, guid).exec("setPermissionImpl");
    });
    return true;
  }

  // Counterpart of `setPermissionImpl`, under the same terms: false and no statement when the
  // holder has no entry on the node, and the event is left to the caller.
  bool PermissionManager::clearPermissionImpl(UserOrGroup kind, int id, const std::shared_ptr<ServerNode>& node,
                                              Writes* writes)
  {
    const PermissionKey key{node->guid(), id};
    {
      const auto lock = m_d->readLock();
      if (!m_d->map(kind).contains(key))
        return false;
    }
    {
      const auto lock = m_d->writeLock();
      m_d->map(kind).erase(key);
    }
    const QString guid = QString::fromUtf8(node->guid());
    postWrite(m_d.get(), this, node, writes, [kind, id, guid](SqlConnection& sql) {
      return Statement(sql, deleteStatement(kind)).bind(id, guid).exec("clearPermissionImpl");
    });
    return true;
  }

  void PermissionManager::checkPermissionConstraints(UserOrGroup kind, int id, const ServerNode& node) const
  {
    // A node below the index's root is in the tree: its ancestors tell at
    // the cost of its depth. Only a node that is not there is looked for by
    // guid (a walk of the whole tree), which keeps the answer for a copy
    // that carries the guid of a node in the tree.
    const ServerIndex* index = m_d->server.serverIndex();
    const std::shared_ptr<ServerNode> root = index ? index->rootFolder() : nullptr;
    // The root itself counts as in the tree, though it is not its own ancestor.
    const bool inTree = root && (&node == root.get() || node.hasAncestor(root.get()));
    // Without an index the test for a detached node is skipped, and only the holder is checked.
    if (index && !inTree && !index->findNodeByGuid(node.guid()))
      throw PermissionDeniedError(
        QStringLiteral("Node %1 is detached from server index").arg(QString::fromUtf8(node.guid())).toStdString());
    if (kind == UserOrGroup::User)
    {
      if (id != GuestUserId && !m_d->users.isCachedUser(id))
        throw PermissionDeniedError(QStringLiteral("User %1 does not exist").arg(id).toStdString());
      return;
    }
    if (id != AllUsersGroupId && !m_d->users.isCachedGroup(id))
      throw PermissionDeniedError(QStringLiteral("Group %1 does not exist").arg(id).toStdString());
  }

  void PermissionManager::checkOwnershipConstraints(int userId) const
  {
    // An internal server accepts user 2 alone as owner, so 100 is refused there. On other servers
    // 100 passes, and any other id, 2 included, must be a cached user.
    const bool refused = m_d->users.isInternalServer() ? userId != InternalServerUserId
                                                       : userId != GuestUserId && !m_d->users.isCachedUser(userId);
    if (refused)
      throw PermissionDeniedError(QStringLiteral("User %1 does not exist").arg(userId).toStdString());
  }

  bool PermissionManager::setUserPermissionOverride(int userId, const std::shared_ptr<ServerNode>& node,
                                                    Permission permission, Writes* writes)
  {
    // Ownership is kept in the node's "owner" attribute and is changed through `setOwner`, not
    // through an entry of the user table.
    if (permission > Permission::Edit)
      throw std::logic_error("Not implemented");
    checkPermissionConstraints(UserOrGroup::User, userId, *node);
    if (!setPermissionImpl(UserOrGroup::User, userId, node, permission, writes))
      return false;
    permissionsChanged.raise(node);
    return true;
  }

  bool PermissionManager::setGroupPermissionOverride(int groupId, const std::shared_ptr<ServerNode>& node,
                                                     Permission permission, Writes* writes)
  {
    checkPermissionConstraints(UserOrGroup::Group, groupId, *node);
    if (!setPermissionImpl(UserOrGroup::Group, groupId, node, permission, writes))
      return false;
    permissionsChanged.raise(node);
    return true;
  }

  bool PermissionManager::clearUserPermissionOverride(int userId, const std::shared_ptr<ServerNode>& node,
                                                      Writes* writes)
  {
    // Checked before the entry is looked for, so an unknown user or a detached node throws even
    // when there is nothing to clear.
    checkPermissionConstraints(UserOrGroup::User, userId, *node);
    if (!clearPermissionImpl(UserOrGroup::User, userId, node, writes))
      return false;
    permissionsChanged.raise(node);
    return true;
  }

  bool PermissionManager::clearGroupPermissionOverride(int groupId, const std::shared_ptr<ServerNode>& node,
                                                       Writes* writes)
  {
    checkPermissionConstraints(UserOrGroup::Group, groupId, *node);
    if (!clearPermissionImpl(UserOrGroup::Group, groupId, node, writes))
      return false;
    permissionsChanged.raise(node);
    return true;
  }

  void PermissionManager::clearAllPermissionOverrides(const std::shared_ptr<ServerNode>& node)
  {
    bool removed = false;
    {
      const auto lock = m_d->writeLock();
      // The sizes before and after tell whether the node had any entry: 7 entries in both maps
      // before and 5 after mean two were removed. Equal sums mean no statement and no event. Both
      // maps are emptied under one lock, so no check sees the users gone and the groups still
      // there.
      const size_t before = m_d->userMap.size() + m_d->groupMap.size();
      eraseNode(m_d->userMap, node->guid());
      eraseNode(m_d->groupMap, node->guid());
      removed = m_d->userMap.size() + m_d->groupMap.size() != before;
    }
    if (!removed)
      return;
    const QString guid = QString::fromUtf8(node->guid());
    // `&&` stops at a failed first DELETE. The write then counts as failed, and the repair reads
    // back whatever rows both tables still hold.
    postWrite(m_d.get(), this, node, nullptr, [guid](SqlConnection& sql) {
      // The group rows only after the user rows are gone.
      return Statement(sql, "DELETE FROM user_permissions WHERE server_index_node_id = ?")
               .bind(guid)
               .exec("clearAllPermissionOverrides") &&
             Statement(sql, "DELETE FROM group_permissions WHERE server_index_node_id = ?")
               .bind(guid)
               .exec("clearAllPermissionOverrides");
    });
    permissionsChanged.raise(node);
  }

  bool PermissionManager::setOwner(int userId, const std::shared_ptr<ServerNode>& node)
  {
    // Compared first, so naming the present owner returns false without the user being checked. A
    // node without the attribute always goes on to the check.
    if (const std::optional<int> owner = node->intAttributeValue("owner"); owner && *owner == userId)
      return false;
    checkOwnershipConstraints(userId);
    node->setIntAttributeValue("owner", userId);
    permissionsChanged.raise(node);
    return true;
  }

  bool PermissionManager::setEditorsCanShare(bool flag, const std::shared_ptr<ServerNode>& node)
  {
    // An absent attribute reads as true: setting true on such a node returns false and writes
    // nothing, while setting false stores the attribute.
    if (editorsCanShare(*node) == flag)
      return false;
    node->setBoolAttributeValue("editors-can-share", flag);
    permissionsChanged.raise(node);
    return true;
  }

  bool PermissionManager::setCanvasLinkPermission(Permission permission, const std::shared_ptr<ServerNode>& node)
  {
    const QString text = permissionToStr(permission);
    // Compares with the stored text, not with `canvasLinkPermission`, which reads an absent
    // attribute as `None`. Setting `None` on a node without the attribute therefore stores it and
    // raises the event.
    if (const std::optional<QString> current = node->stringAttributeValue("link-permission");
        current && *current == text)
      return false;
    if (permission > Permission::Edit)
      throw PermissionDeniedError(QStringLiteral("Invalid value for link_permission %1").arg(text).toStdString());
    node->setStringAttributeValue("link-permission", text);
    permissionsChanged.raise(node);
    return true;
  }

  bool PermissionManager::setPermissionOverrides(const ActingUser& actingUser, const ResourcePermissions& request,
                                                 const std::shared_ptr<ServerNode>& node)
  {
    // Kind and name serve the audit records: a folder is recorded by its name, a canvas by its
    // "canvas-id". A node of another type, or a canvas without that id, throws before anything is
    // changed.
    CanvasOrFolder kind = CanvasOrFolder::Folder;
    QString resourceName;
    if (node->typeName() == "server_index_folder")
      resourceName = QString::fromUtf8(node->name());
    else if (node->typeName() == "canvas_document")
    {
      kind = CanvasOrFolder::Canvas;
      const std::optional<QString> canvasId = node->stringAttributeValue("canvas-id");
      if (!canvasId)
        throw std::logic_error("Missing canvas-id attribute of a server index node");
      resourceName = *canvasId;
    }
    else
      throw std::logic_error("Unsupported server index node type");

    // The state before the request, taken once; what to clear and whether the flag changes are
    // decided against it.
    const AccessControlList current = permissionOverrides(node->guid());
    const bool currentFlag = editorsCanShare(*node);

    // Collects the stored holders that the request no longer names. With 3 and 7 stored and 7 and
    // 9 requested, both at depth 0, it returns 3; 7 and 9 are left to the setting step.
    auto toClear = [](const PermissionEntries& stored, const PermissionEntries& requested) {
      std::vector<int> ids;
      for (const auto& [id, entry] : stored)
      {
        const auto it = requested.find(id);
        if (it == requested.end() || it->second.depth != 0)
          ids.push_back(id);
      }
      return ids;
    };
    const std::vector<int> usersToClear = toClear(current.users, request.users);
    const std::vector<int> groupsToClear = toClear(current.groups, request.groups);

    std::vector<std::pair<int, Permission>> usersToSet;
    std::optional<int> newOwner;
    std::optional<int> previousOwner;
    // The loops up to the audit log only check and collect, so a bad id, a second owner or a group
    // as owner throws while cache, tables and attributes are still untouched.
    for (const auto& [id, entry] : request.users)
    {
      checkPermissionConstraints(UserOrGroup::User, id, *node);
      if (entry.permission != Permission::Owner)
      {
        usersToSet.emplace_back(id, entry.permission);
        continue;
      }
      checkOwnershipConstraints(id);
      if (newOwner)
        throw PermissionDeniedError("Node can have only one owner");
      newOwner = id;
      // Read now, because `setOwner` overwrites the attribute further down.
      previousOwner = node->intAttributeValue("owner");
    }
    const bool flagChanges = request.editorsCanShare != currentFlag;
    std::vector<std::pair<int, Permission>> groupsToSet;
    for (const auto& [id, entry] : request.groups)
    {
      checkPermissionConstraints(UserOrGroup::Group, id, *node);
      if (entry.permission == Permission::Owner)
        throw PermissionDeniedError("Group can't be an owner");
      groupsToSet.emplace_back(id, entry.permission);
    }

    AuditLog& audit = m_d->audit;
    for (const int id : usersToClear)
    {
      // Each change is recorded only when the call reports that it altered the cache, so entries
      // that already had the requested level leave no audit record.
      if (clearPermissionImpl(UserOrGroup::User, id, node, nullptr))
        audit.logClearPermission(actingUser, kind, resourceName, UserOrGroup::User, id);
    }
    for (const int id : groupsToClear)
    {
      if (clearPermissionImpl(UserOrGroup::Group, id, node, nullptr))
        audit.logClearPermission(actingUser, kind, resourceName, UserOrGroup::Group, id);
    }
    for (const auto& [id, permission] : usersToSet)
    {
      if (setPermissionImpl(UserOrGroup::User, id, node, permission, nullptr))
        audit.logSetPermission(actingUser, kind, resourceName, UserOrGroup::User, id, permissionToStr(permission));
    }
    for (const auto& [id, permission] : groupsToSet)
    {
      if (setPermissionImpl(UserOrGroup::Group, id, node, permission, nullptr))
        audit.logSetPermission(actingUser, kind, resourceName, UserOrGroup::Group, id, permissionToStr(permission));
    }
    if (newOwner)
    {
      // The former owner gets an Edit entry before the attribute moves on, as the rights from
      // ownership end with it. With 5 as owner and 9 requested, 5 gets Edit and then 9 becomes
      // owner. Naming 5 again skips both steps.
      if (previousOwner && *previousOwner != *newOwner &&
          setPermissionImpl(UserOrGroup::User, *previousOwner, node, Permission::Edit, nullptr))
        audit.logSetPermission(actingUser, kind, resourceName, UserOrGroup::User, *previousOwner,
                               permissionToStr(Permission::Edit));
      if (setOwner(*newOwner, node))
        audit.logSetPermission(actingUser, kind, resourceName, UserOrGroup::User, *newOwner,
                               permissionToStr(Permission::Owner));
    }
    if (flagChanges && setEditorsCanShare(request.editorsCanShare, node))
      audit.logSetEditorsCanChange(actingUser, kind, resourceName, request.editorsCanShare);

    const bool changed = !usersToClear.empty() || !groupsToClear.empty() || !usersToSet.empty() ||
                         !groupsToSet.empty() || newOwner || flagChanges;
    // `setOwner` and `setEditorsCanShare` have already raised the event for their own part, so
    // listeners can hear of the node more than once for a single request.
    if (changed)
      permissionsChanged.raise(node);
    return changed;
  }
} // namespace Tandel
