// ServerIndexFoldersTest.cpp - home, trash and templates folders of the folder tree
// and its mirrors of users and groups, on a started server in both storage
// modes: folders that follow the accounts, repairs at start (and a second
// start that changes nothing), trash moves, a deleted user's content, and a
// client on a loopback socket that sees the mirrors live while none of it
// is stored.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>

#include <Torvik/time/TimeStamp.hpp>

#include <Wendrel/TypeRegistry.hpp>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  std::shared_ptr<ServerDocument> serverIndexFoldersAddCanvas(TandelServer& server, const QString& name)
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

  ActingUser serverIndexFoldersActingUser(int id)
  {
    ActingUser user;
    user.user.id = id;
    return user;
  }

  UserFields userFields(const QString& fullName, const QString& email)
  {
    UserFields fields;
    fields.fullName = fullName;
    fields.email = email;
    return fields;
  }

  /// The stored tree as text, one line per node (parents first, children in
  /// name order): type, name and its attributes with their values.
  QStringList describe(const std::shared_ptr<ServerNode>& top)
  {
    QStringList lines;
    std::vector<std::pair<std::shared_ptr<ServerNode>, int>> stack{{top, 0}};
    while (!stack.empty())
    {
      auto [node, depth] = stack.back();
      stack.pop_back();
      QString line = QString(depth * 2, ' ') + node->type() + ' ' + node->name();
      for (const auto& [name, attribute] : node->childAttributes())
      {
        const ServerAttributeSimple* simple = attribute->asSimpleAttribute();
        line += QStringLiteral(" %1=%2").arg(QString::fromUtf8(name),
                                             simple ? QString::fromLatin1(simple->serializedValue().toHex()) : "?");
      }
      lines << line;
      const auto& children = node->childNodes();
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        stack.emplace_back(it->second, depth + 1);
    }
    return lines;
  }

  class ServerIndexFoldersTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    ServerIndexFoldersTest() : f(GetParam())
    {
      f.settings.setDocumentTypeDirectory(writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types"))) +
                                          QStringLiteral(";wideshare:server"));
    }

    void SetUp() override { restart(); }

    /// Starts (again) on the same storage and waits for the tree and the
    /// start-up repairs and mirrors.
    void restart()
    {
      if (f.server)
      {
        auto flushed = f.server->whenStorageFlushed();
        ASSERT_TRUE(f.settle(flushed));
      }
      f.dropClients();
      f.server.reset();
      ASSERT_TRUE(f.start());
      ASSERT_NE(f.server->serverIndex(), nullptr);
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      // The repairs and the mirrors follow the user list, which the database
      // thread answers in order: one more round trip there covers them.
      auto listed = users().listUsers();
      ASSERT_TRUE(f.settle(listed));
      f.processEvents();
    }

    ServerIndex& index() const { return *f.server->serverIndex(); }
    UserManager& users() const { return *f.server->userManager(); }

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

    std::shared_ptr<ServerNode> mirror(const QByteArray& container, int id) const
    {
      const auto transient = index().document()->transientRootNode();
      const auto parent = transient ? transient->childNode(container) : nullptr;
      return parent ? parent->childNode(QByteArray::number(id)) : nullptr;
    }

    QStringList mirrorNames(const QByteArray& container) const
    {
      QStringList names;
      const auto parent = index().document()->transientRootNode()->childNode(container);
      for (const auto& [name, child] : parent->childNodes())
        names << QString::fromUtf8(name);
      return names;
    }

    ServerFixture f;
  };
} // namespace

// A created user gets a home folder (named by the id, titled and owned by
// the user) holding the trash folder; the title follows a new name.
TEST_P(ServerIndexFoldersTest, HomeFolderFollowsTheAccount)
{
  const User user = await(users().createUser(userFields(QStringLiteral("Ada Lovelace"), "ada@example.com")));
  const auto home = index().homeFolder(user.id);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->parent(), index().rootFolder().get());
  EXPECT_EQ(home->name(), QByteArray::number(user.id));
  EXPECT_EQ(home->stringAttributeValue("folder-name"), QStringLiteral("Ada Lovelace"));
  EXPECT_EQ(home->intAttributeValue("owner"), user.id);
  EXPECT_EQ(ServerIndex::isHomeFolder(home.get()), 1);
  const auto trash = index().trashFolder(user.id);
  ASSERT_TRUE(trash);
  EXPECT_EQ(trash->parent(), home.get());
  EXPECT_EQ(trash->name(), "trash." + QByteArray::number(user.id));
  EXPECT_EQ(trash->stringAttributeValue("folder-name"), QStringLiteral("Trash"));
  EXPECT_EQ(trash->intAttributeValue("owner"), user.id);
  EXPECT_EQ(ServerIndex::isTrashFolder(trash.get()), user.id);

  UserFields rename;
  rename.fullName = QStringLiteral("Ada King");
  (void)await(users().updateUser(user.id, rename));
  EXPECT_EQ(index().homeFolder(user.id)->stringAttributeValue("folder-name"), QStringLiteral("Ada King"));
  EXPECT_EQ(index().homeFolder(user.id), home) << "renamed in place, not made again";

  restart();
  ASSERT_TRUE(index().homeFolder(user.id));
  EXPECT_EQ(index().homeFolder(user.id)->stringAttributeValue("folder-name"), QStringLiteral("Ada King"));
  EXPECT_TRUE(index().trashFolder(user.id));
}

// At start, every listed user above 999 and the guest get a home folder with
// a trash folder; reserved ids never do; a folder named like an unknown user
// stays and is reported; a second start changes nothing.
TEST_P(ServerIndexFoldersTest, StartRepairsHomeAndTrashFolders)
{
  // Accounts made while the tree does not follow them.
  users().setFolderTree(nullptr);
  const User noHome = await(users().createUser(userFields(QStringLiteral("No Home"), "nohome@example.com")));
  const User noTrash = await(users().createUser(userFields(QStringLiteral("No Trash"), "notrash@example.com")));
  ASSERT_FALSE(index().homeFolder(noHome.id));
  auto root = index().rootFolder();
  root->addChildNode(ServerIndex::makeFolderNode(*index().document(), QByteArray::number(noTrash.id),
                                                 QStringLiteral("No Trash"), noTrash.id),
                     true);
  root->addChildNode(
    ServerIndex::makeFolderNode(*index().document(), "987654", QStringLiteral("Somebody gone"), 987654), true);

  LogCapture log;
  restart();
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("Home folder not found for user \"No Home\" (#%1), "
                                                                  "creating it now")
                                                     .arg(noHome.id)))
    << log.texts().join('\n').toStdString();
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING,
                           QStringLiteral("Trash folder not found for user #%1, creating it now").arg(noTrash.id)));
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, QStringLiteral("Unknown user home folder (#987654)")));
  for (const int32_t id : {noHome.id, noTrash.id, UserManager::guestUserId()})
  {
    SCOPED_TRACE(id);
    ASSERT_TRUE(index().homeFolder(id));
    EXPECT_EQ(ServerIndex::isHomeFolder(index().homeFolder(id).get()), 1);
    EXPECT_TRUE(index().trashFolder(id));
  }
  for (const int32_t id : {UserManager::systemUserId(), UserManager::internalServerUserId()})
    EXPECT_FALSE(index().homeFolder(id)) << id;
  EXPECT_TRUE(index().rootFolder()->childNode("987654"));

  const QStringList before = describe(index().rootFolder());
  log.clear();
  restart();
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING).filter(QStringLiteral("creating it now")).isEmpty())
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(describe(index().rootFolder()), before);
}

// Entries placed or moved into a trash folder archive their canvases (a
// folder moved in archives all below it); moved out, they are active again.
TEST_P(ServerIndexFoldersTest, TrashArchivesCanvases)
{
  const User user = await(users().createUser(userFields(QStringLiteral("Bin User"), "bin@example.com")));
  const auto home = index().homeFolder(user.id);
  const auto trash = index().trashFolder(user.id);
  ASSERT_TRUE(home && trash);
  auto project = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("Project"), user.id);
  home->addChildNode(project, true);

  auto loose = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("Loose"));
  auto inProject = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("In project"));
  auto dropped = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("Dropped"));
  auto looseEntry = index().createCanvasDocument(loose, serverIndexFoldersActingUser(user.id), home->guid());
  auto projectEntry = index().createCanvasDocument(inProject, serverIndexFoldersActingUser(user.id), project->guid());
  // Nobody may make a canvas in a trash folder; the entry is placed there
  // past the permission check, as a move into the trash would.
  auto droppedEntry = index().createCanvasDocument(dropped, serverIndexFoldersActingUser(user.id), trash->guid(),
                                                   ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(looseEntry.hasValue() && projectEntry.hasValue() && droppedEntry.hasValue());

  struct Step
  {
    const char* name;
    std::function<void()> move;
    bool looseArchived;
    bool projectArchived;
    bool droppedArchived;
  };
  const Step steps[] = {
    {"created", [] {}, false, false, true},
    {"entry into trash", [&] { looseEntry.value()->changeParentNode(trash); }, true, false, true},
    {"entry out of trash", [&] { looseEntry.value()->changeParentNode(home); }, false, false, true},
    {"folder into trash", [&] { project->changeParentNode(trash); }, false, true, true},
    {"folder out of trash", [&] { project->changeParentNode(home); }, false, false, true},
    {"dropped entry out", [&] { droppedEntry.value()->changeParentNode(project); }, false, false, false},
  };
  for (const Step& step : steps)
  {
    SCOPED_TRACE(step.name);
    step.move();
    EXPECT_EQ(loose->isArchived(), step.looseArchived);
    EXPECT_EQ(inProject->isArchived(), step.projectArchived);
    EXPECT_EQ(dropped->isArchived(), step.droppedArchived);
  }
}

// Deleting a user deletes the canvases the user owns, leaves other owners'
// canvases in place, hands a folder that still holds them to the system
// user and removes the user's emptied folders; the mirror loses the user
// and nothing is logged.
TEST_P(ServerIndexFoldersTest, DeletedUserContent)
{
  const User leaving = await(users().createUser(userFields(QStringLiteral("Leaving"), "leaving@example.com")));
  const User staying = await(users().createUser(userFields(QStringLiteral("Staying"), "staying@example.com")));
  ASSERT_TRUE(f.waitUntil([&] { return bool(mirror("user_container", leaving.id)); }));
  const auto root = index().rootFolder();
  auto shared = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("Shared"), leaving.id);
  auto empty = ServerIndex::makeFolderNode(*index().document(), QByteArray(), QStringLiteral("Empty"), leaving.id);
  root->addChildNode(shared, true);
  shared->addChildNode(empty, true);
  auto own = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("Own"));
  auto other = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("Other"));
  auto inHome = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("In home"));
  ASSERT_TRUE(index().createCanvasDocument(own, serverIndexFoldersActingUser(leaving.id), shared->guid()).hasValue());
  // Another user's canvas in the leaving user's folder (as a share would
  // have let it be made there).
  ASSERT_TRUE(index()
                .createCanvasDocument(other, serverIndexFoldersActingUser(staying.id), shared->guid(),
                                      ServerIndex::SkipPermissionCheck)
                .hasValue());
  ASSERT_TRUE(
    index()
      .createCanvasDocument(inHome, serverIndexFoldersActingUser(leaving.id), index().homeFolder(leaving.id)->guid())
      .hasValue());
  const QByteArray ownId = own->documentId();
  const QByteArray otherId = other->documentId();
  const QByteArray inHomeId = inHome->documentId();
  const QByteArray emptyGuid = empty->guid();
  own.reset();
  inHome.reset();

  LogCapture log;
  (void)await(users().deleteUser(leaving.id));
  EXPECT_TRUE(f.waitUntil([&] { return !mirror("user_container", leaving.id); }));
  EXPECT_FALSE(f.server->documents()->findDocumentById(ownId));
  EXPECT_FALSE(f.server->documents()->findDocumentById(inHomeId));
  EXPECT_FALSE(index().findNodeForCanvas(ownId));
  EXPECT_FALSE(index().findNodeForCanvas(inHomeId));
  EXPECT_TRUE(index().findNodeForCanvas(otherId));
  EXPECT_EQ(shared->intAttributeValue("owner"), UserManager::systemUserId());
  EXPECT_FALSE(index().findNodeByGuid(emptyGuid));
  EXPECT_FALSE(index().homeFolder(leaving.id));
  EXPECT_TRUE(index().homeFolder(staying.id));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();

  restart();
  EXPECT_FALSE(index().homeFolder(leaving.id));
  EXPECT_FALSE(index().findNodeByGuid(emptyGuid));
  EXPECT_TRUE(index().findNodeForCanvas(otherId));
  EXPECT_EQ(index().findNodeByGuid(shared->guid())->intAttributeValue("owner"), UserManager::systemUserId());
}

// After a start the containers hold exactly the listed users and all groups,
// with the record's fields; a user without groups has an empty vector.
TEST_P(ServerIndexFoldersTest, UserAndGroupMirrors)
{
  const Group team = await(users().createGroup(GroupFields{QStringLiteral("Team"), QStringLiteral("The team")}));
  const User member = await(users().createUser(userFields(QStringLiteral("Member"), "member@example.com")));
  (void)await(users().addUserToGroup(member.id, team.id));

  restart();
  QStringList expectedUsers;
  for (const User& user : await(users().listUsers()))
    expectedUsers << QString::number(user.id);
  expectedUsers.sort();
  QStringList shownUsers = mirrorNames("user_container");
  shownUsers.sort();
  EXPECT_EQ(shownUsers, expectedUsers);
  EXPECT_TRUE(shownUsers.contains(QString::number(member.id)));
  QStringList expectedGroups;
  for (const Group& group : await(users().listGroups()))
    expectedGroups << QString::number(group.id);
  expectedGroups.sort();
  QStringList shownGroups = mirrorNames("group_container");
  shownGroups.sort();
  EXPECT_EQ(shownGroups, expectedGroups);

  const auto memberNode = mirror("user_container", member.id);
  ASSERT_TRUE(memberNode);
  EXPECT_TRUE(memberNode->isTransientNode());
  EXPECT_EQ(memberNode->type(), QByteArray("user"));
  EXPECT_EQ(memberNode->stringAttributeValue("full-name"), QStringLiteral("Member"));
  EXPECT_EQ(memberNode->stringAttributeValue("email"), QStringLiteral("member@example.com"));
  EXPECT_EQ(memberNode->boolAttributeValue("is-admin"), false);
  EXPECT_EQ(memberNode->boolAttributeValue("is-blocked"), false);
  ASSERT_TRUE(memberNode->childAttribute("avatar-color"));
  const auto groups = memberNode->childAttribute("groups");
  ASSERT_TRUE(groups && groups->asVectorContainerAttribute());
  QByteArray expectedIds;
  for (const Group& group : await(users().findUserById(member.id)).groups)
  {
    const int32_t id = group.id;
    expectedIds.append(reinterpret_cast<const char*>(&id), 4);
  }
  EXPECT_EQ(groups->asVectorContainerAttribute()->values().toHex(), expectedIds.toHex());
  EXPECT_EQ(groups->asVectorContainerAttribute()->size(), 2u);

  // A user without groups: an empty vector, replacing the earlier one.
  User loner = member;
  loner.groups.clear();
  ServerIndex::writeUserAttributes(*memberNode, loner);
  ASSERT_TRUE(memberNode->childAttribute("groups")->asVectorContainerAttribute());
  EXPECT_EQ(memberNode->childAttribute("groups")->asVectorContainerAttribute()->size(), 0u);
  EXPECT_EQ(memberNode->childAttribute("groups")->asVectorContainerAttribute()->values(), QByteArray());

  const auto teamNode = mirror("group_container", team.id);
  ASSERT_TRUE(teamNode);
  EXPECT_EQ(teamNode->stringAttributeValue("group-name"), QStringLiteral("Team"));
  EXPECT_EQ(teamNode->stringAttributeValue("description"), QStringLiteral("The team"));
}

// A client subscribed to the index over a loopback socket sees users and
// groups as they are made, changed and deleted; nothing of them is stored.
TEST_P(ServerIndexFoldersTest, SubscriberSeesMirrorsLiveAndNothingIsStored)
{
  QStringList lines;
  QList<QByteArray> answers;
  RawEngine::Client* client =
    f.addTcpClient({{2, [&](const QByteArray& bundle) { lines << DocConnTest::decodeNodeSync(bundle); }},
                    {8, [&](const QByteArray& bundle) { answers << bundle; }}});
  ASSERT_TRUE(client);
  const QByteArray indexId = index().document()->documentId();
  ASSERT_TRUE(client->send(8, DocHandlerTest::subscribe(indexId, 41)));
  ASSERT_TRUE(f.waitUntil([&] { return lines.contains(QStringLiteral("doc-end")); })) << lines.join('\n').toStdString();
  const auto hasLine = [&lines](const QString& part) { return !lines.filter(part).isEmpty(); };
  EXPECT_TRUE(hasLine(QStringLiteral(" user_container user_container")));
  EXPECT_TRUE(hasLine(QStringLiteral(" group_container group_container")));
  EXPECT_TRUE(hasLine(QStringLiteral(" group 1")));

  const User user = await(users().createUser(userFields(QStringLiteral("Live Person"), "live@example.com")));
  const QString hexName = QString::fromLatin1(QByteArray("Live Person").toHex());
  EXPECT_TRUE(f.waitUntil([&] { return hasLine(QStringLiteral(" user %1").arg(user.id)); }))
    << lines.join('\n').toStdString();
  EXPECT_TRUE(f.waitUntil([&] { return hasLine(hexName); })) << lines.join('\n').toStdString();
  EXPECT_TRUE(hasLine(QStringLiteral(" full-name ")));
  EXPECT_TRUE(hasLine(QStringLiteral(" groups ")));
  const Group group = await(users().createGroup(GroupFields{QStringLiteral("Live Group"), std::nullopt}));
  EXPECT_TRUE(f.waitUntil([&] { return hasLine(QStringLiteral(" group %1").arg(group.id)); }));
  UserFields rename;
  rename.fullName = QStringLiteral("Renamed Person");
  (void)await(users().updateUser(user.id, rename));
  const QString hexRenamed = QString::fromLatin1(QByteArray("Renamed Person").toHex());
  EXPECT_TRUE(f.waitUntil([&] { return hasLine(hexRenamed); }));
  const QString userGuid = mirror("user_container", user.id)->guid();
  (void)await(users().deleteUser(user.id));
  EXPECT_TRUE(f.waitUntil([&] { return hasLine(QStringLiteral("delete ") + userGuid); }))
    << lines.join('\n').toStdString();

  // The stored tree knows nothing of the mirrors.
  ASSERT_TRUE(f.flushStorage());
  const QStringList mirrorWords = {"user_container", "group_container", "full-name", "full_name",
                                   "Live Person",    "Renamed Person",  "Live Group"};
  if (GetParam() == ServerStorage::Files)
  {
    // A journal compaction beside this pass may rename or remove a file
    // between its listing and its reading: such a file is passed over (its
    // records are in the file that replaced it).
    QByteArray stored;
    QDirIterator files(f.settings.jsonStorageRootDir() + "/" + QString::fromUtf8(indexId), QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
    {
      QFile file(files.next());
      if (file.open(QIODevice::ReadOnly))
        stored += file.readAll();
    }
    ASSERT_FALSE(stored.isEmpty());
    for (const QString& word : mirrorWords)
      EXPECT_FALSE(stored.contains(word.toUtf8())) << word.toStdString();
  }
  restart();
  EXPECT_FALSE(mirror("user_container", user.id));
  EXPECT_TRUE(mirror("group_container", group.id));
  for (const QString& line : describe(index().rootFolder()))
  {
    for (const QString& word : mirrorWords)
      EXPECT_FALSE(line.contains(word)) << line.toStdString();
  }
}

// Deleting a canvas document through the registry takes its entry off the
// tree; deleting a document of another type, or a canvas without an entry
// (logged), leaves the tree alone.
TEST_P(ServerIndexFoldersTest, DeletedCanvasLeavesTheTree)
{
  auto canvas = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("Gone soon"));
  auto entry = index().createCanvasDocument(canvas, serverIndexFoldersActingUser(1000), QByteArray(),
                                            ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(entry.hasValue());
  auto detached = serverIndexFoldersAddCanvas(*f.server, QStringLiteral("Detached"));
  auto other = DocHandlerTest::addDocument(*f.server, canvas->documentId() + "-other", QStringLiteral("Other"));
  ASSERT_TRUE(other);
  const QStringList before = describe(index().rootFolder());

  LogCapture log;
  f.server->documents()->deleteDocument(other);
  EXPECT_EQ(describe(index().rootFolder()), before);
  f.server->documents()->deleteDocument(detached);
  EXPECT_EQ(describe(index().rootFolder()), before);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "ServerIndex::syncDocuments # Server index node not found for " +
                                                   QString::fromUtf8(detached->documentId())));
  f.server->documents()->deleteDocument(canvas);
  EXPECT_FALSE(index().findNodeForCanvas(canvas->documentId()));
  EXPECT_EQ(entry.value()->parent(), nullptr);
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).size(), 1) << log.texts().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Storage, ServerIndexFoldersTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });

namespace
{
  /// A bare tree of index nodes, without a server.
  struct ServerIndexFoldersTree
  {
    Wendrel::TypeRegistry registry;
    std::shared_ptr<ServerDocument> document = ServerDocument::create(registry, nullptr);
    std::shared_ptr<ServerNode> root = ServerIndex::makeFolderNode(*document, "root", QString(), 1);

    std::shared_ptr<ServerNode> folder(const QString& title)
    {
      auto made = ServerIndex::makeFolderNode(*document, QByteArray(), title, 1);
      root->addChildNode(made, false);
      return made;
    }
  };
} // namespace

// A free title is kept; a taken one gets the first free " (N)" from 1 on;
// only direct children count.
TEST(ServerIndexFolderHelpers, UniqueFolderName)
{
  struct Row
  {
    const char* name;
    QStringList taken;
    QString wanted;
    QString result;
  };
  const Row rows[] = {
    {"free", {"Other"}, "Templates", "Templates"},
    {"taken", {"Templates"}, "Templates", "Templates (1)"},
    {"first two taken", {"Templates", "Templates (1)"}, "Templates", "Templates (2)"},
    {"gap", {"Templates", "Templates (2)"}, "Templates", "Templates (1)"},
    {"case counts", {"templates"}, "Templates", "Templates"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    ServerIndexFoldersTree tree;
    for (const QString& title : row.taken)
      tree.folder(title);
    EXPECT_EQ(ServerIndex::uniqueFolderName(*tree.root, row.wanted), row.result);
  }
  ServerIndexFoldersTree nested;
  auto outer = nested.folder(QStringLiteral("Outer"));
  outer->addChildNode(ServerIndex::makeFolderNode(*nested.document, QByteArray(), QStringLiteral("Templates"), 1),
                      false);
  EXPECT_EQ(ServerIndex::uniqueFolderName(*nested.root, QStringLiteral("Templates")), QStringLiteral("Templates"));
  EXPECT_EQ(ServerIndex::findSubfolderByName(*nested.root, QStringLiteral("Outer")), outer);
  EXPECT_EQ(ServerIndex::findSubfolderByName(*nested.root, QStringLiteral("Templates")), nullptr);
}
