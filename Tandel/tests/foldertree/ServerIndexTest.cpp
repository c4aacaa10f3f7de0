// ServerIndexTest.cpp - the folder tree: the index a started server makes,
// opens again after a restart and merges from several documents; the special
// folder tests; canvas entries.
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFile>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// The installation's node types beside the fixture's own.
  void useShippedTypes(ServerFixture& f)
  {
    f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                        QStringLiteral(";wideshare:server"));
  }

  QList<std::shared_ptr<ServerDocument>> indexDocuments(TandelServer& server)
  {
    QList<std::shared_ptr<ServerDocument>> found;
    for (const auto& document : server.documents()->documentList())
    {
      if (document->documentType() == "server-index")
        found << document;
    }
    return found;
  }

  /// A registered and stored canvas document of that name.
  std::shared_ptr<ServerDocument> addCanvas(TandelServer& server, const QString& name)
  {
    auto canvas = ServerDocument::create(*server.typeRegistry(), server.shared_from_this());
    canvas->setDocumentName(name);
    canvas->setDocumentType("zorv-tessary");
    canvas->setDocumentId(generateUuid());
    canvas->setDocumentState(DocumentStateActiveAutosave);
    const Torvik::TimeStamp now = Torvik::TimeStamp::currentTime();
    canvas->setCreatedTimestamp(now);
    canvas->setModifiedTimestamp(now);
    auto root = std::make_shared<ServerNode>(canvas.get());
    root->setTypeName("tessary_shared_canvas");
    root->setGuid(generateUuid());
    root->setName(root->guid());
    canvas->setRootNode(root);
    canvas->setHasDefinedRootNode(true);
    EXPECT_TRUE(server.documents()->addDocument(canvas, true));
    return canvas;
  }

  /// A folder under `parent`, stored with the index.
  std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QByteArray& name,
                                        const QString& folderName, int owner)
  {
    auto folder = std::make_shared<ServerNode>(parent->document());
    folder->setTypeName("server_index_folder");
    folder->setGuid(generateUuid());
    folder->setName(name.isEmpty() ? folder->guid() : name);
    folder->setStringAttributeValue("folder-name", folderName);
    folder->setIntAttributeValue("owner", owner);
    parent->addChildNode(folder, true);
    return folder;
  }

  ActingUser serverIndexActingUser(int id)
  {
    ActingUser user;
    user.user.id = id;
    user.user.fullName = QStringLiteral("User %1").arg(id);
    // The permission manager lets administrators make canvases in folders;
    // at the root only the permission check's skip does.
    user.user.admin = true;
    return user;
  }

  class ServerIndexTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    ServerIndexTest() : f(GetParam()) { useShippedTypes(f); }

    /// Starts (or starts again) the server on the same storage.
    void restart()
    {
      if (f.server)
      {
        auto flushed = f.server->whenStorageFlushed();
        ASSERT_TRUE(f.settle(flushed));
      }
      f.server.reset();
      ASSERT_TRUE(f.start());
      ASSERT_NE(f.server->serverIndex(), nullptr);
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
    }

    ServerIndex& index() { return *f.server->serverIndex(); }

    ServerFixture f;
  };
} // namespace

// A started server has one listed index document with its root, kept in
// memory; a restart opens that document again, tree and all.
TEST_P(ServerIndexTest, CreatedOnceAndOpenedAfterRestart)
{
  LogCapture log;
  restart();
  const auto document = index().document();
  ASSERT_TRUE(document);
  EXPECT_EQ(indexDocuments(*f.server), QList<std::shared_ptr<ServerDocument>>{document});
  EXPECT_EQ(document->documentName(), QStringLiteral("Server Index"));
  EXPECT_TRUE(document->keepInMemory());
  ASSERT_TRUE(index().rootFolder());
  EXPECT_EQ(index().rootFolder()->type(), QByteArray("server_index"));
  EXPECT_EQ(index().rootFolder()->intAttributeValue("owner"), 1);
  EXPECT_TRUE(log.contains("Creating a new server-index document " + QString::fromUtf8(document->documentId())));

  auto canvas = addCanvas(*f.server, QStringLiteral("Plans"));
  auto folder = addFolder(index().rootFolder(), "", QStringLiteral("Projects"), 7);
  auto created = index().createCanvasDocument(canvas, serverIndexActingUser(7), folder->guid());
  ASSERT_TRUE(created.hasValue()) << created.exception().what();
  const QByteArray indexId = document->documentId();
  const QByteArray folderGuid = folder->guid();

  log.clear();
  restart();
  EXPECT_TRUE(log.texts().filter("Creating a new server-index document").isEmpty());
  ASSERT_EQ(indexDocuments(*f.server).size(), 1);
  EXPECT_EQ(index().document()->documentId(), indexId);
  EXPECT_TRUE(index().document()->keepInMemory());
  const auto entry = index().findNodeForCanvas(canvas->documentId());
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->parent());
  EXPECT_EQ(entry->parent()->guid(), folderGuid);
  EXPECT_EQ(entry->intAttributeValue("owner"), 7);
  EXPECT_EQ(index().findFolderByGuid(folderGuid)->stringAttributeValue("folder-name"), QStringLiteral("Projects"));
}

// Two index documents become one: the one listing more live canvases is
// kept, a canvas only the other lists moves into it under a folder of the
// same name and owner, a missing preview is taken over, the other document
// is deleted, and the next start opens the survivor.
TEST_P(ServerIndexTest, TwoIndexDocumentsMergeIntoOne)
{
  restart();
  ServerIndex& first = index();
  // Made before the canvases, so that its own repairs at opening give it no
  // entries of them.
  auto secondIndex = ServerIndex::create(f.server);
  auto ready = secondIndex->whenReady();
  ASSERT_TRUE(f.settle(ready));
  auto onlyFirst = addCanvas(*f.server, QStringLiteral("Only first"));
  auto shared = addCanvas(*f.server, QStringLiteral("Shared"));
  auto second1 = addCanvas(*f.server, QStringLiteral("Second one"));
  auto second2 = addCanvas(*f.server, QStringLiteral("Second two"));
  auto oldFolder = addFolder(first.rootFolder(), "", QStringLiteral("Archive"), 9);
  ASSERT_TRUE(first.createCanvasDocument(onlyFirst, serverIndexActingUser(5), oldFolder->guid()).hasValue());
  auto sharedInFirst =
    first.createCanvasDocument(shared, serverIndexActingUser(5), QByteArray(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(sharedInFirst.hasValue());
  sharedInFirst.value()->setStringAttributeValue("preview", QStringLiteral("00ff"));

  for (const auto& canvas : {shared, second1, second2})
    ASSERT_TRUE(
      secondIndex
        ->createCanvasDocument(canvas, serverIndexActingUser(6), QByteArray(), ServerIndex::SkipPermissionCheck)
        .hasValue());
  const QByteArray firstId = first.document()->documentId();
  const QByteArray secondId = secondIndex->document()->documentId();
  const QByteArray onlyFirstId = onlyFirst->documentId();
  const QByteArray sharedId = shared->documentId();
  secondIndex.reset();

  LogCapture log;
  restart();
  EXPECT_TRUE(
    log.contains("Found 2 server-index documents: " + QString::fromUtf8(firstId) + ", " +
                 QString::fromUtf8(secondId)) ||
    log.contains("Found 2 server-index documents: " + QString::fromUtf8(secondId) + ", " + QString::fromUtf8(firstId)));
  EXPECT_TRUE(log.contains("Deleting extra server-index document " + QString::fromUtf8(firstId)));
  ASSERT_EQ(indexDocuments(*f.server).size(), 1);
  EXPECT_EQ(index().document()->documentId(), secondId);

  const auto moved = index().findNodeForCanvas(onlyFirstId);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(moved->parent());
  EXPECT_EQ(moved->parent()->stringAttributeValue("folder-name"), QStringLiteral("Archive"));
  EXPECT_EQ(moved->parent()->intAttributeValue("owner"), 9);
  EXPECT_EQ(moved->intAttributeValue("owner"), 5);
  const auto sharedEntry = index().findNodeForCanvas(sharedId);
  ASSERT_TRUE(sharedEntry);
  EXPECT_EQ(sharedEntry->stringAttributeValue("preview"), QStringLiteral("00ff"));
  EXPECT_EQ(sharedEntry->intAttributeValue("owner"), 6);

  log.clear();
  restart();
  EXPECT_TRUE(log.texts().filter("server-index documents").isEmpty());
  EXPECT_EQ(index().document()->documentId(), secondId);
  EXPECT_TRUE(index().findNodeForCanvas(onlyFirstId));
}

// Entries go into the named folder (the root for an empty id); a missing
// folder, a canvas entry given as folder and a taken name are refused;
// renaming on a clash picks the first free number.
TEST_P(ServerIndexTest, CreateCanvasEntries)
{
  restart();
  auto root = index().rootFolder();
  auto folder = addFolder(root, "", QStringLiteral("Team"), 3);

  auto report = addCanvas(*f.server, QStringLiteral("Report"));
  auto inFolder = index().createCanvasDocument(report, serverIndexActingUser(3), folder->guid());
  ASSERT_TRUE(inFolder.hasValue());
  EXPECT_EQ(inFolder.value()->parent(), folder.get());
  EXPECT_EQ(inFolder.value()->type(), QByteArray("canvas_document"));
  EXPECT_EQ(inFolder.value()->stringAttributeValue("canvas-id"), QString::fromUtf8(report->documentId()));
  EXPECT_EQ(index().findNodeForCanvas(report->documentId()), inFolder.value());

  auto guest = addCanvas(*f.server, QStringLiteral("Loose"));
  auto atRoot =
    index().createCanvasDocument(guest, serverIndexActingUser(0), QByteArray(), ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(atRoot.hasValue());
  EXPECT_EQ(atRoot.value()->parent(), root.get());
  EXPECT_FALSE(atRoot.value()->intAttributeValue("owner"));

  const auto failure = [&](const QByteArray& folderId, const QString& name, ServerIndex::CreateFlags flags = {}) {
    auto canvas = addCanvas(*f.server, name);
    auto result = index().createCanvasDocument(canvas, serverIndexActingUser(3), folderId, flags);
    return result.hasException() ? result.exception().what() : std::string("created");
  };
  EXPECT_EQ(failure("no-such-folder", QStringLiteral("A")), "Failed to find folder no-such-folder");
  EXPECT_EQ(failure(inFolder.value()->guid(), QStringLiteral("B")),
            "Failed to find folder " + inFolder.value()->guid().toStdString());
  EXPECT_EQ(failure(folder->guid(), QStringLiteral("rePORT")),
            "The folder already contains a canvas with the same name");

  auto second = addCanvas(*f.server, QStringLiteral("report 2"));
  ASSERT_TRUE(index()
                .createCanvasDocument(second, serverIndexActingUser(3), folder->guid(), ServerIndex::SkipNameCheck)
                .hasValue());
  auto third = addCanvas(*f.server, QStringLiteral("REPORT"));
  auto renamed =
    index().createCanvasDocument(third, serverIndexActingUser(3), folder->guid(), ServerIndex::RenameOnNameClash);
  ASSERT_TRUE(renamed.hasValue());
  EXPECT_EQ(third->documentName(), QStringLiteral("REPORT 3"));
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerIndexTest, ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });

// An index document whose stored tree cannot be read fails the start with
// the reason, instead of leaving the start waiting for a tree that never
// comes; the stored files stay as they were.
TEST(ServerIndexLoad, UnreadableIndexFailsTheStart)
{
  ServerFixture f(ServerStorage::Files);
  useShippedTypes(f);
  ASSERT_TRUE(f.start());
  const QByteArray id = f.server->serverIndex()->document()->documentId();
  auto flushed = f.server->whenStorageFlushed();
  ASSERT_TRUE(f.settle(flushed));
  f.server.reset();

  QFile nodes(QDir(f.settings.jsonStorageRootDir()).filePath(QString::fromUtf8(id) + "/document-nodes.json"));
  ASSERT_TRUE(nodes.exists());
  ASSERT_TRUE(nodes.open(QIODevice::WriteOnly | QIODevice::Truncate));
  nodes.write("{ not json");
  nodes.close();

  LogCapture log;
  EXPECT_FALSE(f.start());
  EXPECT_TRUE(log.contains("ServerIndex # Could not load the server-index document " + QString::fromUtf8(id)))
    << log.texts().join('\n').toStdString();
  ASSERT_TRUE(nodes.open(QIODevice::ReadOnly));
  EXPECT_EQ(nodes.readAll(), QByteArray("{ not json"));
}

// Without the "server-index" node types the server runs without a tree.
TEST(ServerIndexTypes, MissingTypesLeaveNoIndex)
{
  LogCapture log;
  ServerFixture f(ServerStorage::Files);
  ASSERT_TRUE(f.start());
  EXPECT_EQ(f.server->serverIndex(), nullptr);
  EXPECT_TRUE(log.contains("ServerDocuments::createServerIndexIfNecessary # Document type \"server-index\" is not "
                           "defined in the document types, the folder tree is unavailable"));
}

namespace
{
  /// A bare tree of index nodes, without a server.
  struct Tree
  {
    Wendrel::TypeRegistry registry;
    std::shared_ptr<ServerDocument> document = ServerDocument::create(registry, nullptr);
    std::shared_ptr<ServerNode> root = node("server_index", "root");

    std::shared_ptr<ServerNode> node(const QByteArray& type, const QByteArray& name)
    {
      auto made = std::make_shared<ServerNode>(document.get());
      made->setTypeName(type);
      made->setGuid(name);
      made->setName(name);
      return made;
    }
    std::shared_ptr<ServerNode> folder(const std::shared_ptr<ServerNode>& parent, const QByteArray& name)
    {
      auto made = node("server_index_folder", name);
      parent->addChildNode(made, false);
      return made;
    }
  };
} // namespace

// The special folders are told apart by type and name alone; a node inside
// nested folders of a trash folder still lies in that trash.
TEST(ServerIndexFolders, TrashHomeAndTemplates)
{
  struct Row
  {
    const char* name;
    int trash;
    int inTrash;
    bool templates;
  };
  const Row rows[] = {
    {"trash.5", 5, 5, false},    {"trash.0", 0, 0, false},      {"trash.x", 0, 0, false},
    {"trashy.5", 0, 0, false},   {"trash.1000.1", 0, 0, false}, {"trash.", 0, 0, false},
    {"templates.1", 0, 0, true}, {"templates.2", 0, 0, false},  {"templates", 0, 0, false},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Tree tree;
    auto special = tree.folder(tree.root, row.name);
    auto inner = tree.folder(tree.folder(special, "a"), "b");
    auto leaf = tree.node("canvas_document", "leaf");
    inner->addChildNode(leaf, false);
    EXPECT_EQ(ServerIndex::isTrashFolder(special.get()), row.trash);
    EXPECT_EQ(ServerIndex::isInTrashFolder(special.get()), 0);
    EXPECT_EQ(ServerIndex::isInTrashFolder(leaf.get()), row.inTrash);
    EXPECT_EQ(ServerIndex::isTemplatesFolder(special.get()), row.templates);
  }
  Tree tree;
  auto entry = tree.node("canvas_document", "trash.5");
  tree.root->addChildNode(entry, false);
  EXPECT_EQ(ServerIndex::isTrashFolder(entry.get()), 0);
  EXPECT_EQ(ServerIndex::isTrashFolder(nullptr), 0);
  EXPECT_EQ(ServerIndex::isInTrashFolder(nullptr), 0);

  auto home = tree.folder(tree.root, "7");
  home->setIntAttributeValue("owner", 7);
  home->setStringAttributeValue("folder-name", QStringLiteral("Renamed by its owner"));
  auto foreign = tree.folder(tree.root, "8");
  foreign->setIntAttributeValue("owner", 9);
  auto unowned = tree.folder(tree.root, "10");
  EXPECT_EQ(ServerIndex::isHomeFolder(home.get()), 1);
  EXPECT_EQ(ServerIndex::isHomeFolder(foreign.get()), 0);
  EXPECT_EQ(ServerIndex::isHomeFolder(unowned.get()), 0);
}

// A canvas entry is found by its "canvas-id", also deep in folders, but never
// below another entry; the root itself is not compared.
TEST(ServerIndexFolders, FindNodeForCanvas)
{
  Tree tree;
  tree.root->setStringAttributeValue("canvas-id", QStringLiteral("root-canvas"));
  auto deep = tree.folder(tree.folder(tree.root, "a"), "b");
  auto entry = tree.node("canvas_document", "entry");
  entry->setStringAttributeValue("canvas-id", QStringLiteral("canvas-1"));
  deep->addChildNode(entry, false);
  auto hidden = tree.node("canvas_document", "hidden");
  hidden->setStringAttributeValue("canvas-id", QStringLiteral("canvas-2"));
  entry->addChildNode(hidden, false);
  tree.document->setRootNode(tree.root);
  auto index = ServerIndex::open(nullptr, tree.document);
  EXPECT_TRUE(index->whenReady().isReady());
  EXPECT_EQ(index->findNodeForCanvas("canvas-1"), entry);
  EXPECT_EQ(index->findNodeForCanvas("canvas-2"), nullptr);
  EXPECT_EQ(index->findNodeForCanvas("root-canvas"), nullptr);
  EXPECT_EQ(index->findNodeForCanvas("canvas"), nullptr);
  EXPECT_EQ(index->findFolderByGuid("root"), tree.root);
  EXPECT_EQ(index->findFolderByGuid("b"), deep);
  EXPECT_EQ(index->findFolderByGuid("entry"), nullptr);

  // An entry found once is found again only while the walk would find it:
  // after a move, a new id, a move below another canvas entry or its
  // removal, the answer follows the tree.
  auto other = tree.folder(tree.root, "other");
  other->addChildNode(entry, false);
  EXPECT_EQ(index->findNodeForCanvas("canvas-1"), entry);
  entry->setStringAttributeValue("canvas-id", QStringLiteral("canvas-3"));
  EXPECT_EQ(index->findNodeForCanvas("canvas-1"), nullptr);
  EXPECT_EQ(index->findNodeForCanvas("canvas-3"), entry);
  auto host = tree.node("canvas_document", "host");
  host->setStringAttributeValue("canvas-id", QStringLiteral("canvas-4"));
  tree.root->addChildNode(host, false);
  host->addChildNode(entry, false);
  EXPECT_EQ(index->findNodeForCanvas("canvas-3"), nullptr);
  tree.root->addChildNode(entry, false);
  EXPECT_EQ(index->findNodeForCanvas("canvas-3"), entry);
  tree.root->removeChildNode(entry->name());
  EXPECT_EQ(index->findNodeForCanvas("canvas-3"), nullptr);
}
