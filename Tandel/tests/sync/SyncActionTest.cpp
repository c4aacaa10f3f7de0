// Node-sync action bases: default slots, the factory, dispatch of one action
// by a document connection, the id tables and the transaction state's
// bookkeeping.
#include "support/SyncActionTestSupport.hpp"

#include <Tandel/base/EngineErrors.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionTransactionBegin.hpp>
#include <Tandel/sync/actions/ServerActionTransactionEnd.hpp>
#include <Tandel/sync/actions/ServerActionTransactionResponse.hpp>

#include <Wendrel/BundleCore.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  // Turns a thrown std::exception into its message, so one EXPECT_EQ checks both that the call
  // threw and why. A call that returns normally gives "no exception", which matches none of the
  // expected messages. Anything thrown that does not derive from std::exception passes through to
  // the test.
  template <typename F>
  std::string errorOf(F&& f)
  {
    try
    {
      f();
    }
    catch (const std::exception& e)
    {
      return e.what();
    }
    return "no exception";
  }

  /// The nodes' guids, sorted.
  std::vector<QByteArray> listed(const QList<std::shared_ptr<ServerNode>>& list)
  {
    std::vector<QByteArray> guids;
    for (const auto& node : list)
      guids.push_back(node->guid());
    // Sorting lets the tests compare contents without depending on the order the index lists them
    // in. Duplicates stay in the vector, so a node listed twice still fails the comparison.
    std::sort(guids.begin(), guids.end());
    return guids;
  }

  // GoogleTest builds a new fixture for each test, so no document, binding or log line carries
  // over. The log is handed out by address to connections and actions; as a member it outlives the
  // locals of the test body that hold the pointer.
  class SyncActionTest : public ::testing::Test
  {
  protected:
    std::shared_ptr<DocServer> server = std::make_shared<DocServer>();
    QStringList log;
  };
}

TEST_F(SyncActionTest, DefaultSlotsNameTheClass)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  auto connection = FakeDocumentConnection::create(document, 1, &log);
  auto action = std::make_shared<ServerActionTransactionResponse>();
  ServerTransactionState state(connection.get(), {});
  ServerDocumentConnection& c = connection->documentConnection();
  // The action is created as a ServerActionTransactionResponse, and the messages must carry that
  // concrete class with its namespace, although the slots that throw are the inherited defaults.
  const std::string name = "Tandel::ServerActionTransactionResponse";
  EXPECT_EQ(errorOf([&] { action->validate(c, state); }), name + "::validate not implemented");
  EXPECT_EQ(errorOf([&] { action->performInTransaction(c, state); }), name + "::performInTransaction not implemented");
  EXPECT_EQ(errorOf([&] { action->validateForward(c, c, state); }), name + "::validateForward not implemented");
  EXPECT_EQ(errorOf([&] { action->forward(c, c, state); }), name + "::forward not implemented");
  // errorOf accepts every std::exception, so the exception's type needs a check of its own.
  EXPECT_THROW(action->validate(c, state), std::logic_error);
  EXPECT_EQ(action->target(), ServerNodeSyncAction::TargetDocumentConnection);
  EXPECT_TRUE(action->allowedOutsideTransaction());
  EXPECT_FALSE(ScriptedAction("x", nullptr, "").allowedOutsideTransaction());
  // Type names differ by compiler: the Itanium form gives each part its length (6 for Tandel, 15
  // for ServerNodeTypes) between N and E, while MSVC puts "class " or "struct " in front. All of
  // them must come out as the plain qualified name.
  EXPECT_EQ(readableTypeName("N6Tandel15ServerNodeTypesE"), "Tandel::ServerNodeTypes");
  EXPECT_EQ(readableTypeName("class Tandel::Foo"), "Tandel::Foo");
  EXPECT_EQ(readableTypeName("struct Bar"), "Bar");
}

TEST_F(SyncActionTest, FactoryReadsEveryMessageOfABundle)
{
  Wendrel::BundleCore bundle;
  MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
  MessageTransactionBegin begin;
  // All eight bytes differ, so an id cut to 32 bits or read in the wrong byte order would not
  // compare equal further down.
  begin.transactionId = 0x1122334455667788ull;
  begin.write(writer);
  MessageTransactionEnd end;
  end.transactionId = 5;
  end.requestResponse = 1;
  end.passwords.insert("canvas", QStringLiteral("pw"));
  end.write(writer);
  MessageTransactionResponse response;
  response.transactionId = 6;
  response.result = 1;
  response.errorCode = 5;
  response.text = QStringLiteral("Permission denied");
  response.write(writer);

  MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
  ServerNodeSyncActionFactory::ActionList actions;
  // One call reads the three messages, written back to back, until the bundle is used up and
  // appends one action for each in bundle order. The casts below rely on that order.
  ServerNodeSyncActionFactory::instance().addActionsToList(reader, actions);
  ASSERT_EQ(actions.size(), 3u);
  auto* b = dynamic_cast<ServerActionTransactionBegin*>(actions[0].get());
  auto* e = dynamic_cast<ServerActionTransactionEnd*>(actions[1].get());
  auto* r = dynamic_cast<ServerActionTransactionResponse*>(actions[2].get());
  // Stops the test here if an action has the wrong class; the expectations that follow dereference
  // all three pointers.
  ASSERT_TRUE(b && e && r);
  EXPECT_EQ(b->message().transactionId, 0x1122334455667788ull);
  EXPECT_EQ(e->message().requestResponse, 1);
  EXPECT_EQ(e->message().passwords.value("canvas"), "pw");
  EXPECT_EQ(r->message().text, "Permission denied");
  EXPECT_EQ(r->message().errorCode, 5);
  // The begin message was just read through this shared instance, so its type already has a
  // factory. A second registration is refused with false.
  EXPECT_FALSE(
    ServerNodeSyncActionFactory::instance().addFactory<ServerActionTransactionBegin>(MESSAGE_TRANSACTION_BEGIN));
}

TEST_F(SyncActionTest, FactoryRefusesUnknownTypesAndKeepsWhatItRead)
{
  Wendrel::BundleCore bundle;
  MessageWriter writer(bundle, nullptr, ProtocolVersion_3_2_0);
  MessageTransactionBegin begin;
  begin.transactionId = 1;
  begin.write(writer);
  // The number is cast in because no named type may be used here: it has to be one without a
  // factory. A valid message follows it, to show whether reading goes on past the unknown one.
  writer.writeMessageType(MessageType(999));
  begin.write(writer);

  LogCapture capture;
  MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
  ServerNodeSyncActionFactory::ActionList actions;
  // The exception leaves the list as filled so far. The size is 1 and not 2 because reading stops
  // at the unknown type, even though a readable begin message comes after it.
  EXPECT_EQ(errorOf([&] { ServerNodeSyncActionFactory::instance().addActionsToList(reader, actions); }),
            "ServerNodeSyncActionFactory::addActionsToList # Missing factory");
  EXPECT_EQ(actions.size(), 1u);
  EXPECT_TRUE(capture.contains("ServerNodeSyncActionFactory::addActionsToList # Missing factory 999 (UNKNOWN!) at 12"));

  // A message cut short fails with its reader's error, the earlier actions kept.
  Wendrel::BundleCore cut(bundle.packet().left(16));
  MessageReader shortReader(cut, nullptr, ProtocolVersion_3_2_0);
  actions.clear();
  EXPECT_ANY_THROW(ServerNodeSyncActionFactory::instance().addActionsToList(shortReader, actions));
  EXPECT_EQ(actions.size(), 1u);
}

TEST_F(SyncActionTest, DispatchOutsideATransaction)
{
  // One row holds the document's type, whether the action may run outside a transaction, and
  // whether it is then expected to change the document.
  struct Case
  {
    const char* type;
    bool outside;
    bool applied;
  };
  // An action that needs a transaction is applied without one only on "zorv-tessary"; the other
  // three types drop it. The last row shows that the same "client-state" document takes the action
  // once it is allowed outside.
  for (const Case& c :
       {Case{"zorv-tessary", false, true}, Case{"zorv-tessary", true, true}, Case{"server-index", false, false},
        Case{"quillon-action", false, false}, Case{"client-state", false, false}, Case{"client-state", true, true}})
  {
    SCOPED_TRACE(std::string(c.type) + (c.outside ? " outside" : ""));
    auto document = makeSyncDocument(server, c.type);
    auto connection = FakeDocumentConnection::create(document, 1, &log);
    auto action = std::make_shared<ScriptedAction>("A", &log, "a");
    action->outside = c.outside;
    // Made anew for each row, so a warning logged for one document type cannot satisfy the check
    // of the next.
    LogCapture capture;
    connection->receiveAction(action);
    EXPECT_EQ(rootValue(*document), c.applied ? "a" : "initial");
    // Checked in both directions: an ignored action must leave the warning, and an applied one
    // must not. The warning names the action's class and the document's type.
    EXPECT_EQ(capture.contains(QStringLiteral("ServerDocumentConnection::receiveAction # Ignoring "
                                              "TandelTest::ScriptedAction to %1 outside a transaction")
                                 .arg(c.type)),
              !c.applied);
    // Neither outcome is reported to the client; an ignored action shows in the server's log
    // alone.
    EXPECT_TRUE(connection->sent.isEmpty());
  }
}

TEST_F(SyncActionTest, ArchivedDocumentIgnoresEveryAction)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  auto connection = FakeDocumentConnection::create(document, 1, &log);
  // The document type is the one that accepts actions without a transaction, so the archived state
  // alone explains why nothing is applied. A transaction begin is dropped as well, and the
  // transaction stays closed.
  document->setDocumentState(DocumentStateArchived);
  connection->receiveAction(std::make_shared<ScriptedAction>("A", &log, "a"));
  MessageTransactionBegin begin;
  begin.transactionId = 3;
  connection->receive(begin);
  EXPECT_FALSE(connection->transaction().isOpen());
  EXPECT_EQ(rootValue(*document), "initial");
}

TEST_F(SyncActionTest, BaseLookupFromTheSlotArgument)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  auto first = FakeDocumentConnection::create(document, 1, &log);
  auto second = FakeDocumentConnection::create(document, 2, &log);
  // Two connections on the same document show that the lookup goes by the argument it is given and
  // does not simply return the document's first connection.
  EXPECT_EQ(ServerDocumentConnectionBase::of(second->documentConnection()), second.get());
  EXPECT_EQ(ServerDocumentConnectionBase::of(first->documentConnection()), first.get());
  EXPECT_EQ(ServerDocumentConnectionBase::of(document->connections().front()), first.get());
  // A connection that was not made as a ServerDocumentConnectionBase has no base to find, so
  // callers must expect null.
  RecordingConnection plain(9);
  EXPECT_EQ(ServerDocumentConnectionBase::of(&plain), nullptr);
  // The reference has to be fetched before the reset, since it is reached through the pointer
  // being dropped. Afterwards the lookup must answer null and not the address of the destroyed
  // base.
  ServerDocumentConnection& gone = second->documentConnection();
  second.reset();
  EXPECT_EQ(ServerDocumentConnectionBase::of(gone), nullptr);
}

// The id tables: conflicts refuse without changing anything, repeats are
// harmless, earlier read ids stay usable, forgetting clears every index.
TEST_F(SyncActionTest, NodeIdTableBindings)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  auto a = makeNode(document.get(), "guid-a");
  auto b = makeNode(document.get(), "guid-b");
  NodeIdTable table;
  auto holder = table.addItemByReadId(5, a->guid(), a->id(), a);
  EXPECT_EQ(holder->readId, 5u);
  EXPECT_EQ(table.addItemByReadId(5, a->guid(), a->id(), a), holder);
  // Two different conflicts follow. A2: read id 5 already belongs to another node. B2: read id 6
  // is free, but the node id given is already held by a while the node passed is b.
  EXPECT_EQ(errorOf([&] { table.addItemByReadId(5, b->guid(), b->id(), b); }), "addItemByReadId A2");
  EXPECT_EQ(errorOf([&] { table.addItemByReadId(6, b->guid(), a->id(), b); }), "addItemByReadId B2");
  EXPECT_EQ(table.itemByReadId(6), nullptr);
  EXPECT_EQ(table.size(), 1);

  // A second read id for the same node is no conflict. Both 5 and 8 lead to the node from now on,
  // and its holder reports the newer one, 8.
  table.addItemByReadId(8, a->guid(), a->id(), a);
  EXPECT_EQ(table.itemByReadId(5), a);
  EXPECT_EQ(table.itemByReadId(8), a);
  EXPECT_EQ(table.holderById(a->id())->readId, 8u);

  table.addItemByWriteId(1, a->guid(), a->id(), a);
  EXPECT_EQ(errorOf([&] { table.addItemByWriteId(1, b->guid(), b->id(), b); }), "addItemByWriteId");
  EXPECT_THROW(table.addItemByWriteId(2, b->guid(), a->id(), b), std::invalid_argument);
  // Zero is refused as an id and null as a node, even where nothing else is in conflict.
  EXPECT_THROW(table.addItemByReadId(0, b->guid(), b->id(), b), std::invalid_argument);
  EXPECT_THROW(table.addItemByWriteId(3, b->guid(), b->id(), nullptr), std::invalid_argument);
  EXPECT_EQ(table.writeIdOf(a->id()), 1u);
  EXPECT_EQ(table.nodeByGuid("guid-a"), a);
  // The node was bound under two read ids and one write id, yet it appears once under its name.
  EXPECT_EQ(table.byName().values(a->name()).size(), 1);

  // Write id 2 is still free because the refused call above left no trace, so b can take it. It
  // then serves as the entry that must survive when a is forgotten.
  table.addItemByWriteId(2, b->guid(), b->id(), b);
  EXPECT_TRUE(table.forget(a->id()));
  EXPECT_FALSE(table.forget(a->id()));
  EXPECT_EQ(table.itemByReadId(5), nullptr);
  EXPECT_EQ(table.itemByReadId(8), nullptr);
  EXPECT_EQ(table.itemByWriteId(1), nullptr);
  EXPECT_EQ(table.nodeByGuid("guid-a"), nullptr);
  EXPECT_FALSE(table.byName().contains(a->name(), a));
  EXPECT_EQ(table.itemByWriteId(2), b);
  EXPECT_EQ(table.size(), 1);
}

// The table's names, made when first asked for: every node the table holds
// and no other, under its current name, and kept by the additions and
// removals that follow; a cleared table starts over.
TEST_F(SyncActionTest, NodeIdTableListsItsNodesByNameFromTheFirstQueryOn)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  std::vector<std::shared_ptr<ServerNode>> nodes;
  for (const char* guid : {"g0", "g1", "g2", "g3"})
  {
    nodes.push_back(makeNode(document.get(), guid));
    // The size is taken after the push: g0, g1 and g2 see 1, 2 and 3 and become "shared", while g3
    // sees 4 and becomes "alone".
    nodes.back()->setName(nodes.size() < 4 ? "shared" : "alone");
  }
  NodeIdTable table;
  table.addItemByReadId(1, nodes[0]->guid(), nodes[0]->id(), nodes[0]);
  // Bound by read id and by write id, g0 must still be listed once when the names are gathered.
  table.addItemByWriteId(1, nodes[0]->guid(), nodes[0]->id(), nodes[0]);
  table.addItemByWriteId(2, nodes[1]->guid(), nodes[1]->id(), nodes[1]);
  table.addItemByReadId(3, nodes[2]->guid(), nodes[2]->id(), nodes[2]);
  EXPECT_TRUE(table.forget(nodes[2]->id()));
  // Both the removal of g2 and this rename happen before byName() is first called, so the first
  // listing must show g1 under its new name and leave g2 out.
  nodes[1]->setName("renamed");
  EXPECT_EQ(listed(table.byName().values("shared")), std::vector<QByteArray>{"g0"});
  EXPECT_EQ(listed(table.byName().values("renamed")), std::vector<QByteArray>{"g1"});
  EXPECT_FALSE(table.byName().contains("shared", nodes[2]));

  // From here the names already exist and have to follow each change: g3 arrives, g2 returns under
  // a new read id and g0 leaves, so "shared" goes from g0 to g2.
  table.addItemByReadId(4, nodes[3]->guid(), nodes[3]->id(), nodes[3]);
  table.addItemByReadId(5, nodes[2]->guid(), nodes[2]->id(), nodes[2]);
  EXPECT_TRUE(table.forget(nodes[0]->id()));
  EXPECT_EQ(listed(table.byName().values("shared")), std::vector<QByteArray>{"g2"});
  EXPECT_EQ(listed(table.byName().values("alone")), std::vector<QByteArray>{"g3"});
  EXPECT_TRUE(table.byName().contains("renamed", nodes[1]));

  table.clear();
  EXPECT_TRUE(table.byName().values("shared").isEmpty());
  table.addItemByReadId(6, nodes[0]->guid(), nodes[0]->id(), nodes[0]);
  EXPECT_EQ(listed(table.byName().values("shared")), std::vector<QByteArray>{"g0"});
}

// The name index: nodes sharing a name are each listed once, a name held by
// one node and by several answers the same way, and dropping nodes in any
// order leaves exactly the others listed.
TEST_F(SyncActionTest, NodeNameIndexKeepsEachNodeOnceUnderItsName)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  std::vector<std::shared_ptr<ServerNode>> nodes;
  for (const char* guid : {"n0", "n1", "n2", "n3"})
  {
    nodes.push_back(makeNode(document.get(), guid));
    nodes.back()->setName("shared");
  }
  auto lone = makeNode(document.get(), "lone");
  lone->setName("lone");
  struct Step
  {
    bool insert;
    int node;
    std::vector<QByteArray> after;
  };
  // The rows cover repeated inserts (steps 1 and 4), removal of the first and the last listed node
  // (5 and 7), removal of one not listed (6), a return to empty (10) and a refill (11). Each row's
  // last field is the full listing expected after it.
  const std::vector<Step> steps = {
    {true, 0, {"n0"}},
    {true, 0, {"n0"}},
    {true, 1, {"n0", "n1"}},
    {true, 2, {"n0", "n1", "n2"}},
    {true, 1, {"n0", "n1", "n2"}},
    {false, 0, {"n1", "n2"}},
    {false, 3, {"n1", "n2"}},
    {false, 2, {"n1"}},
    {true, 3, {"n1", "n3"}},
    {false, 1, {"n3"}},
    {false, 3, {}},
    {true, 2, {"n2"}},
  };
  NodeNameIndex index;
  index.insert("lone", lone);
  for (size_t i = 0; i < steps.size(); ++i)
  {
    const Step& step = steps[i];
    if (step.insert)
      index.insert("shared", nodes[size_t(step.node)]);
    else
      index.remove("shared", nodes[size_t(step.node)]);
    EXPECT_EQ(listed(index.values("shared")), step.after) << "step " << i;
    // Membership is asked for all four nodes after every step, since contains() could disagree
    // with values() about a node that was dropped or never added.
    for (const auto& node : nodes)
    {
      const bool expected = std::find(step.after.begin(), step.after.end(), node->guid()) != step.after.end();
      EXPECT_EQ(index.contains("shared", node), expected) << "step " << i << " node " << node->guid().constData();
    }
    EXPECT_EQ(listed(index.values("lone")), std::vector<QByteArray>{"lone"}) << "step " << i;
    EXPECT_FALSE(index.contains("lone", nodes[0])) << "step " << i;
  }
  // This node is listed under "shared" but not under "lone"; removing it there must not take out
  // the node that holds the name alone.
  index.remove("lone", nodes[2]);
  EXPECT_TRUE(index.contains("lone", lone));
  index.remove("lone", lone);
  EXPECT_FALSE(index.contains("lone", lone));
  EXPECT_TRUE(index.values("lone").isEmpty());
  // The last step left n2 under "shared", so the empty listing below is the work of clear().
  index.clear();
  EXPECT_TRUE(index.values("shared").isEmpty());
}

TEST_F(SyncActionTest, AttributeIdTableBindings)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  auto x = document->rootNode()->childAttribute("value");
  auto y = document->rootNode()->childAttribute("other");
  AttributeIdTable table;
  table.addItemByReadId(3, x->id(), x);
  // The same two conflicts as for nodes: in A read id 3 is taken by x, in B read id 4 is free but
  // x's attribute id comes with y.
  EXPECT_EQ(errorOf([&] { table.addItemByReadId(3, y->id(), y); }), "addItemByReadId A");
  EXPECT_EQ(errorOf([&] { table.addItemByReadId(4, x->id(), y); }), "addItemByReadId B");
  table.addItemByWriteId(9, x->id(), x);
  // Binding a write id to an attribute already known by read id extends its holder; a second
  // holder would split what the table knows of one attribute.
  EXPECT_EQ(table.holderByReadId(3), table.holderByWriteId(9));
  EXPECT_EQ(table.readIdOf(x->id()), 3u);
  table.clear();
  EXPECT_TRUE(table.isEmpty());
  EXPECT_EQ(table.itemByReadId(3), nullptr);
}

TEST_F(SyncActionTest, TransactionStateLooksUpItsOwnTablesFirstAndHidesDeletions)
{
  auto document = makeSyncDocument(server, "zorv-tessary");
  auto connection = FakeDocumentConnection::create(document, 1, &log);
  auto known = makeNode(document.get(), "known");
  auto fresh = makeNode(document.get(), "fresh");
  // One node is known to the connection alone and the other, added below, to the state alone, so
  // each lookup shows which table answered.
  connection->nodes.addItemByReadId(1, known->guid(), known->id(), known);
  ServerTransactionState state(connection.get(), {{"pw", QStringLiteral("x")}});
  state.addNodeByReadId(2, fresh->guid(), fresh);
  EXPECT_EQ(state.nodeByReadId(1), known);
  EXPECT_EQ(state.nodeByReadId(2), fresh);
  EXPECT_EQ(state.nodeByGuid("fresh"), fresh);
  // Deletion hides the node from lookups by read id and by guid alike. Passing true as the second
  // argument of nodeByGuid still reaches it.
  state.markDeleted(*known);
  EXPECT_EQ(state.nodeByReadId(1), nullptr);
  EXPECT_EQ(state.nodeByGuid("known"), nullptr);
  EXPECT_EQ(state.nodeByGuid("known", true), known);
  // Binding the same read id in the state to another node refuses.
  EXPECT_THROW(state.addNodeByReadId(2, known->guid(), known), std::invalid_argument);

  auto attribute = document->rootNode()->childAttribute("value");
  // Bound after the state was built and found all the same: the state consults the connection's
  // table at lookup time and does not work from an earlier copy.
  connection->attributes.addItemByReadId(4, attribute->id(), attribute);
  EXPECT_EQ(state.attributeByReadId(4), attribute);
  EXPECT_EQ(state.endValue("pw"), "x");
  // An unknown key gives a null string, which a caller can tell apart from a value that is present
  // but empty.
  EXPECT_TRUE(state.endValue("none").isNull());
}

TEST_F(SyncActionTest, TransactionStateRecords)
{
  auto document = makeSyncDocument(server, "server-index");
  auto a = makeNode(document.get(), "a");
  auto b = makeNode(document.get(), "b");
  auto parent = makeNode(document.get(), "p");
  // Recording works without a connection, so null is enough here.
  ServerTransactionState state(nullptr, {});
  state.recordCanvas(a, nullptr, QStringLiteral("first"));
  state.recordCanvas(b, parent, QString());
  // A second record for the same node merges with the first: the order stays 1 and the null name
  // leaves "first" in place, while the parent is replaced.
  state.recordCanvas(a, parent, QString());
  EXPECT_EQ(state.canvasChanges.value(a.get()).order, 1);
  EXPECT_EQ(state.canvasChanges.value(b.get()).order, 2);
  EXPECT_EQ(state.canvasChanges.value(a.get()).name, "first");
  EXPECT_EQ(state.canvasChanges.value(a.get()).parent, parent);
  EXPECT_TRUE(state.canvasChanges.value(b.get()).name.isNull());
  // Folders are numbered apart from canvases, so b is first here although it was second there.
  state.recordFolder(b, nullptr, QStringLiteral("f"));
  EXPECT_EQ(state.folderChanges.value(b.get()).order, 1);

  state.recordMove(a, parent);
  EXPECT_EQ(state.movedTo(a.get()), parent);
  EXPECT_EQ(state.movedTo(b.get()), nullptr);
  // Asking for a canvas that was not added throws, unlike movedTo(), which answers null for a node
  // without a recorded move.
  EXPECT_THROW((void)state.newCanvas(a.get()), NotFoundError);
  state.addNewCanvas(document, a, parent);
  EXPECT_EQ(state.newCanvas(a.get()).parent, parent);
  EXPECT_FALSE(state.hasPermissionChanges());
  state.countPermissionChange();
  EXPECT_TRUE(state.hasPermissionChanges());

  int runs = 0;
  state.addAfterPerformListener([&runs](ServerTransactionState&) { ++runs; });
  state.raiseAfterPerform();
  // Listeners run once: the second raise finds none left to call, so the counter stays at 1.
  state.raiseAfterPerform();
  EXPECT_EQ(runs, 1);
}
