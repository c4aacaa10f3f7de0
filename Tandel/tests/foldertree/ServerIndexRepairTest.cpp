// ServerIndexRepairTest.cpp - the repairs a start makes to stored folder trees:
// an index from before home folders, canvases that lost their entries, two
// index documents of one server merged into one; and that a second start
// over a repaired store changes nothing.
#include "support/ServerTestSupport.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/PermissionManager.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Async/Promise.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <optional>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  QString fixtureRoot(const QString& name)
  {
    return QStringLiteral(TANDEL_SOURCE_DIR "/Tandel/tests/data/serverindex/") + name;
  }

  QByteArray canvasId(int n)
  {
    return QStringLiteral("c0000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')).toUtf8();
  }

  /// Every document file of the store ("<id>/document-*.json") by relative
  /// path.
  QMap<QString, QByteArray> storeFiles(const QString& root)
  {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, {QStringLiteral("document-*.json")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
      const QString path = it.next();
      QFile file(path);
      if (file.open(QIODevice::ReadOnly))
        files.insert(QDir(root).relativeFilePath(path), file.readAll());
    }
    return files;
  }

  /// The "folder-name"s from the top folder down to the entry's parent,
  /// joined by "/"; the root is "".
  QString folderPath(const ServerNode* entry)
  {
    QStringList names;
    for (const ServerNode* folder = entry ? entry->parent() : nullptr; folder && !folder->isRootNode();
         folder = folder->parent())
      names.prepend(folder->stringAttributeValue("folder-name").value_or(QStringLiteral("?")));
    return names.join(QLatin1Char('/'));
  }

  /// Runs one statement on the server's database thread; its error text, or
  /// empty.
  QString execOn(TandelServer& server, const QString& sql)
  {
    Async::Promise<QString> promise;
    auto future = promise.getFuture();
    SqlConnection* connection = server.sqlConnection().get();
    connection->add([connection, sql, promise = std::move(promise)]() mutable {
      QSqlQuery query(connection->db());
      promise.setValue(query.exec(sql) ? QString() : query.lastError().text());
    });
    return std::move(future).get(std::chrono::seconds(60));
  }

  /// The cached entries of a node, "user <id> <level>" / "group ...".
  QStringList entriesOf(const PermissionManager& permissions, const QByteArray& guid)
  {
    const AccessControlList acl = permissions.permissionOverrides(guid);
    QStringList rows;
    for (const auto& [id, entry] : acl.users)
      rows << QStringLiteral("user %1 %2").arg(id).arg(permissionToStr(entry.permission));
    for (const auto& [id, entry] : acl.groups)
      rows << QStringLiteral("group %1 %2").arg(id).arg(permissionToStr(entry.permission));
    return rows;
  }

  class ServerIndexRepairTest : public ::testing::Test
  {
  protected:
    ServerIndexRepairTest() : f(ServerStorage::Files)
    {
      f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    /// Copies the stored fixture into the server's store.
    void useFixture(const QString& name)
    {
      const QString target = f.settings.jsonStorageRootDir();
      QDir().mkpath(target);
      const QMap<QString, QByteArray> files = storeFiles(fixtureRoot(name));
      ASSERT_FALSE(files.isEmpty()) << name.toStdString();
      for (auto it = files.begin(); it != files.end(); ++it)
      {
        const QString path = QDir(target).filePath(it.key());
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(it.value());
      }
    }

    void startReady()
    {
      ASSERT_TRUE(f.start());
      ASSERT_NE(f.server->serverIndex(), nullptr);
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      ASSERT_TRUE(f.flushStorage());
    }

    /// Stops the server; the store holds the whole tree then.
    void stop()
    {
      ASSERT_TRUE(f.flushStorage());
      f.server.reset();
    }

    /// A second start over the store repairs nothing, and once stopped again
    /// the store holds the same bytes. The server runs again afterwards.
    void expectSecondStartChangesNothing()
    {
      stop();
      const QMap<QString, QByteArray> before = storeFiles(f.settings.jsonStorageRootDir());
      {
        LogCapture log;
        startReady();
        for (const char* repair : {"Creating a home folder", "Restoring", "Renamed", "Deleting", "Moving",
                                   "server-index documents", "Migrating"})
          EXPECT_TRUE(log.texts().filter(QString::fromLatin1(repair)).isEmpty()) << repair;
      }
      stop();
      const QMap<QString, QByteArray> after = storeFiles(f.settings.jsonStorageRootDir());
      EXPECT_EQ(after.keys(), before.keys());
      for (auto it = before.begin(); it != before.end(); ++it)
      {
        SCOPED_TRACE(it.key().toStdString());
        EXPECT_EQ(after.value(it.key()).toStdString(), it.value().toStdString());
      }
      startReady();
    }

    ServerIndex& index() { return *f.server->serverIndex(); }
    std::shared_ptr<ServerDocument> canvas(int n) { return f.server->documents()->findDocumentById(canvasId(n)); }
    std::shared_ptr<ServerNode> entry(int n) { return index().findNodeForCanvas(canvasId(n)); }

    ServerFixture f;
  };
} // namespace

// A first start on an index from before home folders gives the guest a home
// folder (with its trash), moves the guest's root items into it, gives every
// detached canvas an entry there (archived ones in the trash), moves a live
// password-protected canvas with its folder path under "Lost & Found" and
// clears its passwords, deletes archived password-protected canvases, and
// renames a root folder shown as "Templates" before making the templates
// folder. A second start changes nothing.
TEST_F(ServerIndexRepairTest, IndexFromBeforeHomeFolders)
{
  useFixture(QStringLiteral("old"));
  LogCapture log;
  startReady();
  EXPECT_TRUE(log.contains("Creating a home folder for the guest user and migrating all canvases to it"));
  EXPECT_TRUE(log.texts().filter("Restoring a detached").isEmpty()) << log.texts().join('\n').toStdString();
  EXPECT_TRUE(log.contains("Renamed /Tempalates to /Templates.old during creation of folder for canvas templates"));

  const auto root = index().rootFolder();
  const auto home = root->childNode("100");
  ASSERT_TRUE(home);
  EXPECT_EQ(ServerIndex::isHomeFolder(home.get()), 1);
  EXPECT_EQ(home->stringAttributeValue("folder-name"), QStringLiteral("Guest"));
  const auto trash = home->childNode("trash.100");
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->stringAttributeValue("folder-name"), QStringLiteral("Trash"));
  EXPECT_EQ(trash->intAttributeValue("owner"), 100);

  struct Row
  {
    int canvas;
    const char* path;
    std::optional<int> owner;
  };
  const Row rows[] = {
    {1, "Guest/Projects", 100},    // in a root folder of the guest, moved with it
    {2, "Lost & Found/Secret", 1}, // live and password-protected
    {4, "Guest", 100},             // detached
    {5, "Guest/Trash", 100},       // detached and archived
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.canvas);
    const auto found = entry(row.canvas);
    ASSERT_TRUE(found);
    EXPECT_EQ(folderPath(found.get()), QString::fromUtf8(row.path));
    EXPECT_EQ(found->intAttributeValue("owner"), row.owner);
  }
  EXPECT_FALSE(canvas(2)->passwords().password(DocumentPasswordMain).isDefined());
  EXPECT_FALSE(canvas(2)->passwords().password(DocumentPasswordAccess).isDefined());
  for (int deleted : {3, 6})
  {
    SCOPED_TRACE(deleted);
    EXPECT_FALSE(canvas(deleted));
    EXPECT_FALSE(entry(deleted));
    EXPECT_FALSE(QDir(f.settings.jsonStorageRootDir()).exists(QString::fromUtf8(canvasId(deleted))));
  }

  const auto templates = root->childNode("templates.1");
  ASSERT_TRUE(templates);
  EXPECT_TRUE(ServerIndex::isTemplatesFolder(templates.get()));
  EXPECT_EQ(templates->stringAttributeValue("folder-name"), QStringLiteral("Templates"));
  EXPECT_EQ(templates->intAttributeValue("owner"), 1);
  const auto renamed = index().findFolderByGuid("1a000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->stringAttributeValue("folder-name"), QStringLiteral("Templates.old"));

  expectSecondStartChangesNothing();
  EXPECT_EQ(folderPath(entry(2).get()), QStringLiteral("Lost & Found/Secret"));
}

// On a later start, canvases whose entries were lost go under "Lost & Found"
// with the line that says so ("archived " for an archived one); the templates
// folder is made beside "Templates.old", renaming "Templates" to the first
// free "Templates.old (N)".
TEST_F(ServerIndexRepairTest, LostEntriesGoToLostAndFound)
{
  useFixture(QStringLiteral("lost"));
  LogCapture log;
  startReady();
  EXPECT_TRUE(log.texts().filter("Creating a home folder").isEmpty());
  EXPECT_TRUE(log.contains(
    QStringLiteral("Restoring a detached canvas Lost [%1] to \"Lost & Found\"").arg(QString::fromUtf8(canvasId(12)))));
  EXPECT_TRUE(log.contains(QStringLiteral("Restoring a detached archived canvas Lost and archived [%1] to \"Lost & "
                                          "Found\"")
                             .arg(QString::fromUtf8(canvasId(13)))));
  EXPECT_TRUE(log.contains("Renamed /Tempalates to /Templates.old (1) during creation of folder for canvas templates"));

  for (int lost : {12, 13})
  {
    SCOPED_TRACE(lost);
    const auto found = entry(lost);
    ASSERT_TRUE(found);
    EXPECT_EQ(folderPath(found.get()), QStringLiteral("Lost & Found"));
    EXPECT_EQ(found->intAttributeValue("owner"), 1);
    EXPECT_EQ(found->parent()->intAttributeValue("owner"), 1);
  }
  EXPECT_EQ(folderPath(entry(11).get()), QStringLiteral("Guest"));
  EXPECT_TRUE(index().rootFolder()->childNode("templates.1"));
  EXPECT_EQ(index().findFolderByGuid("2a000000-0000-4000-8000-000000000003")->stringAttributeValue("folder-name"),
            QStringLiteral("Templates.old (1)"));

  expectSecondStartChangesNothing();
}

// Two stored index documents: the one listing more live canvases is kept
// (canvases in its "Lost & Found" do not count); canvases only the other
// lists move in under folders of the same names and owners, renamed on a
// name clash, or into "Lost & Found" when a folder on their path has no
// owner; a missing preview is taken over, an existing one kept; archive
// states follow the trash; the other document is deleted. A second start
// changes nothing.
TEST_F(ServerIndexRepairTest, DoubledIndexMergesIntoOne)
{
  useFixture(QStringLiteral("doubled"));
  const QByteArray mainId = "3b000000-0000-4000-8000-000000000000";
  const QByteArray otherId = "3c000000-0000-4000-8000-000000000000";
  LogCapture log;
  startReady();
  EXPECT_TRUE(log.contains("Using server-index document " + QString::fromUtf8(mainId)));
  EXPECT_TRUE(log.contains("Deleting extra server-index document " + QString::fromUtf8(otherId)));
  EXPECT_TRUE(
    log.contains(QStringLiteral("Failed to find folder owner for folder 4a000000-0000-4000-8000-000000000003")));
  EXPECT_TRUE(log.contains(QStringLiteral("Restoring canvas %1 preview from server-index %2")
                             .arg(QString::fromUtf8(canvasId(21)), QString::fromUtf8(otherId))));
  EXPECT_TRUE(log.texts().filter("Recovery complete").size() == 1);
  EXPECT_EQ(index().document()->documentId(), mainId);
  EXPECT_FALSE(f.server->documents()->findDocumentById(otherId));
  EXPECT_FALSE(QDir(f.settings.jsonStorageRootDir()).exists(QString::fromUtf8(otherId)));

  struct Row
  {
    int canvas;
    const char* path;
    std::optional<int> owner;
    std::optional<QString> preview;
    const char* name;
    bool archived;
  };
  const Row rows[] = {
    {21, "", 6, QStringLiteral("00ff"), "No preview", false},
    {22, "", 6, QStringLiteral("bb"), "Own preview", false},
    {23, "", 6, std::nullopt, "Main only", false},
    {24, "Team/Plans", 5, std::nullopt, "Found again", false},
    {25, "User 7/Trash", 7, std::nullopt, "In trash", true},
    {26, "", 6, std::nullopt, "Archived outside trash", false},
    {27, "Team", 4, std::nullopt, "report 2", false},
    {28, "Team", 9, std::nullopt, "Report", false},
    {29, "Lost & Found", 1, std::nullopt, "Ownerless folder", false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.canvas);
    const auto found = entry(row.canvas);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->document(), index().document().get());
    EXPECT_EQ(folderPath(found.get()), QString::fromUtf8(row.path));
    EXPECT_EQ(found->intAttributeValue("owner"), row.owner);
    EXPECT_EQ(found->stringAttributeValue("preview"), row.preview);
    ASSERT_TRUE(canvas(row.canvas));
    EXPECT_EQ(canvas(row.canvas)->documentName(), QString::fromUtf8(row.name));
    EXPECT_EQ(canvas(row.canvas)->isArchived(), row.archived);
  }
  // The recreated folder keeps the owner of the old one; the stale entry in
  // the main index's "Lost & Found" is gone.
  EXPECT_EQ(entry(24)->parent()->intAttributeValue("owner"), 8);
  EXPECT_FALSE(index().findNodeByGuid("3e000000-0000-4000-8000-000000000004"));
  EXPECT_FALSE(canvas(29)->passwords().password(DocumentPasswordMain).isDefined());

  expectSecondStartChangesNothing();
}

// A document whose load has not ended when the configured wait is over is
// left out of the merge with an ERROR line, and stays listed and unarchived;
// the documents that loaded are merged.
TEST(ServerIndexMergeWait, UnloadedDocumentStaysOut)
{
  ServerFixture f(ServerStorage::Files);
  f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                      QStringLiteral(";wideshare:server"));
  f.settings.setServerIndexMergeLoadWaitSeconds(0);
  ASSERT_TRUE(f.start());
  auto& registry = *f.server->documents();
  const auto types = registry.documentTypes().documentType("server-index");
  std::vector<std::shared_ptr<ServerDocument>> inputs;
  for (const QByteArray& id : {QByteArray("merge-a"), QByteArray("merge-b"), QByteArray("merge-stuck")})
  {
    auto document = f.makeDocument(id, "server-index", generateUuid(), "server_index", types);
    document->setDocumentName(QStringLiteral("Server Index"));
    ASSERT_TRUE(registry.addDocument(document, id != "merge-stuck"));
    inputs.push_back(document);
  }
  // A load that never ends: no tree, and the loading mark set.
  auto stuck = inputs.back();
  stuck->setRootNode(nullptr);
  stuck->setDataBaseLoadingInProgress(true);

  LogCapture log;
  auto merged = ServerIndex::merge(f.server, inputs);
  auto ready = merged->whenReady();
  ASSERT_TRUE(f.settle(ready));
  ASSERT_TRUE(ready.hasValue());
  EXPECT_TRUE(log.contains("ServerIndex::merge # Server-index document merge-stuck did not load within 0 s, leaving "
                           "it out of the merge"))
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(merged->document()->documentId(), QByteArray("merge-a"));
  EXPECT_TRUE(log.contains("Deleting extra server-index document merge-b"));
  EXPECT_TRUE(log.texts().filter("Deleting extra server-index document merge-stuck").isEmpty());
  EXPECT_EQ(registry.findDocumentById("merge-stuck"), stuck);
  EXPECT_FALSE(stuck->isArchived());
  EXPECT_FALSE(registry.findDocumentById("merge-b"));
  stuck->setDataBaseLoadingInProgress(false);
}

// A merge gives a folder it recreates the explicit entries and the flag of
// the other index's folder, and a canvas entry it moves in those of its old
// entry; a canvas it can only put under "Lost & Found" is hidden there from
// "All Users" and owned by the system user. A restart reads the same back.
TEST_F(ServerIndexRepairTest, MergeCarriesPermissionsOver)
{
  // A first start makes the user database; the rows name nodes of the other
  // index of the fixture. The index this start made is dropped again.
  startReady();
  const QString madeIndex = QString::fromUtf8(index().document()->documentId());
  for (const char* sql : {"INSERT INTO group_permissions (group_id, server_index_node_id, permission) VALUES (1, "
                          "'4a000000-0000-4000-8000-000000000002', 'View')",
                          "INSERT INTO user_permissions (user_id, server_index_node_id, permission) VALUES (100, "
                          "'4e000000-0000-4000-8000-000000000004', 'Edit')",
                          "INSERT INTO group_permissions (group_id, server_index_node_id, permission) VALUES (1, "
                          "'4e000000-0000-4000-8000-000000000004', 'Nobody')"})
    ASSERT_EQ(execOn(*f.server, QString::fromLatin1(sql)), QString()) << sql;
  stop();
  ASSERT_TRUE(QDir(f.settings.jsonStorageRootDir() + "/" + madeIndex).removeRecursively());
  useFixture(QStringLiteral("doubled"));
  startReady();
  ASSERT_EQ(index().document()->documentId(), QByteArray("3b000000-0000-4000-8000-000000000000"));

  const auto check = [this](const char* when) {
    SCOPED_TRACE(when);
    PermissionManager& permissions = *f.server->permissionManager();
    const auto moved = entry(24);
    ASSERT_TRUE(moved);
    const auto plans = moved->parent()->shared_from_this();
    EXPECT_EQ(plans->stringAttributeValue("folder-name"), QStringLiteral("Plans"));
    EXPECT_NE(plans->guid(), QByteArray("4a000000-0000-4000-8000-000000000002")) << "a new folder";
    EXPECT_EQ(entriesOf(permissions, plans->guid()), QStringList{"group 1 View"});
    EXPECT_EQ(entriesOf(permissions, moved->guid()), (QStringList{"user 100 Edit", "group 1 Nobody"}));
    const auto lost = entry(29);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->intAttributeValue("owner"), 1);
    EXPECT_EQ(entriesOf(permissions, lost->guid()), QStringList{"group 1 None"});
  };
  check("merged");
  auto written = f.server->permissionManager()->whenWritten();
  ASSERT_TRUE(f.settle(written));
  stop();
  startReady();
  check("after a restart");
}
