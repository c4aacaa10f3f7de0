// ServerIndexPermissionsTest.cpp - the explicit permissions that the folder tree
// gives and takes on a started server, in both storage modes: the entries of
// trash, templates and guest folders, what a trash folder does to what is
// dropped into it, the "permission-overrides" mirror (its bytes, live to a
// subscriber on a loopback socket for the nodes that subscriber may see,
// never stored), and the permissions of canvases recovered into
// "Lost & Found" or moved in by a merge.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/SqlRowsTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QtEndian>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  constexpr int AllUsers = 1;

  /// The byte form of "permission-overrides", written out by hand: the flag,
  /// the two counts, then (id, level) pairs, 32-bit little-endian each.
  QByteArray mirrorBytes(bool editorsCanShare, const QList<QPair<int, int>>& users,
                         const QList<QPair<int, int>>& groups)
  {
    QByteArray bytes;
    const auto word = [&bytes](int32_t value) {
      char raw[4];
      qToLittleEndian<qint32>(value, raw);
      bytes.append(raw, 4);
    };
    word(editorsCanShare ? 1 : 0);
    word(int32_t(users.size()));
    word(int32_t(groups.size()));
    for (const auto& [id, level] : users)
    {
      word(id);
      word(level);
    }
    for (const auto& [id, level] : groups)
    {
      word(id);
      word(level);
    }
    return bytes;
  }

  /// The node's mirror bytes; "missing" when it has none.
  QByteArray mirrorOf(const ServerNode& node)
  {
    const auto attribute = node.childAttribute("permission-overrides");
    const ServerAttributeSimple* simple = attribute ? attribute->asSimpleAttribute() : nullptr;
    return simple ? simple->serializedValue() : QByteArray("missing");
  }

  class ServerIndexPermissionsTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    ServerIndexPermissionsTest() : f(GetParam())
    {
      f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    void SetUp() override { restart(); }

    void restart()
    {
      if (f.server)
      {
        settleWrites();
        auto flushed = f.server->whenStorageFlushed();
        ASSERT_TRUE(f.settle(flushed));
      }
      f.dropClients();
      f.server.reset();
      ASSERT_TRUE(f.start());
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      auto listed = users().listUsers();
      ASSERT_TRUE(f.settle(listed));
      f.processEvents();
    }

    void settleWrites()
    {
      auto written = pm().whenWritten();
      ASSERT_TRUE(f.settle(written));
      f.processEvents();
    }

    ServerIndex& index() const { return *f.server->serverIndex(); }
    UserManager& users() const { return *f.server->userManager(); }
    PermissionManager& pm() const { return *f.server->permissionManager(); }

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

    static ActingUser acting(const User& user) { return ActingUser(user, QByteArray("127.0.0.1")); }

    std::shared_ptr<ServerDocument> addCanvasDocument(const QString& name)
    {
      return TandelTest::addCanvasDocument(f, name);
    }

    std::shared_ptr<ServerNode> addEntry(const QString& name, int owner, const std::shared_ptr<ServerNode>& folder)
    {
      return addCanvasEntry(f, name, owner, folder);
    }

    std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QString& title, int owner)
    {
      auto folder = ServerIndex::makeFolderNode(*index().document(), QByteArray(), title, owner);
      parent->addChildNode(folder, true);
      return folder;
    }

    /// The cached entries of a node, "user <id> <level>" / "group ...".
    QStringList cached(const QByteArray& guid) const
    {
      const AccessControlList acl = pm().permissionOverrides(guid);
      QStringList rows;
      for (const auto& [id, entry] : acl.users)
        rows << QStringLiteral("user %1 %2").arg(id).arg(permissionToStr(entry.permission));
      for (const auto& [id, entry] : acl.groups)
        rows << QStringLiteral("group %1 %2").arg(id).arg(permissionToStr(entry.permission));
      return rows;
    }

    /// The stored rows of a node in the same form.
    QStringList stored(const QByteArray& guid)
    {
      settleWrites();
      const QString text = QString::fromUtf8(guid);
      QStringList rows;
      for (const QString& row :
           rowsOf(*f.server, QStringLiteral("SELECT user_id, permission FROM user_permissions WHERE "
                                            "server_index_node_id = '%1' ORDER BY user_id")
                               .arg(text)))
        rows << QStringLiteral("user ") + row;
      for (const QString& row :
           rowsOf(*f.server, QStringLiteral("SELECT group_id, permission FROM group_permissions WHERE "
                                            "server_index_node_id = '%1' ORDER BY group_id")
                               .arg(text)))
        rows << QStringLiteral("group ") + row;
      return rows;
    }

    ServerFixture f;
  };
} // namespace

// The trash folder of a new user hides it from "All Users", the templates
// folder lets them edit, the guest's home folder is everybody's; the entries
// are stored rows that a restart reads back, and they decide: a share of a
// home folder with everybody stops at its trash folder.
TEST_P(ServerIndexPermissionsTest, SpecialFoldersCarryTheirGroupEntries)
{
  const User owner = makeUser(QStringLiteral("Home Owner"));
  const User other = makeUser(QStringLiteral("Other User"));
  ASSERT_TRUE(std::any_of(other.groups.begin(), other.groups.end(), [](const Group& g) { return g.id == AllUsers; }));
  const auto home = index().homeFolder(owner.id);
  const auto trash = index().trashFolder(owner.id);
  const auto templates = index().templatesFolder();
  const auto guestHome = index().homeFolder(UserManager::guestUserId());
  ASSERT_TRUE(home && trash && templates && guestHome);

  struct Row
  {
    const char* name;
    std::shared_ptr<ServerNode> folder;
    QStringList entries;
  };
  Row rows[] = {
    {"home", home, {}},
    {"trash", trash, {"group 1 None"}},
    {"templates", templates, {"group 1 Edit"}},
    {"guest home", guestHome, {"group 1 Edit"}},
    {"guest trash", index().trashFolder(UserManager::guestUserId()), {"group 1 None"}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.folder);
    EXPECT_EQ(cached(row.folder->guid()), row.entries);
    EXPECT_EQ(stored(row.folder->guid()), row.entries);
  }
  EXPECT_TRUE(pm().editorsCanShare(*guestHome));

  ASSERT_TRUE(pm().setGroupPermissionOverride(AllUsers, home, Permission::View));
  rows[0].entries = QStringList{"group 1 View"};
  EXPECT_TRUE(pm().hasPermission(acting(other), Permission::View, *home, nullptr));
  EXPECT_FALSE(pm().hasPermission(acting(other), Permission::View, *trash, nullptr));
  EXPECT_TRUE(pm().hasPermission(acting(owner), Permission::Edit, *trash, nullptr));
  EXPECT_TRUE(pm().isAllowed(acting(other), FolderAction::CreateCanvas, *templates));
  EXPECT_TRUE(pm().isAllowed(acting(other), FolderAction::CreateCanvas, *guestHome));
  EXPECT_FALSE(pm().isAllowed(acting(other), FolderAction::CreateCanvas, *home));

  restart();
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cached(row.folder->guid()), row.entries) << "read back after a restart, not made again";
    EXPECT_EQ(stored(row.folder->guid()), row.entries);
  }
}

// What is dropped straight into a trash folder becomes the trash owner's,
// with everything below it, and loses every explicit entry (cache, rows and
// mirror, also after a restart); what is put into a folder inside the trash
// keeps its owner and entries.
TEST_P(ServerIndexPermissionsTest, TrashTakesOverWhatIsDroppedIn)
{
  const User owner = makeUser(QStringLiteral("Trash Owner"));
  const User helper = makeUser(QStringLiteral("Helper"));
  const auto home = index().homeFolder(owner.id);
  const auto trash = index().trashFolder(owner.id);
  ASSERT_TRUE(home && trash);

  const auto project = addFolder(home, QStringLiteral("Project"), owner.id);
  const auto inner = addFolder(project, QStringLiteral("Inner"), helper.id);
  const auto canvas = addEntry(QStringLiteral("Helper's canvas"), helper.id, project);
  const auto deep = addEntry(QStringLiteral("Deep"), helper.id, inner);
  ASSERT_TRUE(canvas && deep);
  ASSERT_TRUE(pm().setUserPermissionOverride(helper.id, project, Permission::Edit));
  ASSERT_TRUE(pm().setGroupPermissionOverride(AllUsers, canvas, Permission::View));
  ASSERT_TRUE(pm().setUserPermissionOverride(owner.id, inner, Permission::View));
  ASSERT_TRUE(pm().setEditorsCanShare(false, deep));

  const auto sub = addFolder(trash, QStringLiteral("Sorted"), owner.id);
  const auto kept = addEntry(QStringLiteral("Kept"), helper.id, home);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(pm().setUserPermissionOverride(owner.id, kept, Permission::Edit));

  project->changeParentNode(trash);
  kept->changeParentNode(sub);

  struct Row
  {
    const char* name;
    std::shared_ptr<ServerNode> node;
    int owner;
    QStringList entries;
    QByteArray mirror;
  };
  const Row rows[] = {
    {"dropped folder", project, owner.id, {}, mirrorBytes(true, {}, {})},
    {"folder below it", inner, owner.id, {}, mirrorBytes(true, {}, {})},
    {"canvas below it", canvas, owner.id, {}, mirrorBytes(true, {}, {})},
    {"canvas two below", deep, owner.id, {}, mirrorBytes(false, {}, {})},
    {"into a trash subfolder",
     kept,
     helper.id,
     {QStringLiteral("user %1 Edit").arg(owner.id)},
     mirrorBytes(true, {{owner.id, 2}}, {})},
  };
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const Row& row : rows)
    {
      SCOPED_TRACE(row.name);
      const auto node = index().findNodeByGuid(row.node->guid());
      ASSERT_TRUE(node);
      EXPECT_EQ(node->intAttributeValue("owner"), row.owner);
      EXPECT_EQ(cached(node->guid()), row.entries);
      EXPECT_EQ(stored(node->guid()), row.entries);
      EXPECT_EQ(mirrorOf(*node).toHex(), row.mirror.toHex());
    }
  };
  check("moved");
  restart();
  check("after a restart");
}

// A user who is deleted leaves the permission tree: the canvas the user
// owned in another user's folder is gone, the folder the user owned there
// is the system user's, and every mirror that listed the user's entries
// lists them no more.
TEST_P(ServerIndexPermissionsTest, DeletedUserLeavesOwnersAndMirrors)
{
  const User staying = makeUser(QStringLiteral("Staying"));
  const User leaving = makeUser(QStringLiteral("Leaving"));
  const auto home = index().homeFolder(staying.id);
  const auto shared = addFolder(home, QStringLiteral("Shared"), leaving.id);
  const auto others = addEntry(QStringLiteral("Staying's"), staying.id, shared);
  ASSERT_TRUE(others);
  ASSERT_TRUE(pm().setUserPermissionOverride(leaving.id, home, Permission::Edit));
  ASSERT_TRUE(pm().setUserPermissionOverride(leaving.id, others, Permission::View));
  ASSERT_EQ(mirrorOf(*home).toHex(), mirrorBytes(true, {{leaving.id, 2}}, {}).toHex());
  int changesOfShared = 0;
  auto token = std::make_shared<int>(0);
  pm().permissionsChanged.addListener(std::weak_ptr<int>(token), [&](std::shared_ptr<ServerNode> node) {
    if (node == shared)
      ++changesOfShared;
  });

  (void)await(users().deleteUser(leaving.id));
  ASSERT_TRUE(f.waitUntil([&] { return mirrorOf(*home) == mirrorBytes(true, {}, {}); }))
    << mirrorOf(*home).toHex().constData();
  EXPECT_EQ(mirrorOf(*others).toHex(), mirrorBytes(true, {}, {}).toHex());
  EXPECT_EQ(shared->intAttributeValue("owner"), UserManager::systemUserId());
  EXPECT_EQ(changesOfShared, 1) << "the new owner is a permission change";
}

// The mirror holds a node's explicit entries and flag in the attribute's
// byte form, follows every change at once, is marked not to be stored and is
// found in no stored file; a restart rebuilds it from the stored rows.
TEST_P(ServerIndexPermissionsTest, MirrorFollowsChangesAndIsNeverStored)
{
  const User owner = makeUser(QStringLiteral("Mirror Owner"));
  const User reader = makeUser(QStringLiteral("Reader"));
  const auto home = index().homeFolder(owner.id);
  const auto entry = addEntry(QStringLiteral("Mirrored"), owner.id, home);
  ASSERT_TRUE(entry);
  EXPECT_EQ(mirrorOf(*entry).toHex(), mirrorBytes(true, {}, {}).toHex()) << "made with the node";
  EXPECT_EQ(mirrorOf(*index().rootFolder()).toHex(), mirrorBytes(true, {}, {}).toHex());
  EXPECT_FALSE(entry->childAttribute("permission-overrides")->isPersistent());

  struct Step
  {
    const char* name;
    std::function<void()> change;
    QByteArray bytes;
  };
  const Step steps[] = {
    {"user entry", [&] { pm().setUserPermissionOverride(reader.id, entry, Permission::View); },
     mirrorBytes(true, {{reader.id, 1}}, {})},
    {"group entry", [&] { pm().setGroupPermissionOverride(AllUsers, entry, Permission::Nobody); },
     mirrorBytes(true, {{reader.id, 1}}, {{AllUsers, 4}})},
    {"flag", [&] { pm().setEditorsCanShare(false, entry); }, mirrorBytes(false, {{reader.id, 1}}, {{AllUsers, 4}})},
    {"changed entry", [&] { pm().setUserPermissionOverride(reader.id, entry, Permission::Edit); },
     mirrorBytes(false, {{reader.id, 2}}, {{AllUsers, 4}})},
    {"cleared group", [&] { pm().clearGroupPermissionOverride(AllUsers, entry); },
     mirrorBytes(false, {{reader.id, 2}}, {})},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(mirrorOf(*entry).toHex(), step.bytes.toHex());
  }

  ASSERT_TRUE(f.flushStorage());
  if (GetParam() == ServerStorage::Files)
  {
    // The store may be compacting its journal into a new file meanwhile: a
    // pass over the folder that ran beside a compaction can miss a file that
    // was renamed or removed during it, so the folder is read until one pass
    // finds the entry.
    QByteArray storedBytes;
    const auto readStore = [&] {
      storedBytes.clear();
      QDirIterator files(f.settings.jsonStorageRootDir(), QDir::Files, QDirIterator::Subdirectories);
      while (files.hasNext())
      {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
          storedBytes += file.readAll();
      }
      return storedBytes.contains(entry->guid());
    };
    ASSERT_TRUE(f.waitUntil(readStore)) << "the entry itself is stored";
    EXPECT_FALSE(storedBytes.contains("permission-overrides"));
    EXPECT_FALSE(storedBytes.contains("permission_overrides"));
  }
  else
  {
    EXPECT_EQ(rowsOf(*f.server, QStringLiteral("SELECT count(*) FROM information_schema.columns WHERE column_name = "
                                               "'permission_overrides'")),
              QStringList{"0"});
  }
  const QByteArray guid = entry->guid();
  restart();
  const auto again = index().findNodeByGuid(guid);
  ASSERT_TRUE(again);
  EXPECT_EQ(mirrorOf(*again).toHex(), mirrorBytes(false, {{reader.id, 2}}, {}).toHex());
}

// A guest client subscribed over a loopback socket gets the mirror with the
// nodes it may see and each change of it at once; a change of a node it may
// not see never reaches it.
TEST_P(ServerIndexPermissionsTest, SubscriberSeesTheMirrorsOfWhatItMaySee)
{
  const User owner = makeUser(QStringLiteral("Private Owner"));
  const auto privateFolder = addFolder(index().homeFolder(owner.id), QStringLiteral("Private"), owner.id);
  const auto guestHome = index().homeFolder(UserManager::guestUserId());
  const auto guestCanvas = addEntry(QStringLiteral("Guest canvas"), UserManager::guestUserId(), guestHome);
  ASSERT_TRUE(guestCanvas);

  QStringList lines;
  // A guest that knows the folder tree's data model (the index's folders
  // and entries are only sent to such clients).
  auto made = std::make_unique<RawEngine::Client>();
  RawEngine::Client* client = made.get();
  f.clients.push_back(std::move(made));
  ASSERT_TRUE(client->connectTo(f.port()));
  client->onStream(2, [&](const QByteArray& bundle) { lines << DocConnTest::decodeNodeSync(bundle); });
  ASSERT_TRUE(client->send(0, RawEngine::initKey(RawEngine::sharedInitKey()) + RawEngine::connect({"3.2.0"})));
  ASSERT_TRUE(client->waitFor(MESSAGE_HAND_SHAKE_CONNECT_RESPONSE));
  ASSERT_TRUE(client->waitFor(MESSAGE_HAND_SHAKE_SET_CONNECTION_ID));
  ASSERT_TRUE(client->send(0, RawEngine::migrationsList({{"fabrel", 1}, {"server_indexes", 1}})));
  ASSERT_TRUE(client->send(0, RawEngine::credentials(QByteArray(), QByteArray())));
  const auto answer = client->waitFor(MESSAGE_HAND_SHAKE_CREDENTIALS_RESPONSE);
  ASSERT_TRUE(answer && answer->result == 0);
  ASSERT_TRUE(client->send(8, DocHandlerTest::subscribe(index().document()->documentId(), 41)));
  ASSERT_TRUE(f.waitUntil([&] { return lines.contains(QStringLiteral("doc-end")); })) << lines.join('\n').toStdString();

  // The write ids of the canvas entry and of its mirror, from the introductions.
  const QString nodeLine = lines.filter(QStringLiteral("node ") + QString::fromUtf8(guestCanvas->guid())).value(0);
  ASSERT_FALSE(nodeLine.isEmpty()) << lines.join('\n').toStdString();
  const QString nodeWrite = nodeLine.section(' ', 2, 2).mid(1);
  const QStringList mirrorIntro =
    lines.filter(QStringLiteral(" h%1 %2 permission-overrides ").arg(nodeWrite).arg(16777215));
  ASSERT_EQ(mirrorIntro.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(mirrorIntro.front().endsWith(QString::fromLatin1(mirrorBytes(true, {}, {}).toHex())));
  const QString mirrorWrite = mirrorIntro.front().section(' ', 1, 1);
  EXPECT_TRUE(lines.filter(QString::fromUtf8(privateFolder->guid())).isEmpty());

  ASSERT_TRUE(pm().setUserPermissionOverride(owner.id, privateFolder, Permission::View));
  ASSERT_TRUE(pm().setUserPermissionOverride(owner.id, guestCanvas, Permission::Edit));
  const QString expected =
    QStringLiteral("set %1 %2").arg(mirrorWrite, QString::fromLatin1(mirrorBytes(true, {{owner.id, 2}}, {}).toHex()));
  ASSERT_TRUE(f.waitUntil([&] { return lines.contains(expected); })) << lines.join('\n').toStdString();
  // Changes reach the client in order: the earlier one of the hidden folder
  // would have come first, introducing the folder (by its guid) to carry it.
  EXPECT_TRUE(lines.filter(QString::fromUtf8(privateFolder->guid())).isEmpty()) << lines.join('\n').toStdString();
  // Every mirror introduced with the document is the root's, the guest's
  // own folders' and entry's or the templates folder's (none carries a user
  // entry). A rights change may introduce the changed node again, with its
  // attributes; only the guest's entry changed here that it may see.
  const qsizetype documentEnd = lines.indexOf(QStringLiteral("doc-end"));
  const QStringList introduced = lines.mid(0, documentEnd).filter(QStringLiteral(" permission-overrides "));
  for (const QString& later : lines.mid(documentEnd).filter(QStringLiteral(" permission-overrides ")))
    EXPECT_EQ(later.section(' ', 1, 1), mirrorWrite) << later.toStdString();
  const QStringList allowed = {QString::fromLatin1(mirrorBytes(true, {}, {}).toHex()),
                               QString::fromLatin1(mirrorBytes(true, {}, {{AllUsers, 2}}).toHex()),
                               QString::fromLatin1(mirrorBytes(true, {}, {{AllUsers, 0}}).toHex())};
  EXPECT_EQ(introduced.size(), 5) << introduced.join('\n').toStdString();
  EXPECT_TRUE(std::all_of(introduced.begin(), introduced.end(),
                          [&](const QString& line) { return allowed.contains(line.section(' ', -1)); }))
    << "only the mirrors of the guest's own folders and of the root";
}

// A canvas that lost its entry is recovered under "Lost & Found", owned by
// the system user; the folder and the entry are hidden from "All Users".
TEST_P(ServerIndexPermissionsTest, LostAndFoundIsHiddenFromAllUsers)
{
  const User user = makeUser(QStringLiteral("Finder"));
  const auto canvas = addCanvasDocument(QStringLiteral("Detached"));
  const QByteArray id = canvas->documentId();
  ASSERT_FALSE(index().findNodeForCanvas(id));
  restart();
  const auto entry = index().findNodeForCanvas(id);
  ASSERT_TRUE(entry);
  const auto folder = entry->parent()->shared_from_this();
  EXPECT_EQ(folder->stringAttributeValue("folder-name"), QStringLiteral("Lost & Found"));
  EXPECT_EQ(entry->intAttributeValue("owner"), UserManager::systemUserId());
  for (const auto& node : {folder, entry})
  {
    EXPECT_EQ(cached(node->guid()), QStringList{"group 1 None"});
    EXPECT_EQ(stored(node->guid()), QStringList{"group 1 None"});
    EXPECT_EQ(mirrorOf(*node).toHex(), mirrorBytes(true, {}, {{AllUsers, 0}}).toHex());
  }
  EXPECT_FALSE(pm().isNodeVisibleToUser(acting(user), *entry));
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerIndexPermissionsTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });

// Copying gives the target exactly the source's explicit entries and flag,
// replacing what it held, with one row per entry.
TEST(ServerIndexCopyPermissions, TargetTakesTheSourceEntries)
{
  ServerFixture f(ServerStorage::Files);
  f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                      QStringLiteral(";wideshare:server"));
  ASSERT_TRUE(f.start());
  auto ready = f.server->serverIndex()->whenReady();
  ASSERT_TRUE(f.settle(ready));
  ServerIndex& index = *f.server->serverIndex();
  PermissionManager& pm = *f.server->permissionManager();
  const auto root = index.rootFolder();
  auto source = ServerIndex::makeFolderNode(*index.document(), QByteArray(), QStringLiteral("Source"), 1);
  auto target = ServerIndex::makeFolderNode(*index.document(), QByteArray(), QStringLiteral("Target"), 1);
  root->addChildNode(source, true);
  root->addChildNode(target, true);
  ASSERT_TRUE(pm.setUserPermissionOverride(UserManager::guestUserId(), source, Permission::Edit));
  ASSERT_TRUE(pm.setGroupPermissionOverride(AllUsers, source, Permission::View));
  ASSERT_TRUE(pm.setEditorsCanShare(false, source));
  ASSERT_TRUE(pm.setGroupPermissionOverride(AllUsers, target, Permission::Nobody));

  ServerIndex::copyPermissionOverrides(target, source, pm);
  EXPECT_EQ(mirrorOf(*target).toHex(), mirrorBytes(false, {{UserManager::guestUserId(), 2}}, {{AllUsers, 1}}).toHex());
  EXPECT_FALSE(pm.editorsCanShare(*target));
  auto written = pm.whenWritten();
  ASSERT_TRUE(f.settle(written));
  EXPECT_EQ(rowsOf(*f.server, QStringLiteral("SELECT 'user', user_id, permission FROM user_permissions WHERE "
                                             "server_index_node_id = '%1' UNION ALL SELECT 'group', group_id, "
                                             "permission FROM group_permissions WHERE server_index_node_id = '%1'")
                                .arg(QString::fromUtf8(target->guid()))),
            (QStringList{"user 100 Edit", "group 1 View"}));
}
