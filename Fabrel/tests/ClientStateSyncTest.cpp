// ClientStateSyncTest.cpp - client-state documents of in-process clients of
// a real engine in file mode: the replica builds the document's classes, and
// the server's change rules (creator, workspace owner, open attributes,
// command format) decide each change a client commits.
#include "TableSyncSupport.hpp"

#include <Fabrel/ClientState.hpp>
#include <Fabrel/VideoOutputMap.hpp>

#include <Tandel/client/NodeTransaction.hpp>

#include <functional>

using namespace FabrelSync;

namespace
{
  template <typename T>
  T* childOfClass(Tandel::DocumentConnection& document, const QByteArray& name)
  {
    // Null both for a missing child and for one of another class, so the result can serve as the
    // condition of a pump that waits for a node to arrive.
    return dynamic_cast<T*>(document.documentRoot().attribute(name));
  }
} // namespace

// Adds to the shared fixture a connection manager that knows the client-state classes, and a
// one-change commit whose outcome is plain text a table row can compare.
class ClientStateSync : public Fixture
{
protected:
  std::shared_ptr<Tandel::ConnectionManager> stateManager()
  {
    auto manager = std::make_shared<Tandel::ConnectionManager>(
      nullptr, QMap<QByteArray, unsigned int>{{"tessary_data_model", 1}, {"client_states", 1}});
    // Set before the manager opens a document: the casts to ClientState, Workspace and the sink
    // classes depend on the replica being built by this factory.
    manager->setElementFactory(Fabrel::ClientState::documentType(), Fabrel::ClientState::elementFactory());
    managers.push_back(manager);
    return manager;
  }

  /// Commits the one change and returns "ok" or the server's refusal.
  std::string commit(Tandel::DocumentConnection& document, const std::function<void(Tandel::NodeTransaction&)>& edit)
  {
    // Declared outside the block so that the future outlives the transaction, which is gone before
    // the wait starts.
    Async::Future<Async::Unit> committed = Async::makeFuture();
    {
      Tandel::NodeTransaction t(document);
      edit(t);
      committed = t.commit();
    }
    // A text no row expects, so a missing answer fails the row instead of passing as a refusal.
    if (!wait(committed))
      return "<no answer>";
    return failureText(committed);
  }
};

// Who may change what: the owner-only attributes follow the workspace's
// owner (0: the creator only; 100: everyone), the open sink attributes
// anyone, everything else the creator only; a command must have three parts
// with a canvas id, or be empty.
TEST_F(ClientStateSync, ChangeRules)
{
  int32_t benId = 0;
  // The fixture's token is switched before each openInProcess call below, so the creator's own
  // token is saved first to open one session per account.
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
  // Shows that the replica built the document's own root class and not just some element.
  ASSERT_NE(dynamic_cast<Fabrel::ClientState*>(&state->documentRoot()), nullptr);
  // The owner is set on the user layer before the node is added, so the workspace enters the
  // document with its owner already in place.
  const auto addWorkspace = [&](const QByteArray& name, int owner) {
    auto* workspace = new Fabrel::Workspace();
    workspace->setName(name);
    workspace->owner.setValue(owner, Attrix::Attribute::USER);
    EXPECT_EQ(commit(*state, [&](Tandel::NodeTransaction& t) { t.addNode(*workspace, state->documentRoot()); }), "ok");
  };
  // One workspace per ownership case: a named owner, no owner (0) and the guest account (100).
  addWorkspace("ws-ben", benId);
  addWorkspace("ws-none", 0);
  addWorkspace("ws-guest", 100);
  auto* map = new Fabrel::VideoOutputMap();
  map->setName("outputs");
  auto* sink = new Fabrel::VideoOutputSink2();
  sink->setName("sink");
  // Both nodes go in one transaction, the map first because it is the sink's parent.
  EXPECT_EQ(commit(*state,
                   [&](Tandel::NodeTransaction& t) {
                     t.addNode(*map, state->documentRoot());
                     t.addNode(*sink, *map);
                   }),
            "ok");
  ASSERT_TRUE(flushAll({creator.get()}));

  listDocuments(*ben);
  auto benState = subscribe(*ben, ben->documents()->findDocumentById(state->documentInfo()->documentId()));
  ASSERT_NE(benState, nullptr);
  // The rows look nodes up by name and use them at once, so Ben's replica must have received the
  // workspaces before the table runs.
  ASSERT_TRUE(pump([&] { return childOfClass<Fabrel::Workspace>(*benState, "ws-guest") != nullptr; }));

  enum Who
  {
    Creator,
    Ben,
  };
  using Edit = std::function<void(Tandel::NodeTransaction&, Tandel::DocumentConnection&)>;
  // Nodes belong to one replica, so each edit finds its target by name in the document it is given
  // instead of holding a pointer from the set-up.
  const auto workspace = [](Tandel::DocumentConnection& document, const char* name) {
    return childOfClass<Fabrel::Workspace>(document, name);
  };
  // The returned edit runs long after this call has ended, so it copies the name, the value and
  // the lookup; references to the parameters would dangle.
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
       t.setAttributeValue(workspace(d, "ws-ben")->canvasId, QStringLiteral("c1"));
     },
     "Permission denied"},
    {"creator changes the canvas id", Creator,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       t.setAttributeValue(workspace(d, "ws-ben")->canvasId, QStringLiteral("c1"));
     },
     "ok"},
    {"creator is not the owner", Creator,
     [&](Tandel::NodeTransaction& t, Tandel::DocumentConnection& d) {
       // The owner here is Ben, neither 0 nor 100, so having created the document gives no right
       // to the owner-only name.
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
       // Ben is neither the creator nor the stored owner; owner 100 alone lets him in.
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
       // The sink is a child of the map, not of the root, so it takes two lookups.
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
    // The replica decides who is acting: each one commits over its own client's connection.
    Tandel::DocumentConnection& document = row.who == Creator ? *state : *benState;
    // Settles both clients first, so a row starts from the result of the rows before it.
    ASSERT_TRUE(flushAll({creator.get(), ben.get()}));
    EXPECT_EQ(commit(document, [&](Tandel::NodeTransaction& t) { row.edit(t, document); }), row.expected);
  }
  // The accepted values reached the other replica, the refused ones did not.
  ASSERT_TRUE(flushAll({ben.get(), creator.get()}));
  ASSERT_TRUE(pump([&] { return workspace(*state, "ws-ben")->pinned.value(); }));
  // The creator tried "Mine" through this same replica, so an empty name shows that the refused
  // value did not stay behind locally either.
  EXPECT_EQ(workspace(*state, "ws-ben")->workspaceName.value(), QString());
  EXPECT_TRUE(pump([&] { return workspace(*benState, "ws-none")->pinned.value(); }));
  // Empty because the accepted empty command came after the accepted full one and the three
  // refused commands changed nothing.
  EXPECT_EQ(workspace(*state, "ws-ben")->command.value(), QString());
  EXPECT_EQ(workspace(*state, "ws-guest")->viewScale.value(), 2.0f);
}
