// QuillonActionSyncTest.cpp - coded actions through a real engine server in
// file-storage mode: setQuillonAction moves a code and a target in one
// committed transaction (the stored document then holds one action for
// them), and each of the server's refusals arrives through the commit's
// future and changes nothing.
#include "support/TableSyncSupport.hpp"

#include <Fabrel/documents/QuillonAction.hpp>
#include <Fabrel/documents/QuillonActionMap.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <QtCore/QStringList>

using namespace Fabrel;
using namespace FabrelSync;

namespace
{
  std::shared_ptr<Tandel::ElementFactory> targetFactory()
  {
    auto factory = std::make_shared<Tandel::ElementFactory>();
    factory->setDocumentRootType<TestCanvas>(SyncRootType);
    return factory;
  }

  /// "code scheme target" of every action of the replica's map, sorted.
  QStringList actionsOf(const QuillonActionMap& map)
  {
    QStringList out;
    for (const auto& [name, child] : map.attributes())
      if (auto* action = dynamic_cast<QuillonAction*>(child))
        out << QStringLiteral("%1 %2 %3").arg(action->code.value()).arg(action->scheme.value(), action->target.value());
    out.sort();
    return out;
  }

  /// The same for the server's document.
  QStringList actionsOf(const Tandel::ServerDocument& document)
  {
    QStringList out;
    for (const auto& [name, child] : document.rootNode()->childNodes())
      out << QStringLiteral("%1 %2 %3")
               .arg(child->int64AttributeValue("code").value_or(-1))
               .arg(child->stringAttributeValue("scheme").value_or(QStringLiteral("<none>")),
                    child->stringAttributeValue("target").value_or(QStringLiteral("<none>")));
    out.sort();
    return out;
  }
} // namespace

class QuillonActionSyncTest : public Fixture
{
protected:
  void SetUp() override
  {
    Fixture::SetUp();
    if (HasFatalFailure())
      return;
    manager = addManager(
      {{QuillonActionMap::documentType(), QuillonActionMap::elementFactory()}, {SyncDocumentType, targetFactory()}});
    client = openInProcess(*manager);
    ASSERT_EQ(client->state(), Tandel::ConnectionStateConnected);
    for (const char* name : {"First target", "Second target"})
    {
      auto target = createDocument(*client, QString::fromLatin1(name), SyncDocumentType);
      ASSERT_TRUE(target);
      targets << target->documentInfo()->documentId();
    }
    const auto listed = listDocuments(*client)->documentsByType(QuillonActionMap::documentType());
    ASSERT_EQ(listed.size(), 1);
    mapId = listed.first()->documentId();
    document = subscribe(*client, listed.first());
    ASSERT_TRUE(document);
    map = dynamic_cast<QuillonActionMap*>(&document->documentRoot());
    ASSERT_NE(map, nullptr);
  }

  void TearDown() override
  {
    document.reset();
    Fixture::TearDown();
  }

  std::string set(const QString& scheme, const QByteArray& target, uint64_t code)
  {
    Async::Future<Async::Unit> done = map->setQuillonAction(scheme, target, code);
    EXPECT_TRUE(wait(done));
    const std::string result = failureText(done);
    EXPECT_TRUE(flushAll({client.get()}));
    return result;
  }

  std::shared_ptr<Tandel::ServerDocument> serverMap() const { return f.server->documents()->findDocumentById(mapId); }

  std::shared_ptr<Tandel::ConnectionManager> manager;
  std::shared_ptr<Tandel::ClientToServerConnection> client;
  QList<QByteArray> targets;
  QByteArray mapId;
  std::shared_ptr<Tandel::DocumentConnection> document;
  QuillonActionMap* map = nullptr;
};

// The old holder of the code and the old holder of the target both go, and
// the new action comes, in one transaction; the stored document shows it
// after a restart.
TEST_F(QuillonActionSyncTest, SetMovesCodeAndTargetInOneTransaction)
{
  const QString first = QString::fromLatin1(targets[0]);
  const QString second = QString::fromLatin1(targets[1]);
  ASSERT_EQ(set(QStringLiteral("open_canvas"), targets[0], 100), "ok");
  ASSERT_EQ(set(QStringLiteral("open_personal_folder"), targets[1], 200), "ok");
  EXPECT_EQ(actionsOf(*map), QStringList({"100 open_canvas " + first, "200 open_personal_folder " + second}));

  int heard = 0;
  map->actionsChanged.addListener([&heard](QuillonAction*) { ++heard; });
  // Code 200 to the first target: both earlier actions are replaced.
  ASSERT_EQ(set(QStringLiteral("open_canvas"), targets[0], 200), "ok");
  EXPECT_EQ(actionsOf(*map), QStringList({"200 open_canvas " + first}));
  EXPECT_GE(heard, 3);
  ASSERT_NE(map->findQuillonActionByCode(200), nullptr);
  EXPECT_EQ(map->findQuillonActionByCode(100), nullptr);
  EXPECT_EQ(actionsOf(*serverMap()), QStringList({"200 open_canvas " + first}));

  document.reset();
  map = nullptr;
  ASSERT_TRUE(f.restart());
  auto reloaded = f.server->documents()->findDocumentById(mapId);
  ASSERT_NE(reloaded, nullptr);
  reloaded->ensureLoading();
  bool loaded = false;
  reloaded->runWhenLoaded([&loaded] { loaded = true; });
  ASSERT_TRUE(f.waitUntil([&] { return loaded && reloaded->rootNode(); }));
  EXPECT_EQ(actionsOf(*reloaded), QStringList({"200 open_canvas " + first}));
}

// Each refusal arrives through the commit's future with the server's text;
// neither the server's document nor the replica changes.
TEST_F(QuillonActionSyncTest, RefusalsArriveThroughTheFuture)
{
  ASSERT_EQ(set(QStringLiteral("open_canvas"), targets[0], 100), "ok");
  const QStringList before = actionsOf(*serverMap());

  EXPECT_EQ(set(QStringLiteral("open_url"), targets[1], 7), "Invalid scheme for quillon_action");
  EXPECT_EQ(set(QStringLiteral("open_canvas"), "no-such-document", 7), "Target document for quillon_action not found");
  EXPECT_EQ(actionsOf(*serverMap()), before);
  EXPECT_EQ(actionsOf(*map), before);

  // An action without a code.
  {
    auto* action = new QuillonAction();
    action->initName();
    action->scheme.setValue(QStringLiteral("open_canvas"), Attrix::Attribute::USER);
    action->target.setValue(QString::fromLatin1(targets[1]), Attrix::Attribute::USER);
    action->removeAttribute(&action->code);
    Async::Future<Async::Unit> done = Async::makeFuture();
    {
      Tandel::NodeTransaction t(*document);
      t.addNode(*action, *map);
      done = t.commit();
    }
    EXPECT_TRUE(wait(done));
    EXPECT_EQ(failureText(done), "quillon_action is missing a required field");
    EXPECT_TRUE(flushAll({client.get()}));
    if (!action->host())
      delete action;
  }
  EXPECT_EQ(actionsOf(*serverMap()), before);

  // A second client registers code 300; this client has not heard of it
  // yet, so its transaction does not delete that holder.
  auto other = addManager(
    {{QuillonActionMap::documentType(), QuillonActionMap::elementFactory()}, {SyncDocumentType, targetFactory()}});
  auto otherClient = openInProcess(*other);
  auto otherDocument = subscribe(*otherClient, listDocuments(*otherClient)->findDocumentInfoById(mapId));
  ASSERT_TRUE(otherDocument);
  auto* otherMap = dynamic_cast<QuillonActionMap*>(&otherDocument->documentRoot());
  ASSERT_NE(otherMap, nullptr);
  Async::Future<Async::Unit> registered = otherMap->setQuillonAction(QStringLiteral("open_canvas"), targets[1], 300);
  ASSERT_TRUE(pump([&] { return registered.isReady(); }, std::chrono::seconds(30), {other}));
  ASSERT_EQ(failureText(registered), "ok");
  const QStringList withOther = actionsOf(*serverMap());
  Async::Future<Async::Unit> duplicate = map->setQuillonAction(QStringLiteral("open_canvas"), targets[0], 300);
  ASSERT_TRUE(wait(duplicate));
  EXPECT_EQ(failureText(duplicate), "quillon_action code already in use");
  EXPECT_EQ(actionsOf(*serverMap()), withOther);
  otherDocument.reset();
}

// A canvas of another user in that user's home folder: the server refuses
// with "Permission denied".
TEST_F(QuillonActionSyncTest, TargetTheUserMayNotEdit)
{
  int32_t benId = 0;
  tokenFor(QStringLiteral("ben@example.com"), &benId);
  auto canvas = Tandel::ServerDocument::create(*f.server->typeRegistry(), f.server);
  canvas->setDocumentName(QStringLiteral("Ben's canvas"));
  canvas->setDocumentType("zorv-tessary");
  canvas->setDocumentId(Tandel::generateUuid());
  canvas->setDocumentState(Tandel::DocumentStateActiveAutosave);
  auto root = std::make_shared<Tandel::ServerNode>(canvas.get());
  root->setTypeName("tessary_shared_canvas");
  root->setGuid(Tandel::generateUuid());
  root->setName(root->guid());
  canvas->setRootNode(root);
  canvas->setHasDefinedRootNode(true);
  ASSERT_TRUE(f.server->documents()->addDocument(canvas, true));
  Tandel::ActingUser owner;
  owner.user.id = benId;
  auto home = f.server->serverIndex()->homeFolder(benId);
  ASSERT_NE(home, nullptr);
  auto entry = f.server->serverIndex()->createCanvasDocument(canvas, owner, home->guid(),
                                                             Tandel::ServerIndex::SkipPermissionCheck);
  ASSERT_TRUE(entry.hasValue());

  EXPECT_EQ(set(QStringLiteral("open_canvas"), canvas->documentId(), 5), "Permission denied");
  EXPECT_EQ(actionsOf(*serverMap()), QStringList());
  EXPECT_EQ(actionsOf(*map), QStringList());
}
