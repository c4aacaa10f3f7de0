// DocumentConnectionTest.cpp - a client's open document on a real engine
// server: introductions, write ids, the document announcements, the change
// fan-out, locks and forwarded transactions at the end of a connection.
#include "support/DocConnTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ForwardedTransaction.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <gtest/gtest.h>

using namespace DocConnTest;
using namespace Tandel;

namespace
{
  class DocumentConnectionTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(world.started()); }
    World world;
  };

  QStringList introductions(const QStringList& lines) { return withoutBrackets(lines); }
} // namespace

// The whole document arrives parents first, children by name, each node in a
// transaction of its own with its attributes; write ids count nodes and
// attributes together from 1; the transient root's subtree follows, with the
// document's own transient nodes (its asset container "assets") in name order.
TEST_F(DocumentConnectionTest, WritesDocumentParentsFirst)
{
  auto doc = world.makeDocument("d1");
  const auto root = doc->rootNode();
  addNumber(root, "value", 1);
  auto b = addNode(root, "b");
  addNode(b, "c");
  auto a = addNode(root, "a");
  addNumber(a, "value", 2);
  doc->createTransientRoot();
  auto pointer = addNode(doc->transientRootNode(), "p", "pointer");

  Client& client = world.addClient();
  client.open(doc, 1);
  world.settle();
  const QString troot = QString::fromUtf8(doc->transientRootNode()->guid());
  const auto assets = doc->transientRootNode()->childNode("assets");
  ASSERT_TRUE(assets) << "the document's asset container is missing";
  const QStringList expected{
    "doc-begin",
    "root d1-root w1 p0 test_root ",
    "attr w2 h1 9 value " + numberHex(1),
    "node d1-root/a w3 p1 item a",
    "attr w4 h3 9 value " + numberHex(2),
    "node d1-root/b w5 p1 item b",
    "node d1-root/b/c w6 p5 item c",
    "troot " + troot + " w7 p0  transient_root",
    "node " + QString::fromUtf8(assets->guid()) + " w8 p7 asset_container assets",
    "node " + troot + "/p w9 p7 pointer p",
    "doc-end",
  };
  EXPECT_EQ(introductions(client.recorder->lines), expected);
  ASSERT_FALSE(client.recorder->lines.isEmpty());
  EXPECT_EQ(client.recorder->lines.first(), "active 1");
  // Every node introduction sits inside a begin/end pair of its own, with
  // its attributes.
  int open = 0;
  int pairs = 0;
  int nodes = 0;
  for (const QString& line : client.recorder->lines)
  {
    if (line.startsWith("tb "))
      ++open;
    if (line.startsWith("te "))
    {
      --open;
      ++pairs;
    }
    if (line.startsWith("node ") || line.startsWith("root ") || line.startsWith("troot "))
    {
      ++nodes;
      EXPECT_EQ(open, 1) << line.toStdString();
    }
    if (line.startsWith("attr "))
    {
      EXPECT_EQ(open, 1) << line.toStdString();
    }
    EXPECT_GE(open, 0);
    EXPECT_LE(open, 1);
  }
  EXPECT_EQ(open, 0);
  EXPECT_EQ(pairs, nodes);
  (void)pointer;
}

// A node taken out of the client's view and shown again gets a new write id:
// ids are never given twice, also not after being forgotten.
TEST_F(DocumentConnectionTest, WriteIdsAreNeverReused)
{
  auto doc = world.makeDocument("d2");
  auto a = addNode(doc->rootNode(), "a");
  auto value = addNumber(a, "value", 5);
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  EXPECT_EQ(dc->nodeWriteId(*a), 2u);
  EXPECT_EQ(dc->attributeWriteId(*value), 3u);
  const uint32_t next = dc->nextWriteId();
  EXPECT_GT(next, 4u);
  world.settle();
  client.recorder->lines.clear();

  dc->hideNode(a);
  EXPECT_EQ(dc->nodeWriteId(*a), 0u);
  EXPECT_EQ(dc->attributeWriteId(*value), 0u);
  ASSERT_TRUE(dc->ensureThatNodeIsIntroduced(a, true, false, false));
  world.settle();
  EXPECT_EQ(introductions(client.recorder->lines),
            (QStringList{"delete d2-root/a 1", QStringLiteral("node d2-root/a w%1 p1 item a").arg(next),
                         QStringLiteral("attr w%1 h%2 9 value ").arg(next + 1).arg(next) + numberHex(5)}));
  EXPECT_EQ(dc->nextWriteId(), next + 2);
  // The look-up that found the first id does not give it again.
  EXPECT_EQ(dc->attributeWriteId(*value), next + 1);
  EXPECT_EQ(dc->nodeWriteId(*a), next);
}

// Trees from clients can be deep: introducing, hiding and forgetting a chain
// far deeper than the stack would allow for recursion works, and each costs
// the length of the chain (a walk per node over its ancestors or its subtree
// would take minutes here).
TEST_F(DocumentConnectionTest, DeepChainIsIntroducedAndHiddenWithoutRecursion)
{
  constexpr int depth = 100000;
  auto doc = world.makeDocument("d3");
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  world.settle();
  client.recorder->lines.clear();

  // Built from the bottom up and attached last, so building stays linear.
  std::shared_ptr<ServerNode> top;
  std::shared_ptr<ServerNode> deepest;
  for (int i = depth; i > 0; --i)
  {
    auto node = std::make_shared<ServerNode>(doc.get());
    node->setGuid("n" + QByteArray::number(i));
    node->setName("c");
    node->setTypeName("item");
    if (top)
      node->addChildNode(top, false);
    else
      deepest = node;
    top = node;
  }
  const auto received = [&] {
    int count = 0;
    for (const QString& line : std::as_const(client.recorder->lines))
    {
      if (line.startsWith("node ") || line.startsWith("delete "))
        ++count;
    }
    return count;
  };
  doc->rootNode()->addChildNode(top, true);
  EXPECT_NE(dc->nodeWriteId(*deepest), 0u);
  ASSERT_TRUE(waitUntil([&] { return received() >= depth; }, 120000));
  world.settle();
  EXPECT_EQ(introductions(client.recorder->lines).size(), depth);

  client.recorder->lines.clear();
  dc->hideNode(top);
  ASSERT_TRUE(waitUntil([&] { return received() >= depth; }, 120000));
  world.settle();
  const QStringList hidden = introductions(client.recorder->lines);
  ASSERT_EQ(hidden.size(), depth);
  // Children before parents.
  EXPECT_EQ(hidden.first(), "delete n" + QString::number(depth) + " 1");
  EXPECT_EQ(hidden.last(), "delete n1 1");
  EXPECT_EQ(dc->nodeWriteId(*deepest), 0u);

  // Shown again from the deepest node: its unknown ancestors come first.
  client.recorder->lines.clear();
  ASSERT_TRUE(dc->ensureThatNodeIsIntroduced(deepest, false, false, false));
  ASSERT_TRUE(waitUntil([&] { return received() >= depth; }, 120000));
  world.settle();
  const QStringList shown = introductions(client.recorder->lines);
  ASSERT_EQ(shown.size(), depth);
  EXPECT_TRUE(shown.first().startsWith("node n1 ")) << shown.first().toStdString();
  EXPECT_TRUE(shown.last().startsWith("node n" + QString::number(depth) + " ")) << shown.last().toStdString();
}

// MESSAGE_DOCUMENT_CONNECTION_ACTIVE goes out only when the document of the
// next node-sync message differs from the last announced one.
TEST_F(DocumentConnectionTest, ConnectionActiveOnlyOnSwitch)
{
  auto doc1 = world.makeDocument("e1");
  auto doc2 = world.makeDocument("e2");
  auto v1 = addNumber(doc1->rootNode(), "value", 1);
  auto v2 = addNumber(doc2->rootNode(), "value", 1);
  Client& client = world.addClient();
  client.open(doc1, 1);
  client.open(doc2, 2);
  world.settle();
  client.recorder->lines.clear();

  const uint32_t server = ServerAttributeSimple::ServerClientId;
  v2->setSerializedValue(numberBytes(2), server);
  v2->setSerializedValue(numberBytes(3), server);
  v1->setSerializedValue(numberBytes(4), server);
  v2->setSerializedValue(numberBytes(5), server);
  world.settle();
  EXPECT_EQ(client.recorder->lines, (QStringList{"set w2 " + numberHex(2), "set w2 " + numberHex(3), "active 1",
                                                 "set w2 " + numberHex(4), "active 2", "set w2 " + numberHex(5)}));
}

// A change reaches every other connection of the document; the connection
// whose action made it gets nothing back.
TEST_F(DocumentConnectionTest, FanOutSkipsTheActingConnection)
{
  auto doc = world.makeDocument("f1");
  auto value = addNumber(doc->rootNode(), "value", 1);
  Client& a = world.addClient();
  Client& b = world.addClient();
  Client& c = world.addClient();
  auto dcA = a.open(doc, 1);
  b.open(doc, 7);
  c.open(doc, 3);
  world.settle();
  for (Client* client : {&a, &b, &c})
    client->recorder->lines.clear();

  doc->setActingConnection(dcA.get());
  value->setSerializedValue(numberBytes(9), a.id());
  doc->setActingConnection(nullptr);
  world.settle();
  EXPECT_TRUE(a.recorder->lines.isEmpty());
  EXPECT_EQ(b.recorder->lines, QStringList{"set w2 " + numberHex(9)});
  EXPECT_EQ(c.recorder->lines, QStringList{"set w2 " + numberHex(9)});
}

// A client that disconnects releases its locks: the others are told.
TEST_F(DocumentConnectionTest, LocksReleasedAtDisconnect)
{
  auto doc = world.makeDocument("g1");
  auto value = addNumber(doc->rootNode(), "value", 1);
  Client& a = world.addClient();
  Client& b = world.addClient();
  auto dcA = a.open(doc, 1);
  b.open(doc, 1);
  world.settle();
  b.recorder->lines.clear();

  ASSERT_TRUE(value->lockToClient(a.id()));
  dcA->addHeldLock(value);
  world.settle();
  EXPECT_EQ(b.recorder->lines, QStringList{"lock w2 " + QString::number(a.id())});

  b.recorder->lines.clear();
  a.connection->close();
  world.settle();
  EXPECT_EQ(value->lock().clientId, 0u);
  EXPECT_EQ(b.recorder->lines, QStringList{"unlock w2"});
}

// What a client's data model does not know, it never hears of; a client
// that knows the module gets it. The client's own transient root is never
// sent back to it.
TEST_F(DocumentConnectionTest, UnsupportedNodesAndOwnTransientRootStayUnsent)
{
  auto doc = world.makeDocument("h1");
  Client& old = world.addClient();
  Client& current = world.addClient({{"future-model", 9}});
  auto dcOld = old.open(doc, 1);
  auto dcCurrent = current.open(doc, 1);
  world.settle();
  // The document's own transient nodes took their ids when it was written.
  const uint32_t n = dcCurrent->nextWriteId();
  const uint32_t troot = dcCurrent->nodeWriteId(*doc->transientRootNode());
  ASSERT_NE(troot, 0u);
  old.recorder->lines.clear();
  current.recorder->lines.clear();

  auto future = addNode(doc->rootNode(), "f", "future");
  auto value = addNumber(future, "value", 1);
  value->setSerializedValue(numberBytes(2), ServerAttributeSimple::ServerClientId);
  world.settle();
  EXPECT_TRUE(old.recorder->lines.isEmpty()) << old.recorder->lines.join("; ").toStdString();
  EXPECT_EQ(introductions(current.recorder->lines),
            (QStringList{QStringLiteral("node h1-root/f w%1 p1 future f").arg(n),
                         QStringLiteral("attr w%1 h%2 9 value ").arg(n + 1).arg(n) + numberHex(1),
                         QStringLiteral("set w%1 ").arg(n + 1) + numberHex(2)}));

  old.recorder->lines.clear();
  current.recorder->lines.clear();
  auto pointer = std::make_shared<ServerNode>(doc.get());
  pointer->setGuid("pointer-of-old");
  pointer->setName("old");
  pointer->setTypeName("pointer");
  pointer->setIsTransientNode(true);
  dcOld->setClientTransientRoot(pointer);
  world.settle();
  EXPECT_TRUE(old.recorder->lines.isEmpty()) << old.recorder->lines.join("; ").toStdString();
  EXPECT_EQ(introductions(current.recorder->lines),
            QStringList{QStringLiteral("node pointer-of-old w%1 p%2 pointer old").arg(n + 2).arg(troot)});

  // When the client goes, its transient root leaves the document for the others.
  current.recorder->lines.clear();
  old.handler().removeDocumentConnection(1);
  world.settle();
  EXPECT_EQ(current.recorder->lines, QStringList{"delete pointer-of-old 0"});
  EXPECT_FALSE(doc->transientRootNode()->childNode("old"));
}

// Before the document is written nothing is sent; an attribute without a
// value is introduced by id and its first value arrives as a change; a lock
// on an attribute the client does not know introduces it by id first.
TEST_F(DocumentConnectionTest, IntroducedOnDemand)
{
  auto doc = world.makeDocument("i1");
  Client& client = world.addClient();
  client.connection->documents().add(1, doc->documentId(), doc);
  auto dc = client.handler().addDocumentConnection(1, false);
  auto early = addNumber(doc->rootNode(), "value", 1);
  world.settle();
  EXPECT_TRUE(client.recorder->lines.isEmpty());
  EXPECT_FALSE(dc->ensureThatNodeIsIntroduced(doc->rootNode(), true, false, false));

  dc->markDocumentWritten();
  auto a = addNode(doc->rootNode(), "a");
  world.settle();
  client.recorder->lines.clear();
  auto empty = std::make_shared<ServerAttributeSimple>(doc.get(), "value", 9);
  a->addChildAttribute(empty, true);
  empty->setSerializedValue(numberBytes(3), ServerAttributeSimple::ServerClientId);
  world.settle();
  // The root was introduced (with its attribute) as the new node's parent.
  EXPECT_EQ(introductions(client.recorder->lines), (QStringList{"attr-id w4 h3 9 value", "set w4 " + numberHex(3)}));

  client.recorder->lines.clear();
  dc->forgetAttribute(*empty);
  ASSERT_TRUE(empty->lockToClient(4242));
  world.settle();
  EXPECT_EQ(introductions(client.recorder->lines), (QStringList{"attr-id w5 h3 9 value", "lock w5 4242"}));
  (void)early;
}

// The brackets towards a client refuse misuse and keep the open id.
TEST_F(DocumentConnectionTest, TransactionBracketMisuseThrows)
{
  auto doc = world.makeDocument("j1");
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  dc->sendTransactionBegin(11);
  try
  {
    dc->sendTransactionBegin(12);
    FAIL() << "a second begin was accepted";
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "ServerDocumentConnection::sendTransactionBegin # Already has a transaction!");
  }
  try
  {
    dc->sendTransactionEnd(12);
    FAIL() << "an end with another id was accepted";
  }
  catch (const std::invalid_argument& e)
  {
    EXPECT_STREQ(e.what(), "ServerDocumentConnection::sendTransactionEnd # Id mismatch");
  }
  EXPECT_EQ(dc->outgoingTransactionId(), 11u);
  dc->sendTransactionEnd(11);
  EXPECT_EQ(dc->outgoingTransactionId(), 0u);
}

// A transaction forwarded to a validating client that goes away is answered
// to its sender as failed.
TEST_F(DocumentConnectionTest, ForwardedTransactionAnsweredWhenValidatorGoes)
{
  auto doc = world.makeDocument("k1");
  Client& sender = world.addClient();
  Client& creator = world.addClient();
  auto dcSender = sender.open(doc, 4);
  auto dcCreator = creator.open(doc, 1);
  world.settle();
  sender.recorder->lines.clear();

  ForwardedTransaction record;
  record.sender = dcSender->weakConnection();
  record.senderTransactionId = 77;
  dcCreator->addForwardedTransaction(900, record);
  EXPECT_TRUE(dcCreator->hasForwardedTransactions());
  EXPECT_THROW(dcCreator->addForwardedTransaction(900, record), std::logic_error);
  ASSERT_TRUE(dcCreator->forwardedTransaction(900));
  EXPECT_EQ(dcCreator->forwardedTransaction(900)->senderTransactionId, 77u);

  creator.handler().removeDocumentConnection(1);
  world.settle();
  EXPECT_EQ(sender.recorder->lines,
            QStringList{"response 77 2 0 Transaction was forwarded, but validating connection has gone before "
                        "reporting the result"});
}
