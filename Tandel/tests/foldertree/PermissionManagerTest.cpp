// PermissionManagerTest.cpp - the permission checks over a real server's
// folder tree, and the storage of explicit entries on the SQLite user
// database and on the test run's PostgreSQL cluster: statements per change,
// the rows after a restart, a failed write and a refused initial read.
#include "support/ServerTestSupport.hpp"
#include "support/SqlRowsTestSupport.hpp"

#include <TestSupport/ThreadState.hpp>

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <gtest/gtest.h>

#include <QtSql/QSqlDatabase>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Short names that keep the tables of expected levels below readable.
  constexpr Permission None = Permission::None;
  constexpr Permission View = Permission::View;
  constexpr Permission Edit = Permission::Edit;
  constexpr Permission Owner = Permission::Owner;
  constexpr Permission Nobody = Permission::Nobody;

  /// Users 1001 to 1004; group 2001 holds 1001 and 1002, group 2002 holds 1001.
  ActingUser actingUser(int id, bool admin = false)
  {
    // The user is put together by hand and not read from the user manager. Its groups must
    // therefore match the group_users rows that SetUp inserts, or checks on this user and results
    // computed from the accounts would disagree.
    ActingUser user;
    user.user.id = id;
    user.user.fullName = QStringLiteral("User %1").arg(id);
    user.user.admin = admin;
    // 1001 is the only user in two groups, which the cases need where one group decides at a
    // nearer node and the other further up. 1003 and 1004 have no group at all.
    if (id == 1001 || id == 1002)
    {
      Group group;
      group.id = 2001;
      user.user.groups << group;
    }
    if (id == 1001)
    {
      Group group;
      group.id = 2002;
      user.user.groups << group;
    }
    return user;
  }

  /// Holds the server's database thread with a task that waits until the
  /// hold is released, however the test's block is left: work queued behind
  /// it waits meanwhile.
  class DatabaseThreadHold
  {
  public:
    // The hold works by occupying the thread: tasks posted to the connection later queue behind
    // this one, so writes and loads can be observed while they are still pending.
    explicit DatabaseThreadHold(TandelServer& server)
    {
      // The task captures its own shared future taken from the promise, and waiting on it blocks
      // the database thread until release() sets the value.
      server.sqlConnection()->add([opened = m_gate.get_future().share()] { opened.wait(); });
    }
    // Without this an assertion that leaves the block early would keep the thread blocked, and
    // whatever waits for the database afterwards would never finish.
    ~DatabaseThreadHold() { release(); }
    DatabaseThreadHold(const DatabaseThreadHold&) = delete;
    DatabaseThreadHold& operator=(const DatabaseThreadHold&) = delete;

    void release()
    {
      // Setting a promise twice throws. The guard lets a test release early and the destructor run
      // afterwards.
      if (m_released)
        return;
      m_released = true;
      m_gate.set_value();
    }

  private:
    std::promise<void> m_gate;
    bool m_released = false;
  };

  // Provides users 1001 to 1004 and groups 2001 and 2002 as real accounts, since entries are
  // refused for ids that do not exist. Server and database can be restarted within a test, which
  // is how stored rows are compared with the cache.
  class PermissionTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    PermissionTest() : f(GetParam())
    {
      // Must come before the first start in SetUp, which already uses the settings.
      f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    void SetUp() override
    {
      // The first start provides the running server that exec needs for its inserts.
      restart();
      // Memberships come last because they refer to the users and groups above them. Each
      // statement returns no rows, so an empty list is the expected answer.
      for (const char* sql :
           {"INSERT INTO users (id, full_name) VALUES (1001, 'A')",
            "INSERT INTO users (id, full_name) VALUES (1002, 'B')",
            "INSERT INTO users (id, full_name) VALUES (1003, 'C')",
            "INSERT INTO users (id, full_name) VALUES (1004, 'D')", "INSERT INTO groups (id, name) VALUES (2001, 'G1')",
            "INSERT INTO groups (id, name) VALUES (2002, 'G2')",
            "INSERT INTO group_users (user_id, group_id) VALUES (1001, 2001)",
            "INSERT INTO group_users (user_id, group_id) VALUES (1002, 2001)",
            "INSERT INTO group_users (user_id, group_id) VALUES (1001, 2002)"})
        ASSERT_EQ(exec(sql), QStringList()) << sql;
      // The user manager reads the accounts at start.
      restart();
    }

    // Stops the server and starts it again on the same storage. Node pointers taken before belong
    // to the old tree; a test that goes on afterwards has to keep the guids and look the nodes up
    // again.
    void restart()
    {
      if (f.server)
      {
        // Everything still queued must reach the storage before the server is dropped, otherwise
        // the new one could start from older rows. On the first call from SetUp there is no server
        // yet.
        auto flushed = f.server->whenStorageFlushed();
        ASSERT_TRUE(f.settle(flushed));
      }
      // The old server has to be gone before the next one starts on the same storage.
      f.server.reset();
      ASSERT_TRUE(f.start());
      ASSERT_NE(f.server->permissionManager(), nullptr);
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      // The start's home-folder repairs follow the user list, and the trash
      // folders they make write their entries: one more round trip to the
      // database thread covers the list, waiting for the writes covers those.
      auto listed = f.server->userManager()->listUsers();
      ASSERT_TRUE(f.settle(listed));
      f.processEvents();
      settleWrites();
    }

    // Runs the statement without waiting for pending permission writes. Call settleWrites() first
    // when the rows of a change are wanted.
    QStringList exec(const QString& sql) { return rowsOf(*f.server, sql); }

    /// Makes the database refuse every new entry of the node `guid`.
    void refuseEntriesOf(const QString& guid)
    {
      // Only inserts for this one node fail. Rows it already has and the entries of other nodes
      // are untouched, so a test stores the rows it wants to keep before calling this.
      if (GetParam() == ServerStorage::Postgres)
      {
        // PostgreSQL needs a function for the trigger to call. RETURN NEW lets the rows of other
        // nodes pass; the exception makes the insert for the chosen node fail.
        ASSERT_EQ(exec(QStringLiteral("CREATE FUNCTION perm_fail_f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                                      "IF NEW.server_index_node_id = '%1' THEN RAISE EXCEPTION 'refused by the test'; "
                                      "END IF; RETURN NEW; END $$")
                         .arg(guid)),
                  QStringList());
        ASSERT_EQ(exec("CREATE TRIGGER perm_fail BEFORE INSERT ON user_permissions FOR EACH ROW "
                       "EXECUTE FUNCTION perm_fail_f()"),
                  QStringList());
        return;
      }
      // In SQLite the condition stands in the trigger itself, and RAISE(ABORT) undoes the
      // statement that fired it.
      ASSERT_EQ(exec(QStringLiteral(
                       "CREATE TRIGGER perm_fail BEFORE INSERT ON user_permissions "
                       "WHEN NEW.server_index_node_id = '%1' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END")
                       .arg(guid)),
                QStringList());
    }
    PermissionManager& pm() { return *f.server->permissionManager(); }
    ServerIndex& index() { return *f.server->serverIndex(); }

    /// Waits for every posted write, then for what they posted back.
    void settleWrites()
    {
      auto written = pm().whenWritten();
      ASSERT_TRUE(f.settle(written));
      f.processEvents();
    }

    // Builds a folder by hand and adds it without any permission check. The name is not just a
    // label: the checks tell home, trash and template folders apart by names such as "1001",
    // "trash.1001" and "templates.1". Without an owner argument the owner attribute stays unset.
    std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QByteArray& name,
                                          std::optional<int> owner = std::nullopt)
    {
      auto folder = std::make_shared<ServerNode>(parent->document());
      folder->setTypeName("server_index_folder");
      // The guid is the key of the node's entries, in the cache as in the tables, so every node
      // needs its own.
      folder->setGuid(generateUuid());
      folder->setName(name);
      folder->setStringAttributeValue("folder-name", QString::fromUtf8(name));
      if (owner)
        folder->setIntAttributeValue("owner", *owner);
      parent->addChildNode(folder, true);
      return folder;
    }

    std::shared_ptr<ServerNode> addCanvas(const std::shared_ptr<ServerNode>& parent, const QByteArray& name,
                                          std::optional<int> owner = std::nullopt)
    {
      auto canvas = std::make_shared<ServerNode>(parent->document());
      canvas->setTypeName("canvas_document");
      canvas->setGuid(generateUuid());
      canvas->setName(name);
      // The id is derived from the name: canvas "c" has the id "id-c", which the walk test adds to
      // a user's opened canvases.
      canvas->setStringAttributeValue("canvas-id", QString::fromUtf8("id-" + name));
      if (owner)
        canvas->setIntAttributeValue("owner", *owner);
      parent->addChildNode(canvas, true);
      return canvas;
    }

    /// The stored rows of one node: "user <id> <permission>" and "group ...".
    QStringList storedRows(const QByteArray& guid)
    {
      // Reads the tables as they are at this moment; changes still queued on the database thread
      // are missing unless settleWrites() ran before.
      const QString text = QString::fromUtf8(guid);
      QStringList rows;
      for (const QString& row :
           exec(QStringLiteral("SELECT user_id, permission FROM user_permissions WHERE server_index_node_id = '%1' "
                               "ORDER BY user_id")
                  .arg(text)))
        rows << QStringLiteral("user ") + row;
      for (const QString& row :
           exec(QStringLiteral("SELECT group_id, permission FROM group_permissions WHERE server_index_node_id = '%1' "
                               "ORDER BY group_id")
                  .arg(text)))
        rows << QStringLiteral("group ") + row;
      return rows;
    }

    /// The cache of one node in the same form.
    QStringList cachedRows(const QByteArray& guid)
    {
      // Users come before groups and each line has the form of storedRows, so cache and tables can
      // be checked against one and the same expected list.
      const AccessControlList acl = pm().permissionOverrides(guid);
      QStringList rows;
      for (const auto& [id, entry] : acl.users)
        rows << QStringLiteral("user %1 %2").arg(id).arg(permissionToStr(entry.permission));
      for (const auto& [id, entry] : acl.groups)
        rows << QStringLiteral("group %1 %2").arg(id).arg(permissionToStr(entry.permission));
      return rows;
    }

    ServerFixture f;
  };

  // A suite of its own, so that the pure checks can run in one storage mode while the storage
  // tests run in both.
  class PermissionChecksTest : public PermissionTest
  {};
} // namespace

// Texts of levels and actions, including the refusals of unknown values.
TEST(PermissionTexts, LevelsActionsAndTextForm)
{
  // The position in the list is the numeric value of the level, from None as 0 to Nobody as 4.
  // Inserting a level in the middle breaks both directions of the conversion here.
  const QStringList levels = {"None", "View", "Edit", "Owner", "Nobody"};
  for (int i = 0; i < levels.size(); ++i)
  {
    EXPECT_EQ(permissionToStr(Permission(i)), levels[i]);
    EXPECT_EQ(strToPermission(levels[i]), Permission(i));
  }
  // The first value past the last level has no text.
  EXPECT_EQ(permissionToStr(Permission(5)), QString());
  // Reading a level is exact: another case or a trailing space is not recognised and yields None,
  // so a damaged text grants nothing.
  EXPECT_EQ(strToPermission(QStringLiteral("owner")), None);
  EXPECT_EQ(strToPermission(QStringLiteral("Edit ")), None);

  // Again the position is the value of the action, here 0 to 9, which makes 10 the first unknown
  // one.
  const QStringList documentActions = {"rename",        "delete",        "copy",
                                       "move",          "view content",  "edit content",
                                       "view settings", "edit settings", "set editors can share",
                                       "change owner"};
  for (int i = 0; i < documentActions.size(); ++i)
    EXPECT_EQ(documentActionToStr(DocumentAction(i)), documentActions[i]);
  EXPECT_EQ(documentActionToStr(DocumentAction(10)), QStringLiteral("<unknown document action 10>"));
  const QStringList folderActions = {"create (sub)folder",
                                     "create canvas",
                                     "move canvas",
                                     "move folder",
                                     "rename",
                                     "copy",
                                     "move",
                                     "delete",
                                     "view content",
                                     "view permissions",
                                     "edit permissions",
                                     "set editors can share",
                                     "change owner"};
  for (int i = 0; i < folderActions.size(); ++i)
    EXPECT_EQ(folderActionToStr(FolderAction(i)), folderActions[i]);
  EXPECT_EQ(folderActionToStr(FolderAction(-1)), QStringLiteral("<unknown folder action -1>"));

  ResourcePermissions value;
  // The depth tells where an entry sits: 0 is the node itself and -1 its parent.
  value.users[7] = {Edit, 0};
  value.groups[3] = {View, -1};
  EXPECT_EQ(toString(value), QStringLiteral("user #7: Edit (depth: 0), group #3: View (depth: -1), editors can share"));
  // Without entries and with the flag off there is nothing to say, so the text is empty.
  EXPECT_EQ(toString(ResourcePermissions{{}, {}, false}), QString());
}

// Group raising: only a nearer group entry raises a member; nobody is added.
TEST(PermissionTexts, ResolveAclRaisesMembersFromNearerGroups)
{
  AccessControlList acl;
  // Group 10 has Edit at -1. User 1 has View at -2, further away, and is raised. User 2 has View
  // at 0, nearer than the group, and keeps it. User 3 has Edit already.
  acl.users[1] = {View, -2};
  acl.users[2] = {View, 0};
  acl.users[3] = {Edit, -2};
  acl.groups[10] = {Edit, -1};
  // User 4 is a member of group 10 without an entry and must not appear in the list. Group 11 has
  // members but no entry, so it contributes nothing.
  PermissionManager::resolveAcl(acl, {{10, {1, 2, 3, 4}}, {11, {1}}});
  // Only the level is raised; the depth stays that of the user's own entry, -2.
  EXPECT_EQ(acl.users.at(1), (PermissionEntry{Edit, -2}));
  EXPECT_EQ(acl.users.at(2), (PermissionEntry{View, 0}));
  EXPECT_EQ(acl.users.at(3), (PermissionEntry{Edit, -2}));
  EXPECT_FALSE(acl.users.contains(4));
}

// Every action in every column of both required-level tables.
TEST_P(PermissionChecksTest, RequiredLevelTables)
{
  // One node for each column of the tables. What makes a folder special is its name and place: the
  // trash, a folder inside the trash, the templates, the root and a home folder, next to a plain
  // one and one with editors-can-share off.
  const auto root = index().rootFolder();
  const auto plain = addFolder(root, "plain", 1001);
  const auto closed = addFolder(root, "closed", 1001);
  closed->setBoolAttributeValue("editors-can-share", false);
  const auto home = addFolder(root, "1001", 1001);
  const auto trash = addFolder(root, "trash.1001", 1001);
  const auto trashed = addFolder(trash, "old", 1001);
  const auto templates = addFolder(root, "templates.1", 1);
  const auto canvas = addCanvas(plain, "c", 1001);
  const auto closedCanvas = addCanvas(closed, "c", 1001);
  // The canvas carries the flag itself, in addition to the folder it lies in.
  closedCanvas->setBoolAttributeValue("editors-can-share", false);
  const auto trashedCanvas = addCanvas(trash, "t", 1001);

  struct DocumentRow
  {
    DocumentAction action;
    Permission plain, closed, trash;
  };
  // The closed column differs from the plain one in a single row: editing the settings rises from
  // Edit to Owner. In the trash only deleting, moving and viewing the settings remain, for the
  // owner alone. An action outside the enum needs Owner, or Nobody in the trash.
  const DocumentRow documentRows[] = {
    {DocumentAction::Rename, Edit, Edit, Nobody},
    {DocumentAction::Delete, Owner, Owner, Owner},
    {DocumentAction::Copy, View, View, Nobody},
    {DocumentAction::Move, Owner, Owner, Owner},
    {DocumentAction::ViewContent, View, View, Nobody},
    {DocumentAction::EditContent, Edit, Edit, Nobody},
    {DocumentAction::ViewSettings, View, View, Owner},
    {DocumentAction::EditSettings, Edit, Owner, Nobody},
    {DocumentAction::SetEditorsCanShare, Owner, Owner, Nobody},
    {DocumentAction::ChangeOwner, Owner, Owner, Nobody},
    {DocumentAction(42), Owner, Owner, Nobody},
  };
  for (const DocumentRow& row : documentRows)
  {
    SCOPED_TRACE(documentActionToStr(row.action).toStdString());
    EXPECT_EQ(pm().permissionForAction(row.action, *canvas), row.plain);
    EXPECT_EQ(pm().permissionForAction(row.action, *closedCanvas), row.closed);
    EXPECT_EQ(pm().permissionForAction(row.action, *trashedCanvas), row.trash);
  }

  struct FolderRow
  {
    FolderAction action;
    Permission trash, inTrash, templates, root, home, plain, closed;
  };
  // Here too the closed column differs only in editing the permissions, which then takes Owner.
  // Nobody means that no one passes, so a home folder, for instance, cannot be renamed, moved or
  // deleted. Unlike for canvases, an unknown folder action is refused on every folder.
  const FolderRow folderRows[] = {
    {FolderAction::CreateFolder, Nobody, Nobody, Edit, Edit, Edit, Edit, Edit},
    {FolderAction::CreateCanvas, Nobody, Nobody, Edit, Nobody, Edit, Edit, Edit},
    {FolderAction::MoveCanvas, Owner, Nobody, Edit, Nobody, Edit, Edit, Edit},
    {FolderAction::MoveFolder, Owner, Nobody, Edit, Edit, Edit, Edit, Edit},
    {FolderAction::Rename, Nobody, Nobody, Nobody, Nobody, Nobody, Edit, Edit},
    {FolderAction::Copy, Nobody, Nobody, View, View, View, View, View},
    {FolderAction::Move, Nobody, Owner, Nobody, Nobody, Nobody, Owner, Owner},
    {FolderAction::Delete, Nobody, Owner, Nobody, Nobody, Nobody, Owner, Owner},
    {FolderAction::ViewContent, Owner, Owner, View, View, View, View, View},
    {FolderAction::ViewPermissions, Owner, Owner, View, View, View, View, View},
    {FolderAction::EditPermissions, Nobody, Nobody, Edit, Nobody, Edit, Edit, Owner},
    {FolderAction::SetEditorsCanShare, Nobody, Nobody, Owner, Nobody, Owner, Owner, Owner},
    {FolderAction::ChangeOwner, Nobody, Nobody, Nobody, Nobody, Nobody, Owner, Owner},
    {FolderAction(99), Nobody, Nobody, Nobody, Nobody, Nobody, Nobody, Nobody},
  };
  for (const FolderRow& row : folderRows)
  {
    SCOPED_TRACE(folderActionToStr(row.action).toStdString());
    EXPECT_EQ(pm().permissionForAction(row.action, *trash), row.trash);
    EXPECT_EQ(pm().permissionForAction(row.action, *trashed), row.inTrash);
    EXPECT_EQ(pm().permissionForAction(row.action, *templates), row.templates);
    EXPECT_EQ(pm().permissionForAction(row.action, *root), row.root);
    EXPECT_EQ(pm().permissionForAction(row.action, *home), row.home);
    EXPECT_EQ(pm().permissionForAction(row.action, *plain), row.plain);
    EXPECT_EQ(pm().permissionForAction(row.action, *closed), row.closed);
  }

  // On an internal server canvases may be made and moved at the root.
  f.server->userManager()->initInternalServer();
  EXPECT_EQ(pm().permissionForAction(FolderAction::CreateCanvas, *root), Edit);
  EXPECT_EQ(pm().permissionForAction(FolderAction::MoveCanvas, *root), Edit);
}

// The walk: the nearest user entry ends it, each group counts with its
// nearest entry, a held Nobody grants nothing, owners above reach Owner,
// the link permission counts only on an opened canvas.
TEST_P(PermissionChecksTest, WalkUpTheTree)
{
  // The chain is root, a, b, c. Only a has a real owner, 1003, so ownership reaches the canvas
  // only from above.
  const auto root = index().rootFolder();
  const auto a = addFolder(root, "a", 1003);
  const auto b = addFolder(a, "b");
  const auto c = addCanvas(b, "c");

  struct Row
  {
    const char* name;
    std::function<void()> setup;
    // A negative id stands for the administrator, who is user 1004 with the admin flag set.
    int user;
    Permission level;
    bool expected;
    bool opened = false;
  };
  // Each row states one situation on the same three nodes and asks for one level on the canvas c.
  // Several rows come in pairs that differ in one detail, such as the opened canvas, so that a
  // wrong result points to a single rule.
  const Row rows[] = {
    {"no entry anywhere", [] {}, 1004, View, false},
    {"administrator", [] {}, -1, Owner, true},
    {"administrator never passes Nobody", [] {}, -1, Nobody, false},
    {"user entry on the folder above", [&] { pm().setUserPermissionOverride(1004, a, Edit); }, 1004, Edit, true},
    {"user None on the canvas hides Edit above",
     [&] {
       // The entry on c is the nearest, so the walk ends there with None and never reaches the
       // Edit two levels up.
       pm().setUserPermissionOverride(1004, a, Edit);
       pm().setUserPermissionOverride(1004, c, None);
     },
     1004, View, false},
    {"group Nobody on the canvas gives nothing through that group",
     [&] {
       // User 1002 is in group 2001 only. Its entry on c uses the group up, and the Edit on a no
       // longer counts.
       pm().setGroupPermissionOverride(2001, a, Edit);
       pm().setGroupPermissionOverride(2001, c, Nobody);
     },
     1002, View, false},
    {"nearest group entry decides for that group",
     [&] {
       // Group 2001 counts with View from b and not with Edit from a, which is too little for the
       // Edit asked for.
       pm().setGroupPermissionOverride(2001, a, Edit);
       pm().setGroupPermissionOverride(2001, b, View);
     },
     1002, Edit, false},
    {"another group without an entry below still counts above",
     [&] {
       // Group 2001 is settled with View at b, but group 2002 has no entry until a and brings Edit
       // from there. User 1001 is in both and gets the higher level.
       pm().setGroupPermissionOverride(2001, b, View);
       pm().setGroupPermissionOverride(2002, a, Edit);
     },
     1001, Edit, true},
    {"group Edit never gives Owner", [&] { pm().setGroupPermissionOverride(2001, c, Edit); }, 1001, Owner, false},
    {"stored group Owner gives no ownership", [&] { pm().setGroupPermissionOverride(2001, c, Owner); }, 1001, Owner,
     false},
    {"owner of a folder above has Edit below", [] {}, 1003, Edit, true},
    // Ownership is asked of the node and its own entries only.
    {"owner of a folder above is not the canvas's owner", [] {}, 1003, Owner, false},
    {"owner of the folder itself", [&] { b->setIntAttributeValue("owner", 1004); }, 1004, Owner, false},
    {"a nearer user entry of the owner decides first", [&] { pm().setUserPermissionOverride(1003, b, View); }, 1003,
     Edit, false},
    {"link permission on an opened canvas", [&] { pm().setCanvasLinkPermission(Edit, c); }, 1004, Edit, true, true},
    {"link permission never gives Owner", [&] { pm().setCanvasLinkPermission(Edit, c); }, 1004, Owner, false, true},
    {"link permission of a canvas not opened", [&] { pm().setCanvasLinkPermission(Edit, c); }, 1004, View, false},
    {"link None grants nothing and the walk goes on",
     [&] {
       // A link of None on an opened canvas does not end the walk as a user entry of None would;
       // the View on a still counts.
       pm().setCanvasLinkPermission(None, c);
       pm().setUserPermissionOverride(1004, a, View);
     },
     1004, View, true, true},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // The rows share their nodes, so entries, link permission and the owner of b are reset before
    // each one. Otherwise a row would depend on those before it.
    for (const auto& node : {a, b, c})
      pm().clearAllPermissionOverrides(node);
    pm().setCanvasLinkPermission(None, c);
    // Some rows give b an owner. None of the test's users has the id 0, so this takes the
    // ownership away again.
    b->setIntAttributeValue("owner", 0);
    row.setup();
    ActingUser user = row.user < 0 ? actingUser(1004, true) : actingUser(row.user);
    if (row.opened)
      user.openedCanvasIds.insert("id-c");
    EXPECT_EQ(pm().hasPermission(user, row.level, *c, nullptr), row.expected);
  }
}

// A folder the user cannot view is still visible when something below it is
// shared; owner-only folder actions need every owner below to be the user.
TEST_P(PermissionChecksTest, VisibilityAndOwnerOnlyFolderActions)
{
  const auto root = index().rootFolder();
  const auto a = addFolder(root, "a", 1003);
  const auto b = addFolder(a, "b", 1003);
  const auto c = addCanvas(b, "c", 1003);
  // User 1004 has no entry and no group, so nothing on a or below it is open to this user.
  EXPECT_FALSE(pm().isNodeVisibleToUser(actingUser(1004), *a));
  // One View on the canvas two levels down is enough to show the folder a, as the user needs a way
  // to reach it.
  pm().setUserPermissionOverride(1004, c, View);
  EXPECT_TRUE(pm().isNodeVisibleToUser(actingUser(1004), *a));
  EXPECT_TRUE(pm().isAllowed(actingUser(1004), DocumentAction::ViewSettings, *c));
  // Being visible is less than being viewable: the folder appears, but its content stays closed to
  // the user.
  EXPECT_FALSE(pm().isAllowed(actingUser(1004), FolderAction::ViewContent, *a));
  pm().setUserPermissionOverride(1004, c, None);
  EXPECT_FALSE(pm().isNodeVisibleToUser(actingUser(1004), *a));
  // Groups count for visibility too. User 1002 has no entry and sees the folder only as a member
  // of 2001.
  pm().setGroupPermissionOverride(2001, c, View);
  EXPECT_TRUE(pm().isNodeVisibleToUser(actingUser(1002), *a));

  EXPECT_TRUE(pm().isAllowed(actingUser(1003), FolderAction::Delete, *a));
  // The canvas at the bottom now belongs to someone else. That blocks deleting the folder a and
  // changing its owner, while renaming needs only Edit on a and still passes. An administrator is
  // not held up by foreign owners.
  c->setIntAttributeValue("owner", 1004);
  EXPECT_FALSE(pm().isAllowed(actingUser(1003), FolderAction::Delete, *a));
  EXPECT_FALSE(pm().isAllowed(actingUser(1003), FolderAction::ChangeOwner, *a));
  EXPECT_TRUE(pm().isAllowed(actingUser(1003), FolderAction::Rename, *a));
  EXPECT_TRUE(pm().isAllowed(actingUser(1004, true), FolderAction::Delete, *a));
}

// A canvas entry is made only in a folder where the user may create canvases.
TEST_P(PermissionChecksTest, CanvasCreationAsksTheManager)
{
  const auto folder = addFolder(index().rootFolder(), "a", 1003);
  // Makes a complete document without an entry in the tree; the entry is what createCanvasDocument
  // is asked for. Every document gets a new id.
  const auto makeCanvas = [&](const QString& name) {
    auto canvas = ServerDocument::create(*f.server->typeRegistry(), f.server->shared_from_this());
    canvas->setDocumentName(name);
    canvas->setDocumentType("zorv-tessary");
    canvas->setDocumentId(generateUuid());
    return canvas;
  };
  auto refused = index().createCanvasDocument(makeCanvas(QStringLiteral("one")), actingUser(1004), folder->guid());
  // The answer must be there as soon as the call returns; nothing settles the future before it is
  // read.
  ASSERT_TRUE(refused.hasException());
  EXPECT_EQ(refused.exception().what(), std::string("Permission denied"));
  // The refusal comes before the tree is touched, so no half-made entry is left in the folder.
  EXPECT_TRUE(folder->childNodes().empty());
  // Edit is the level that creating a canvas requires in an ordinary folder.
  pm().setUserPermissionOverride(1004, folder, Edit);
  auto made = index().createCanvasDocument(makeCanvas(QStringLiteral("two")), actingUser(1004), folder->guid());
  ASSERT_TRUE(made.hasValue());
  // The canvas belongs to the user who made it and not to 1003, the owner of the folder.
  EXPECT_EQ(made.value()->intAttributeValue("owner"), std::optional<int>(1004));
}

// Effective permissions with their depths, owners and group raising.
TEST_P(PermissionChecksTest, EffectivePermissionsWithDepths)
{
  const auto root = index().rootFolder();
  const auto a = addFolder(root, "a", 1003);
  const auto c = addCanvas(a, "c", 1004);
  // 1001 and 1002 both have View on a, but 1002 also has one on the canvas itself. That difference
  // decides whether the group's Edit on the canvas can raise them.
  pm().setUserPermissionOverride(1001, a, View);
  pm().setUserPermissionOverride(1002, a, View);
  pm().setUserPermissionOverride(1002, c, View);
  pm().setGroupPermissionOverride(2001, c, Edit);
  const ResourcePermissions effective = pm().effectivePermissions(*c);
  // 1001's View at -1 is raised by the group at 0. 1002's View is at 0 like the group's entry, so
  // it stays. 1003 owns the folder above and counts with Edit at -1; 1004 owns the canvas itself.
  const PermissionEntries users = {{1001, {Edit, -1}}, {1002, {View, 0}}, {1003, {Edit, -1}}, {1004, {Owner, 0}}};
  EXPECT_EQ(effective.users, users);
  EXPECT_EQ(effective.groups, (PermissionEntries{{2001, {Edit, 0}}}));
  EXPECT_TRUE(effective.editorsCanShare);
  // The root's owner is the System user, who is never listed.
  EXPECT_FALSE(effective.users.contains(1));
}

// One statement per real change and none for a no-op; validation refuses
// before anything changes; the rows equal the cache after a restart.
TEST_P(PermissionTest, OneStatementPerChangeAndRowsEqualTheCacheAfterRestart)
{
  const bool postgres = GetParam() == ServerStorage::Postgres;
  if (postgres)
  {
    // In PostgreSQL a statement trigger writes one log row per statement, however many rows it
    // touches, and TG_OP and TG_TABLE_NAME give the text, such as "insert user_permissions".
    ASSERT_EQ(exec("CREATE TABLE perm_log (id serial PRIMARY KEY, op text)"), QStringList());
    ASSERT_EQ(exec("CREATE FUNCTION perm_log_f() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "INSERT INTO perm_log (op) VALUES (lower(TG_OP) || ' ' || TG_TABLE_NAME); RETURN NULL; END $$"),
              QStringList());
    for (const char* table : {"user_permissions", "group_permissions"})
      ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER perm_log_%1 AFTER INSERT OR UPDATE OR DELETE ON %1 "
                                    "FOR EACH STATEMENT EXECUTE FUNCTION perm_log_f()")
                       .arg(QLatin1String(table))),
                QStringList());
  }
  else
  {
    // SQLite has only row triggers, each for a single operation. The log therefore gets one row
    // per changed row, which equals one per statement here because every change in this test
    // touches one row of a table.
    ASSERT_EQ(exec("CREATE TABLE perm_log (id integer PRIMARY KEY AUTOINCREMENT, op text)"), QStringList());
    for (const char* table : {"user_permissions", "group_permissions"})
      for (const char* op : {"insert", "update", "delete"})
        ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER perm_log_%1_%2 AFTER %2 ON %1 BEGIN "
                                      "INSERT INTO perm_log (op) VALUES ('%2 %1'); END")
                         .arg(QLatin1String(table), QLatin1String(op))),
                  QStringList());
  }
  const auto root = index().rootFolder();
  const auto a = addFolder(root, "a", 1003);
  const auto c = addCanvas(a, "c", 1003);
  // Counts the notifications, to check that listeners hear of a real change once and of a no-op
  // not at all.
  int events = 0;
  pm().permissionsChanged.addListener([&](const std::shared_ptr<ServerNode>&) { ++events; });

  struct Row
  {
    const char* name;
    std::function<bool()> change;
    bool changed;
    QStringList statements;
  };
  // The rows build on one another and must keep their order: "same value again" needs the entry
  // made before it, and the two clearings refer to the guest entry. Owner, flag and link
  // permission change without any statement on the two permission tables. Storing the link
  // permission None counts as a change the first time because the canvas had none set explicitly.
  const Row rows[] = {
    {"new user entry",
     [&] { return pm().setUserPermissionOverride(1001, c, View); },
     true,
     {"insert user_permissions"}},
    {"same value again", [&] { return pm().setUserPermissionOverride(1001, c, View); }, false, {}},
    {"another value", [&] { return pm().setUserPermissionOverride(1001, c, Edit); }, true, {"update user_permissions"}},
    {"guest entry", [&] { return pm().setUserPermissionOverride(100, c, View); }, true, {"insert user_permissions"}},
    {"group Nobody",
     [&] { return pm().setGroupPermissionOverride(2001, c, Nobody); },
     true,
     {"insert group_permissions"}},
    {"All Users group",
     [&] { return pm().setGroupPermissionOverride(1, a, View); },
     true,
     {"insert group_permissions"}},
    {"clear user entry", [&] { return pm().clearUserPermissionOverride(100, c); }, true, {"delete user_permissions"}},
    {"clear missing entry", [&] { return pm().clearUserPermissionOverride(100, c); }, false, {}},
    {"owner", [&] { return pm().setOwner(1004, c); }, true, {}},
    {"same owner", [&] { return pm().setOwner(1004, c); }, false, {}},
    {"editors-can-share", [&] { return pm().setEditorsCanShare(false, c); }, true, {}},
    {"link permission kept", [&] { return pm().setCanvasLinkPermission(None, c); }, true, {}},
    {"link permission same", [&] { return pm().setCanvasLinkPermission(None, c); }, false, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // Emptied before each change, so the log holds only the statements of the current row.
    ASSERT_EQ(exec("DELETE FROM perm_log"), QStringList());
    const int before = events;
    EXPECT_EQ(row.change(), row.changed);
    settleWrites();
    QStringList statements = exec("SELECT op FROM perm_log ORDER BY id");
    if (postgres)
      statements.removeAll(QStringLiteral("delete perm_log"));
    EXPECT_EQ(statements, row.statements);
    EXPECT_EQ(events - before, row.changed ? 1 : 0);
  }

  struct Refusal
  {
    const char* name;
    std::function<void()> change;
    const char* text;
  };
  // This node is never added to a parent, which is what makes it detached. Its guid is fixed
  // because it appears in the expected text.
  const auto detached = std::make_shared<ServerNode>(root->document());
  detached->setTypeName("canvas_document");
  detached->setGuid("detached-guid");
  const Refusal refusals[] = {
    {"user Owner", [&] { pm().setUserPermissionOverride(1001, c, Owner); }, "Not implemented"},
    {"user Nobody", [&] { pm().setUserPermissionOverride(1001, c, Nobody); }, "Not implemented"},
    {"unknown user", [&] { pm().setUserPermissionOverride(4242, c, View); }, "User 4242 does not exist"},
    {"unknown group", [&] { pm().setGroupPermissionOverride(4343, c, View); }, "Group 4343 does not exist"},
    {"detached node", [&] { pm().setUserPermissionOverride(1001, detached, View); },
     "Node detached-guid is detached from server index"},
    {"unknown owner", [&] { pm().setOwner(4242, c); }, "User 4242 does not exist"},
    {"link Owner", [&] { pm().setCanvasLinkPermission(Owner, c); }, "Invalid value for link_permission Owner"},
  };
  // The refusals must leave the cache as it is; comparing it with this copy covers the whole list.
  const QStringList cacheBefore = cachedRows(c->guid());
  for (const Refusal& refusal : refusals)
  {
    SCOPED_TRACE(refusal.name);
    // These refusals are thrown by the call itself and not delivered later. Only the text is
    // compared, and a call that returns normally is a failure.
    try
    {
      refusal.change();
      ADD_FAILURE() << "no refusal";
    }
    catch (const std::exception& error)
    {
      EXPECT_STREQ(error.what(), refusal.text);
    }
  }
  EXPECT_EQ(cachedRows(c->guid()), cacheBefore);

  settleWrites();
  // What remains of the table on c: 1001 went from View to Edit, the guest's entry was cleared
  // again, and the group keeps Nobody. The folder a has only the entry of group 1.
  const QStringList expectedC = {"user 1001 Edit", "group 2001 Nobody"};
  EXPECT_EQ(cachedRows(c->guid()), expectedC);
  EXPECT_EQ(storedRows(c->guid()), expectedC);
  EXPECT_EQ(storedRows(a->guid()), QStringList{"group 1 View"});
  // The guids are copied because the restart replaces the tree; they are the link between the old
  // nodes and the new cache.
  const QByteArray guidA = a->guid();
  const QByteArray guidC = c->guid();
  restart();
  EXPECT_EQ(cachedRows(guidC), expectedC);
  EXPECT_EQ(cachedRows(guidA), QStringList{"group 1 View"});

  // Clearing everything of a node writes the two statements once.
  const auto c2 = index().findNodeByGuid(guidC);
  // The canvas has to be found again in the new tree, since c belongs to the server that is gone.
  ASSERT_TRUE(c2);
  ASSERT_EQ(exec("DELETE FROM perm_log"), QStringList());
  pm().clearAllPermissionOverrides(c2);
  // The second call finds no entries and must not add a statement to the log.
  pm().clearAllPermissionOverrides(c2);
  settleWrites();
  QStringList statements = exec("SELECT op FROM perm_log ORDER BY id");
  statements.removeAll(QStringLiteral("delete perm_log"));
  // There is one line per table, users first. This also holds for the row triggers of SQLite,
  // because c has just one user row and one group row left.
  EXPECT_EQ(statements, (QStringList{"delete user_permissions", "delete group_permissions"}));
  EXPECT_EQ(storedRows(guidC), QStringList());
  EXPECT_EQ(cachedRows(guidC), QStringList());
}

// A write the database refuses puts the node's stored rows back into the
// cache and tells the listeners again; a restart agrees, and the other
// node's change of the same moment is kept.
TEST_P(PermissionTest, FailedWriteReadsTheNodeBack)
{
  const auto root = index().rootFolder();
  const auto refused = addFolder(root, "refused", 1003);
  const auto kept = addFolder(root, "kept", 1003);
  // This entry is stored before the trigger exists. It is the state the node has to return to, and
  // it shows that reading back restores rows instead of just emptying the cache.
  pm().setUserPermissionOverride(1002, refused, View);
  settleWrites();
  // An assertion inside the helper would only leave the helper. The wrapper ends this test as well
  // if the trigger could not be made.
  ASSERT_NO_FATAL_FAILURE(refuseEntriesOf(QString::fromUtf8(refused->guid())));
  QList<QByteArray> changed;
  pm().permissionsChanged.addListener([&](const std::shared_ptr<ServerNode>& node) { changed << node->guid(); });

  // The answer stays boolean: the change is made in memory at once. The
  // database thread is held meanwhile: it would otherwise refuse the write
  // and read the node back before the cache is looked at.
  {
    // The destructor at the end of the block lets the thread go on, before settleWrites() starts
    // to wait for it.
    const DatabaseThreadHold hold(*f.server);
    EXPECT_TRUE(pm().setUserPermissionOverride(1001, refused, Edit));
    EXPECT_TRUE(pm().setUserPermissionOverride(1001, kept, Edit));
    // Both entries are in the cache although the new one is not stored yet and never will be.
    EXPECT_EQ(cachedRows(refused->guid()), (QStringList{"user 1001 Edit", "user 1002 View"}));
  }
  settleWrites();
  // The second event comes from the database thread through the main
  // thread's queue, which a busy machine may reach a little later.
  EXPECT_TRUE(f.waitUntil([&] { return changed.size() >= 3; }));
  // The refused Edit of 1001 has disappeared while the stored View of 1002 is back, and the tables
  // say the same.
  EXPECT_EQ(cachedRows(refused->guid()), QStringList{"user 1002 View"});
  EXPECT_EQ(storedRows(refused->guid()), QStringList{"user 1002 View"});
  EXPECT_EQ(cachedRows(kept->guid()), QStringList{"user 1001 Edit"});
  // The first two events belong to the two changes as they were made; the third reports that the
  // refused node was read back. The kept node gets no second one.
  EXPECT_EQ(changed, (QList<QByteArray>{refused->guid(), kept->guid(), refused->guid()}));
  EXPECT_FALSE(pm().hasPermission(actingUser(1001), Edit, *refused, nullptr) &&
               !pm().hasPermission(actingUser(1001), Edit, *kept, nullptr));

  // Kept for the lookups after the restart, which discards both nodes.
  const QByteArray refusedGuid = refused->guid();
  const QByteArray keptGuid = kept->guid();
  restart();
  EXPECT_EQ(cachedRows(refusedGuid), QStringList{"user 1002 View"});
  EXPECT_EQ(cachedRows(keptGuid), QStringList{"user 1001 Edit"});
}

// The stored outcome of a change is what a caller answers with: a write
// the database refuses fails it with the reason, once the node's stored
// rows are back in the cache; a write the database takes completes it, and
// the row is there.
TEST_P(PermissionTest, StoredOutcomeFollowsTheDatabase)
{
  const auto root = index().rootFolder();
  const auto refused = addFolder(root, "refused", 1003);
  const auto kept = addFolder(root, "kept", 1003);
  settleWrites();
  ASSERT_NO_FATAL_FAILURE(refuseEntriesOf(QString::fromUtf8(refused->guid())));

  // Each change collects its writes in a list of its own, so the outcome of one node cannot be
  // mixed up with that of the other.
  PermissionManager::Writes refusedWrites;
  PermissionManager::Writes keptWrites;
  EXPECT_TRUE(pm().setUserPermissionOverride(1001, refused, Edit, &refusedWrites));
  EXPECT_TRUE(pm().setUserPermissionOverride(1001, kept, Edit, &keptWrites));
  // The list is filled by the time the call returns, with one write for one changed entry.
  EXPECT_EQ(refusedWrites.size(), 1u);
  EXPECT_EQ(keptWrites.size(), 1u);
  // whenStored takes the lists over and turns each into one outcome.
  auto refusedStored = pm().whenStored(std::move(refusedWrites));
  auto keptStored = pm().whenStored(std::move(keptWrites));
  ASSERT_TRUE(f.settle(refusedStored));
  ASSERT_TRUE(f.settle(keptStored));
  ASSERT_TRUE(refusedStored.hasException());
  // The text names the node by its guid and does not repeat the message that the trigger raised.
  EXPECT_EQ(std::string(refusedStored.result().exception().what()),
            "PermissionManager: writing the permissions of node " + refused->guid().toStdString() + " failed");
  // Nothing is waited for in between: when the failure arrives, the cache must already be back to
  // the stored rows, here to none at all.
  EXPECT_EQ(cachedRows(refused->guid()), QStringList());
  EXPECT_EQ(storedRows(refused->guid()), QStringList());
  EXPECT_TRUE(keptStored.hasValue());
  EXPECT_EQ(storedRows(kept->guid()), QStringList{"user 1001 Edit"});

  // A change that writes nothing adds no write; its outcome completes.
  PermissionManager::Writes none;
  // The entry has this value already, so the answer is false and the list stays empty.
  EXPECT_FALSE(pm().setUserPermissionOverride(1001, kept, Edit, &none));
  EXPECT_TRUE(none.empty());
  auto nothing = pm().whenStored(std::move(none));
  ASSERT_TRUE(f.settle(nothing));
  EXPECT_TRUE(nothing.hasValue());
}

// A check made while the initial load still waits for the database thread
// waits for the load instead of answering from an empty cache.
TEST_P(PermissionTest, EarlyCheckWaitsForTheLoad)
{
  const auto folder = addFolder(index().rootFolder(), "a", 1003);
  pm().setUserPermissionOverride(1001, folder, Edit);
  // The row has to be stored before the thread is held, because the second manager can learn of it
  // only from the database.
  settleWrites();

  // Hold the database thread so that the second manager's load queues.
  DatabaseThreadHold hold(*f.server);
  // A second manager on the same connection has a cache of its own. Its load queues behind the
  // hold, which keeps it in the loading state for as long as the test needs.
  PermissionManager second(*f.server, *f.server->userManager(), f.server->sqlConnection());
  // Zero means that the checker has not started yet. The thread's id is published right before the
  // call that is expected to block.
  std::atomic<int> asking{0};
  AccessControlList seen;
  std::thread checker([&] {
    asking = TestSupport::systemThreadId();
    // Written by the checker and read by the test only after join(), so it needs no lock.
    seen = second.permissionOverrides(folder->guid());
  });
  while (!asking)
    std::this_thread::yield();
  // The checker has reached the cache and waits there before the load can
  // run (a checker that answered at once has ended, and sees no rows).
  EXPECT_TRUE(TestSupport::waitUntilBlocked(asking.load())) << "the check neither waited nor ended";
  // Releasing has to come before join(): the checker waits for the load and the load waits for the
  // hold, so the other order would never end.
  hold.release();
  checker.join();
  // An answer from the empty cache would have no users. The stored Edit shows that the check
  // waited for the load; depth 0 marks an entry of the node itself.
  EXPECT_EQ(seen.users, (PermissionEntries{{1001, {Edit, 0}}}));
  auto loaded = second.whenLoaded();
  ASSERT_TRUE(f.settle(loaded));
  EXPECT_TRUE(loaded.hasValue());
}

// A server whose role may not read the permission rows does not start.
TEST_P(PermissionTest, RevokedSelectFailsTheStart)
{
  if (GetParam() != ServerStorage::Postgres)
    GTEST_SKIP() << "the SQLite user database has no roles";
  // Roles belong to the whole cluster and not to one database. Putting the database's name into
  // the role's name keeps it apart from roles made for other databases.
  const QString role = QStringLiteral("perm_") + f.database->name();
  const QString password = generateUuid();
  // Roles are the cluster's: the test's own superuser connection makes them.
  for (const QString& sql : {QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD '%2'").arg(role, password),
                             QStringLiteral("GRANT ALL ON SCHEMA zorv_tessary TO %1").arg(role),
                             QStringLiteral("GRANT ALL ON ALL TABLES IN SCHEMA zorv_tessary TO %1").arg(role),
                             QStringLiteral("GRANT ALL ON ALL SEQUENCES IN SCHEMA zorv_tessary TO %1").arg(role)})
    ASSERT_FALSE(f.database->exec(sql).startsWith(QStringLiteral("ERROR"))) << sql.left(40).toStdString();
  // The settings take effect with the next start, which then connects as the new role.
  f.settings.setSqlUserName(role);
  f.settings.setSqlPassword(password);
  // With every right the role starts the server.
  restart();
  // The right is taken away only after a successful start, so the failure below can be put down to
  // this one missing SELECT.
  ASSERT_FALSE(f.database->exec(QStringLiteral("REVOKE SELECT ON user_permissions FROM %1").arg(role))
                 .startsWith(QStringLiteral("ERROR")));
  // The steps of restart() are done by hand here, because restart() asserts that the start
  // succeeds.
  auto flushed = f.server->whenStorageFlushed();
  ASSERT_TRUE(f.settle(flushed));
  f.server.reset();
  EXPECT_FALSE(f.start());
  // The server object exists even after the failed start, but it has no permission manager that
  // could answer from an unread cache.
  EXPECT_EQ(f.server->permissionManager(), nullptr);
}

// Storing depends on the database, so these tests run on both.
INSTANTIATE_TEST_SUITE_P(Storage, PermissionTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
// The checks work on the tree and the cache, so one storage mode is enough for them.
INSTANTIATE_TEST_SUITE_P(Storage, PermissionChecksTest, ::testing::Values(ServerStorage::Files),
                         [](const auto& info) { return std::string(storageName(info.param)); });
