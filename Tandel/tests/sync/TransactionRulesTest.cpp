// TransactionRulesTest.cpp - the rules over a whole folder-tree transaction
// on a started server in both storage modes, with a user signed in by a token
// over a loopback socket and a second connection of the same user watching:
// canvases and folders keep unique names under their parents (letter case
// ignored, canvas and folder names apart) and new ones get default names;
// a refused transaction changes neither the tree nor the documents and sends
// the watcher nothing; an accepted one writes its audit rows; a canvas entry
// whose creation is refused while it is applied leaves the tree again; the
// server's password setting refuses new canvases without an owner password.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/SyncTestSupport.hpp"
#include "support/TwoUserTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/accounts/AuditLog.hpp>
#include <Tandel/accounts/AuthHandler.hpp>
#include <Tandel/accounts/User.hpp>
#include <Tandel/accounts/UserManager.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentPassword.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <Wendrel/WireTypeIds.hpp>

#include <gtest/gtest.h>

#include <QtCore/QStringList>

using namespace Tandel;
using namespace TandelTest;
using DocConnTest::NodeSyncBundle;

namespace
{
  constexpr uint32_t TransactionRulesIndexWire = 1;

  // The client's own ids for the nodes it names.
  enum ReadId : uint32_t
  {
    RootId = 1,
    HomeId,
    TrashId,
    BoxId,
    SourceId,
    MixedId,
    CrowdedId,
    SourceCanvasId,
    SourceFolderId,
  };

  struct TransactionRulesPeer
  {
    std::unique_ptr<RawEngine::Client> engine;
    QStringList lines;
    uint32_t connectionId = 0;

    [[nodiscard]] int count(const QString& part) const { return int(lines.filter(part).size()); }
  };

  QByteArray introduce(const QByteArray& guid, uint32_t id, uint32_t parent, const QByteArray& type,
                       const QByteArray& name)
  {
    return NodeSyncBundle().nodeIntroduce(MESSAGE_NODE_INTRODUCE, guid, id, parent, type, name).bytes();
  }

  QByteArray move(uint32_t newParent, uint32_t node) { return NodeSyncBundle().hostChange(newParent, node).bytes(); }

  /// A simple attribute introduced with a node the same transaction makes.
  QByteArray transactionRulesAttribute(uint32_t id, uint32_t host, uint32_t type, const QByteArray& name,
                                       const QByteArray& value)
  {
    return NodeSyncBundle()
      .word(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE)
      .word(id)
      .word(host)
      .word(type)
      .text(name)
      .text(value)
      .bytes();
  }

  QByteArray textAttribute(uint32_t id, uint32_t host, const QByteArray& name, const QString& value)
  {
    return transactionRulesAttribute(id, host, Wendrel::WireTypeId::Text, name, SyncTest::textBytes(value));
  }

  /// A validated transaction on the index.
  QByteArray transaction(uint64_t id, const QByteArray& body)
  {
    NodeSyncBundle bundle;
    bundle.active(TransactionRulesIndexWire).transactionBegin(id).raw(body).transactionEnd(id, 1);
    return bundle.bytes();
  }

  class TransactionRulesTest : public ::testing::TestWithParam<ServerStorage>
  {
  protected:
    TransactionRulesTest() : f(GetParam())
    {
      // The folder tree's node types are the installation's own.
      const QString types = writeTestDocumentTypes(f.dir.filePath(QStringLiteral("types")));
      f.settings.setDocumentTypeDirectory(types + QStringLiteral(";wideshare:server"));
    }

    void SetUp() override
    {
      ASSERT_TRUE(f.start());
      auto ready = f.server->serverIndex()->whenReady();
      ASSERT_TRUE(f.settle(ready));
      ASSERT_TRUE(ready.hasValue());
      UserFields fields;
      fields.fullName = QStringLiteral("Ann Owner");
      fields.email = QStringLiteral("ann@example.com");
      auto created = f.server->userManager()->createUser(fields);
      ASSERT_TRUE(f.settle(created));
      ASSERT_TRUE(created.hasValue());
      ann = created.value();
      auto listed = f.server->userManager()->listUsers();
      ASSERT_TRUE(f.settle(listed));
      f.processEvents();
      home = index().homeFolder(ann.id);
      ASSERT_TRUE(home);
      trash = index().trashFolder(ann.id);
      ASSERT_TRUE(trash);

      box = addFolder(home, "box", QStringLiteral("Box"));
      addCanvas(QStringLiteral("plans"), box);
      addFolder(box, "box-plans", QStringLiteral("plans"));
      source = addFolder(home, "source", QStringLiteral("Source"));
      sourceCanvas = addCanvas(QStringLiteral("Plans"), source);
      sourceFolder = addFolder(source, "source-plans", QStringLiteral("Plans"));
      mixed = addFolder(home, "mixed", QStringLiteral("Mixed"));
      addCanvas(QStringLiteral("plans"), mixed);
      crowded = addFolder(home, "crowded", QStringLiteral("Crowded"));
      addCanvas(QStringLiteral("new CANVAS"), crowded);
      addFolder(crowded, "crowded-new", QStringLiteral("NEW folder"));
      // An entry whose document is gone blocks no name.
      DocConnTest::addNode(crowded, "ghost", "canvas_document")->setStringAttributeValue("canvas-id", "no-such-id");

      ASSERT_NO_FATAL_FAILURE(signIn(annPeer));
      ASSERT_NO_FATAL_FAILURE(signIn(watcher));
      ASSERT_NO_FATAL_FAILURE(subscribe(annPeer));
      ASSERT_NO_FATAL_FAILURE(subscribe(watcher));
      // The client names the nodes it received by ids of its own.
      NodeSyncBundle bind;
      bind.active(TransactionRulesIndexWire)
        .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, index().document()->rootNode()->guid(), RootId, 0,
                       index().document()->rootNode()->typeName(), "");
      const std::pair<ReadId, std::shared_ptr<ServerNode>> known[] = {{HomeId, home},
                                                                      {TrashId, trash},
                                                                      {BoxId, box},
                                                                      {SourceId, source},
                                                                      {MixedId, mixed},
                                                                      {CrowdedId, crowded},
                                                                      {SourceCanvasId, sourceCanvas},
                                                                      {SourceFolderId, sourceFolder}};
      for (const auto& [id, node] : known)
        bind.raw(introduce(node->guid(), id, 0, node->typeName(), node->name()));
      ASSERT_TRUE(annPeer.engine->send(2, bind.bytes()));
      ASSERT_NO_FATAL_FAILURE(roundTrip(annPeer));
    }

    void TearDown() override
    {
      for (TransactionRulesPeer* peer : {&annPeer, &watcher})
      {
        if (peer->engine)
          peer->engine->close();
      }
      f.processEvents();
    }

    ServerIndex& index() const { return *f.server->serverIndex(); }

    std::shared_ptr<ServerNode> addFolder(const std::shared_ptr<ServerNode>& parent, const QByteArray& nodeName,
                                          const QString& folderName)
    {
      auto folder = DocConnTest::addNode(parent, nodeName, "server_index_folder");
      folder->setStringAttributeValue("folder-name", folderName);
      folder->setIntAttributeValue("owner", ann.id);
      return folder;
    }

    std::shared_ptr<ServerNode> addCanvas(const QString& name, const std::shared_ptr<ServerNode>& folder)
    {
      return addCanvasEntry(f, name, ann.id, folder);
    }

    void signIn(TransactionRulesPeer& peer)
    {
      auto token = f.server->authHandler()->createApiToken(QStringLiteral("rules"), ann, ActingUser(ann, "127.0.0.1"));
      ASSERT_TRUE(f.settle(token));
      ASSERT_TRUE(token.hasValue());
      peer.engine = std::make_unique<RawEngine::Client>();
      ASSERT_TRUE(peer.engine->connectTo(f.port())) << peer.engine->error().toStdString();
      peer.engine->onStream(2,
                            [&peer](const QByteArray& bundle) { peer.lines << DocConnTest::decodeNodeSync(bundle); });
      peer.engine->setMigrationLists({{"fabrel", 1}, {"server_indexes", 1}, {"tessary_data_model", 1}});
      const auto login = peer.engine->login(token.value().plainToken.toUtf8());
      ASSERT_TRUE(login);
      ASSERT_EQ(login->credentials.result, 0) << login->credentials.text.toStdString();
      peer.connectionId = login->connectionId;
    }

    void subscribe(TransactionRulesPeer& peer)
    {
      ASSERT_TRUE(
        peer.engine->send(8, DocHandlerTest::subscribe(index().document()->documentId(), TransactionRulesIndexWire)));
      ASSERT_TRUE(f.waitUntil([&] { return peer.count(QStringLiteral("doc-end")) > 0; }));
    }

    void roundTrip(TransactionRulesPeer& peer)
    {
      const int ends = peer.count(QStringLiteral("doc-end"));
      NodeSyncBundle end;
      end.active(TransactionRulesIndexWire).documentEnd();
      ASSERT_TRUE(peer.engine->send(2, end.bytes()));
      ASSERT_TRUE(f.waitUntil([&] { return peer.count(QStringLiteral("doc-end")) > ends; }));
    }

    /// Sends the transaction and returns the server's response to it
    /// ("result code text"); the watcher has heard what it will hear.
    QString run(uint64_t id, const QByteArray& body)
    {
      EXPECT_TRUE(annPeer.engine->send(2, transaction(id, body)));
      const QString prefix = QStringLiteral("response %1 ").arg(id);
      EXPECT_TRUE(f.waitUntil([&] { return annPeer.count(prefix) > 0; }));
      roundTrip(watcher);
      return DocConnTest::responseOf(annPeer.lines, id);
    }

    /// The subtree below the home folder: node names, folder names and the
    /// names of the canvases' documents, depth first in name order.
    QStringList tree() const
    {
      QStringList out;
      std::vector<std::pair<const ServerNode*, int>> stack{{home.get(), 0}};
      while (!stack.empty())
      {
        const auto [node, depth] = stack.back();
        stack.pop_back();
        QString line = QString(depth * 2, ' ') + QString::fromUtf8(node->name());
        if (const auto name = node->stringAttributeValue("folder-name"))
          line += QStringLiteral(" folder:") + *name;
        if (const auto id = node->stringAttributeValue("canvas-id"))
        {
          const auto document = f.server->documents()->findDocumentById(id->toUtf8());
          line += QStringLiteral(" canvas:") + (document ? document->documentName() : QStringLiteral("<missing>"));
        }
        out << line;
        const auto& children = node->childNodes();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
          stack.push_back({it->second.get(), depth + 1});
      }
      return out;
    }

    QString canvasName(const std::shared_ptr<ServerNode>& folder, const QByteArray& nodeName) const
    {
      const auto entry = folder->childNode(nodeName);
      if (!entry)
        return QStringLiteral("<no entry>");
      const auto id = entry->stringAttributeValue("canvas-id");
      const auto document = id ? f.server->documents()->findDocumentById(id->toUtf8()) : nullptr;
      return document ? document->documentName() : QStringLiteral("<no document>");
    }

    QStringList auditActions()
    {
      QStringList out;
      if (!f.server->sqlConnection())
        return out;
      auto page = AuditLog(f.server->sqlConnection()).select(AuditLog::Query{}, AuditLog::Pagination{});
      EXPECT_TRUE(f.settle(page));
      if (!page.hasValue())
        return out;
      for (const AuditLogEvent& event : page.value().events)
        out.prepend(event.action + QLatin1Char(' ') + event.target.id.value_or(QString()));
      return out;
    }

    ServerFixture f;
    User ann;
    std::shared_ptr<ServerNode> home, trash, box, source, mixed, crowded, sourceCanvas, sourceFolder;
    TransactionRulesPeer annPeer;
    TransactionRulesPeer watcher;
  };
} // namespace

// Refused: every row answers its code and text and leaves the tree, the
// documents and the watcher as they were.
TEST_P(TransactionRulesTest, RefusedNamesChangeNothing)
{
  struct Row
  {
    const char* name;
    QByteArray body;
    const char* response;
  };
  const Row rows[] = {
    {"canvas onto a name in another case", move(BoxId, SourceCanvasId), "1 4 Duplicate canvas name"},
    {"folder onto a name in another case", move(BoxId, SourceFolderId), "1 6 Duplicate folder name"},
    {"a good new folder, then a duplicate",
     introduce("fresh", 30, BoxId, "server_index_folder", "fresh") + move(BoxId, SourceFolderId),
     "1 6 Duplicate folder name"},
    {"two moves onto one name",
     move(MixedId, SourceFolderId) + introduce("f2", 31, SourceId, "server_index_folder", "f2") +
       move(BoxId, SourceCanvasId),
     "1 4 Duplicate canvas name"},
  };
  const QStringList before = tree();
  const int documents = int(f.server->documents()->documentList().size());
  const QStringList audit = auditActions();
  uint64_t id = 100;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const int heard = int(watcher.lines.size());
    EXPECT_EQ(run(++id, row.body), QString::fromLatin1(row.response));
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(int(f.server->documents()->documentList().size()), documents);
    EXPECT_EQ(watcher.lines.mid(heard), QStringList{QStringLiteral("doc-end")});
  }
  EXPECT_EQ(auditActions(), audit);
  EXPECT_EQ(sourceCanvas->parent(), source.get());
}

// Accepted: new canvases and folders take the first free default names in
// the order of their introductions, a folder may share a canvas's name, the
// tree keeps unique names, and every step has its audit row.
TEST_P(TransactionRulesTest, DefaultNamesAndMovesAreAudited)
{
  const QStringList audit = auditActions();
  EXPECT_EQ(run(1, introduce("c1", 40, BoxId, "canvas_document", "c1") +
                     introduce("c2", 41, CrowdedId, "canvas_document", "c2") +
                     introduce("c3", 42, BoxId, "canvas_document", "c3") +
                     introduce("c4", 43, CrowdedId, "canvas_document", "c4") +
                     introduce("f1", 44, CrowdedId, "server_index_folder", "f1") +
                     introduce("f2", 45, CrowdedId, "server_index_folder", "f2") +
                     introduce("f3", 46, BoxId, "server_index_folder", "f3")),
            QStringLiteral("0 0 "));
  EXPECT_EQ(canvasName(box, "c1"), QStringLiteral("New canvas"));
  EXPECT_EQ(canvasName(box, "c3"), QStringLiteral("New canvas (1)"));
  EXPECT_EQ(canvasName(crowded, "c2"), QStringLiteral("New canvas (1)"));
  EXPECT_EQ(canvasName(crowded, "c4"), QStringLiteral("New canvas (2)"));
  const auto folderName = [](const std::shared_ptr<ServerNode>& parent, const QByteArray& name) {
    const auto node = parent->childNode(name);
    return node ? node->stringAttributeValue("folder-name").value_or(QStringLiteral("<unnamed>"))
                : QStringLiteral("<no folder>");
  };
  EXPECT_EQ(folderName(crowded, "f1"), QStringLiteral("New folder (1)"));
  EXPECT_EQ(folderName(crowded, "f2"), QStringLiteral("New folder (2)"));
  EXPECT_EQ(folderName(box, "f3"), QStringLiteral("New folder"));
  EXPECT_EQ(box->childNode("f3")->intAttributeValue("owner"), std::optional<int>(ann.id));
  EXPECT_TRUE(trash->childNodes().empty());

  // A folder named like a canvas of its new parent; a canvas into a folder
  // without that name.
  const int heard = int(watcher.lines.size());
  EXPECT_EQ(run(2, move(MixedId, SourceFolderId) + move(CrowdedId, SourceCanvasId)), QStringLiteral("0 0 "));
  EXPECT_EQ(sourceFolder->parent(), mixed.get());
  EXPECT_EQ(sourceCanvas->parent(), crowded.get());
  // The watcher heard the moves.
  EXPECT_EQ(DocConnTest::linesStartingWith(watcher.lines.mid(heard), QStringLiteral("host ")).size(), 2)
    << watcher.lines.mid(heard).join('\n').toStdString();

  ASSERT_TRUE(f.server->sqlConnection());
  QStringList expected = audit;
  const auto canvasId = [](const std::shared_ptr<ServerNode>& folder, const QByteArray& name) {
    return folder->childNode(name)->stringAttributeValue("canvas-id").value_or(QString());
  };
  const auto nodeId = [](const std::shared_ptr<ServerNode>& folder, const QByteArray& name) {
    return QString::fromUtf8(folder->childNode(name)->name());
  };
  expected << QStringLiteral("Create resource ") + canvasId(box, "c1")
           << QStringLiteral("Create resource ") + canvasId(crowded, "c2")
           << QStringLiteral("Create resource ") + canvasId(box, "c3")
           << QStringLiteral("Create resource ") + canvasId(crowded, "c4")
           << QStringLiteral("Create resource ") + nodeId(crowded, "f1")
           << QStringLiteral("Create resource ") + nodeId(crowded, "f2")
           << QStringLiteral("Create resource ") + nodeId(box, "f3")
           << QStringLiteral("Move resource ") + QString::fromUtf8(sourceFolder->name())
           << QStringLiteral("Move resource ") + sourceCanvas->stringAttributeValue("canvas-id").value_or(QString());
  EXPECT_TRUE(f.waitUntil([&] { return auditActions().size() >= expected.size(); }));
  EXPECT_EQ(auditActions(), expected);
}

// A canvas entry whose creation is refused while the transaction is applied
// (its folder went into the trash earlier in the same transaction) is taken
// out of the tree again: no entry without its document remains.
TEST_P(TransactionRulesTest, CanvasRefusedWhileAppliedLeavesTheTree)
{
  const int documents = int(f.server->documents()->documentList().size());
  const int heard = int(watcher.lines.size());
  const QString answer = run(1, move(TrashId, BoxId) + introduce("late", 50, BoxId, "canvas_document", "late"));
  // Result 2: refused while applied; the earlier move stays done.
  EXPECT_EQ(answer, QStringLiteral("2 5 Permission denied"));
  EXPECT_EQ(box->parent(), trash.get());
  EXPECT_FALSE(box->childNode("late"));
  EXPECT_EQ(int(f.server->documents()->documentList().size()), documents);
  EXPECT_FALSE(index().findNodeByGuid("late"));
  // The watcher, if it heard of the entry, heard it go again.
  const QStringList heardNow = watcher.lines.mid(heard);
  if (!heardNow.filter(QStringLiteral(" late ")).isEmpty())
  {
    EXPECT_EQ(DocConnTest::linesStartingWith(heardNow, QStringLiteral("delete late")).size(), 1)
      << heardNow.join('\n').toStdString();
  }
  // The store holds no entry either: after a restart the tree is the same.
  ASSERT_TRUE(f.restart());
  auto ready = f.server->serverIndex()->whenReady();
  ASSERT_TRUE(f.settle(ready));
  EXPECT_FALSE(f.server->serverIndex()->findNodeByGuid("late"));
  const auto storedBox = f.server->serverIndex()->findNodeByGuid(box->guid());
  ASSERT_TRUE(storedBox);
  // Its canvas and its folder from before, nothing else.
  EXPECT_EQ(storedBox->childNodes().size(), 2u);
  EXPECT_FALSE(storedBox->childNode("late"));
}

// One's own trash takes a canvas whatever the names in it: a trash is not
// name-checked.
TEST_P(TransactionRulesTest, OwnTrashIsNotNameChecked)
{
  addCanvas(QStringLiteral("PLANS"), trash);
  EXPECT_EQ(run(1, move(TrashId, SourceCanvasId)), QStringLiteral("0 0 "));
  EXPECT_EQ(sourceCanvas->parent(), trash.get());
  // Out of the trash again, into a folder holding that name: refused.
  EXPECT_EQ(run(2, move(BoxId, SourceCanvasId)), QStringLiteral("1 4 Duplicate canvas name"));
  EXPECT_EQ(sourceCanvas->parent(), trash.get());
}

// A folder inside a trash takes nothing new: neither a moved canvas (the
// permission manager gives nobody the right to move into a trashed folder,
// a check that comes before the trash rule) nor a node introduced there.
TEST_P(TransactionRulesTest, FolderInATrashTakesNothing)
{
  EXPECT_EQ(run(1, move(TrashId, MixedId)), QStringLiteral("0 0 "));
  ASSERT_EQ(mixed->parent(), trash.get());
  const QStringList before = tree();
  EXPECT_EQ(run(2, move(MixedId, SourceCanvasId)), QStringLiteral("1 5 Permission denied"));
  EXPECT_EQ(run(3, introduce("late", 60, MixedId, "server_index_folder", "late")),
            QStringLiteral("1 5 Creating new nodes inside trash is not allowed"));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(sourceCanvas->parent(), source.get());
}

// A canvas introduced with its name, passwords and resolution in one
// transaction: the new document takes them all before the rules run, so
// the name is checked against its folder and the passwords against each
// other; a refusal registers no document.
TEST_P(TransactionRulesTest, NewCanvasTakesNameAndPasswordsOfItsTransaction)
{
  // The lowest bcrypt cost keeps the hashing short; restored at the end.
  const int cost = ServerDocumentPassword::hashComplexity();
  ServerDocumentPassword::setHashComplexity(4);
  f.server->setUseCanvasPasswords(true);
  struct Row
  {
    const char* name;
    QString canvasName;
    QString main;
    QString access;
    const char* response;
  };
  const Row rows[] = {
    {"access password without owner password", QStringLiteral("Drawings"), QString(), QStringLiteral("acc"),
     "1 6 Can't have access password without owner password"},
    {"name taken in another case", QStringLiteral("PLANS"), QStringLiteral("own3r"), QString(),
     "1 4 Duplicate canvas name"},
    {"both passwords and a free name", QStringLiteral("Drawings"), QStringLiteral("own3r"), QStringLiteral("acc"),
     "0 0 "},
  };
  uint64_t id = 200;
  uint32_t readId = 70;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QStringList before = tree();
    const int documents = int(f.server->documents()->documentList().size());
    const QByteArray guid = "n" + QByteArray::number(qulonglong(++id));
    const uint32_t node = readId++;
    QByteArray body = introduce(guid, node, BoxId, "canvas_document", guid);
    body += textAttribute(readId++, node, "canvas-name", row.canvasName);
    if (!row.main.isNull())
      body += textAttribute(readId++, node, "initial-main-password", row.main);
    if (!row.access.isNull())
      body += textAttribute(readId++, node, "initial-access-password", row.access);
    QByteArray size(16, '\0');
    const double width = 1920, height = 1080;
    memcpy(size.data(), &width, 8);
    memcpy(size.data() + 8, &height, 8);
    body += transactionRulesAttribute(readId++, node, Wendrel::WireTypeId::SizeF, "new-resolution", size);
    const QString answer = run(id, body);
    EXPECT_EQ(answer, QString::fromLatin1(row.response));
    if (!answer.startsWith(QStringLiteral("0 ")))
    {
      EXPECT_EQ(tree(), before);
      EXPECT_EQ(int(f.server->documents()->documentList().size()), documents);
      continue;
    }
    EXPECT_EQ(int(f.server->documents()->documentList().size()), documents + 1);
    EXPECT_EQ(canvasName(box, guid), row.canvasName);
    const auto entry = box->childNode(guid);
    ASSERT_TRUE(entry);
    const auto document =
      f.server->documents()->findDocumentById(entry->stringAttributeValue("canvas-id").value_or(QString()).toUtf8());
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->passwords().passwordMatches(row.main, DocumentPasswordMain));
    EXPECT_FALSE(document->passwords().passwordMatches(QStringLiteral("guess"), DocumentPasswordMain));
    EXPECT_TRUE(document->passwords().passwordMatches(row.access, DocumentPasswordAccess));
    ASSERT_TRUE(document->rootNode());
    EXPECT_TRUE(document->rootNode()->childAttribute("size"));
    EXPECT_EQ(entry->intAttributeValue("owner"), std::optional<int>(ann.id));
    EXPECT_EQ(entry->stringAttributeValue("link-permission"), std::optional<QString>(QStringLiteral("None")));
  }
  ServerDocumentPassword::setHashComplexity(cost);
}

namespace
{
  class EnforcedPasswordTest : public TransactionRulesTest
  {
  protected:
    EnforcedPasswordTest() { f.settings.setEnforceCanvasPassword(true); }
  };
} // namespace

// With the server's password setting, a new canvas without an owner password
// is refused; folders are not concerned.
TEST_P(EnforcedPasswordTest, NewCanvasNeedsOwnerPassword)
{
  const QStringList before = tree();
  EXPECT_EQ(run(1, introduce("c1", 40, BoxId, "canvas_document", "c1")),
            QStringLiteral("1 6 The server configuration forbids creating canvases without a password"));
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(run(2, introduce("f1", 41, BoxId, "server_index_folder", "f1")), QStringLiteral("0 0 "));
  EXPECT_TRUE(box->childNode("f1"));
}

INSTANTIATE_TEST_SUITE_P(Storage, TransactionRulesTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
INSTANTIATE_TEST_SUITE_P(Storage, EnforcedPasswordTest,
                         ::testing::Values(ServerStorage::Files, ServerStorage::Postgres),
                         [](const auto& info) { return std::string(storageName(info.param)); });
