// UserManagerTest.cpp - users, groups, memberships and address confirmations
// of a started engine server, on the SQLite user database of the file mode and
// on the private PostgreSQL cluster: the rows written, the caches, the events
// in the order raised, the home-folder steps, and that an operation whose later
// statement fails leaves neither rows nor events behind.
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/TokenHash.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserFolderTree.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/PsqlConnection.hpp>
#include <Tandel/sql/SqlConnection.hpp>
#include <Tandel/sql/SqliteConnection.hpp>

#include <Async/Future.hpp>
#include <Async/ScopeGuard.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <typeinfo>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// Every raise of the six events, as one line each, in the order raised.
  class EventRecorder
  {
  public:
    explicit EventRecorder(UserManager& users)
    {
      users.onUserCreated.addListener(
        m_owner, [this](const User& user) { add(QStringLiteral("user created %1").arg(user.id)); });
      users.onUserUpdated.addListener(m_owner, [this](const User& user, bool forced) {
        add(QStringLiteral("user updated %1%2").arg(user.id).arg(forced ? " forced" : ""));
      });
      users.onUserDeleted.addListener(m_owner, [this](int id) { add(QStringLiteral("user deleted %1").arg(id)); });
      users.onGroupCreated.addListener(
        m_owner, [this](const Group& group) { add(QStringLiteral("group created %1").arg(group.id)); });
      users.onGroupUpdated.addListener(
        m_owner, [this](const Group& group) { add(QStringLiteral("group updated %1").arg(group.id)); });
      users.onGroupDeleted.addListener(m_owner, [this](int id) { add(QStringLiteral("group deleted %1").arg(id)); });
    }

    /// The lines recorded since the last call.
    QStringList take()
    {
      std::lock_guard lock(m_mutex);
      return std::exchange(m_lines, {});
    }

  private:
    void add(const QString& line)
    {
      std::lock_guard lock(m_mutex);
      m_lines << line;
    }

    std::shared_ptr<int> m_owner = std::make_shared<int>(0);
    std::mutex m_mutex;
    QStringList m_lines;
  };

  /// The home-folder steps, recorded; a step off the main thread is recorded
  /// as such so that the test fails.
  class FolderRecorder : public UserFolderTree
  {
  public:
    bool hasHomeFolder(int32_t userId) override { return homes.contains(userId); }
    void createHomeFolder(const User& user) override
    {
      homes.insert(user.id);
      add(QStringLiteral("create %1 %2").arg(user.id).arg(user.fullName));
    }
    void renameHomeFolder(const User& user) override
    {
      add(QStringLiteral("rename %1 %2").arg(user.id).arg(user.fullName));
    }
    void deleteUserContent(int32_t userId) override { add(QStringLiteral("delete content %1").arg(userId)); }

    QStringList take() { return std::exchange(steps, {}); }

    QSet<int32_t> homes;
    QStringList steps;

  private:
    void add(const QString& step)
    {
      const bool main = QThread::currentThread() == QCoreApplication::instance()->thread();
      steps << (main ? step : QStringLiteral("off the main thread: ") + step);
    }
  };

  std::string storageParamName(const testing::TestParamInfo<ServerStorage>& info) { return storageName(info.param); }

  /// "<error class>: <message>" of a failed future, "value" for a value.
  template <typename T>
  QString outcome(Async::Future<T>& future)
  {
    if (!future.isReady())
      return QStringLiteral("not ready");
    if (future.hasValue())
      return QStringLiteral("value");
    const Async::ExceptionWrapper& error = future.result().exception();
    QString kind = QStringLiteral("other");
    if (error.template get_exception<NotFoundError>())
      kind = QStringLiteral("NotFoundError");
    else if (error.template get_exception<MissingFieldError>())
      kind = QStringLiteral("MissingFieldError");
    else if (error.template get_exception<DuplicateError>())
      kind = QStringLiteral("DuplicateError");
    else if (error.template get_exception<PermissionDeniedError>())
      kind = QStringLiteral("PermissionDeniedError");
    else if (error.template get_exception<std::invalid_argument>())
      kind = QStringLiteral("invalid_argument");
    else if (error.template get_exception<std::runtime_error>())
      kind = QStringLiteral("runtime_error");
    return kind + QStringLiteral(": ") + QString::fromStdString(error.what());
  }

  QString utcText(const QDateTime& time)
  {
    return QLocale::c().toString(time.toUTC(), QStringLiteral("yyyy-MM-ddThh:mm:ss.zzz")) + QLatin1Char('Z');
  }

  UserFields named(const QString& fullName, const QString& email = QString())
  {
    UserFields fields;
    fields.fullName = fullName;
    if (!email.isEmpty())
      fields.email = email;
    return fields;
  }

  ServerDocumentPassword hashOf(const QString& tag)
  {
    ServerDocumentPassword password;
    password.set("s", "a", tag.toLatin1());
    return password;
  }
} // namespace

class UserManagerTest : public ::testing::TestWithParam<ServerStorage>
{
protected:
  UserManagerTest() : f(GetParam())
  {
    f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                        QStringLiteral(";wideshare:server"));
  }

  /// Starts the server (again, on the same storage) with the folder tree
  /// ready, and attaches the recorders to its user manager.
  void start()
  {
    if (f.server)
    {
      auto flushed = f.server->whenStorageFlushed();
      ASSERT_TRUE(f.settle(flushed));
    }
    events.reset();
    f.server.reset();
    ASSERT_TRUE(f.start()) << log.texts().join('\n').toStdString();
    ASSERT_NE(f.server->serverIndex(), nullptr);
    auto ready = f.server->serverIndex()->whenReady();
    ASSERT_TRUE(f.settle(ready));
    ASSERT_NE(f.server->userManager(), nullptr);
    events = std::make_unique<EventRecorder>(users());
    users().setFolderTree(folders);
  }

  void SetUp() override { start(); }

  UserManager& users() const { return *f.server->userManager(); }

  template <typename T>
  T await(Async::Future<T> future)
  {
    EXPECT_TRUE(f.settle(future));
    if (!future.hasValue())
    {
      ADD_FAILURE() << outcome(future).toStdString();
      return T();
    }
    return std::move(future).value();
  }

  template <typename T>
  QString failure(Async::Future<T> future)
  {
    EXPECT_TRUE(f.settle(future));
    return outcome(future);
  }

  /// Runs one statement on the manager's own connection (its session, so on
  /// PostgreSQL in its schema); the first column of the first row, "" without
  /// a row, or "ERROR: " and the error.
  QString sql(const QString& text, const QVariantList& values = {})
  {
    SqlConnection* connection = users().sql();
    auto done = Async::via(connection, [connection, text, values] {
      QSqlQuery query(connection->db());
      // Statements without values run unprepared (PostgreSQL prepares no DDL).
      bool ran = false;
      if (values.isEmpty())
      {
        ran = query.exec(text);
      }
      else if (query.prepare(text))
      {
        for (int i = 0; i < values.size(); ++i)
          query.bindValue(i, values[i]);
        ran = query.exec();
      }
      if (!ran)
        return QStringLiteral("ERROR: ") + query.lastError().text();
      return query.next() ? query.value(0).toString() : QString();
    });
    return std::move(done).get(std::chrono::seconds(60));
  }

  bool onPostgres() const { return GetParam() == ServerStorage::Postgres; }

  /// A trigger that refuses every INSERT, UPDATE or DELETE of `table`.
  void refuseWrites(const QString& table)
  {
    if (onPostgres())
    {
      ASSERT_EQ(sql(QStringLiteral("CREATE OR REPLACE FUNCTION refuse_write() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$ BEGIN RAISE EXCEPTION 'refused by the test'; END $$")),
                QString());
      ASSERT_EQ(sql(QStringLiteral("CREATE TRIGGER refuse_%1 BEFORE INSERT OR UPDATE OR DELETE ON %1 FOR EACH "
                                   "STATEMENT EXECUTE FUNCTION refuse_write()")
                      .arg(table)),
                QString());
      return;
    }
    for (const char* operation : {"INSERT", "UPDATE", "DELETE"})
      ASSERT_EQ(sql(QStringLiteral("CREATE TRIGGER refuse_%1_%2 BEFORE %2 ON %1 BEGIN SELECT RAISE(ABORT, "
                                   "'refused by the test'); END")
                      .arg(table, QLatin1String(operation))),
                QString());
  }

  /// A confirmed user made through the manager; the recorders are emptied.
  User confirmedUser(const QString& fullName, const QString& email)
  {
    User user = await(users().createUser(named(fullName, email)));
    events->take();
    folders->take();
    return user;
  }

  /// A user awaiting confirmation; no event or step is expected for it.
  User unconfirmedUser(const QString& fullName, const QString& email)
  {
    UserFields fields = named(fullName, email);
    fields.needEmailConfirmation = true;
    User user = await(users().createUser(fields));
    EXPECT_EQ(events->take(), QStringList());
    return user;
  }

  QString ref(int id) const { return QString::number(id); }

  LogCapture log;
  ServerFixture f;
  std::unique_ptr<EventRecorder> events;
  std::shared_ptr<FolderRecorder> folders = std::make_shared<FolderRecorder>();
};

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

// An address is tested before any token is made; the token is stored only
// as its hash; redeeming confirms the user and removes every token of it.
TEST_P(UserManagerTest, EmailConfirmation)
{
  const User waiting = unconfirmedUser(QStringLiteral("Pia"), QStringLiteral("pia@example.com"));
  EXPECT_EQ(failure(users().createEmailConfirmToken(waiting.id, QStringLiteral("pia@example.com\n"))),
            QStringLiteral("invalid_argument: Invalid email address"));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens")), QStringLiteral("0"));

  const UserAndEmailConfirmToken first =
    await(users().createEmailConfirmToken(waiting.id, QStringLiteral("Pia@Example.com")));
  const UserAndEmailConfirmToken made =
    await(users().createEmailConfirmToken(waiting.id, QStringLiteral("pia@example.com")));
  EXPECT_EQ(made.user.id, waiting.id);
  EXPECT_NE(made.confirmToken, first.confirmToken);
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE user_id = ?"), {waiting.id}),
            QStringLiteral("1"));
  EXPECT_EQ(sql(QStringLiteral("SELECT confirm_token FROM email_confirm_tokens WHERE user_id = ?"), {waiting.id}),
            TokenHash(made.confirmToken).hash());
  EXPECT_EQ(
    sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE confirm_token = ?"), {made.confirmToken}),
    QStringLiteral("0"));
  EXPECT_EQ(failure(users().confirmEmail(first.confirmToken)),
            QStringLiteral("NotFoundError: Invalid email confirmation token."));

  const User confirmed = await(users().confirmEmail(made.confirmToken));
  EXPECT_FALSE(confirmed.needEmailConfirmation);
  EXPECT_TRUE(confirmed.approved);
  EXPECT_EQ(events->take(), QStringList({"user created " + ref(waiting.id), "group updated 1"}));
  EXPECT_EQ(folders->take(), QStringList({"create " + ref(waiting.id) + " Pia"}));
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens")), QStringLiteral("0"));
  EXPECT_EQ(failure(users().confirmEmail(made.confirmToken)),
            QStringLiteral("NotFoundError: Invalid email confirmation token."));

  // A token for the address a confirmed user already has changes nothing
  // but is used up all the same.
  const UserAndEmailConfirmToken again = await(users().createEmailConfirmToken(waiting.id, waiting.email));
  EXPECT_EQ(await(users().confirmEmail(again.confirmToken)), await(users().findUserById(waiting.id)));
  EXPECT_EQ(events->take(), QStringList());
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens")), QStringLiteral("0"));

  // A change of address: taken addresses are refused, a free one is confirmed.
  confirmedUser(QStringLiteral("Quin"), QStringLiteral("quin@example.com"));
  EXPECT_EQ(failure(users().createEmailConfirmToken(waiting.id, QStringLiteral("QUIN@example.com"))),
            QStringLiteral("DuplicateError: Email is already in use."));
  const UserAndEmailConfirmToken change =
    await(users().createEmailConfirmToken(waiting.id, QStringLiteral("pia.new@example.com")));
  EXPECT_EQ(change.user.email, QStringLiteral("pia@example.com"));
  EXPECT_EQ(await(users().confirmEmail(change.confirmToken)).email, QStringLiteral("pia.new@example.com"));
  EXPECT_EQ(events->take(), QStringList({"user updated " + ref(waiting.id)}));
}

// Where administrators approve new users, a confirmed address alone leaves
// the user unapproved.
TEST_P(UserManagerTest, ConfirmationUnderAdminApproval)
{
  f.settings.setRequireAdminApproval(true);
  start();
  const User waiting = unconfirmedUser(QStringLiteral("Ann"), QStringLiteral("ann@example.com"));
  const UserAndEmailConfirmToken made = await(users().createEmailConfirmToken(waiting.id, waiting.email));
  const User confirmed = await(users().confirmEmail(made.confirmToken));
  EXPECT_FALSE(confirmed.needEmailConfirmation);
  EXPECT_FALSE(confirmed.approved);
  EXPECT_EQ(events->take(), QStringList({"user created " + ref(waiting.id), "group updated 1"}));
}

// A token counts for one day after it was stored (the stored time is moved
// a minute to either side of the edge), also while the process runs in a
// zone fourteen hours ahead of UTC.
TEST_P(UserManagerTest, ConfirmationLifetime)
{
  struct Row
  {
    const char* name;
    int ageSeconds;
    QString expected;
  };
  const QByteArray zone = qgetenv("TZ");
  const bool hadZone = qEnvironmentVariableIsSet("TZ");
  qputenv("TZ", "Pacific/Kiritimati");
  tzset();
  auto restoreZone = Async::makeGuard([zone, hadZone] {
    if (hadZone)
      qputenv("TZ", zone);
    else
      qunsetenv("TZ");
    tzset();
  });
  ASSERT_EQ(QDateTime::currentDateTime().offsetFromUtc(), 14 * 3600);
  const Row rows[] = {
    {"a minute before the end", 86400 - 60, QStringLiteral("value")},
    {"a minute after the end", 86400 + 60, QStringLiteral("NotFoundError: Invalid email confirmation token.")},
  };
  int n = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    events->take();
    const User waiting = unconfirmedUser(QStringLiteral("Ray"), QStringLiteral("ray%1@example.com").arg(n++));
    const UserAndEmailConfirmToken made = await(users().createEmailConfirmToken(waiting.id, waiting.email));
    ASSERT_EQ(sql(QStringLiteral("UPDATE email_confirm_tokens SET created = ? WHERE user_id = ?"),
                  {utcText(QDateTime::currentDateTimeUtc().addSecs(-row.ageSeconds)), waiting.id}),
              QString());
    auto confirmed = users().confirmEmail(made.confirmToken);
    ASSERT_TRUE(f.settle(confirmed));
    EXPECT_EQ(outcome(confirmed), row.expected);
  }
}

// Garbage collection drops expired tokens and the registrations left
// without a token, and nothing else.
TEST_P(UserManagerTest, GarbageCollection)
{
  const User expired = unconfirmedUser(QStringLiteral("Sam"), QStringLiteral("sam@example.com"));
  const User fresh = unconfirmedUser(QStringLiteral("Tia"), QStringLiteral("tia@example.com"));
  const User tokenless = unconfirmedUser(QStringLiteral("Uli"), QStringLiteral("uli@example.com"));
  const User confirmed = confirmedUser(QStringLiteral("Val"), QStringLiteral("val@example.com"));
  (void)await(users().createEmailConfirmToken(expired.id, expired.email));
  (void)await(users().createEmailConfirmToken(fresh.id, fresh.email));
  ASSERT_EQ(sql(QStringLiteral("UPDATE email_confirm_tokens SET created = ? WHERE user_id = ?"),
                {utcText(QDateTime::currentDateTimeUtc().addSecs(-86400 - 60)), expired.id}),
            QString());
  users().runDbGarbageCollection();
  // The collection was queued first on the same thread: it has run.
  EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM email_confirm_tokens WHERE user_id = ?"), {expired.id}),
            QStringLiteral("0"));
  for (const User& user : {expired, tokenless})
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM users WHERE id = ?"), {user.id}), QStringLiteral("0"))
      << user.id;
  for (const User& user : {fresh, confirmed})
    EXPECT_EQ(sql(QStringLiteral("SELECT count(*) FROM users WHERE id = ?"), {user.id}), QStringLiteral("1"))
      << user.id;
  EXPECT_EQ(events->take(), QStringList());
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
