// UserManagerGroupsTest.cpp - groups, memberships, the lists and the caches of
// the user manager, on both stores.
#include "accounts/UserManagerTestSupport.hpp"

#include <map>

// Groups: creation, refusals, updates that change nothing, and deletion with
// its memberships (the former members hear of it after the group event).
TEST_P(UserManagerTest, Groups)
{
  const User member = confirmedUser(QStringLiteral("Jo"), QStringLiteral("jo@example.com"));
  const Group team = await(users().createGroup(GroupFields{QStringLiteral("Team"), QStringLiteral("The team")}));
  ASSERT_GE(team.id, 1000);
  EXPECT_EQ(team.description, QStringLiteral("The team"));
  EXPECT_EQ(events->take(), QStringList({"group created " + ref(team.id)}));
  EXPECT_EQ(users().cachedGroups().value(team.id, {-1}), QSet<int>());

  EXPECT_EQ(failure(users().createGroup(GroupFields{QStringLiteral("Team"), std::nullopt})),
            QStringLiteral("DuplicateError: This group name is already in use"));
  EXPECT_EQ(failure(users().createGroup(GroupFields{})), QStringLiteral("MissingFieldError: Missing group name"));
  EXPECT_EQ(failure(users().updateGroup(1, GroupFields{QStringLiteral("X"), std::nullopt})),
            QStringLiteral("PermissionDeniedError: This group can't be modified"));
  EXPECT_EQ(failure(users().deleteGroup(1)), QStringLiteral("PermissionDeniedError: This group can't be deleted"));
  EXPECT_EQ(failure(users().updateGroup(5000, GroupFields{})),
            QStringLiteral("NotFoundError: Couldn't find a group with id 5000"));
  EXPECT_EQ(failure(users().deleteGroup(5000)), QStringLiteral("NotFoundError: Group not found"));
  EXPECT_EQ(await(users().updateGroup(team.id, GroupFields{})), team);
  EXPECT_EQ(await(users().updateGroup(team.id, GroupFields{QStringLiteral("Team"), std::nullopt})), team);
  EXPECT_EQ(events->take(), QStringList());

  const Group renamed = await(users().updateGroup(team.id, GroupFields{std::nullopt, QStringLiteral("Renamed")}));
  EXPECT_EQ(renamed.name, QStringLiteral("Team"));
  EXPECT_EQ(renamed.description, QStringLiteral("Renamed"));
  EXPECT_EQ(events->take(), QStringList({"group updated " + ref(team.id)}));

  (void)await(users().addUserToGroup(member.id, team.id));
  events->take();
  (void)await(users().deleteGroup(team.id));
  EXPECT_EQ(events->take(), QStringList({"group deleted " + ref(team.id), "user updated " + ref(member.id)}));
  EXPECT_FALSE(users().cachedGroups().contains(team.id));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM group_users WHERE group_id = ?"), {team.id}), QStringLiteral("0"));
  EXPECT_EQ(failure(users().findGroupById(team.id)),
            QStringLiteral("NotFoundError: Couldn't find a group with id %1").arg(team.id));
}

// Memberships: adding twice and removing twice change (and announce) once.
TEST_P(UserManagerTest, Memberships)
{
  const User user = confirmedUser(QStringLiteral("Kai"), QStringLiteral("kai@example.com"));
  const Group team = await(users().createGroup(GroupFields{QStringLiteral("Crew"), std::nullopt}));
  events->take();
  const QStringList announced = {"user updated " + ref(user.id), "group updated " + ref(team.id)};

  (void)await(users().addUserToGroup(user.id, team.id));
  EXPECT_EQ(events->take(), announced);
  (void)await(users().addUserToGroup(user.id, team.id));
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(users().cachedGroups().value(team.id), QSet<int>({user.id}));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM group_users WHERE group_id = ?"), {team.id}), QStringLiteral("1"));
  EXPECT_EQ(await(users().groupMembers(team.id)).size(), 1u);

  (void)await(users().removeUserFromGroup(user.id, team.id));
  EXPECT_EQ(events->take(), announced);
  (void)await(users().removeUserFromGroup(user.id, team.id));
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(users().cachedGroups().value(team.id), QSet<int>());

  struct Row
  {
    const char* name;
    std::function<Async::Future<Async::Unit>()> call;
    QString expected;
  };
  const Row rows[] = {
    {"add to a reserved group", [&] { return users().addUserToGroup(user.id, 1); },
     QStringLiteral("PermissionDeniedError: Users can't be added to this group")},
    {"add the system user", [&] { return users().addUserToGroup(1, team.id); },
     QStringLiteral("PermissionDeniedError: This user can't be added to any group")},
    {"remove from a reserved group", [&] { return users().removeUserFromGroup(user.id, 999); },
     QStringLiteral("PermissionDeniedError: Users can't be removed from this group")},
    {"remove the system user", [&] { return users().removeUserFromGroup(1, team.id); },
     QStringLiteral("PermissionDeniedError: This user can't be removed from any groups")},
    {"missing group", [&] { return users().addUserToGroup(user.id, 5000); },
     QStringLiteral("NotFoundError: Couldn't find a group with id 5000")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure(row.call()), row.expected);
  }
}

// The lists: no system user and no unconfirmed user among the users; the
// members of a group include unconfirmed ones with a membership.
TEST_P(UserManagerTest, Lists)
{
  const User confirmed = confirmedUser(QStringLiteral("Lea"), QStringLiteral("lea@example.com"));
  const User waiting = unconfirmedUser(QStringLiteral("Max"), QStringLiteral("max@example.com"));
  QSet<int> listed;
  for (const User& user : await(users().listUsers()))
    listed.insert(user.id);
  EXPECT_EQ(listed, QSet<int>({100, confirmed.id}));

  ASSERT_EQ(sql(QStringLiteral("INSERT INTO group_users (user_id, group_id) VALUES (?, 1)"), {waiting.id}), QString());
  QSet<int> members;
  for (const User& user : await(users().groupMembers(1)))
    members.insert(user.id);
  EXPECT_EQ(members, QSet<int>({100, confirmed.id, waiting.id}));

  QSet<int> groups;
  for (const Group& group : await(users().listGroups()))
    groups.insert(group.id);
  EXPECT_EQ(groups, QSet<int>({1}));
  EXPECT_EQ(await(users().allUsersGroup()), UserManager::defaultAllUsersGroup());
  EXPECT_EQ(await(users().guestUser()).fullName, QStringLiteral("Guest"));
  EXPECT_EQ(await(users().findUserByEmail(QStringLiteral("LEA@example.com"))).id, confirmed.id);
}

// Each listed user carries its groups in group id order, the same record
// as the user's own look-up; a user without membership has none.
TEST_P(UserManagerTest, ListedUsersCarryTheirGroups)
{
  const User lea = confirmedUser(QStringLiteral("Lea"), QStringLiteral("lea@example.com"));
  const User max = confirmedUser(QStringLiteral("Max"), QStringLiteral("max@example.com"));
  const User ned = confirmedUser(QStringLiteral("Ned"), QStringLiteral("ned@example.com"));
  const Group crew = await(users().createGroup(GroupFields{QStringLiteral("Crew"), QStringLiteral("On deck")}));
  const Group band = await(users().createGroup(GroupFields{QStringLiteral("Band"), std::nullopt}));
  // Joined in the other order than the ids.
  (void)await(users().addUserToGroup(lea.id, band.id));
  (void)await(users().addUserToGroup(lea.id, crew.id));
  (void)await(users().addUserToGroup(max.id, band.id));
  ASSERT_EQ(sql(QStringLiteral("DELETE FROM group_users WHERE user_id = ?"), {ned.id}), QString());

  std::map<int, QList<Group>> listed;
  for (const User& user : await(users().listUsers()))
  {
    listed[user.id] = user.groups;
    EXPECT_EQ(user, await(users().findUserById(user.id))) << user.id;
  }
  const Group all = UserManager::defaultAllUsersGroup();
  EXPECT_EQ(listed[lea.id], (QList<Group>{all, crew, band}));
  EXPECT_EQ(listed[max.id], (QList<Group>{all, band}));
  EXPECT_EQ(listed[ned.id], QList<Group>());
  EXPECT_EQ(listed.size(), 4u);
}

// The caches a new manager loads equal those the old one kept.
TEST_P(UserManagerTest, CachesLoadedAtStart)
{
  const User a = confirmedUser(QStringLiteral("Ned"), QStringLiteral("ned@example.com"));
  (void)unconfirmedUser(QStringLiteral("Ola"), QStringLiteral("ola@example.com"));
  const Group team = await(users().createGroup(GroupFields{QStringLiteral("Band"), std::nullopt}));
  (void)await(users().addUserToGroup(a.id, team.id));
  const QSet<int> cachedUsers = users().cachedUsers();
  const QMap<int, QSet<int>> cachedGroups = users().cachedGroups();
  EXPECT_EQ(cachedUsers, QSet<int>({1, 100, a.id}));
  start();
  EXPECT_EQ(users().cachedUsers(), cachedUsers);
  EXPECT_EQ(users().cachedGroups(), cachedGroups);
}
