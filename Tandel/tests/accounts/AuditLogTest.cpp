// AuditLogTest.cpp - the audit log on PostgreSQL and on the SQLite user
// database: the row of every recording operation, pages of the select with
// their inclusive cursor, filters and order, the JSON form, the refusals and
// failures, and write tasks that outlive the audit log object.
#include "support/AccountDbTestSupport.hpp"
#include "support/NodeTestSupport.hpp"
#include "support/SqlRowsTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QVariant>
#include <QtSql/QSqlQuery>

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <semaphore>
#include <stdexcept>
#include <string>

using namespace Tandel;
using TandelTest::AccountDb;
using TandelTest::AccountStore;

namespace
{
  // Exists only in memory: no test here puts her in the users table, and the audit rows still take
  // her id as author and target.
  User ann()
  {
    User user;
    user.id = 1000;
    user.fullName = QStringLiteral("Ann Example");
    user.email = QStringLiteral("ann@example.com");
    return user;
  }

  ActingUser acting() { return ActingUser(ann(), "10.0.0.7"); }

  /// The columns of every row, in id order, as one line each.
  QStringList rowsOf(AccountDb& db)
  {
    // The expected strings follow this column order. SQL NULL is written as NULL, so a missing
    // author or target id can be told from an empty one. Tests call this right after recording and
    // rely on the writes posted earlier being finished first.
    return TandelTest::rowsOf(*db.connection(),
                              QStringLiteral("SELECT action, target_type, target_id, user_id, ip_address, details "
                                             "FROM audit_logs ORDER BY id"),
                              QStringLiteral(" | "), QStringLiteral("NULL"));
  }

  /// Runs a select to its end on the database thread.
  AuditLog::Response page(const AuditLog& log, const AuditLog::Query& query, const AuditLog::Pagination& pagination)
  {
    // The wait is limited, so a select that never finishes fails the test after a minute instead
    // of hanging it.
    return log.select(query, pagination).get(std::chrono::seconds(60));
  }

  QList<int32_t> idsOf(const AuditLog::Response& response)
  {
    // The order of the response is kept, so comparing these lists checks the sorting as well as
    // the choice of rows.
    QList<int32_t> ids;
    for (const AuditLogEvent& event : response.events)
      ids << event.id;
    return ids;
  }
} // namespace

class AuditLogStore : public ::testing::TestWithParam<AccountStore>
{
protected:
  void SetUp() override
  {
    // The database must be open before the audit log is given its connection.
    ASSERT_TRUE(db.open());
    audit = std::make_unique<AuditLog>(db.connection());
  }
  // Lets go of the connection before the fixture's members are destroyed. Resetting an empty
  // pointer does nothing, so a test may already have dropped the object itself.
  void TearDown() override { audit.reset(); }

  /// Writes `count` logout rows for users 1 to count; their row ids, oldest first.
  QList<int32_t> addLogouts(int count)
  {
    // The users 1 to count need not exist. The number becomes the target id, while the author is
    // 1000 in every row.
    for (int i = 1; i <= count; ++i)
      audit->logLogout(acting(), i);
    // The ids are read back instead of assumed to be consecutive. The read goes through the
    // database thread after the posted writes, and the ids come back as one comma-separated text.
    const QString ids = db.onThread([&] {
      QStringList out;
      QSqlQuery query(db.connection()->db());
      query.exec(QStringLiteral("SELECT id FROM audit_logs ORDER BY id"));
      while (query.next())
        out << query.value(0).toString();
      return out.join(QLatin1Char(','));
    });
    QList<int32_t> result;
    // Splitting an empty text would give one empty part, which would turn into an id of 0;
    // skipping empty parts gives an empty list when there are no rows.
    for (const QString& id : ids.split(QLatin1Char(','), Qt::SkipEmptyParts))
      result << id.toInt();
    return result;
  }

  // Its trace is also the captured log that the tests search. As the first member it is there
  // before the database opens and remains until the database is gone.
  TandelTest::NodeFixture nodes;
  AccountDb db{GetParam()};
  // Shares ownership of the connection with db. It is a pointer so that a test can destroy the
  // audit log while its writes are still waiting.
  std::unique_ptr<AuditLog> audit;
};

// Each recording operation writes its row: action, target, author, address
// and details, in posting order.
TEST_P(AuditLogStore, EveryOperationWritesItsRow)
{
  // The guid, the name and the "folder-name" attribute all differ, so the expected rows show which
  // one is used: the name as the id and the attribute as the readable name.
  auto parent = nodes.node("parent-guid", "server_index_folder");
  parent->setName("parent");
  parent->setStringAttributeValue("folder-name", QStringLiteral("Projects"));
  auto folder = nodes.node("folder-guid", "server_index_folder");
  folder->setName("folder");
  folder->setStringAttributeValue("folder-name", QStringLiteral("Drafts"));
  // Has no "folder-name" attribute, so the details of a canvas made in it carry the folder's id
  // but no name key.
  auto unnamed = nodes.node("unnamed-guid", "server_index_folder");
  unnamed->setName("unnamed");
  // The expected action for a move into this folder is "Trash resource" instead of "Move
  // resource". It has no "folder-name" either, so the row ends with the folder's id.
  auto trash = nodes.node("trash-guid", "server_index_folder");
  trash->setName("trash.1000");
  // A canvas goes into the log under its "canvas-id" attribute, not under its guid.
  auto canvas = nodes.node("canvas-guid", "canvas_document");
  canvas->setStringAttributeValue("canvas-id", QStringLiteral("c-1"));
  // Folders are named in the log by their stored names, as the folder tree
  // finds them.
  const QString parentId = QStringLiteral("parent");
  const QString folderId = QStringLiteral("folder");
  const QString unnamedId = QStringLiteral("unnamed");
  const QString trashId = QStringLiteral("trash.1000");

  UserToken token;
  // 36 characters, of which only the last twelve, "opqrstuvwxyz", may appear in the details; the
  // full hash must not be written to the log.
  token.hash.setHash(QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz"));
  token.description = QStringLiteral("ci");
  UserFields userFields;
  userFields.fullName = QStringLiteral("Ann B");
  userFields.email = QStringLiteral("annb@example.com");
  // A password that is set but empty is a change too, and is logged as null. A field that is not
  // set leaves no key at all.
  userFields.passwordHash = ServerDocumentPassword();
  userFields.blocked = true;
  userFields.admin = false;
  userFields.approved = true;
  // This field is set as well, but the expected list of changes for the user does not contain it.
  userFields.needEmailConfirmation = true;
  // Only the description is set, so "changed" must hold that one key and no name.
  GroupFields groupFields;
  groupFields.description = QStringLiteral("All staff");
  // Another id than the acting user's 1000, so swapping author and target would show in the row.
  User bob;
  bob.id = 1001;
  bob.fullName = QStringLiteral("Bob");
  bob.email = QStringLiteral("bob@example.com");

  const ActingUser a = acting();
  // The recording call is stored and made only in the loop below, so the rows reach the log in
  // table order.
  struct Row
  {
    const char* name;
    std::function<void()> record;
    QString expected;
  };
  // The middle of most expected rows: user_id, ip_address and the separator before the details.
  const QString who = QStringLiteral(" | 1000 | 10.0.0.7 | ");
  // Keys inside the details are in alphabetical order because QJsonObject sorts them, whatever
  // order they were inserted in. Checks after the loop count on the positions of the login
  // failure, second here, and of the link permission, last here.
  const Row rows[] = {
    {"login", [&] { audit->logLogin("::1", ann(), LoginMethod::Password); },
     QStringLiteral("Login | user | 1000 | 1000 | ::1 | {\"method\":\"password\"}")},
    {"login failure", [&] { audit->logLoginFailure("::1", LoginMethod::Saml, QStringLiteral("x@example.com")); },
     QStringLiteral("Login failed | user | NULL | NULL | ::1 | {\"email\":\"x@example.com\",\"method\":\"saml\"}")},
    {"login failure without address", [&] { audit->logLoginFailure("::1", LoginMethod::Token, QString()); },
     QStringLiteral("Login failed | user | NULL | NULL | ::1 | {\"method\":\"token\"}")},
    {"logout", [&] { audit->logLogout(a, 1000); }, QStringLiteral("Logout | user | 1000") + who + "{}"},
    {"create token", [&] { audit->logCreateApiToken(a, bob, token); },
     QStringLiteral("Create access token | user | 1001") + who + "{\"description\":\"ci\",\"token\":\"opqrstuvwxyz\"}"},
    {"update token", [&] { audit->logUpdateApiToken(a, 1001, token); },
     QStringLiteral("Update access token | user | 1001") + who + "{\"description\":\"ci\",\"token\":\"opqrstuvwxyz\"}"},
    {"delete token", [&] { audit->logDeleteApiToken(a, 1001, token.hash); },
     QStringLiteral("Delete access token | user | 1001") + who + "{\"token\":\"opqrstuvwxyz\"}"},
    {"reset token", [&] { audit->logCreatePasswordResetToken(a); },
     QStringLiteral("Create password reset token | user | 1000") + who + "{}"},
    {"reset", [&] { audit->logResetPassword(a); }, QStringLiteral("Reset password | user | 1000") + who + "{}"},
    {"reset failure", [&] { audit->logResetPasswordFailure("10.0.0.8"); },
     QStringLiteral("Reset password failed | user | NULL | NULL | 10.0.0.8 | {}")},
    {"forced reset", [&] { audit->logForcedPasswordReset(a, 1001); },
     QStringLiteral("Forced password reset | user | 1001") + who + "{}"},
    {"forced reset failure", [&] { audit->logForcedPasswordResetFailure(a, 1001, QStringLiteral("No mail")); },
     QStringLiteral("Forced password reset failed | user | 1001") + who + "{\"error\":\"No mail\"}"},
    {"confirm email", [&] { audit->logConfirmEmail(a); },
     QStringLiteral("Confirm email | user | 1000") + who + "{\"email\":\"ann@example.com\"}"},
    {"confirmation token", [&] { audit->logCreateEmailConfirmationToken(a, 1001, QStringLiteral("new@example.com")); },
     QStringLiteral("Create email confirmation token | user | 1001") + who + "{\"email\":\"new@example.com\"}"},
    {"create user", [&] { audit->logCreateUser(a, bob); },
     QStringLiteral("Create user | user | 1001") + who + "{\"email\":\"bob@example.com\",\"name\":\"Bob\"}"},
    {"register user", [&] { audit->logRegisterUser(a, bob); },
     QStringLiteral("Register user | user | 1001") + who + "{\"email\":\"bob@example.com\",\"name\":\"Bob\"}"},
    {"update user", [&] { audit->logUpdateUser(a, bob, userFields); },
     QStringLiteral("Update user | user | 1001") + who +
       "{\"changed\":{\"admin\":false,\"approved\":true,\"blocked\":true,\"email\":\"annb@example.com\","
       "\"name\":\"Ann B\",\"password\":null}}"},
    {"update user without changes", [&] { audit->logUpdateUser(a, bob, UserFields()); },
     QStringLiteral("Update user | user | 1001") + who + "{\"changed\":{}}"},
    {"delete user", [&] { audit->logDeleteUser(a, 1001); }, QStringLiteral("Delete user | user | 1001") + who + "{}"},
    {"create group", [&] { audit->logCreateGroup(a, Group{1002, QStringLiteral("Staff"), QString()}); },
     QStringLiteral("Create group | group | 1002") + who + "{\"name\":\"Staff\"}"},
    {"update group", [&] { audit->logUpdateGroup(a, 1002, groupFields); },
     QStringLiteral("Update group | group | 1002") + who + "{\"changed\":{\"description\":\"All staff\"}}"},
    {"delete group", [&] { audit->logDeleteGroup(a, 1002); },
     QStringLiteral("Delete group | group | 1002") + who + "{}"},
    {"add member", [&] { audit->logAddGroupMember(a, 1002, 1001); },
     QStringLiteral("Add group member | group | 1002") + who + "{\"group\":1002,\"member\":1001}"},
    {"remove member", [&] { audit->logRemoveGroupMember(a, 1002, 1001); },
     QStringLiteral("Remove group member | group | 1002") + who + "{\"group\":1002,\"member\":1001}"},
    {"create canvas", [&] { audit->logCreateCanvas(a, QStringLiteral("c-1"), QStringLiteral("Plan"), *parent); },
     QStringLiteral("Create resource | canvas | c-1") + who +
       QStringLiteral("{\"name\":\"Plan\",\"parent-folder-id\":\"%1\",\"parent-folder-name\":\"Projects\"}")
         .arg(parentId)},
    {"create canvas in an unnamed folder",
     [&] { audit->logCreateCanvas(a, QStringLiteral("c-2"), QStringLiteral("Plan"), *unnamed); },
     QStringLiteral("Create resource | canvas | c-2") + who +
       QStringLiteral("{\"name\":\"Plan\",\"parent-folder-id\":\"%1\"}").arg(unnamedId)},
    {"create folder", [&] { audit->logCreateFolder(a, *folder, *parent); },
     QStringLiteral("Create resource | folder | %1").arg(folderId) + who +
       QStringLiteral("{\"name\":\"Drafts\",\"parent-folder-id\":\"%1\",\"parent-folder-name\":\"Projects\"}")
         .arg(parentId)},
    {"move canvas", [&] { audit->logMoveResource(a, *canvas, *parent, *folder); },
     QStringLiteral("Move resource | canvas | c-1") + who +
       QStringLiteral("{\"from-folder-id\":\"%1\",\"from-folder-name\":\"Projects\",\"to-folder-id\":\"%2\","
                      "\"to-folder-name\":\"Drafts\"}")
         .arg(parentId, folderId)},
    {"trash folder", [&] { audit->logMoveResource(a, *folder, *parent, *trash); },
     QStringLiteral("Trash resource | folder | %1").arg(folderId) + who +
       QStringLiteral("{\"from-folder-id\":\"%1\",\"from-folder-name\":\"Projects\",\"to-folder-id\":\"%2\"}")
         .arg(parentId, trashId)},
    {"rename", [&] { audit->logRenameResource(a, CanvasOrFolder::Folder, QStringLiteral("f-9"), "Old", "New"); },
     QStringLiteral("Rename resource | folder | f-9") + who + "{\"new-name\":\"New\",\"old-name\":\"Old\"}"},
    {"delete", [&] { audit->logDeleteResource(a, CanvasOrFolder::Canvas, QStringLiteral("c-1")); },
     QStringLiteral("Delete resource | canvas | c-1") + who + "{}"},
    {"demo state", [&] { audit->logChangeCanvasDemoState(a, QStringLiteral("c-1"), true); },
     QStringLiteral("Update resource | canvas | c-1") + who + "{\"changed\":{\"demo-state\":true}}"},
    {"set permission",
     [&] {
       // The kind of holder chooses the key, "group" here and "user" in the next row, and the id
       // is written as text. The membership rows above write their ids as numbers.
       audit->logSetPermission(a, CanvasOrFolder::Canvas, QStringLiteral("c-1"), UserOrGroup::Group, 1002, "Edit");
     },
     QStringLiteral("Change permission | canvas | c-1") + who + "{\"group\":\"1002\",\"permission\":\"Edit\"}"},
    {"clear permission",
     [&] { audit->logClearPermission(a, CanvasOrFolder::Folder, QStringLiteral("f-9"), UserOrGroup::User, 1001); },
     QStringLiteral("Clear permission | folder | f-9") + who + "{\"user\":\"1001\"}"},
    {"editors can share",
     [&] { audit->logSetEditorsCanChange(a, CanvasOrFolder::Folder, QStringLiteral("f-9"), false); },
     QStringLiteral("Change permission | folder | f-9") + who + "{\"editors_can_share\":false}"},
    {"link permission", [&] { audit->logSetCanvasLinkPermission(a, QStringLiteral("c-1"), QStringLiteral("View")); },
     QStringLiteral("Change link permission | canvas | c-1") + who + "{\"permission\":\"View\"}"},
  };
  QStringList expected;
  for (const Row& row : rows)
  {
    // Nothing is read between the calls, so the later read also checks that the writes keep their
    // order.
    row.record();
    expected << row.expected;
  }
  const QStringList written = rowsOf(db);
  // Fatal, because the loop indexes both lists by the same position.
  ASSERT_EQ(written.size(), expected.size()) << written.join('\n').toStdString();
  for (int i = 0; i < expected.size(); ++i)
  {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(written[i], expected[i]);
  }

  // Read back through the select: the same rows, newest first.
  const AuditLog::Response all = page(*audit, {}, {});
  // With neither a filter nor a page size the select gives every row, and nothing is left for a
  // following page.
  ASSERT_EQ(all.events.size(), expected.size());
  EXPECT_FALSE(all.next.perPage || all.next.cursor);
  // The select sorts newest first, so the last entry of the table comes out at the front.
  const AuditLogEvent& newest = all.events.first();
  EXPECT_EQ(newest.action, QStringLiteral("Change link permission"));
  EXPECT_EQ(newest.target.type, AuditEntryTarget::Type::Canvas);
  EXPECT_EQ(newest.target.id, QStringLiteral("c-1"));
  EXPECT_EQ(newest.authorId, 1000);
  EXPECT_EQ(newest.ipAddress, QByteArray("10.0.0.7"));
  EXPECT_EQ(newest.details, QStringLiteral("{\"permission\":\"View\"}"));
  EXPECT_EQ(newest.created.timeSpec(), Qt::UTC);
  // Accepts a minute in either direction, enough to catch a time that is off by a whole zone.
  EXPECT_LE(qAbs(newest.created.secsTo(QDateTime::currentDateTimeUtc())), 60);
  // In a newest-first list of n events the first one recorded is at n - 1, so the second, the
  // login failure, is at n - 2.
  const AuditLogEvent& failure = all.events[expected.size() - 2];
  EXPECT_EQ(failure.action, QStringLiteral("Login failed"));
  // A NULL author reads as 0 and a NULL target id as no value. The JSON form turns both back into
  // null, so a client never sees a user 0.
  EXPECT_EQ(failure.authorId, 0);
  EXPECT_FALSE(failure.target.id);
  const QJsonObject json = failure.toJson();
  EXPECT_TRUE(json.value(QStringLiteral("author_id")).isNull());
  EXPECT_TRUE(json.value(QStringLiteral("target_id")).isNull());
  EXPECT_EQ(json.value(QStringLiteral("target_type")).toString(), QStringLiteral("user"));
}

// A moved node that is neither a canvas with an id nor a folder writes
// nothing and says why.
TEST_P(AuditLogStore, MoveWithoutTargetWritesNothing)
{
  auto folder = nodes.node("folder-guid", "server_index_folder");
  // It gets no "canvas-id" attribute, which leaves the audit log without an id to write for it.
  auto canvas = nodes.node("canvas-guid", "canvas_document");
  auto item = nodes.node("item-guid", "test_item");
  // Source and destination can be the same folder here, since only the moved node decides whether
  // a row is written.
  audit->logMoveResource(acting(), *canvas, *folder, *folder);
  audit->logMoveResource(acting(), *item, *folder, *folder);
  // The read finds no row at all, so neither call wrote a partial one.
  EXPECT_EQ(rowsOf(db), QStringList());
  EXPECT_TRUE(nodes.trace.contains(QStringLiteral("extractTargetInfo # failed to read canvas-id")));
  EXPECT_TRUE(nodes.trace.contains(QStringLiteral("extractTargetInfo # unsupported resource type (test_item)")));
  // Each refused move leaves two messages, the reason from extractTargetInfo and this one from the
  // caller, so the second text is expected twice.
  EXPECT_EQ(
    nodes.trace.texts().filter(QStringLiteral("AuditLog::logMoveResource # failed to extract target info")).size(), 2);
}

// 25 rows paged by 10: the newest ten, then ten more, then five with no
// following page; each next page starts with the row the page before removed.
TEST_P(AuditLogStore, PagesOfTen)
{
  const QList<int32_t> ids = addLogouts(25);
  // Fatal, because the positions up to 24 are used below.
  ASSERT_EQ(ids.size(), 25);
  // Position 0 is the newest row and 24 the oldest, the order in which pages are delivered.
  QList<int32_t> newestFirst(ids.rbegin(), ids.rend());

  AuditLog::Pagination request;
  request.perPage = 10;
  const AuditLog::Response first = page(*audit, {}, request);
  EXPECT_EQ(idsOf(first), newestFirst.mid(0, 10));
  EXPECT_EQ(first.next.perPage, 10u);
  // The first page holds positions 0 to 9. The cursor is the id at position 10, the first row not
  // yet delivered, so no row is skipped or repeated.
  EXPECT_EQ(first.next.cursor, uint32_t(newestFirst[10]));
  // The next member is passed back unchanged as the request for the following page; it carries the
  // page size as well as the cursor.
  const AuditLog::Response second = page(*audit, {}, first.next);
  EXPECT_EQ(idsOf(second), newestFirst.mid(10, 10));
  EXPECT_EQ(second.next.cursor, uint32_t(newestFirst[20]));
  // Starts at position 20 with only five rows left, 20 to 24. As no row remains after them, the
  // response names no next page.
  const AuditLog::Response third = page(*audit, {}, second.next);
  EXPECT_EQ(idsOf(third), newestFirst.mid(20));
  EXPECT_FALSE(third.next.perPage || third.next.cursor);

  // An absent page size or cursor means no limit on that side; more tells whether a following page
  // must be announced.
  struct Row
  {
    const char* name;
    std::optional<uint32_t> perPage;
    std::optional<uint32_t> cursor;
    QList<int32_t> ids;
    bool more;
  };
  // A full page alone doesn't mean more rows: 25 of 25 has no next page, while 24 of 25 has one.
  // The largest size is a case of its own because one more than 4294967295 wraps to 0 in 32 bits.
  // A cursor at position 5 with size 3 gives positions 5, 6 and 7. A cursor above every id starts
  // at the newest row, and one below every id gives nothing.
  const Row rows[] = {
    {"no pagination", std::nullopt, std::nullopt, newestFirst, false},
    {"exactly one full page", 25, std::nullopt, newestFirst, false},
    {"one row fewer than the rows", 24, std::nullopt, newestFirst.mid(0, 24), true},
    {"the largest page size", std::numeric_limits<uint32_t>::max(), std::nullopt, newestFirst, false},
    {"inclusive cursor", 3, uint32_t(newestFirst[5]), newestFirst.mid(5, 3), true},
    {"cursor above every id", std::nullopt, uint32_t(newestFirst[0] + 100), newestFirst, false},
    {"cursor at the oldest row", 10, uint32_t(newestFirst[24]), newestFirst.mid(24), false},
    {"cursor below every id", 10, uint32_t(newestFirst[24] - 1), {}, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const AuditLog::Response response = page(*audit, {}, AuditLog::Pagination{row.perPage, row.cursor});
    EXPECT_EQ(idsOf(response), row.ids);
    // Cursor and page size are announced together or not at all, so a caller may test either one.
    EXPECT_EQ(bool(response.next.cursor), row.more);
    EXPECT_EQ(bool(response.next.perPage), row.more);
  }
}

// A page size of 0 is refused instead of giving an empty page that repeats.
TEST_P(AuditLogStore, PageSizeZeroIsRefused)
{
  // Rows are present, so the refusal can't be put down to an empty table.
  addLogouts(2);
  auto future = audit->select({}, AuditLog::Pagination{0u, std::nullopt});
  // The future is complete at once, without any wait for the database thread.
  ASSERT_TRUE(future.isReady());
  ASSERT_TRUE(future.hasException());
  // get_exception gives null for an exception of another type, so this checks the type and not
  // just that something failed.
  EXPECT_TRUE(future.result().exception().get_exception<std::invalid_argument>());
}

// Each filter, alone and together with a cursor.
TEST_P(AuditLogStore, Filters)
{
  // Two seconds of slack on each side keep the five events within the bounds even if the stored
  // times are rounded.
  const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-2);
  // The events come back newest first: all[0] is the logout, all[1] the deleted canvas, all[2] the
  // new group, all[3] the login failure and all[4] the login.
  audit->logLogin("::1", ann(), LoginMethod::Password);
  audit->logLoginFailure("::1", LoginMethod::Password, QString());
  audit->logCreateGroup(acting(), Group{1002, QStringLiteral("Staff"), QString()});
  // The canvas has the same id text as Ann's user id, so a filter on the target id alone finds
  // both this row and her login; the type is needed to tell them apart.
  audit->logDeleteResource(acting(), CanvasOrFolder::Canvas, QStringLiteral("1000"));
  audit->logLogout(acting(), 1001);
  const QList<int32_t> all = idsOf(page(*audit, {}, {}));
  ASSERT_EQ(all.size(), 5);
  const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(2);

  struct Row
  {
    const char* name;
    AuditLog::Query query;
    std::optional<uint32_t> cursor;
    QList<int32_t> ids;
  };
  AuditLog::Query byAuthor;
  byAuthor.authorId = 1000;
  AuditLog::Query byUserTarget;
  byUserTarget.targetType = AuditEntryTarget::Type::User;
  AuditLog::Query byTargetId;
  byTargetId.targetId = QStringLiteral("1000");
  // Starts from the target id filter, so the two conditions must hold together.
  AuditLog::Query byBoth = byTargetId;
  byBoth.targetType = AuditEntryTarget::Type::Canvas;
  AuditLog::Query inTime;
  inTime.createdAfter = before;
  inTime.createdBefore = after;
  AuditLog::Query tooLate;
  tooLate.createdAfter = after;
  AuditLog::Query tooEarly;
  tooEarly.createdBefore = before;
  // The same instant as before but in the process's zone. It must find the same rows, so the bound
  // has to be compared as an instant and not as local text.
  AuditLog::Query inLocalTime;
  inLocalTime.createdAfter = before.toLocalTime();
  // The author filter leaves out all[3], since a failed login has no author. With the cursor at
  // all[1] the newer all[0] drops out as well, and all[1] itself stays because the cursor is
  // inclusive.
  const Row rows[] = {
    {"author", byAuthor, std::nullopt, {all[0], all[1], all[2], all[4]}},
    {"author below a cursor", byAuthor, uint32_t(all[1]), {all[1], all[2], all[4]}},
    {"user targets", byUserTarget, std::nullopt, {all[0], all[3], all[4]}},
    {"target id", byTargetId, std::nullopt, {all[1], all[4]}},
    {"target id and type", byBoth, std::nullopt, {all[1]}},
    {"within the time", inTime, std::nullopt, all},
    {"after the time", tooLate, std::nullopt, {}},
    {"before the time", tooEarly, std::nullopt, {}},
    {"bound in local time", inLocalTime, std::nullopt, all},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    // No page size is given, so the cursor works purely as an upper bound on the id.
    EXPECT_EQ(idsOf(page(*audit, row.query, AuditLog::Pagination{std::nullopt, row.cursor})), row.ids);
  }
}

// A write task refers to nothing of the audit log and holds no reference
// to the connection: the rows are written after the object is gone.
TEST_P(AuditLogStore, WriteTasksOutliveTheAuditLog)
{
  // Both start at 0, so an acquire blocks until the other side releases. One holds the database
  // thread, the other tells the test that it is being held.
  std::binary_semaphore release(0);
  std::binary_semaphore started(0);
  // Occupies the database thread, so the writes posted after it stay in the queue until the test
  // lets go.
  db.connection()->add([&] {
    started.release();
    release.acquire();
  });
  // Waits until the blocking task is really running, so the reference count taken next is not
  // disturbed by the task being picked up.
  started.acquire();
  const long references = db.connection().use_count();
  audit->logLogout(acting(), 1);
  audit->logLogout(acting(), 2);
  // Two writes are waiting and the count has not moved, so neither holds the connection. The
  // checks up to the release are not fatal, as an early return would leave the database thread
  // blocked on a semaphore that is gone.
  EXPECT_EQ(db.connection().use_count(), references);
  audit.reset();
  // Exactly one reference disappears, the audit log's own, while both writes are still waiting.
  EXPECT_EQ(db.connection().use_count(), references - 1);
  // The writes run only now, when nothing of the audit log is left for them to use.
  release.release();
  EXPECT_EQ(rowsOf(db), QStringList({QStringLiteral("Logout | user | 1 | 1000 | 10.0.0.7 | {}"),
                                     QStringLiteral("Logout | user | 2 | 1000 | 10.0.0.7 | {}")}));
}

// A failed write is logged with its statement and lost; a failed read fails
// the future with "SQL query failed".
TEST_P(AuditLogStore, FailedStatements)
{
  // With the table gone, both the insert and the select must fail. An empty result means that the
  // DROP itself worked.
  ASSERT_EQ(db.exec(QStringLiteral("DROP TABLE audit_logs")), QString());
  // The call gives no sign of failure to its caller; the log message checked below is the only
  // trace.
  audit->logLogout(acting(), 1);
  // Posted after the write, so once this future is complete the write's failure has been logged
  // too.
  auto future = audit->select({}, {});
  // wait leaves the exception in the future, where it can be examined; get would throw it here.
  future.wait(std::chrono::seconds(60));
  ASSERT_TRUE(future.hasException());
  EXPECT_EQ(future.result().exception().what(), std::string("SQL query failed"));
  // The statement is logged with its placeholders, so the values of the lost event are not in this
  // text.
  EXPECT_TRUE(nodes.trace.contains(QStringLiteral(
    "# Failed to execute SQL query 'INSERT INTO audit_logs (target_type, target_id, ip_address, user_id, "
    "action, details) VALUES (?, ?, ?, ?, ?, ?)'")));
  EXPECT_TRUE(nodes.trace.contains(QStringLiteral("# Failed to execute SQL query 'SELECT id, created, target_type")));
}

INSTANTIATE_TEST_SUITE_P(Stores, AuditLogStore, ::testing::Values(AccountStore::Postgres, AccountStore::Sqlite),
                         [](const auto& info) { return std::string(TandelTest::accountStoreName(info.param)); });

// Without a connection an event is dropped with an error, and a read fails.
TEST(AuditLog, WithoutConnection)
{
  TandelTest::LogCapture log;
  // A null connection is accepted at construction and matters only when an event is recorded or
  // read.
  const AuditLog audit(nullptr);
  audit.logLogout(acting(), 1);
  // Checked before the select is called, so the list can hold only the error of the dropped
  // logout.
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
            QStringList{QStringLiteral("AuditLog::log # database connection is not available")});
  auto future = audit.select({}, {});
  // Without a connection there is no database thread to complete the future later, so it must come
  // back already failed.
  ASSERT_TRUE(future.isReady());
  EXPECT_TRUE(future.hasException());
}

// The JSON form of one event, byte for byte, and of an event without author,
// target id or details.
TEST(AuditLog, EventJson)
{
  AuditLogEvent event;
  event.id = 7;
  event.authorId = 1000;
  event.ipAddress = "127.0.0.1";
  event.created = QDateTime(QDate(2024, 2, 29), QTime(10, 11, 12, 345), Qt::UTC);
  event.target = AuditEntryTarget{AuditEntryTarget::Type::User, QStringLiteral("1000")};
  event.action = QStringLiteral("Login");
  event.details = QStringLiteral("{\"method\":\"password\"}");
  // The details are a JSON text inside a string, so their quotes are escaped and they do not
  // become a nested object. The time keeps its milliseconds and ends in Z.
  EXPECT_EQ(QJsonDocument(event.toJson()).toJson(QJsonDocument::Compact),
            QByteArray("{\"action\":\"Login\",\"author_id\":1000,\"created_at\":\"2024-02-29T10:11:12.345Z\","
                       "\"details\":\"{\\\"method\\\":\\\"password\\\"}\",\"id\":7,\"ip_address\":\"127.0.0.1\","
                       "\"target_id\":\"1000\",\"target_type\":\"user\"}"));

  AuditLogEvent bare;
  bare.id = 8;
  // Midnight on 1 March at one hour ahead of UTC is 23:00 on 29 February in UTC, so the conversion
  // changes the day and the month.
  bare.created = QDateTime(QDate(2024, 3, 1), QTime(0, 0), Qt::OffsetFromUTC, 3600);
  bare.target.type = AuditEntryTarget::Type::User;
  bare.action = QStringLiteral("Login failed");
  bare.details = QStringLiteral("{}");
  // The missing author and target id become null, but the missing address becomes an empty text.
  // Every key is present in both forms.
  EXPECT_EQ(QJsonDocument(bare.toJson()).toJson(QJsonDocument::Compact),
            QByteArray("{\"action\":\"Login failed\",\"author_id\":null,\"created_at\":\"2024-02-29T23:00:00.000Z\","
                       "\"details\":\"{}\",\"id\":8,\"ip_address\":\"\",\"target_id\":null,\"target_type\":\"user\"}"));
}

// The target types' texts both ways.
TEST(AuditLog, TargetTypes)
{
  using Type = AuditEntryTarget::Type;
  struct Row
  {
    Type type;
    const char* text;
  };
  // Each row is checked in both directions, so a text changed on one side only would fail.
  for (const Row& row : {Row{Type::None, "none"}, Row{Type::User, "user"}, Row{Type::Group, "group"},
                         Row{Type::Canvas, "canvas"}, Row{Type::Folder, "folder"}, Row{Type::Server, "server"}})
  {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(AuditEntryTarget::toString(row.type), QString::fromLatin1(row.text));
    EXPECT_EQ(AuditEntryTarget::parseType(QString::fromLatin1(row.text)), row.type);
  }
  // A value that is none of the six types gives an empty text.
  EXPECT_EQ(AuditEntryTarget::toString(static_cast<Type>(6)), QString());
  // Parsing wants the exact text: another letter case, a longer word or a leading space all fall
  // back to None. The result for "none" is the same, so a caller can't tell an unknown text from
  // it.
  for (const char* text : {"none", "User", "", "users", " user"})
  {
    SCOPED_TRACE(text);
    EXPECT_EQ(AuditEntryTarget::parseType(QString::fromLatin1(text)), Type::None);
  }
}

// The ordering of queries: author first, absent before present, then the
// times, the target id and the type.
TEST(AuditLog, QueryOrdering)
{
  const QDateTime t1 = QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
  // Builds a query that differs from an empty one only in what the given function sets, so each
  // case below shows the effect of a single field or pair.
  const auto with = [](const std::function<void(AuditLog::Query&)>& set) {
    AuditLog::Query query;
    set(query);
    return query;
  };
  struct Row
  {
    const char* name;
    AuditLog::Query a;
    AuditLog::Query b;
    // The expected result of a < b alone; where the reverse matters, it has a row of its own.
    bool less;
  };
  // Times compare as instants: t1 moved to a zone one hour ahead reads 01:00 but is the same
  // moment, so neither is less, and adding one second makes it later. The target id compares by
  // code unit, so "B" (66) comes before "a" (97), unlike in a dictionary. Equal queries must give
  // false, as a strict ordering requires.
  const Row rows[] = {
    {"equal empty", {}, {}, false},
    {"absent author first", {}, with([](auto& q) { q.authorId = 5; }), true},
    {"present author after absent", with([](auto& q) { q.authorId = 5; }), {}, false},
    {"author by value", with([](auto& q) { q.authorId = 4; }), with([](auto& q) { q.authorId = 5; }), true},
    {"author decides before type", with([](auto& q) { q.authorId = 4, q.targetType = AuditEntryTarget::Type::Server; }),
     with([](auto& q) { q.authorId = 5, q.targetType = AuditEntryTarget::Type::User; }), true},
    {"created after by instant", with([&](auto& q) { q.createdAfter = t1; }),
     with([&](auto& q) { q.createdAfter = t1.toOffsetFromUtc(3600).addSecs(1); }), true},
    {"same instant in another zone", with([&](auto& q) { q.createdAfter = t1; }),
     with([&](auto& q) { q.createdAfter = t1.toOffsetFromUtc(3600); }), false},
    {"created before", with([&](auto& q) { q.createdBefore = t1; }),
     with([&](auto& q) { q.createdBefore = t1.addSecs(1); }), true},
    {"target id by code units", with([](auto& q) { q.targetId = QStringLiteral("B"); }),
     with([](auto& q) { q.targetId = QStringLiteral("a"); }), true},
    {"only the type differs", with([](auto& q) { q.targetType = AuditEntryTarget::Type::User; }),
     with([](auto& q) { q.targetType = AuditEntryTarget::Type::Group; }), true},
    {"type reversed", with([](auto& q) { q.targetType = AuditEntryTarget::Type::Group; }),
     with([](auto& q) { q.targetType = AuditEntryTarget::Type::User; }), false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.a < row.b, row.less);
  }
}
