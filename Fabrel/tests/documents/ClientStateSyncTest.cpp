// ClientStateSyncTest.cpp - client-state documents of in-process clients of
// a real engine in file mode: the replica builds the document's classes, the
// server's change rules (creator, workspace owner, open attributes, command
// format) decide each change a client commits, and a workspace's canvas id
// reaches only the replicas whose users may see that canvas.
#include "support/ServerIndexSyncSupport.hpp"

#include <Fabrel/documents/ClientState.hpp>
#include <Fabrel/items/VideoOutputMap.hpp>

#include <Tandel/client/replica/NodeTransaction.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>

#include <functional>

using namespace FabrelSync;

namespace
{
  template <typename T>
  T* childOfClass(Tandel::DocumentConnection& document, const QByteArray& name)
  {
    return dynamic_cast<T*>(document.documentRoot().attribute(name));
  }
} // namespace

class ClientStateSync : public IndexFixture
{
protected:
  std::shared_ptr<Tandel::ConnectionManager> stateManager()
  {
    auto manager = std::make_shared<Tandel::ConnectionManager>(
      nullptr, QMap<QByteArray, unsigned int>{{"tessary_data_model", 1}, {"client_states", 1}});
    manager->setElementFactory(Fabrel::ClientState::documentType(), Fabrel::ClientState::elementFactory());
    managers.push_back(manager);
    return manager;
  }

  /// Commits the one change and returns "ok" or the server's refusal.
  std::string commit(Tandel::DocumentConnection& document, const std::function<void(Tandel::NodeTransaction&)>& edit)
  {
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction t(document);
      edit(t);
      committed = t.commit();
    }
    if (!wait(committed))
      return "<no answer>";
    return failureText(committed);
  }

  /// The canvas id the server keeps for the workspace `name` of `document`.
  QString serverCanvasId(const Tandel::DocumentConnection& document, const QByteArray& name) const
  {
    const auto stored = f.server->documents()->findDocumentById(document.documentInfo()->documentId());
    const auto node = stored && stored->rootNode() ? stored->rootNode()->childNode(name) : nullptr;
    return node ? node->stringAttributeValue("canvas-id").value_or(QStringLiteral("<unset>"))
                : QStringLiteral("<none>");
  }
};

// Who may change what: the owner-only attributes follow the workspace's
// owner (0: the creator only; 100: everyone), the open sink attributes
// anyone, everything else the creator only; a command must have three parts
// with a canvas id, or be empty.
TEST_F(ClientStateSync, ChangeRules)
{
  int32_t benId = 0;
  const QString creatorToken = token;
  const QString benToken = tokenFor(QStringLiteral("ben.state@example.com"), &benId);
  auto creatorManager = stateManager();
  auto benManager = stateManager();
  token = creatorToken;
  auto creator = openInProcess(*creatorManager);
  token = benToken;
  auto ben = openInProcess(*benManager);
  ASSERT_TRUE(creator && ben);

  auto state = createDocument(*creator, QStringLiteral("Display"), Fabrel::ClientState::documentType());
  ASSERT_NE(state, nullptr);
  ASSERT_NE(dynamic_cast<Fabrel::ClientState*>(&state->documentRoot()), nullptr);
  // A workspace's canvas id reaches a replica only when its user may see
  // the canvas (see CanvasIdFollowsWhoMaySeeTheCanvas): the id is that of a
  // canvas Ben owns.
  const auto benCanvas = addCanvas(QStringLiteral("Ben's plan"), benId, nullptr);
  ASSERT_TRUE(benCanvas);
  const QString benCanvasId = QString::fromUtf8(benCanvas->documentId());
  const auto addWorkspace = [&](const QByteArray& name, int owner) {
    auto* workspace = new Fabrel::Workspace();
    workspace->setName(name);
    workspace->owner.setValue(owner, Attrix::Attribute::USER);
    EXPECT_EQ(commit(*state, [&](Tandel::NodeTransaction& t) { t.addNode(*workspace, state->documentRoot()); }), "ok");
  };
  addWorkspace("ws-ben", benId);
  addWorkspace("ws-none", 0);
  addWorkspace("ws-guest", 100);
  auto* map = new Fabrel::VideoOutputMap();
  map->setName("outputs");
  auto* sink = new Fabrel::VideoOutputSink2();
  sink->setName("sink");
  EXPECT_EQ(commit(*state,
                   [&](Tandel::NodeTransaction& t) {
                     t.addNode(*map, state->documentRoot());
                     t.addNode(*sink, *map);
                   }),
            "ok");
  ASSERT_TRUE(flushAll({creator.get()}));

  listDocuments(*ben);
  auto benState = subscribe(*ben, ben->documents()->findDocumentInfoById(state->documentInfo()->documentId()));
  ASSERT_NE(benState, nullptr);
  ASSERT_TRUE(pump([&] { return childOfClass<Fabrel::Workspace>(*benState, "ws-guest") != nullptr; }));

  enum Who
  {
    Creator,
    Ben,
  };
  using Edit = std::function<void(Tandel::NodeTransaction&, Tandel::DocumentConnection&)>;
  const auto workspace = [](Tandel::DocumentConnection& document, const char* name) {
    return childOfClass<Fabrel::Workspace>(document, name);
  };
  const auto command = [&](const char* ws, QString value) -> Edit {
    return [=](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
      t.setAttributeValue(workspace(d, ws)->command, value);
    };
  };
  struct Row
  {
    const char* name;
    Who who;
    Edit edit;
    std::string expected;
  };
  const Row rows[] = {
    {"owner pins its workspace", Ben,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-ben")->pinned, true);
     },
     "ok"},
    {"owner may not change the canvas id", Ben,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-ben")->canvasId, benCanvasId);
     },
     "Permission denied"},
    {"creator changes the canvas id", Creator,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-ben")->canvasId, benCanvasId);
     },
     "ok"},
    {"creator is not the owner", Creator,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-ben")->workspaceName, QStringLiteral("Mine"));
     },
     "Permission denied"},
    {"no owner: only the creator", Ben,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-none")->pinned, true);
     },
     "Permission denied"},
    {"no owner: the creator", Creator,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-none")->pinned, true);
     },
     "ok"},
    {"guest owner: anyone", Ben,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-guest")->viewScale, 2.0f);
     },
     "ok"},
    {"command of three parts, last empty", Ben, command("ws-ben", QStringLiteral("c1:ben@example.com:")), "ok"},
    {"empty command", Ben, command("ws-ben", QString()), "ok"},
    {"command of two parts", Ben, command("ws-ben", QStringLiteral("c1:ben@example.com")), "Invalid command format"},
    {"command of four parts", Ben, command("ws-ben", QStringLiteral("c1:a:b:c")), "Invalid command format"},
    {"command without canvas id", Ben, command("ws-ben", QStringLiteral(":ben@example.com:s")),
     "Invalid command format"},
    {"anyone sets a sink's source", Ben,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       auto* outputs = childOfClass<Fabrel::VideoOutputMap>(d, "outputs");
       t.setAttributeValue(dynamic_cast<Fabrel::VideoOutputSink2*>(outputs->attribute("sink"))->source,
                           QStringLiteral("item:x"));
     },
     "ok"},
    {"only the creator names a sink's output", Ben,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       auto* outputs = childOfClass<Fabrel::VideoOutputMap>(d, "outputs");
       t.setAttributeValue(dynamic_cast<Fabrel::VideoOutputSink2*>(outputs->attribute("sink"))->outputName,
                           QStringLiteral("left"));
     },
     "Permission denied"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Tandel::DocumentConnection& document = row.who == Creator ? *state : *benState;
    ASSERT_TRUE(flushAll({creator.get(), ben.get()}));
    EXPECT_EQ(commit(document, [&](Tandel::NodeTransaction& t) { row.edit(t, document); }), row.expected);
  }
  // The accepted values reached the other replica, the refused ones did not.
  ASSERT_TRUE(flushAll({ben.get(), creator.get()}));
  ASSERT_TRUE(pump([&] { return workspace(*state, "ws-ben")->pinned.value(); }));
  // Ben was refused the very value the creator then set, and still sees it.
  EXPECT_TRUE(pump([&] { return workspace(*benState, "ws-ben")->canvasId.value() == benCanvasId; }));
  EXPECT_EQ(serverCanvasId(*state, "ws-ben").toStdString(), benCanvasId.toStdString());
  EXPECT_EQ(workspace(*state, "ws-ben")->workspaceName.value(), QString());
  EXPECT_TRUE(pump([&] { return workspace(*benState, "ws-none")->pinned.value(); }));
  EXPECT_EQ(workspace(*state, "ws-ben")->command.value(), QString());
  EXPECT_EQ(workspace(*state, "ws-guest")->viewScale.value(), 2.0f);
}

// The server keeps every canvas id the creator sets, but a replica shows a
// workspace's canvas id only while its user may see that canvas in the
// folder tree: an id of a canvas the user may not see, or of no canvas at
// all, never reaches it. Ben, who was refused the same changes first, sees
// exactly what Cara, who never tried, sees. Sharing the canvas with Ben
// shows him the id; withdrawing the share takes it back.
TEST_F(ClientStateSync, CanvasIdFollowsWhoMaySeeTheCanvas)
{
  int32_t cleoId = 0;
  int32_t benId = 0;
  int32_t caraId = 0;
  const QString cleoToken = tokenFor(QStringLiteral("cleo.view@example.com"), &cleoId);
  const QString benToken = tokenFor(QStringLiteral("ben.view@example.com"), &benId);
  const QString caraToken = tokenFor(QStringLiteral("cara.view@example.com"), &caraId);
  const auto benCanvas = addCanvas(QStringLiteral("Ben's"), benId, nullptr);
  std::shared_ptr<Tandel::ServerNode> cleoEntry;
  const auto cleoCanvas = addCanvas(QStringLiteral("Cleo's"), cleoId, nullptr, &cleoEntry);
  ASSERT_TRUE(benCanvas && cleoCanvas && cleoEntry);
  const QString benCanvasId = QString::fromUtf8(benCanvas->documentId());
  const QString cleoCanvasId = QString::fromUtf8(cleoCanvas->documentId());
  const QString noCanvasId = QStringLiteral("no-such-canvas");

  auto cleoManager = stateManager();
  auto benManager = stateManager();
  auto caraManager = stateManager();
  token = cleoToken;
  auto cleo = openInProcess(*cleoManager);
  token = benToken;
  auto ben = openInProcess(*benManager);
  token = caraToken;
  auto cara = openInProcess(*caraManager);
  ASSERT_TRUE(cleo && ben && cara);

  auto state = createDocument(*cleo, QStringLiteral("Wall"), Fabrel::ClientState::documentType());
  ASSERT_NE(state, nullptr);
  for (const QByteArray name : {"ws-a", "ws-b", "ws-c"})
  {
    auto* added = new Fabrel::Workspace();
    added->setName(name);
    added->owner.setValue(100, Attrix::Attribute::USER);
    ASSERT_EQ(commit(*state, [&](Tandel::NodeTransaction& t) { t.addNode(*added, state->documentRoot()); }), "ok");
  }
  ASSERT_TRUE(flushAll({cleo.get()}));
  const QByteArray stateId = state->documentInfo()->documentId();
  listDocuments(*ben);
  listDocuments(*cara);
  auto benState = subscribe(*ben, ben->documents()->findDocumentInfoById(stateId));
  auto caraState = subscribe(*cara, cara->documents()->findDocumentInfoById(stateId));
  ASSERT_TRUE(benState && caraState);
  const auto workspace = [](Tandel::DocumentConnection& document, const char* name) {
    return childOfClass<Fabrel::Workspace>(document, name);
  };
  ASSERT_TRUE(pump([&] { return workspace(*benState, "ws-c") && workspace(*caraState, "ws-c"); }));

  struct Row
  {
    const char* workspace;
    const QString& canvasId;
    // What each replica shows once the creator has set the id.
    QString cleoSees;
    QString benSees;
  };
  const Row rows[] = {
    {"ws-a", benCanvasId, QString(), benCanvasId},
    {"ws-b", cleoCanvasId, cleoCanvasId, QString()},
    {"ws-c", noCanvasId, QString(), QString()},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.workspace);
    EXPECT_EQ(commit(*benState,
                     [&](Tandel::NodeTransaction& t) {
                       t.setAttributeValue(workspace(*benState, row.workspace)->canvasId, row.canvasId);
                     }),
              "Permission denied");
  }
  EXPECT_EQ(commit(*state,
                   [&](Tandel::NodeTransaction& t) {
                     for (const Row& row : rows)
                       t.setAttributeValue(workspace(*state, row.workspace)->canvasId, row.canvasId);
                   }),
            "ok");
  ASSERT_TRUE(pump([&] {
    return workspace(*benState, "ws-a")->canvasId.value() == benCanvasId &&
           workspace(*state, "ws-b")->canvasId.value() == cleoCanvasId;
  }));
  ASSERT_TRUE(flushAll({cleo.get(), ben.get(), cara.get()}));
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.workspace);
    EXPECT_EQ(serverCanvasId(*state, row.workspace).toStdString(), row.canvasId.toStdString());
    EXPECT_EQ(workspace(*state, row.workspace)->canvasId.value().toStdString(), row.cleoSees.toStdString());
    EXPECT_EQ(workspace(*benState, row.workspace)->canvasId.value().toStdString(), row.benSees.toStdString());
    EXPECT_EQ(workspace(*caraState, row.workspace)->canvasId.value().toStdString(), "");
  }

  // A share shows the id to Ben alone; its withdrawal takes it back.
  ASSERT_TRUE(permissions().setUserPermissionOverride(benId, cleoEntry, Tandel::Permission::View));
  EXPECT_TRUE(pump([&] { return workspace(*benState, "ws-b")->canvasId.value() == cleoCanvasId; }));
  ASSERT_TRUE(flushAll({cara.get()}));
  EXPECT_EQ(workspace(*caraState, "ws-b")->canvasId.value().toStdString(), "");
  ASSERT_TRUE(permissions().clearUserPermissionOverride(benId, cleoEntry));
  EXPECT_TRUE(pump([&] { return workspace(*benState, "ws-b")->canvasId.value().isEmpty(); }));
  EXPECT_EQ(serverCanvasId(*state, "ws-b").toStdString(), cleoCanvasId.toStdString());
  EXPECT_EQ(workspace(*state, "ws-b")->canvasId.value().toStdString(), cleoCanvasId.toStdString());
}
