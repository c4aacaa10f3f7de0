// PermissionAdminTest.cpp - canvas and folder permissions administered on
// behalf of an acting user on a started server with its folder tree, in both
// storage modes: the refusals with their classes and texts (which change no
// entry, row or audit row), ownership transfer, the nobody level of the
// root, editors-can-share, the link permission of opened canvases, and the
// rows and audit events of setting and clearing entries.
#include "support/DocHandlerTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/SqlRowsTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/AccountErrors.hpp>
#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionAdmin.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// The class and text of a failed future, or "ok".
  template <typename T>
  std::string outcomeOf(Async::Future<T>& future)
  {
    // An unsettled future gets a text of its own, so a comparison with "ok" or with a refusal
    // fails readably and no result is read that is not there yet.
    if (!future.isReady())
      return "not settled";
    if (!future.hasException())
      return "ok";
    const Async::ExceptionWrapper& error = future.result().exception();
    std::string type = "other";
    // The first class that matches names the error, so the order counts wherever one class derives
    // from another: the engine's own classes are asked before the two standard ones. What matches
    // none of them stays "other".
    if (error.is<UserBlockedError>())
      type = "UserBlockedError";
    else if (error.is<PermissionDeniedError>())
      type = "PermissionDeniedError";
    else if (error.is<NotFoundError>())
      type = "NotFoundError";
    else if (error.is<std::logic_error>())
      type = "logic_error";
    else if (error.is<std::runtime_error>())
      type = "runtime_error";
    // Class and text are compared as one string, for example "PermissionDeniedError: Group 987654
    // does not exist". A changed class fails a test just as a changed message does.
    return type + ": " + error.what();
  }

  // Each test gets a started server of its own. The state it begins with is Olga owning the folder
  // "Projects" in her home folder and the canvas "Plan" inside it, Ed holding Edit on both, and
  // Sam holding nothing on either. The expected rows in the tests are counted from this state, so
  // another entry made in SetUp would change many of them.
  class PermissionAdminTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    PermissionAdminTest() : f(GetParam())
    {
      // The type directories are part of the settings and must be in place before SetUp starts the
      // server. The value is a list separated by semicolons: the directory of the written test
      // types, then one further entry.
      f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    void SetUp() override
    {
      ASSERT_TRUE(f.start());
      // The index has to be ready and the permission entries loaded before the first folder or
      // entry is made; the rest of SetUp works on both.
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      auto loaded = pm().whenLoaded();
      ASSERT_TRUE(f.settle(loaded));
      // This is an administration of the test's own beside the one the server hands out. Both work
      // on the same server, which TheServerHandsOutItsOwn relies on.
      admin = std::make_unique<PermissionAdmin>(f.server->shared_from_this(), f.server->auditLog());
      owner = makeUser(QStringLiteral("Olga Owner"));
      editor = makeUser(QStringLiteral("Ed Editor"));
      stranger = makeUser(QStringLiteral("Sam Stranger"));
      folder = addFolder(index().homeFolder(owner.id), QStringLiteral("Projects"), owner.id);
      canvas = addEntry(QStringLiteral("Plan"), owner.id, folder);
      ASSERT_TRUE(canvas);
      // A missing attribute becomes an empty id here and is caught by the assertion below, instead
      // of showing up later as a canvas that cannot be found.
      canvasId = canvas->stringAttributeValue("canvas-id").value_or(QString()).toUtf8();
      ASSERT_FALSE(canvasId.isEmpty());
      folderId = folder->name();
      // Folder operations take the node's name as the folder id, while canvas operations take the
      // canvas-id attribute. The lookup must lead back to this very node, or the folder tests
      // would address another one.
      ASSERT_EQ(index().findFolderByName(folderId), folder);
      // Ed's entries are set on the manager itself, with no acting user involved. His Edit level
      // is what lets the tests tell an editor's rights from the owner's.
      ASSERT_TRUE(pm().setUserPermissionOverride(editor.id, canvas, Permission::Edit));
      ASSERT_TRUE(pm().setUserPermissionOverride(editor.id, folder, Permission::Edit));
      settleWrites();
    }

    // The administration was built on the server and its audit log, so it is dropped while the
    // fixture still holds both.
    void TearDown() override { admin.reset(); }

    /// The outcome once the operation has settled: a change is answered
    /// only after its rows are durable.
    template <typename T>
    std::string outcome(Async::Future<T>& future)
    {
      (void)f.settle(future);
      // The result of settling is not needed: a future that did not settle in time comes back as
      // "not settled" and fails the comparison.
      return outcomeOf(future);
    }

    // Waits for the posted permission writes and then runs the events they left for this thread. A
    // failed assertion in here leaves only this helper; the calling test goes on with the failure
    // recorded.
    void settleWrites()
    {
      auto written = pm().whenWritten();
      ASSERT_TRUE(f.settle(written));
      f.processEvents();
    }

    // These accessors dereference what the server holds, so they can be used only after the start
    // in SetUp has succeeded.
    ServerIndex& index() const { return *f.server->serverIndex(); }
    UserManager& users() const { return *f.server->userManager(); }
    PermissionManager& pm() const { return *f.server->permissionManager(); }

    // Takes the value out of a future. A failed one is recorded as a test failure with its text
    // and answered with a default-made T, so T needs a default constructor and the caller's next
    // assertion still runs.
    template <typename T>
    T await(Async::Future<T> future)
    {
      EXPECT_TRUE(f.settle(future));
      if (!future.hasValue())
      {
        ADD_FAILURE() << future.result().exception().what();
        return T();
      }
      return std::move(future).value();
    }

    User makeUser(const QString& name) { return addUser(f, name); }

    // The blocked and admin flags come from the User passed in. A test can therefore alter a copy
    // of a user and act with it, without touching the stored account. No canvas counts as opened
    // until a test adds its id.
    static ActingUser acting(const User& user) { return ActingUser(user, QByteArray("127.0.0.1")); }

    std::shared_ptr<ServerNode> addEntry(const QString& name, int ownerId, const std::shared_ptr<ServerNode>& parent)
    {
      return addCanvasEntry(f, name, ownerId, parent);
    }

    // The node goes straight into the tree without an acting user, so a test can place a folder of
    // any owner under any parent.
    std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QString& title, int ownerId)
    {
      auto made = ServerIndex::makeFolderNode(*index().document(), QByteArray(), title, ownerId);
      parent->addChildNode(made, true);
      return made;
    }

    /// Rows of a statement on the database thread, columns joined by " ".
    QStringList rows(const QString& sql)
    {
      // Pending writes are settled first, so the statement sees what the calls before it changed.
      // Callers need no wait of their own.
      settleWrites();
      return rowsOf(*f.server, sql);
    }

    /// The stored entries of a node, "user <id> <level>" / "group ...".
    QStringList stored(const std::shared_ptr<ServerNode>& node)
    {
      // The permission tables are keyed by the node's guid, not by the ids that the operations
      // take.
      const QString guid = QString::fromUtf8(node->guid());
      QStringList result;
      // Sorting by id within the users, and then within the groups, gives a fixed order that whole
      // lists can be compared with: "user 7 Edit" comes before "group 1 View" whatever the ids
      // are.
      for (const QString& row : rows(QStringLiteral("SELECT user_id, permission FROM user_permissions WHERE "
                                                    "server_index_node_id = '%1' ORDER BY user_id")
                                       .arg(guid)))
        result << QStringLiteral("user ") + row;
      for (const QString& row : rows(QStringLiteral("SELECT group_id, permission FROM group_permissions WHERE "
                                                    "server_index_node_id = '%1' ORDER BY group_id")
                                       .arg(guid)))
        result << QStringLiteral("group ") + row;
      return result;
    }

    /// Audit rows after `afterId`: "action target_type target_id user_id".
    QStringList auditAfter(int afterId)
    {
      return rows(QStringLiteral("SELECT action, target_type, target_id, user_id FROM audit_logs WHERE id > %1 "
                                 "ORDER BY id")
                    .arg(afterId));
    }
    int lastAuditId()
    {
      // On an empty log coalesce yields 0, and auditAfter(0) then returns the whole log. Tests
      // take this id as a mark before they act, so audit rows of the set-up do not count.
      const QStringList last = rows(QStringLiteral("SELECT coalesce(max(id), 0) FROM audit_logs"));
      return last.isEmpty() ? 0 : last.first().toInt();
    }

    // Declared first and so destroyed last: the administration and the node pointers below go
    // before the server they came from.
    ServerFixture f;
    std::unique_ptr<PermissionAdmin> admin;
    User owner, editor, stranger;
    std::shared_ptr<ServerNode> folder, canvas;
    QByteArray canvasId, folderId;
  };
} // namespace

// Each refusal fails with its class and text and changes neither the
// entries nor the rows nor the audit log.
TEST_P(PermissionAdminTest, Refusals)
{
  // The flags are set on copies of Sam, and only the acting user handed to the call carries them.
  // The account made in SetUp stays an ordinary one.
  User blocked = stranger;
  blocked.blocked = true;
  User adminUser = stranger;
  adminUser.admin = true;
  using Call = std::function<Async::Future<Async::Unit>()>;
  // The calls are kept as functions so that each runs only when the loop reaches its row and its
  // failure is reported under the row's name.
  struct Row
  {
    const char* name;
    Call call;
    std::string expected;
  };
  const std::string deniedPrefix = "PermissionDeniedError: ";
  const QByteArray rootId = index().rootFolder()->name();
  // The rows also pin the order of the checks. The blocked user is a stranger to the canvas, yet
  // gets UserBlockedError and not a denial, so blocking is asked before permissions. The rows with
  // impossible levels or unknown ids act as the owner, who passes the permission check, so the
  // text must come from the check of the value itself.
  const std::vector<Row> table = {
    {"blocked", [&] { return admin->setCanvasUserPermission(editor.id, canvasId, Permission::View, acting(blocked)); },
     "UserBlockedError: User " + stranger.email.toStdString() + " is blocked"},
    {"no-canvas", [&] { return admin->setCanvasLinkPermission("nope", Permission::View, acting(owner)); },
     "NotFoundError: Failed to find canvas nope"},
    {"no-folder", [&] { return admin->setFolderEditorsCanShare("nope", false, acting(owner)); },
     "NotFoundError: Failed to find folder nope"},
    {"stranger-canvas",
     [&] { return admin->setCanvasUserPermission(stranger.id, canvasId, Permission::Edit, acting(stranger)); },
     deniedPrefix + "User is not allowed to edit settings this document"},
    {"stranger-folder",
     [&] { return admin->setFolderGroupPermission(1, folderId, Permission::View, acting(stranger)); },
     deniedPrefix + "User is not allowed to edit permissions for this folder"},
    {"editor-owner-transfer",
     [&] { return admin->setCanvasUserPermission(editor.id, canvasId, Permission::Owner, acting(editor)); },
     deniedPrefix + "User is not allowed to change owner this document"},
    {"editor-flag", [&] { return admin->setFolderEditorsCanShare(folderId, false, acting(editor)); },
     deniedPrefix + "User is not allowed to set editors can share for this folder"},
    {"owner-level-canvas",
     [&] { return admin->setCanvasUserPermission(owner.id, canvasId, Permission::Edit, acting(owner)); },
     deniedPrefix + "Can't set Edit permissions for the canvas owner"},
    {"owner-level-folder",
     [&] { return admin->setFolderUserPermission(owner.id, folderId, Permission::View, acting(owner)); },
     deniedPrefix + "Can't set View permissions for the folder owner"},
    {"nobody-user",
     [&] { return admin->setCanvasUserPermission(stranger.id, canvasId, Permission::Nobody, acting(owner)); },
     "logic_error: Not implemented"},
    {"link-above-edit", [&] { return admin->setCanvasLinkPermission(canvasId, Permission::Owner, acting(owner)); },
     deniedPrefix + "Invalid value for link_permission Owner"},
    {"unknown-user", [&] { return admin->setCanvasUserPermission(987654, canvasId, Permission::View, acting(owner)); },
     deniedPrefix + "User 987654 does not exist"},
    {"unknown-group",
     [&] { return admin->setFolderGroupPermission(987654, folderId, Permission::View, acting(owner)); },
     deniedPrefix + "Group 987654 does not exist"},
    // The root's permissions require nobody: not even an administrator.
    {"root-admin",
     [&] { return admin->setFolderUserPermission(stranger.id, rootId, Permission::View, acting(adminUser)); },
     deniedPrefix + "User is not allowed to edit permissions for this folder"},
  };
  // Snapshots from before the loop: whatever a refused call left behind, in either table or in the
  // audit log, shows as a difference at the end.
  const QStringList canvasRows = stored(canvas);
  const QStringList folderRows = stored(folder);
  const int audited = lastAuditId();
  for (const Row& row : table)
  {
    SCOPED_TRACE(row.name);
    auto future = row.call();
    // The whole operation runs inside the call.
    EXPECT_EQ(outcome(future), row.expected);
    // Asked after each row, so that a changed owner is reported under the name of the call that
    // caused it.
    EXPECT_EQ(canvas->intAttributeValue("owner"), owner.id);
  }
  // Reading is refused as well. Sam has no entry on the canvas or the folder, and viewing settings
  // or permissions needs at least View.
  auto readStranger = admin->canvasPermissions(canvasId, acting(stranger));
  EXPECT_EQ(outcome(readStranger), deniedPrefix + "User is not allowed to view settings this document");
  auto readFolder = admin->folderPermissions(folderId, acting(stranger));
  EXPECT_EQ(outcome(readFolder), deniedPrefix + "User is not allowed to view permissions for this folder");
  EXPECT_EQ(stored(canvas), canvasRows);
  EXPECT_EQ(stored(folder), folderRows);
  // Both values are still the defaults of a new node, so the refused link and flag calls have left
  // nothing behind in the tree either.
  EXPECT_EQ(pm().canvasLinkPermission(*canvas), Permission::None);
  EXPECT_TRUE(pm().editorsCanShare(*folder));
  // One comparison covers the whole table and the two refused reads, since the mark was taken
  // before all of them.
  EXPECT_EQ(auditAfter(audited), QStringList());
}

// Ownership moves to the new owner, the previous one keeps edit; each
// change is one audit event. Asking again, or for a node without owner,
// changes nothing and writes nothing.
TEST_P(PermissionAdminTest, OwnershipTransfer)
{
  const int audited = lastAuditId();
  // Sam holds no entry on the canvas. Ownership can go to a user who had no access to it before.
  auto moved = admin->setCanvasUserPermission(stranger.id, canvasId, Permission::Owner, acting(owner));
  EXPECT_EQ(outcome(moved), "ok");
  EXPECT_EQ(canvas->intAttributeValue("owner"), stranger.id);
  // The new owner has no row, because ownership lives in the node's owner attribute. The row that
  // appeared is Olga's Edit. It is expected before Ed's because rows are sorted by user id and her
  // account was made first.
  EXPECT_EQ(stored(canvas),
            (QStringList{QStringLiteral("user %1 Edit").arg(owner.id), QStringLiteral("user %1 Edit").arg(editor.id)}));
  const QString target = QString::fromUtf8(canvasId);
  // One call gives two events with Olga as the acting user: one for the change of owner and one
  // for the Edit entry she keeps.
  EXPECT_EQ(auditAfter(audited),
            (QStringList{QStringLiteral("Change permission canvas %1 %2").arg(target).arg(owner.id),
                         QStringLiteral("Change permission canvas %1 %2").arg(target).arg(owner.id)}));

  // The new owner asks again: nothing to transfer.
  const int second = lastAuditId();
  // Sam has to ask here: the permission to change the owner is needed even if nothing changes, and
  // by now he is the only one of the three who has it.
  auto again = admin->setCanvasUserPermission(stranger.id, canvasId, Permission::Owner, acting(stranger));
  EXPECT_EQ(outcome(again), "ok");
  EXPECT_EQ(auditAfter(second), QStringList());

  // The previous owner is an editor now and may no longer transfer.
  auto back = admin->setCanvasUserPermission(owner.id, canvasId, Permission::Owner, acting(owner));
  // Olga's remaining Edit lets her edit the canvas, but changing the owner requires Owner.
  EXPECT_EQ(outcome(back), "PermissionDeniedError: User is not allowed to change owner this document");
  EXPECT_EQ(canvas->intAttributeValue("owner"), stranger.id);
}

// With editors-can-share set (the default) an editor may share; once the
// owner clears it, only the owner may. Setting what is there writes nothing.
TEST_P(PermissionAdminTest, EditorsCanShare)
{
  const int audited = lastAuditId();
  // Ed passes because editing the settings needs only Edit while the flag is set.
  auto shared = admin->setCanvasUserPermission(stranger.id, canvasId, Permission::View, acting(editor));
  EXPECT_EQ(outcome(shared), "ok");
  auto same = admin->setCanvasUserPermission(stranger.id, canvasId, Permission::View, acting(editor));
  EXPECT_EQ(outcome(same), "ok");
  auto cleared = admin->setCanvasEditorsCanShare(canvasId, false, acting(owner));
  EXPECT_EQ(outcome(cleared), "ok");
  auto clearedAgain = admin->setCanvasEditorsCanShare(canvasId, false, acting(owner));
  EXPECT_EQ(outcome(clearedAgain), "ok");
  EXPECT_EQ(canvas->boolAttributeValue("editors-can-share"), std::optional<bool>(false));
  // Ed asks for a change on the same canvas and user as before and still holds Edit. The cleared
  // flag alone has raised the required level to Owner.
  auto refused = admin->setCanvasUserPermission(stranger.id, canvasId, Permission::Edit, acting(editor));
  EXPECT_EQ(outcome(refused), "PermissionDeniedError: User is not allowed to edit settings this document");
  auto byOwner = admin->setCanvasUserPermission(stranger.id, canvasId, Permission::Edit, acting(owner));
  EXPECT_EQ(outcome(byOwner), "ok");
  const QString target = QString::fromUtf8(canvasId);
  // Six calls leave three events: Ed's View for Sam, Olga's clearing of the flag, and Olga's Edit
  // for Sam. The two repeated calls and the refusal leave none.
  EXPECT_EQ(auditAfter(audited),
            (QStringList{QStringLiteral("Change permission canvas %1 %2").arg(target).arg(editor.id),
                         QStringLiteral("Change permission canvas %1 %2").arg(target).arg(owner.id),
                         QStringLiteral("Change permission canvas %1 %2").arg(target).arg(owner.id)}));
  // Sam has one row, raised from View to Edit, and not a second one. Ed's own entry outlives the
  // cleared flag: he loses sharing, not editing.
  EXPECT_EQ(stored(canvas), (QStringList{QStringLiteral("user %1 Edit").arg(editor.id),
                                         QStringLiteral("user %1 Edit").arg(stranger.id)}));

  // Sam may read the permissions now that he has an entry. The answer must already be there when
  // the call returns, as nothing settles this future before its value is asked for.
  auto permissions = admin->canvasPermissions(canvasId, acting(stranger));
  ASSERT_TRUE(permissions.hasValue()) << outcome(permissions);
  EXPECT_FALSE(permissions.value().editorsCanShare);
  // The owner is listed with the level Owner although the permission tables hold no row for Olga.
  EXPECT_EQ(permissions.value().users.at(owner.id).permission, Permission::Owner);
}

// The owner-only actions: with editors-can-share off an editor may no longer
// clear a canvas's entries; a folder holding another user's canvas is not its
// owner's alone (an administrator passes); a home folder changes owner for
// nobody and the root's flag is set by nobody; a folder of the owner's alone
// goes to its new owner, the previous one keeping edit. Each change is one
// audit event, each refusal none.
TEST_P(PermissionAdminTest, OwnerOnlyActions)
{
  User adminUser = stranger;
  adminUser.admin = true;
  // The flag goes off before the audit mark is taken further down, so this event is not among the
  // expected ones.
  auto flagOff = admin->setCanvasEditorsCanShare(canvasId, false, acting(owner));
  ASSERT_EQ(outcome(flagOff), "ok");
  // Ed's canvas makes "Projects" a folder with two owners below it. From here on Olga no longer
  // passes the owner-only actions on it.
  ASSERT_TRUE(addEntry(QStringLiteral("Ed's sketch"), editor.id, folder));
  const auto home = index().homeFolder(owner.id);
  // The spare folder stays empty, so no foreign owner stands in the way when Olga hands it over in
  // the last row.
  const auto spare = addFolder(home, QStringLiteral("Spare"), owner.id);
  const QByteArray homeId = home->name();
  const QByteArray rootId = index().rootFolder()->name();
  const QByteArray spareId = spare->name();
  settleWrites();
  using Call = std::function<Async::Future<Async::Unit>()>;
  struct Row
  {
    const char* name;
    Call call;
    std::string expected;
  };
  const std::string denied = "PermissionDeniedError: User is not allowed to ";
  // The order of the rows counts. Olga is refused the flag of "Projects" before the administrator
  // sets it. The two rows that succeed come last, so every refusal is checked against the
  // unchanged tree.
  const std::vector<Row> table = {
    {"editor clears without the flag",
     [&] { return admin->clearCanvasUserPermission(editor.id, canvasId, acting(editor)); },
     denied + "edit settings this document"},
    {"owner of a folder with another's canvas",
     [&] { return admin->setFolderEditorsCanShare(folderId, false, acting(owner)); },
     denied + "set editors can share for this folder"},
    {"owner hands a home folder over",
     [&] { return admin->setFolderUserPermission(stranger.id, homeId, Permission::Owner, acting(owner)); },
     denied + "change owner for this folder"},
    {"administrator hands a home folder over",
     [&] { return admin->setFolderUserPermission(editor.id, homeId, Permission::Owner, acting(adminUser)); },
     denied + "change owner for this folder"},
    {"administrator sets the root's flag",
     [&] { return admin->setFolderEditorsCanShare(rootId, false, acting(adminUser)); },
     denied + "set editors can share for this folder"},
    {"administrator sets a mixed folder's flag",
     [&] { return admin->setFolderEditorsCanShare(folderId, false, acting(adminUser)); }, "ok"},
    {"owner hands a folder of its own over",
     [&] { return admin->setFolderUserPermission(stranger.id, spareId, Permission::Owner, acting(owner)); }, "ok"},
  };
  const QStringList canvasRows = stored(canvas);
  const int audited = lastAuditId();
  for (const Row& row : table)
  {
    SCOPED_TRACE(row.name);
    auto future = row.call();
    EXPECT_EQ(outcome(future), row.expected);
  }
  EXPECT_EQ(stored(canvas), canvasRows);
  // Neither Olga nor the administrator could move the home folder; it still belongs to her.
  EXPECT_EQ(home->intAttributeValue("owner"), owner.id);
  EXPECT_TRUE(pm().editorsCanShare(*index().rootFolder()));
  // The flag is off through the administrator's call, as Olga's own attempt was refused.
  EXPECT_FALSE(pm().editorsCanShare(*folder));
  EXPECT_EQ(spare->intAttributeValue("owner"), stranger.id);
  // As with a canvas, the previous owner is left with an Edit row and the new one is known only by
  // the owner attribute.
  EXPECT_EQ(stored(spare), QStringList{QStringLiteral("user %1 Edit").arg(owner.id)});
  // From here to the end of the test, f is the folder's id and hides the fixture member of that
  // name.
  const QString f = QString::fromUtf8(folderId);
  const QString s = QString::fromUtf8(spareId);
  // The first event carries Sam's id because the administrator is a copy of Sam. The other two
  // belong to the single hand-over: the new owner, and the Edit entry for Olga.
  EXPECT_EQ(auditAfter(audited), (QStringList{QStringLiteral("Change permission folder %1 %2").arg(f).arg(stranger.id),
                                              QStringLiteral("Change permission folder %1 %2").arg(s).arg(owner.id),
                                              QStringLiteral("Change permission folder %1 %2").arg(s).arg(owner.id)}));
}

// The link permission counts for a user who opened the canvas: edit
// through the link lets them share; without the canvas opened it does not.
TEST_P(PermissionAdminTest, OpenedCanvasesUseTheLinkPermission)
{
  // The link now offers Edit, which with editors-can-share on is just the level needed to edit the
  // canvas's settings.
  auto link = admin->setCanvasLinkPermission(canvasId, Permission::Edit, acting(owner));
  EXPECT_EQ(outcome(link), "ok");
  auto read = admin->canvasLinkPermission(canvasId, acting(owner));
  ASSERT_TRUE(read.hasValue()) << outcome(read);
  EXPECT_EQ(read.value(), Permission::Edit);

  // A new user with no entry on the canvas or the folder, so whatever is granted below can come
  // only from the link.
  const User guestLike = makeUser(QStringLiteral("Link Visitor"));
  auto closed = admin->setCanvasGroupPermission(1, canvasId, Permission::View, acting(guestLike));
  EXPECT_EQ(outcome(closed), "PermissionDeniedError: User is not allowed to edit settings this document");
  ActingUser opened = acting(guestLike);
  // Only this acting user gets the canvas id. The visitor above was the same account without it,
  // so the opened canvas is the one difference between the refusal and the success.
  opened.openedCanvasIds.insert(canvasId);
  const int audited = lastAuditId();
  auto viaLink = admin->setCanvasGroupPermission(1, canvasId, Permission::View, opened);
  EXPECT_EQ(outcome(viaLink), "ok");
  // The visitor has no row: the link grants access without making an entry. Only the group entry
  // that was set through it is stored.
  EXPECT_EQ(stored(canvas),
            (QStringList{QStringLiteral("user %1 Edit").arg(editor.id), QStringLiteral("group 1 View")}));
  const QString target = QString::fromUtf8(canvasId);
  EXPECT_EQ(auditAfter(audited),
            (QStringList{QStringLiteral("Change permission canvas %1 %2").arg(target).arg(guestLike.id)}));
  // The link change has an action of its own in the log. It is counted over the whole log because
  // the mark was taken after it.
  EXPECT_EQ(rows(QStringLiteral("SELECT count(*) FROM audit_logs WHERE action = 'Change link permission'")),
            QStringList{"1"});
}

// Clearing removes the row once (the second time writes nothing) and never
// touches the owner; a folder entry is cleared the same way.
TEST_P(PermissionAdminTest, ClearingEntries)
{
  const int audited = lastAuditId();
  auto cleared = admin->clearCanvasUserPermission(editor.id, canvasId, acting(owner));
  EXPECT_EQ(outcome(cleared), "ok");
  auto clearedAgain = admin->clearCanvasUserPermission(editor.id, canvasId, acting(owner));
  EXPECT_EQ(outcome(clearedAgain), "ok");
  // Clearing the owner succeeds without doing anything. It leaves neither a changed owner nor an
  // audit event.
  auto ownerKept = admin->clearCanvasUserPermission(owner.id, canvasId, acting(owner));
  EXPECT_EQ(outcome(ownerKept), "ok");
  EXPECT_EQ(canvas->intAttributeValue("owner"), owner.id);
  auto folderCleared = admin->clearFolderUserPermission(editor.id, folderId, acting(owner));
  EXPECT_EQ(outcome(folderCleared), "ok");
  // The group entry is set only to be cleared right after, which gives the clearing a real row to
  // remove.
  auto groupSet = admin->setFolderGroupPermission(1, folderId, Permission::View, acting(owner));
  EXPECT_EQ(outcome(groupSet), "ok");
  auto groupCleared = admin->clearFolderGroupPermission(1, folderId, acting(owner));
  EXPECT_EQ(outcome(groupCleared), "ok");
  // Ed's two entries from SetUp are gone and nothing took their place, so both nodes end without
  // stored rows.
  EXPECT_EQ(stored(canvas), QStringList());
  EXPECT_EQ(stored(folder), QStringList());
  const QString c = QString::fromUtf8(canvasId);
  const QString d = QString::fromUtf8(folderId);
  const int o = owner.id;
  // Six calls leave four events. The repeated clearing and the clearing of the owner are the two
  // without one.
  EXPECT_EQ(auditAfter(audited), (QStringList{QStringLiteral("Clear permission canvas %1 %2").arg(c).arg(o),
                                              QStringLiteral("Clear permission folder %1 %2").arg(d).arg(o),
                                              QStringLiteral("Change permission folder %1 %2").arg(d).arg(o),
                                              QStringLiteral("Clear permission folder %1 %2").arg(d).arg(o)}));
}

// The engine server owns one administration from its creation on and hands
// it out: its changes reach the same tree and rows as any other.
TEST_P(PermissionAdminTest, TheServerHandsOutItsOwn)
{
  PermissionAdmin* own = f.server->permissionAdmin();
  ASSERT_NE(own, nullptr);
  // Asking twice gives the same object, so the server does not make a new administration for each
  // caller.
  EXPECT_EQ(f.server->permissionAdmin(), own);
  auto set = own->setFolderUserPermission(stranger.id, folderId, Permission::View, acting(owner));
  EXPECT_EQ(outcome(set), "ok");
  // Membership is checked and not the whole list, since Ed's entry from SetUp is stored on the
  // folder too.
  EXPECT_TRUE(stored(folder).contains(QStringLiteral("user %1 View").arg(stranger.id)))
    << stored(folder).join(QStringLiteral(", ")).toStdString();
  const ResourcePermissions read = await(own->folderPermissions(folderId, acting(owner)));
  ASSERT_TRUE(read.users.contains(stranger.id));
  EXPECT_EQ(read.users.at(stranger.id).permission, Permission::View);
  // Its refusals are the engine's too.
  auto refused = own->setFolderUserPermission(stranger.id, folderId, Permission::Edit, acting(stranger));
  (void)f.settle(refused);
  // Sam holds View by now, which lets him read the permissions but not change them, not even his
  // own.
  EXPECT_TRUE(refused.hasException());
}

// Every test runs once per storage mode, and the mode's name becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(Storage, PermissionAdminTest, testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const testing::TestParamInfo<ServerStorage>& info) { return storageName(info.param); });
