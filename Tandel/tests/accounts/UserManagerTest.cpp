// UserManagerTest.cpp - users (creation, updates, archiving, password resets,
// sign-in times) of a started engine server, on the SQLite user database of the file mode and
// on the private PostgreSQL cluster: the rows written, the caches, the events
// in the order raised, the home-folder steps, and that an operation whose later
// statement fails leaves neither rows nor events behind.
#include "accounts/UserManagerTestSupport.hpp"

// A confirmed user is stored with its address lowered, joins "All Users",
// is cached, is announced (user, then group) and gets a home folder on the
// main thread.
TEST_P(UserManagerTest, CreateConfirmedUser)
{
  UserFields fields = named(QStringLiteral("Ada Lovelace"), QStringLiteral("Ada@Example.COM"));
  fields.passwordHash = hashOf(QStringLiteral("h0"));
  const User user = await(users().createUser(fields));
  ASSERT_GE(user.id, 1000);
  EXPECT_EQ(user.fullName, QStringLiteral("Ada Lovelace"));
  EXPECT_EQ(user.email, QStringLiteral("ada@example.com"));
  EXPECT_EQ(user.passwordHash.combined(), QStringLiteral("s:a:h0"));
  EXPECT_TRUE(user.approved);
  EXPECT_FALSE(user.needEmailConfirmation);
  EXPECT_TRUE(user.created.isValid());
  EXPECT_TRUE(user.passwordTimestamp.isValid());
  ASSERT_EQ(user.groups.size(), 1);
  EXPECT_EQ(user.groups[0], UserManager::defaultAllUsersGroup());

  EXPECT_EQ(events->take(), QStringList({"user created " + ref(user.id), "group updated 1"}));
  EXPECT_EQ(folders->take(), QStringList({"create " + ref(user.id) + " Ada Lovelace"}));
  EXPECT_TRUE(users().cachedUsers().contains(user.id));
  EXPECT_TRUE(users().cachedGroups().value(1).contains(user.id));
  EXPECT_TRUE(users().isCachedUser(user.id));
  EXPECT_TRUE(users().isCachedGroup(1));
  EXPECT_FALSE(users().isCachedUser(user.id + 1));
  EXPECT_FALSE(users().isCachedGroup(-5));
  // The copies share no data with the caches, which the database thread
  // changes while a caller on another thread reads its copy.
  QSet<int> usersCopy = users().cachedUsers();
  EXPECT_TRUE(usersCopy.isDetached());
  QMap<int, QSet<int>> groupsCopy = users().cachedGroups();
  EXPECT_TRUE(groupsCopy.isDetached());
  for (auto it = groupsCopy.begin(); it != groupsCopy.end(); ++it)
    EXPECT_TRUE(it->isDetached()) << it.key();
  EXPECT_EQ(sql(QStringLiteral("SELECT email FROM users WHERE id = ?"), {user.id}), QStringLiteral("ada@example.com"));
  EXPECT_EQ(sql(QStringLiteral("SELECT password_hash FROM users WHERE id = ?"), {user.id}), QStringLiteral("s:a:h0"));

  // Without an address the user is accepted as well.
  const User plain = await(users().createUser(named(QStringLiteral("No Mail"))));
  EXPECT_EQ(plain.email, QString());
  EXPECT_EQ(events->take(), QStringList({"user created " + ref(plain.id), "group updated 1"}));
}

// A registration awaiting confirmation starts unapproved whatever the fields
// say, has no membership, is neither cached nor announced, and has no folder.
TEST_P(UserManagerTest, CreateUnconfirmedUser)
{
  UserFields fields = named(QStringLiteral("Bea"), QStringLiteral("bea@example.com"));
  fields.needEmailConfirmation = true;
  fields.approved = true;
  const User user = await(users().createUser(fields));
  EXPECT_TRUE(user.needEmailConfirmation);
  EXPECT_FALSE(user.approved);
  EXPECT_TRUE(user.groups.isEmpty());
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(folders->take(), QStringList());
  EXPECT_FALSE(users().cachedUsers().contains(user.id));
  EXPECT_FALSE(users().cachedGroups().value(1).contains(user.id));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM group_users WHERE user_id = ?"), {user.id}), QStringLiteral("0"));

  EXPECT_EQ(failure(users().findUserById(user.id)),
            QStringLiteral("NotFoundError: Couldn't find a user with id %1").arg(user.id));
  const User found = await(users().findNotConfirmedUser(QStringLiteral("BEA@example.com")));
  EXPECT_EQ(found.id, user.id);
  EXPECT_EQ(failure(users().findUserByEmail(QStringLiteral("bea@example.com"))),
            QStringLiteral("NotFoundError: Invalid username or password."));
}

// Each refused creation names its reason and leaves nothing behind.
TEST_P(UserManagerTest, CreateUserRefusals)
{
  confirmedUser(QStringLiteral("Taken"), QStringLiteral("taken@example.com"));
  const QString usersBefore = sql(QStringLiteral("SELECT count(*) FROM users"));
  struct Row
  {
    const char* name;
    UserFields fields;
    QString expected;
  };
  UserFields noName;
  noName.email = QStringLiteral("x@example.com");
  const Row rows[] = {
    {"no full name", noName, QStringLiteral("MissingFieldError: Missing user full name")},
    {"no at sign", named(QStringLiteral("X"), QStringLiteral("example.com")),
     QStringLiteral("invalid_argument: Invalid email address")},
    {"trailing line feed", named(QStringLiteral("X"), QStringLiteral("x@example.com\n")),
     QStringLiteral("invalid_argument: Invalid email address")},
    {"address taken in another case", named(QStringLiteral("X"), QStringLiteral("TAKEN@example.com")),
     QStringLiteral("DuplicateError: This email address is already in use")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure(users().createUser(row.fields)), row.expected);
  }
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM users")), usersBefore);
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(folders->take(), QStringList());
}

// Without a folder tree the operations that touch home folders refuse at once.
TEST_P(UserManagerTest, NoFolderTree)
{
  ServerFixture bare(GetParam());
  ASSERT_TRUE(bare.start());
  ASSERT_EQ(bare.server->serverIndex(), nullptr);
  UserManager& manager = *bare.server->userManager();
  const QString expected = QStringLiteral("runtime_error: ServerIndex not found");
  auto created = manager.createUser(named(QStringLiteral("X")));
  auto updated = manager.updateUser(1000, named(QStringLiteral("X")));
  auto deleted = manager.deleteUser(1000);
  auto reset = manager.forcePasswordReset(1000);
  ASSERT_TRUE(bare.settle(created) && bare.settle(updated) && bare.settle(deleted) && bare.settle(reset));
  EXPECT_EQ(outcome(created), expected);
  EXPECT_EQ(outcome(updated), expected);
  EXPECT_EQ(outcome(deleted), expected);
  EXPECT_EQ(outcome(reset), expected);
}

// The reserved accounts: what may change and what is refused, with the texts.
TEST_P(UserManagerTest, ReservedUsersAndRefusedStateChanges)
{
  const User user = confirmedUser(QStringLiteral("Cy"), QStringLiteral("cy@example.com"));
  struct Row
  {
    const char* name;
    int id;
    UserFields fields;
    QString expected;
  };
  UserFields blocked;
  blocked.blocked = true;
  UserFields admin;
  admin.admin = true;
  UserFields unconfirm;
  unconfirm.needEmailConfirmation = true;
  UserFields unapprove;
  unapprove.approved = false;
  const Row rows[] = {
    {"system user", 1, blocked, QStringLiteral("PermissionDeniedError: System user can't be modified")},
    {"guest admin", 100, admin, QStringLiteral("PermissionDeniedError: Guest user can't be modified")},
    {"guest name", 100, named(QStringLiteral("G")),
     QStringLiteral("PermissionDeniedError: Guest user can't be modified")},
    {"internal server user", 2, blocked, QStringLiteral("PermissionDeniedError: This user can't be modified")},
    {"last reserved id", 999, blocked, QStringLiteral("PermissionDeniedError: This user can't be modified")},
    {"unconfirm", user.id, unconfirm, QStringLiteral("PermissionDeniedError: It is forbidden to unconfirm user")},
    {"unapprove", user.id, unapprove, QStringLiteral("PermissionDeniedError: It is forbidden to unapprove user")},
    {"bad address", user.id, named(QStringLiteral("Cy"), QStringLiteral("cy@-example.com")),
     QStringLiteral("invalid_argument: Invalid email address")},
    {"missing user", 4242, blocked, QStringLiteral("NotFoundError: Couldn't find a user with id 4242")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(failure(users().updateUser(row.id, row.fields)), row.expected);
  }
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(failure(users().deleteUser(999)), QStringLiteral("PermissionDeniedError: This user can't be deleted"));

  // The guest may be blocked.
  const User guest = await(users().updateUser(100, blocked));
  EXPECT_TRUE(guest.blocked);
  EXPECT_EQ(events->take(), QStringList({"user updated 100"}));
  EXPECT_EQ(folders->take(), QStringList());
}

// Updates announce only visible changes; the home folder follows the name
// only, and is made when a confirmed user has none yet.
TEST_P(UserManagerTest, UpdateUserEventsAndHomeFolder)
{
  const User user = confirmedUser(QStringLiteral("Dora"), QStringLiteral("dora@example.com"));
  EXPECT_EQ(await(users().updateUser(user.id, UserFields())), user);
  UserFields sameBlocked;
  sameBlocked.blocked = false;
  EXPECT_EQ(await(users().updateUser(user.id, sameBlocked)), user);
  EXPECT_EQ(events->take(), QStringList());

  UserFields address;
  address.email = QStringLiteral("Dora.New@Example.com");
  EXPECT_EQ(await(users().updateUser(user.id, address)).email, QStringLiteral("dora.new@example.com"));
  EXPECT_EQ(events->take(), QStringList({"user updated " + ref(user.id)}));
  EXPECT_EQ(folders->take(), QStringList());

  EXPECT_EQ(await(users().updateUser(user.id, named(QStringLiteral("Dora B")))).fullName, QStringLiteral("Dora B"));
  EXPECT_EQ(events->take(), QStringList({"user updated " + ref(user.id)}));
  EXPECT_EQ(folders->take(), QStringList({"rename " + ref(user.id) + " Dora B"}));

  folders->homes.remove(user.id);
  (void)await(users().updateUser(user.id, named(QStringLiteral("Dora C"))));
  EXPECT_EQ(folders->take(), QStringList({"create " + ref(user.id) + " Dora C"}));

  // Another user's address is refused and changes nothing.
  confirmedUser(QStringLiteral("Eve"), QStringLiteral("eve@example.com"));
  UserFields taken;
  taken.email = QStringLiteral("eve@example.com");
  EXPECT_EQ(failure(users().updateUser(user.id, taken)),
            QStringLiteral("DuplicateError: This email address is already in use"));
  EXPECT_EQ(events->take(), QStringList());
}

// Clearing the flag of a user awaiting confirmation confirms it: membership,
// caches, the creation events and a home folder.
TEST_P(UserManagerTest, UpdateConfirmsUser)
{
  const User user = unconfirmedUser(QStringLiteral("Finn"), QStringLiteral("finn@example.com"));
  UserFields other = named(QStringLiteral("Finn2"));
  EXPECT_EQ(failure(users().updateUser(user.id, other)),
            QStringLiteral("NotFoundError: Couldn't find a user with id %1").arg(user.id));
  UserFields confirm;
  confirm.needEmailConfirmation = false;
  confirm.approved = true;
  const User confirmed = await(users().updateUser(user.id, confirm));
  EXPECT_FALSE(confirmed.needEmailConfirmation);
  EXPECT_EQ(events->take(), QStringList({"user created " + ref(user.id), "group updated 1"}));
  EXPECT_EQ(folders->take(), QStringList({"create " + ref(user.id) + " Finn"}));
  EXPECT_TRUE(users().cachedUsers().contains(user.id));
  EXPECT_TRUE(users().cachedGroups().value(1).contains(user.id));
  EXPECT_EQ(await(users().findUserById(user.id)).groups.size(), 1);
}

// Archiving: the row stays with its id, name and address replaced; its
// memberships, access tokens and permissions go; caches, then the events
// (deleted user, then each former group), then the folder-tree step.
TEST_P(UserManagerTest, DeleteUser)
{
  const User user = confirmedUser(QStringLiteral("Gus"), QStringLiteral("gus@example.com"));
  const Group team = await(users().createGroup(GroupFields{QStringLiteral("Team"), std::nullopt}));
  (void)await(users().addUserToGroup(user.id, team.id));
  ASSERT_EQ(sql(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id) VALUES ('t1', ?)"), {user.id}),
            QString());
  ASSERT_EQ(sql(QStringLiteral("INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (?, "
                               "'n1', 'Edit')"),
                {user.id}),
            QString());
  events->take();

  (void)await(users().deleteUser(user.id));
  const QStringList raised = events->take();
  ASSERT_EQ(raised.size(), 3);
  EXPECT_EQ(raised[0], "user deleted " + ref(user.id));
  EXPECT_EQ(QSet<QString>(raised.begin() + 1, raised.end()),
            QSet<QString>({"group updated 1", "group updated " + ref(team.id)}));
  EXPECT_EQ(folders->take(), QStringList({"delete content " + ref(user.id)}));
  EXPECT_FALSE(users().cachedUsers().contains(user.id));
  EXPECT_FALSE(users().cachedGroups().value(1).contains(user.id));
  EXPECT_FALSE(users().cachedGroups().value(team.id).contains(user.id));

  EXPECT_EQ(sql(QStringLiteral("SELECT full_name || '|' || email || '|' || CASE WHEN archived THEN 'archived' ELSE "
                               "'live' END || '|' || COALESCE(password_hash, 'no password') FROM users WHERE id = ?"),
                {user.id}),
            QStringLiteral("Deleted user #%1|deleted user #%1|archived|no password").arg(user.id));
  for (const char* table : {"group_users", "access_tokens", "user_permissions"})
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM %1 WHERE user_id = ?").arg(QLatin1String(table)), {user.id}),
              QStringLiteral("0"))
      << table;

  EXPECT_EQ(failure(users().deleteUser(user.id)), QStringLiteral("NotFoundError: User not found"));
  EXPECT_EQ(failure(users().findUserById(user.id)),
            QStringLiteral("NotFoundError: Couldn't find a user with id %1").arg(user.id));

  // An unconfirmed user is archived without the deletion event.
  const User waiting = unconfirmedUser(QStringLiteral("Hal"), QStringLiteral("hal@example.com"));
  (void)await(users().deleteUser(waiting.id));
  EXPECT_EQ(events->take(), QStringList());
}

// A forced reset clears the password and its time, keeps the history, ends
// the login tokens (API tokens, which never expire, stay) and is announced as
// forced.
TEST_P(UserManagerTest, ForcePasswordReset)
{
  const User user = confirmedUser(QStringLiteral("Ida"), QStringLiteral("ida@example.com"));
  UserFields password;
  password.passwordHash = hashOf(QStringLiteral("h1"));
  (void)await(users().updateUser(user.id, password));
  ASSERT_EQ(sql(QStringLiteral("UPDATE users SET password_history = '{s:a:old}' WHERE id = ?"), {user.id}), QString());
  const QString validUntil = utcText(QDateTime::currentDateTimeUtc().addDays(1));
  ASSERT_EQ(sql(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, valid_until) VALUES ('login', ?, ?)"),
                {user.id, validUntil}),
            QString());
  ASSERT_EQ(sql(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id) VALUES ('api', ?)"), {user.id}),
            QString());
  events->take();

  const User reset = await(users().forcePasswordReset(user.id));
  EXPECT_TRUE(reset.passwordHash.isEmpty());
  EXPECT_FALSE(reset.passwordTimestamp.isValid());
  EXPECT_EQ(reset.passwordHistory, QStringList({"s:a:old"}));
  EXPECT_EQ(events->take(), QStringList({"user updated " + ref(user.id) + " forced"}));
  EXPECT_EQ(sql(QStringLiteral("SELECT COALESCE(password_hash, 'none') FROM users WHERE id = ?"), {user.id}),
            QStringLiteral("none"));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM access_tokens WHERE user_id = ?"), {user.id}),
            QStringLiteral("1"));
  EXPECT_EQ(sql(QStringLiteral("SELECT token_hash FROM access_tokens WHERE user_id = ?"), {user.id}),
            QStringLiteral("api"));
}

// The stored history after four password changes (h1 to h4 replacing h0),
// for each configured length; a negative length counts as 0.
TEST_P(UserManagerTest, PasswordHistoryLength)
{
  struct Row
  {
    int length;
    QString expected;
  };
  const Row rows[] = {
    {-1, QStringLiteral("NULL")},
    {0, QStringLiteral("NULL")},
    {1, QStringLiteral("{s:a:h3}")},
    {3, QStringLiteral("{s:a:h1,s:a:h2,s:a:h3}")},
    {6, QStringLiteral("{s:a:h0,s:a:h1,s:a:h2,s:a:h3}")},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.length);
    f.settings.setPasswordHistoryCount(row.length);
    start();
    UserFields fields = named(QStringLiteral("History"), QStringLiteral("history%1@example.com").arg(row.length + 1));
    fields.passwordHash = hashOf(QStringLiteral("h0"));
    const User user = await(users().createUser(fields));
    for (int i = 1; i <= 4; ++i)
    {
      UserFields change;
      change.passwordHash = hashOf(QStringLiteral("h%1").arg(i));
      (void)await(users().updateUser(user.id, change));
    }
    EXPECT_EQ(sql(QStringLiteral("SELECT COALESCE(password_history, 'NULL') FROM users WHERE id = ?"), {user.id}),
              row.expected);
    EXPECT_EQ(sql(QStringLiteral("SELECT password_hash FROM users WHERE id = ?"), {user.id}), QStringLiteral("s:a:h4"));
  }
}

// The sign-in time is stored and announced; an unknown user is refused.
TEST_P(UserManagerTest, UpdateLastLogin)
{
  const User user = confirmedUser(QStringLiteral("Wes"), QStringLiteral("wes@example.com"));
  const QDateTime when = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 890), Qt::UTC);
  SqlConnection* connection = users().sql();
  UserManager* manager = &users();
  auto stored = Async::via(connection, [manager, id = user.id, when] {
    manager->updateLastLoginSync(id, when);
    return manager->findUserSync(id, UserManager::ConfirmedOnly).lastLogin;
  });
  EXPECT_EQ(await(std::move(stored)), when);
  EXPECT_EQ(events->take(), QStringList({"user updated " + ref(user.id)}));
  auto missing =
    Async::via(connection, [manager] { manager->updateLastLoginSync(4242, QDateTime::currentDateTimeUtc()); });
  EXPECT_EQ(failure(std::move(missing)), QStringLiteral("NotFoundError: Couldn't find a user with id 4242"));
}

// A statement that fails after the operation's first write undoes the whole
// operation: no row changed, no cache entry, no event, no folder step.
TEST_P(UserManagerTest, FailedLaterStatementLeavesNoTrace)
{
  const User member = confirmedUser(QStringLiteral("Xia"), QStringLiteral("xia@example.com"));
  const User waiting = unconfirmedUser(QStringLiteral("Yan"), QStringLiteral("yan@example.com"));
  const UserAndEmailConfirmToken token = await(users().createEmailConfirmToken(waiting.id, waiting.email));
  const Group team = await(users().createGroup(GroupFields{QStringLiteral("Doomed"), std::nullopt}));
  (void)await(users().addUserToGroup(member.id, team.id));
  UserFields password;
  password.passwordHash = hashOf(QStringLiteral("h1"));
  (void)await(users().updateUser(member.id, password));
  ASSERT_EQ(sql(QStringLiteral("INSERT INTO access_tokens (token_hash, user_id, valid_until) VALUES ('login', ?, ?)"),
                {member.id, utcText(QDateTime::currentDateTimeUtc().addDays(1))}),
            QString());
  events->take();
  folders->take();
  const QSet<int> cachedUsers = users().cachedUsers();
  const QMap<int, QSet<int>> cachedGroups = users().cachedGroups();

  refuseWrites(QStringLiteral("group_users"));
  refuseWrites(QStringLiteral("access_tokens"));
  // Each operation's first write succeeds; a later one hits a trigger.
  EXPECT_EQ(
    failure(users().createUser(named(QStringLiteral("Zed"), QStringLiteral("zed@example.com")))).section(':', 0, 0),
    QStringLiteral("runtime_error"));
  EXPECT_EQ(failure(users().confirmEmail(token.confirmToken)).section(':', 0, 0), QStringLiteral("runtime_error"));
  EXPECT_EQ(failure(users().deleteUser(member.id)).section(':', 0, 0), QStringLiteral("runtime_error"));
  EXPECT_EQ(failure(users().deleteGroup(team.id)).section(':', 0, 0), QStringLiteral("runtime_error"));
  EXPECT_EQ(failure(users().forcePasswordReset(member.id)).section(':', 0, 0), QStringLiteral("runtime_error"));

  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(folders->take(), QStringList());
  EXPECT_EQ(users().cachedUsers(), cachedUsers);
  EXPECT_EQ(users().cachedGroups(), cachedGroups);
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM users WHERE email = 'zed@example.com'")), QStringLiteral("0"));
  EXPECT_EQ(sql(QStringLiteral("SELECT CASE WHEN need_email_confirmation THEN 'waiting' ELSE 'confirmed' END FROM "
                               "users WHERE id = ?"),
                {waiting.id}),
            QStringLiteral("waiting"));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE user_id = ?"), {waiting.id}),
            QStringLiteral("1"));
  EXPECT_EQ(sql(QStringLiteral("SELECT full_name || '|' || CASE WHEN archived THEN 'archived' ELSE 'live' END || '|' "
                               "|| password_hash FROM users WHERE id = ?"),
                {member.id}),
            QStringLiteral("Xia|live|s:a:h1"));
  EXPECT_EQ(sql(QStringLiteral("SELECT name FROM groups WHERE id = ?"), {team.id}), QStringLiteral("Doomed"));
}

// An in-process server stores its own user (2, "Guest", administrator) and
// that user's membership in "All Users", once however often it is asked.
class InternalServerAccounts : public ::testing::TestWithParam<ServerStorage>
{};

TEST_P(InternalServerAccounts, InternalUserAndMembership)
{
  LogCapture log;
  ServerFixture fixture(GetParam());
  fixture.assetStorage = AssetStorage::create(fixture.dir.filePath(QStringLiteral("assets")), nullptr);
  if (GetParam() == ServerStorage::Postgres)
    fixture.sqlConnection = std::make_shared<PsqlConnection>();
  else
    fixture.sqlConnection = std::make_shared<SqliteConnection>(fixture.dir.filePath(QStringLiteral("internal.db")));
  auto& server = fixture.make();
  auto client = Brisko::TransportManagerThreadToThread::create("client");
  auto serverEnd = Brisko::TransportManagerThreadToThread::create("server");
  client->setPeer(serverEnd);
  // The start may stop later at the installation's document types; the
  // accounts come first.
  (void)server.startInternal(serverEnd, fixture.dir.filePath(QStringLiteral("internal")), true);
  UserManager* users = server.userManager();
  ASSERT_NE(users, nullptr) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(users->isInternalServer());
  users->initInternalServer();
  auto found = users->findUserById(UserManager::internalServerUserId());
  ASSERT_TRUE(fixture.settle(found));
  ASSERT_TRUE(found.hasValue()) << found.result().exception().what();
  EXPECT_EQ(found.value().fullName, QStringLiteral("Guest"));
  EXPECT_TRUE(found.value().admin);
  ASSERT_EQ(found.value().groups.size(), 1);
  EXPECT_EQ(found.value().groups[0].id, UserManager::allUsersGroupId());
  EXPECT_TRUE(users->cachedGroups().value(1).contains(2));
  EXPECT_FALSE(users->cachedUsers().contains(2));
}

INSTANTIATE_TEST_SUITE_P(Storage, InternalServerAccounts,
                         testing::Values(ServerStorage::Files, ServerStorage::Postgres), storageParamName);

// A database without the account tables: the caches cannot be loaded, and
// the manager is not made.
TEST(UserManagerStart, CachesThatCannotLoadRefuseTheManager)
{
  LogCapture log;
  QTemporaryDir dir;
  SqliteConnection connection(dir.filePath(QStringLiteral("empty.db")));
  ASSERT_TRUE(connection.init(Settings(), {}));
  try
  {
    UserManager users({}, &connection);
    ADD_FAILURE() << "made without tables";
  }
  catch (const std::runtime_error& error)
  {
    EXPECT_STREQ(error.what(), "SQL query failed");
  }
  EXPECT_TRUE(log.contains(QStringLiteral("SELECT id FROM groups")));
}

INSTANTIATE_TEST_SUITE_P(Storage, UserManagerTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         storageParamName);