// Tandel/accounts/UserManagerGroups.cpp - creating, changing and deleting
// groups, and their memberships.
#include <Tandel/accounts/UserManager.hpp>

#include <Tandel/accounts/UserManagerPrivate.hpp>

namespace Tandel
{
  using namespace UserManagerSql;

  // Groups and memberships

  Async::Future<Group> UserManager::createGroup(GroupFields fields)
  {
    // Refused before anything is queued, so the caller gets a future that has already failed.
    if (!fields.name)
      return Async::makeFuture<Group>(MissingFieldError("Missing group name"));
    D* d = m_d.get();
    return D::run<Group>(m_d, "createGroup", true, {}, [this, d, fields = std::move(fields)](D::AfterCommit& after) {
      const Columns columns = fillFields(fields);
      const int id = insertRow(*d->sql, "groups", columns, "name", "This group name is already in use");
      // Read back from the table, so the result and the event carry what was stored, including
      // values the database filled in for absent fields.
      const Group group = findGroupSync(id);
      // Runs after the commit, when the locals of this lambda are gone, so the id is captured by
      // value. The empty set makes isCachedGroup() true for a group that has no members yet.
      after.cacheChanges.push_back([d, id] {
        std::lock_guard lock(d->groupMutex);
        d->groupCache.insert(id, {});
      });
      after.events.push_back([this, group] { onGroupCreated.raise(group); });
      return group;
    });
  }

  // The reserved range ends at 999, so "All Users" (1) is refused here and 1000 is the first id
  // that can be changed. A duplicate of another group's name fails in the statement and leaves the
  // row as it was.
  Async::Future<Group> UserManager::updateGroup(int id, GroupFields fields)
  {
    if (isReservedGroupId(id))
      return Async::makeFuture<Group>(PermissionDeniedError("This group can't be modified"));
    D* d = m_d.get();
    return D::run<Group>(m_d, "updateGroup", true, {},
                         [this, d, id, fields = std::move(fields)](D::AfterCommit& after) {
                           const Columns columns = fillFields(fields);
                           // Read before the test for empty columns, so an unknown id throws
                           // NotFoundError even when no field is present. It also serves as the
                           // comparison for the event below.
                           const Group before = findGroupSync(id);
                           // Without columns the SET list would be empty and the statement
                           // invalid.
                           if (columns.empty())
                             return before;
                           {
                             Statement update(*d->sql, updateText("groups", columns, " WHERE id = ?"));
                             bindColumns(update.query(), columns);
                             // Placeholders are numbered from 0 in the order of the columns, and
                             // the id comes after them: with name and description at 0 and 1, the
                             // id is bound at 2.
                             update.query().bindValue(static_cast<int>(columns.size()), id);
                             TANDEL_EXEC_SQL_OR_THROW(update.query());
                           }
                           const Group changed = findGroupSync(id);
                           // Writing the values a group already has succeeds, but raises no event.
                           if (!(changed == before))
                             after.events.push_back([this, changed] { onGroupUpdated.raise(changed); });
                           return changed;
                         });
  }

  Async::Future<Async::Unit> UserManager::deleteGroup(int id)
  {
    if (isReservedGroupId(id))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This group can't be deleted"));
    D* d = m_d.get();
    return D::run<Async::Unit>(m_d, "deleteGroup", true, {}, [this, d, id](D::AfterCommit& after) {
      // Must come before the deletions, since the query joins over group_users and would find
      // nobody afterwards. For an unknown id it gives an empty list, and the row count of the
      // DELETE below then reports the error.
      const std::vector<User> members = groupMembersSync(id);
      {
        Statement remove(*d->sql, "DELETE FROM groups WHERE id = ?");
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(id));
        if (remove.query().numRowsAffected() < 1)
          throw NotFoundError("Group not found");
      }
      // The group's memberships and explicit permissions go with it, so that
      // no later read or cache load finds rows of a group that is gone.
      for (const char* text :
           {"DELETE FROM group_users WHERE group_id = ?", "DELETE FROM group_permissions WHERE group_id = ?"})
      {
        // Matching no rows is fine here, unlike for the group itself: a group may have neither
        // members nor explicit permissions.
        Statement remove(*d->sql, text);
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(id));
      }
      after.cacheChanges.push_back([d, id] {
        std::lock_guard lock(d->groupMutex);
        d->groupCache.remove(id);
      });
      after.events.push_back([this, id, members] {
        onGroupDeleted.raise(id);
        for (const User& member : members)
          onUserUpdated.raise(member, false);
      });
      return Async::Unit();
    });
  }

  // Group ids below 1000 are refused, so nobody joins "All Users" through this call. Both look-ups
  // come before the insert and throw NotFoundError, so an unknown group or an unconfirmed user
  // never gets a membership row.
  Async::Future<Async::Unit> UserManager::addUserToGroup(int userId, int groupId)
  {
    if (isReservedGroupId(groupId))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("Users can't be added to this group"));
    if (userId == systemUserId())
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This user can't be added to any group"));
    D* d = m_d.get();
    // One statement that writes, and its unique-key failure means success:
    // inside a transaction that failure would doom the commit on PostgreSQL.
    return D::run<Async::Unit>(m_d, "addUserToGroup", false, {}, [this, d, userId, groupId](D::AfterCommit& after) {
      const User user = findUserSync(userId, ConfirmedOnly);
      const Group group = findGroupSync(groupId);
      Statement insert(*d->sql, s_insertMembership);
      // This macro form reports failure as a value instead of throwing, which leaves room to tell
      // an existing membership from a real error.
      if (!TANDEL_EXEC_SQL(insert.bind(userId, groupId)))
      {
        // SQLite reports "UNIQUE constraint failed" and PostgreSQL "violates unique constraint";
        // lowering the text lets one test match both. This return queues neither a cache change
        // nor an event, since nothing changed.
        if (errorText(insert.query()).toLower().contains(QLatin1String("unique")))
          return Async::Unit();
        throw databaseError(insert.query());
      }
      // Group first, then user: the reverse of the order bound to the insert above.
      after.cacheChanges.push_back([d, userId, groupId] { d->addMember(groupId, userId); });
      // Read again: the listeners (the folder tree's user mirror) take the
      // user's groups from the record, which must hold the new membership.
      const User updated = findUserSync(userId, ConfirmedOnly);
      // The group read before the insert can be used as it is, because the record findGroupSync()
      // fills holds only id, name and description, none of which a membership changes.
      after.events.push_back([this, updated, group] {
        onUserUpdated.raise(updated, false);
        onGroupUpdated.raise(group);
      });
      return Async::Unit();
    });
  }

  Async::Future<Async::Unit> UserManager::removeUserFromGroup(int userId, int groupId)
  {
    if (isReservedGroupId(groupId))
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("Users can't be removed from this group"));
    if (userId == systemUserId())
      return Async::makeFuture<Async::Unit>(PermissionDeniedError("This user can't be removed from any groups"));
    D* d = m_d.get();
    return D::run<Async::Unit>(
      m_d, "removeUserFromGroup", false, {}, [this, d, userId, groupId](D::AfterCommit& after) {
        // Serves as the existence test: an unknown, archived or unconfirmed user ends here with
        // NotFoundError, before the DELETE runs.
        const User user = findUserSync(userId, ConfirmedOnly);
        const Group group = findGroupSync(groupId);
        Statement remove(*d->sql, "DELETE FROM group_users WHERE user_id = ? AND group_id = ?");
        TANDEL_EXEC_SQL_OR_THROW(remove.bind(userId, groupId));
        // No row removed means the user was no member; returning here keeps the cache untouched
        // and the listeners quiet.
        if (remove.query().numRowsAffected() < 1)
          return Async::Unit();
        // Only the user leaves the set. The group keeps its entry even when its last member goes,
        // so isCachedGroup() still answers true.
        after.cacheChanges.push_back([d, userId, groupId] {
          std::lock_guard lock(d->groupMutex);
          d->groupCache[groupId].remove(userId);
        });
        // Read after the DELETE, so the record handed to the listeners no longer lists this group.
        const User updated = findUserSync(userId, ConfirmedOnly);
        after.events.push_back([this, updated, group] {
          onUserUpdated.raise(updated, false);
          onGroupUpdated.raise(group);
        });
        return Async::Unit();
      });
  }

} // namespace Tandel
