// NodeActionsTest.cpp - the node messages of the node-sync stream on a real
// engine server with real document connections: roots and nodes introduced
// alone and in transactions and seen by another client in order, re-mapped
// and deleted guids, moves (loops refused), deletions, the repeat-host query,
// transient nodes, undeclared node types, and what reaches the JSON store.
#include "support/DocConnTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/documents/ServerNodeTypes.hpp>
#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>
#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportReceiver.hpp>

#include <Wendrel/BundleCore.hpp>

#include <gtest/gtest.h>

using namespace DocConnTest;
using namespace Tandel;

namespace
{
  QByteArray hostChange(uint32_t newParent, uint32_t node)
  {
    return NodeSyncBundle().hostChange(newParent, node).bytes();
  }

  QByteArray deleteByGuid(const QByteArray& guid) { return NodeSyncBundle().deleteByGuid(guid).bytes(); }

  QByteArray repeatHostQuery(const QList<QByteArray>& guids, uint32_t count)
  {
    NodeSyncBundle bundle;
    bundle.word(MESSAGE_NODE_REPEAT_HOST_QUERY).word(count);
    for (const QByteArray& guid : guids)
      bundle.text(guid);
    return bundle.bytes();
  }

  /// Keeps the raw bundles of stream 2 (the decoder of the support code
  /// does not read repeat-host replies).
  class RawRecorder : public Brisko::TransportReceiver
  {
  public:
    void receiveData(int stream, const QByteArray& data) override
    {
      if (stream == 2)
        bundles << data;
    }
    /// Every repeat-host reply among the bundles.
    QList<MessageNodeRepeatHostReply> replies() const
    {
      QList<MessageNodeRepeatHostReply> out;
      for (const QByteArray& data : bundles)
      {
        const Wendrel::BundleCore bundle(data);
        MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
        while (!reader.atEnd())
        {
          const MessageType type = reader.readMessageType();
          if (type == MESSAGE_DOCUMENT_CONNECTION_ACTIVE)
          {
            (void)reader.readValue<uint32_t>();
            continue;
          }
          if (type != MESSAGE_NODE_REPEAT_HOST_REPLY)
            break;
          MessageNodeRepeatHostReply reply;
          reply.read(reader);
          out << reply;
        }
      }
      return out;
    }
    QList<QByteArray> bundles;
  };

  class NodeActionsTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(world.started()); }

    /// The test types of the world plus "owned" and the transient
    /// "owned_pointer", which have an integer "owner"; without a root unless
    /// `withRoot`.
    std::shared_ptr<ServerDocument> document(const QByteArray& id, bool withRoot)
    {
      const auto base = world.makeDocument(id);
      auto types = std::make_shared<ServerDocumentNodeTypes>(*base->nodeTypes());
      ServerNodeTypeDefinition owned;
      owned.setName("owned");
      ServerAttributeTypeDefinition owner;
      owner.name = "owner";
      owner.type = 9;
      owned.addAttribute(owner);
      types->addType(owned);
      ServerNodeTypeDefinition ownedPointer;
      ownedPointer.setName("owned_pointer");
      ownedPointer.setTransient(true);
      ownedPointer.addAttribute(owner);
      types->addType(ownedPointer);
      if (withRoot)
      {
        base->setNodeTypes(types);
        return base;
      }
      auto doc = ServerDocument::create(*world.server().typeRegistry(), world.fixture->server);
      doc->setDocumentId(id);
      doc->setDocumentType("docconn-test");
      doc->setNodeTypes(types);
      return doc;
    }

    /// Runs the bytes through the client's node-sync receiver on document 1,
    /// then lets the transports deliver what the server sent.
    void send(Client& client, const QByteArray& bytes)
    {
      world.receive(client, NodeSyncBundle().active(1).raw(bytes).bytes());
    }

    static QByteArray introduce(uint32_t type, const QByteArray& guid, uint32_t id, uint32_t parent,
                                const QByteArray& typeName, const QByteArray& name)
    {
      return NodeSyncBundle().nodeIntroduce(type, guid, id, parent, typeName, name).bytes();
    }

    static QByteArray inTransaction(uint64_t id, int32_t reply, const QByteArray& body)
    {
      return NodeSyncBundle().transactionBegin(id).raw(body).transactionEnd(id, reply).bytes();
    }

    static QString responseOf(const Client& client, uint64_t id)
    {
      return DocConnTest::responseOf(client.recorder->lines, id);
    }

    World world;
  };
} // namespace

// A client creates the root of a new document with a first node in one
// transaction, then a chain of nodes in another; a second client that has
// the document open receives the chain parents first, inside one begin/end
// pair, and the sender learns the write ids of its nodes. Both the plain end
// and the validated end.
TEST_F(NodeActionsTest, TransactionCreatesRootAndNodesThatOtherClientsReceiveInOrder)
{
  for (const int32_t reply : {0, 1})
  {
    SCOPED_TRACE(reply);
    const QByteArray id = "t" + QByteArray::number(reply);
    auto doc = document(id, false);
    Client& a = world.addClient();
    auto dcA = a.open(doc, 1);
    // A brand-new document: the client fills it itself.
    dcA->markDocumentWritten();
    world.settle();
    // The root of a new document, with a first node.
    send(a, inTransaction(7, reply,
                          introduce(MESSAGE_NODE_INTRODUCE_ROOT, id + "-R", 1, 0, "test_root", "") +
                            introduce(MESSAGE_NODE_INTRODUCE, id + "-N0", 2, 1, "item", "n0")));
    ASSERT_TRUE(doc->rootNode());
    EXPECT_EQ(doc->rootNode()->guid(), id + "-R");
    EXPECT_TRUE(doc->hasDefinedRootNode());
    const auto n0 = doc->rootNode()->childNode("n0");
    ASSERT_TRUE(n0);
    EXPECT_EQ(dcA->nodeByReadId(1), doc->rootNode());
    EXPECT_EQ(dcA->nodeByReadId(2), n0);
    EXPECT_EQ(responseOf(a, 7), reply == 1 ? QStringLiteral("0 0 ") : QStringLiteral("none"));

    Client& b = world.addClient();
    auto dcB = b.open(doc, 1);
    world.settle();
    b.recorder->lines.clear();
    send(a, inTransaction(8, reply,
                          introduce(MESSAGE_NODE_INTRODUCE, id + "-N1", 3, 2, "item", "n1") +
                            introduce(MESSAGE_NODE_INTRODUCE, id + "-N2", 4, 3, "item", "n2")));
    const auto n1 = n0->childNode("n1");
    ASSERT_TRUE(n1);
    const auto n2 = n1->childNode("n2");
    ASSERT_TRUE(n2);
    EXPECT_EQ(dcA->nodeByReadId(3), n1);
    EXPECT_EQ(dcA->nodeByReadId(4), n2);

    ASSERT_TRUE(waitUntil([&] { return withoutBrackets(b.recorder->lines).size() >= 2; }));
    const uint32_t w0 = dcB->nodeWriteId(*n0);
    const uint32_t w1 = dcB->nodeWriteId(*n1);
    const uint32_t w2 = dcB->nodeWriteId(*n2);
    EXPECT_EQ(withoutBrackets(b.recorder->lines),
              (QStringList{QStringLiteral("node %1-N1 w%2 p%3 item n1").arg(QString::fromLatin1(id)).arg(w1).arg(w0),
                           QStringLiteral("node %1-N2 w%2 p%3 item n2").arg(QString::fromLatin1(id)).arg(w2).arg(w1)}));
    // Everything B received sits inside the transaction's one begin/end pair.
    ASSERT_GE(b.recorder->lines.size(), 2);
    QStringList brackets;
    for (const QString& line : b.recorder->lines)
    {
      if (line.startsWith("tb ") || line.startsWith("te "))
        brackets << line.section(' ', 0, 0);
    }
    EXPECT_EQ(brackets, (QStringList{"tb", "te"}));

    // The sender learns the write ids of its new nodes.
    ASSERT_TRUE(waitUntil([&] { return dcA->nodeWriteId(*n2) != 0; }));
    EXPECT_NE(dcA->nodeWriteId(*n1), 0u);
    EXPECT_EQ(responseOf(a, 8), reply == 1 ? QStringLiteral("0 0 ") : QStringLiteral("none"));
  }
}

// The owner rule: a node type with an integer "owner" gets the sending
// user's id, and the sender is told the value (no owner under a transient
// parent: see TransientRootAndNodes).
TEST_F(NodeActionsTest, OwnerIsTheSendingUser)
{
  auto doc = document("own", true);
  Client& a = world.addClient();
  auto dc = a.open(doc, 1);
  world.settle();
  // The parent goes by the client's id: the root is bound first.
  send(a, introduce(MESSAGE_NODE_INTRODUCE_ROOT, "own-root", 1, 0, "test_root", "") +
            introduce(MESSAGE_NODE_INTRODUCE, "own-2", 11, 1, "owned", "o2"));
  const auto node = doc->rootNode()->childNode("o2");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->intAttributeValue("owner"), std::optional<int>(int(a.connection->actingUser().user.id)));
  const auto owner = node->childAttribute("owner");
  ASSERT_TRUE(owner);
  ASSERT_TRUE(waitUntil([&] { return dc->attributeWriteId(*owner) != 0; }));
}

// Re-introducing a known guid binds the new id to the node and makes
// nothing; another type name is refused on both roads; a guid the document
// has deleted is answered with its delete.
TEST_F(NodeActionsTest, IntroduceRemapsKnownGuidsAndAnswersDeletedOnes)
{
  TandelTest::LogCapture log;
  auto doc = document("re", true);
  const auto a = addNode(doc->rootNode(), "a");
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  world.settle();
  const int nodes = doc->nodeCount();

  send(client, introduce(MESSAGE_NODE_INTRODUCE, a->guid(), 50, 0, "item", "a"));
  EXPECT_EQ(dc->nodeByReadId(50), a);
  EXPECT_EQ(doc->nodeCount(), nodes);

  send(client, introduce(MESSAGE_NODE_INTRODUCE, a->guid(), 51, 0, "future", "a"));
  EXPECT_FALSE(dc->nodeByReadId(51));
  EXPECT_TRUE(log.contains("ServerNodeSyncHandler::receiveData # Caught exception ServerActionNodeIntroduce::"
                           "performDocumentSync # type mismatch with action Tandel::ServerActionNodeIntroduce"));
  send(client, inTransaction(3, 1, introduce(MESSAGE_NODE_INTRODUCE, a->guid(), 52, 0, "future", "a")));
  EXPECT_EQ(responseOf(client, 3), "1 7 Type mismatch");

  // Delete it, then introduce it again: outside a transaction the client
  // gets the delete back, inside one the transaction fails.
  send(client, deleteByGuid(a->guid()));
  EXPECT_FALSE(doc->rootNode()->childNode("a"));
  client.recorder->lines.clear();
  send(client, introduce(MESSAGE_NODE_INTRODUCE, a->guid(), 53, 1, "item", "a"));
  EXPECT_TRUE(withoutBrackets(client.recorder->lines).contains("delete " + QString::fromLatin1(a->guid()) + " 0"));
  EXPECT_FALSE(doc->rootNode()->childNode("a"));
  send(client, inTransaction(4, 1, introduce(MESSAGE_NODE_INTRODUCE, a->guid(), 54, 1, "item", "a")));
  EXPECT_EQ(responseOf(client, 4), "1 6 Node has been deleted");
}

// A guid of a node the client was never given (one of a type it cannot
// hold) is not the client's to use: outside a transaction the client is told
// to drop its node, inside one the transaction fails, and a transient node
// under it is refused too. The document keeps one node under the guid.
TEST_F(NodeActionsTest, GuidOfANodeTheClientWasNotGivenIsRefused)
{
  TandelTest::LogCapture log;
  auto doc = document("hidden", true);
  const auto hidden = addNode(doc->rootNode(), "h", "future");
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  world.settle();
  ASSERT_EQ(dc->nodeWriteId(*hidden), 0u);
  send(client, introduce(MESSAGE_NODE_INTRODUCE_ROOT, doc->rootNode()->guid(), 6, 0, "test_root", ""));
  ASSERT_EQ(dc->nodeByReadId(6), doc->rootNode());
  const int nodes = doc->nodeCount();
  const QString guid = QString::fromLatin1(hidden->guid());
  client.recorder->lines.clear();

  send(client, introduce(MESSAGE_NODE_INTRODUCE, hidden->guid(), 60, 6, "item", "copy"));
  EXPECT_TRUE(withoutBrackets(client.recorder->lines).contains("delete " + guid + " 0"))
    << client.recorder->lines.join('\n').toStdString();
  EXPECT_TRUE(log.contains("ServerActionNodeIntroduce::performDocumentSync # " + QString::number(client.id()) +
                           " # Node " + guid + " refused: a node of the document has its guid"));
  EXPECT_FALSE(dc->nodeByReadId(60));

  send(client, inTransaction(5, 1, introduce(MESSAGE_NODE_INTRODUCE, hidden->guid(), 61, 6, "item", "copy")));
  EXPECT_EQ(responseOf(client, 5), "1 4 Node guid is taken");
  EXPECT_FALSE(dc->nodeByReadId(61));

  send(client, introduce(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT, "troot", 1, 0, "", "transient_root") +
                 introduce(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE, hidden->guid(), 62, 1, "pointer", "mine"));
  EXPECT_FALSE(dc->clientTransientRoot());
  EXPECT_FALSE(doc->transientRootNode()->childNode("mine"));

  EXPECT_FALSE(doc->rootNode()->childNode("copy"));
  EXPECT_EQ(doc->nodeCount(), nodes);
  EXPECT_EQ(doc->rootNode()->childNode("h"), hidden);
}

// The root: the same guid re-maps, another guid is refused on both roads.
TEST_F(NodeActionsTest, RootIsNeverReplaced)
{
  TandelTest::LogCapture log;
  auto doc = document("rt", true);
  const auto root = doc->rootNode();
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  world.settle();
  send(client, introduce(MESSAGE_NODE_INTRODUCE_ROOT, root->guid(), 5, 0, "test_root", ""));
  EXPECT_EQ(dc->nodeByReadId(5), root);
  send(client, introduce(MESSAGE_NODE_INTRODUCE_ROOT, "other", 6, 0, "test_root", ""));
  EXPECT_EQ(doc->rootNode(), root);
  EXPECT_TRUE(log.contains("ServerNodeSyncHandler::receiveData # Caught exception ServerActionNodeIntroduceRoot::"
                           "performDocumentSync # replacing root(!) with action "
                           "Tandel::ServerActionNodeIntroduceRoot"));
  send(client, inTransaction(2, 1, introduce(MESSAGE_NODE_INTRODUCE_ROOT, "other", 6, 0, "test_root", "")));
  EXPECT_EQ(responseOf(client, 2), "1 6 Can't replace document root");
  EXPECT_EQ(doc->rootNode(), root);
}

// A node type that the document's types do not declare never enters the
// document: outside a transaction the client gets the delete of its guid,
// inside one the transaction fails.
TEST_F(NodeActionsTest, UndeclaredNodeTypeIsRefused)
{
  auto doc = document("ty", true);
  Client& client = world.addClient();
  auto dc = client.open(doc, 1);
  world.settle();
  send(client, introduce(MESSAGE_NODE_INTRODUCE_ROOT, doc->rootNode()->guid(), 1, 0, "test_root", ""));
  client.recorder->lines.clear();
  send(client, introduce(MESSAGE_NODE_INTRODUCE, "ty-x", 2, 1, "no_such_type", "x"));
  EXPECT_FALSE(doc->rootNode()->childNode("x"));
  EXPECT_FALSE(dc->nodeByReadId(2));
  EXPECT_TRUE(withoutBrackets(client.recorder->lines).contains("delete ty-x 0"));
  send(client, inTransaction(9, 1, introduce(MESSAGE_NODE_INTRODUCE, "ty-y", 3, 1, "no_such_type", "y")));
  EXPECT_EQ(responseOf(client, 9), "1 6 Node type \"no_such_type\" is not declared by document type \"docconn-test\"");
  EXPECT_FALSE(doc->rootNode()->childNode("y"));
}

// Every introduction with an empty guid ends the client's connection.
TEST_F(NodeActionsTest, EmptyGuidStopsTheClient)
{
  struct Row
  {
    uint32_t type;
    const char* reason;
  };
  const Row rows[] = {
    {MESSAGE_NODE_INTRODUCE_ROOT, "Trying to introduce a root node with empty guid"},
    {MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE, "Trying to introduce a transient node with empty guid"},
    {MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT, "Trying to introduce a transient root with empty guid"},
    {MESSAGE_NODE_INTRODUCE, "Trying to introduce a node with empty guid"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.reason);
    TandelTest::LogCapture log;
    auto doc = document("eg" + QByteArray::number(row.type), false);
    Client& client = world.addClient();
    client.open(doc, 1);
    world.settle();
    send(client, introduce(row.type, QByteArray(), 1, 0, "test_root", "x"));
    EXPECT_TRUE(client.connection->isClosing());
    EXPECT_TRUE(log.contains(QStringLiteral("ServerToClientConnection::stopAfterError # %1 # %2")
                               .arg(client.id())
                               .arg(QString::fromLatin1(row.reason))));
    EXPECT_FALSE(doc->rootNode());
  }
}

// Moves: another client sees the new parent; a move under the node's own
// descendant is refused by re-sending the real parent, and fails a
// transaction; two moves that only together would close a loop fail too.
TEST_F(NodeActionsTest, HostChangeMovesAndRefusesLoops)
{
  TandelTest::LogCapture log;
  auto doc = document("mv", true);
  const auto root = doc->rootNode();
  const auto a = addNode(root, "a");
  const auto b = addNode(root, "b");
  const auto c = addNode(root, "c");
  Client& client = world.addClient();
  Client& other = world.addClient();
  auto dc = client.open(doc, 1);
  auto dcOther = other.open(doc, 1);
  world.settle();
  send(client, introduce(MESSAGE_NODE_INTRODUCE_ROOT, root->guid(), 1, 0, "test_root", "") +
                 introduce(MESSAGE_NODE_INTRODUCE, a->guid(), 2, 1, "item", "a") +
                 introduce(MESSAGE_NODE_INTRODUCE, b->guid(), 3, 1, "item", "b") +
                 introduce(MESSAGE_NODE_INTRODUCE, c->guid(), 4, 1, "item", "c"));
  other.recorder->lines.clear();
  client.recorder->lines.clear();

  send(client, hostChange(2, 3));
  EXPECT_EQ(b->parent(), a.get());
  ASSERT_TRUE(waitUntil([&] { return !withoutBrackets(other.recorder->lines).isEmpty(); }));
  EXPECT_EQ(withoutBrackets(other.recorder->lines),
            QStringList{QStringLiteral("host p%1 w%2").arg(dcOther->nodeWriteId(*a)).arg(dcOther->nodeWriteId(*b))});

  // a under b, which now lies under a: refused, the client hears a's parent.
  send(client, hostChange(3, 2));
  EXPECT_EQ(a->parent(), root.get());
  EXPECT_TRUE(withoutBrackets(client.recorder->lines)
                .contains(QStringLiteral("host p%1 w%2").arg(dc->nodeWriteId(*root)).arg(dc->nodeWriteId(*a))));
  // A node under itself.
  send(client, hostChange(2, 2));
  EXPECT_EQ(a->parent(), root.get());

  send(client, inTransaction(5, 1, hostChange(3, 2)));
  EXPECT_EQ(responseOf(client, 5), "1 6 Circular reparenting not allowed");
  EXPECT_EQ(a->parent(), root.get());
  // c under a is fine alone, a under c then closes a loop.
  send(client, inTransaction(6, 1, hostChange(2, 4) + hostChange(4, 2)));
  EXPECT_EQ(responseOf(client, 6), "1 6 Circular reparenting not allowed");
  EXPECT_EQ(a->parent(), root.get());
  EXPECT_EQ(c->parent(), root.get());

  // An unknown new parent keeps a node where it is.
  send(client, hostChange(99, 4));
  EXPECT_EQ(c->parent(), root.get());
  EXPECT_TRUE(log.contains(QStringLiteral("ServerActionNodeHostChange::performDocumentSync # %1 # new parent has been "
                                          "lost, reparenting to old (%2 >>> c)")
                             .arg(client.id())
                             .arg(QString::fromLatin1(root->name()))));
  // In a transaction an unknown new parent fails it.
  send(client, inTransaction(8, 1, hostChange(99, 4)));
  EXPECT_EQ(responseOf(client, 8), "1 7 New parent not found");
  EXPECT_EQ(c->parent(), root.get());
  // Validated: moved for real, and the other client is told.
  other.recorder->lines.clear();
  send(client, inTransaction(7, 1, hostChange(2, 4)));
  EXPECT_EQ(responseOf(client, 7), "0 0 ");
  EXPECT_EQ(c->parent(), a.get());
}

// Deleting: the root is refused, an unknown guid only warns, a node goes
// with its subtree, and a chain far deeper than the call stack is deleted
// on both roads.
TEST_F(NodeActionsTest, DeleteByGuid)
{
  TandelTest::LogCapture log;
  auto doc = document("del", true);
  const auto root = doc->rootNode();
  Client& client = world.addClient();
  Client& other = world.addClient();
  auto dc = client.open(doc, 1);
  other.open(doc, 1);
  world.settle();
  send(client, introduce(MESSAGE_NODE_INTRODUCE_ROOT, root->guid(), 1, 0, "test_root", ""));

  send(client, deleteByGuid(root->guid()));
  EXPECT_EQ(doc->rootNode(), root);
  EXPECT_TRUE(log.contains("ServerNodeSyncHandler::receiveData # Caught exception Cannot delete root node with action "
                           "Tandel::ServerActionNodeDeleteByGuid"));
  send(client, inTransaction(2, 1, deleteByGuid(root->guid())));
  EXPECT_EQ(responseOf(client, 2), "1 6 Cannot delete root node");

  log.clear();
  send(client, deleteByGuid("nobody"));
  EXPECT_TRUE(log.contains("ServerActionNodeDeleteByGuid::performDocumentSync # no item with guid nobody"));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());

  for (const int32_t reply : {0, 1})
  {
    SCOPED_TRACE(reply);
    constexpr int depth = 20000;
    const QByteArray name = "chain" + QByteArray::number(reply);
    // Built from the bottom up and attached last.
    std::shared_ptr<ServerNode> top;
    for (int i = depth; i-- > 0;)
    {
      auto node = std::make_shared<ServerNode>(doc.get());
      node->setGuid(name + "-" + QByteArray::number(i));
      node->setName(i == 0 ? name : "n");
      node->setTypeName("item");
      if (top)
        node->addChildNode(top, false);
      top = node;
    }
    // Only the top is introduced: the walks under test are the server's.
    root->addChildNode(top, false);
    ASSERT_TRUE(dc->ensureThatNodeIsIntroduced(top, false, false, false));
    world.settle();
    ASSERT_TRUE(dc->nodeByGuid(top->guid()));
    send(client, reply ? inTransaction(3 + reply, 1, deleteByGuid(top->guid())) : deleteByGuid(top->guid()));
    EXPECT_FALSE(root->childNode(name));
    EXPECT_FALSE(dc->nodeByGuid(top->guid()));
    EXPECT_TRUE(doc->hasNodeBeenDeleted(top->guid()));
    if (reply)
    {
      EXPECT_EQ(responseOf(client, 4), "0 0 ");
    }
  }
}

// The repeat-host query: 1000 guids read, 1001 do not; known guids are
// answered with their parents (the root with an empty one), unknown ones are
// skipped, and a query of only unknown guids gets no reply.
TEST_F(NodeActionsTest, RepeatHostQuery)
{
  for (const uint32_t count : {1000u, 1001u})
  {
    SCOPED_TRACE(count);
    QList<QByteArray> guids;
    for (uint32_t i = 0; i < count; ++i)
      guids << "g" + QByteArray::number(i);
    const Wendrel::BundleCore bundle(repeatHostQuery(guids, count));
    MessageReader reader(bundle, nullptr, ProtocolVersion_3_2_0);
    ASSERT_EQ(reader.readMessageType(), MESSAGE_NODE_REPEAT_HOST_QUERY);
    auto action = ServerNodeSyncActionFactory::instance().create(MESSAGE_NODE_REPEAT_HOST_QUERY);
    ASSERT_TRUE(action);
    if (count == 1000)
    {
      action->read(reader);
      EXPECT_TRUE(reader.atEnd());
      continue;
    }
    try
    {
      action->read(reader);
      ADD_FAILURE() << "1001 guids were read";
    }
    catch (const std::invalid_argument& e)
    {
      EXPECT_STREQ(e.what(), "MessageNodeRepeatHostQuery::read # Too many elements");
    }
  }

  auto doc = document("rh", true);
  const auto root = doc->rootNode();
  const auto a = addNode(root, "a");
  const auto b = addNode(a, "b");
  Client& client = world.addClient();
  client.open(doc, 1);
  world.settle();
  RawRecorder raw;
  client.clientEnd->setReceiver(2, &raw);

  send(client, repeatHostQuery({"unknown-1", "unknown-2"}, 2));
  EXPECT_TRUE(raw.replies().isEmpty());

  send(client, repeatHostQuery({b->guid(), "unknown", root->guid(), a->guid()}, 4));
  ASSERT_TRUE(waitUntil([&] { return !raw.replies().isEmpty(); }));
  const QList<MessageNodeRepeatHostReply> replies = raw.replies();
  ASSERT_EQ(replies.size(), 1);
  const QList<std::pair<QByteArray, QByteArray>> expected{
    {a->guid(), b->guid()}, {QByteArray(), root->guid()}, {root->guid(), a->guid()}};
  EXPECT_EQ(replies.first().hosts, expected);
  client.clientEnd->setReceiver(2, client.recorder.get());
}

// Transient nodes: the document's transient root is bound to the client's
// id; a client's own transient node hangs under it and reaches the other
// clients; a second one is refused, as is a name another client's node has;
// a node introduced under a transient node is transient and has no owner.
TEST_F(NodeActionsTest, TransientRootAndNodes)
{
  TandelTest::LogCapture log;
  auto doc = document("tr", true);
  Client& a = world.addClient();
  Client& b = world.addClient();
  auto dcA = a.open(doc, 1);
  auto dcB = b.open(doc, 1);
  world.settle();
  b.recorder->lines.clear();

  send(a, introduce(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT, "client-troot", 1, 0, "", "transient_root"));
  const auto troot = doc->transientRootNode();
  ASSERT_TRUE(troot);
  EXPECT_EQ(dcA->nodeByReadId(1), troot);

  send(a, introduce(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE, "tr-pa", 2, 1, "pointer", "pa"));
  const auto pointer = troot->childNode("pa");
  ASSERT_TRUE(pointer);
  EXPECT_TRUE(pointer->isTransientNode());
  EXPECT_EQ(dcA->clientTransientRoot(), pointer);
  ASSERT_TRUE(waitUntil([&] { return dcB->nodeWriteId(*pointer) != 0; }));
  EXPECT_TRUE(
    withoutBrackets(b.recorder->lines)
      .contains(
        QStringLiteral("node tr-pa w%1 p%2 pointer pa").arg(dcB->nodeWriteId(*pointer)).arg(dcB->nodeWriteId(*troot))));

  send(a, introduce(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE, "tr-pa2", 3, 1, "pointer", "pa2"));
  EXPECT_FALSE(troot->childNode("pa2"));
  EXPECT_FALSE(dcA->nodeByReadId(3));
  send(b, introduce(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE, "tr-pb", 1, 0, "pointer", "pa"));
  EXPECT_EQ(troot->childNode("pa"), pointer);
  EXPECT_FALSE(dcB->clientTransientRoot());

  send(a, introduce(MESSAGE_NODE_INTRODUCE, "tr-child", 4, 2, "owned_pointer", "c"));
  const auto child = pointer->childNode("c");
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->isTransientNode());
  EXPECT_FALSE(child->childAttribute("owner"));
  // A stored type cannot hang in the transient part, nor a transient type in
  // the stored part.
  send(a, introduce(MESSAGE_NODE_INTRODUCE, "tr-item", 5, 2, "item", "i") +
            introduce(MESSAGE_NODE_INTRODUCE_ROOT, doc->rootNode()->guid(), 6, 0, "test_root", "") +
            introduce(MESSAGE_NODE_INTRODUCE, "tr-pointer", 7, 6, "pointer", "p"));
  EXPECT_FALSE(pointer->childNode("i"));
  EXPECT_FALSE(doc->rootNode()->childNode("p"));

  // The client's transient node leaves with the client's document connection.
  a.handler().removeDocumentConnection(1);
  EXPECT_FALSE(troot->childNode("pa"));
}

// Nodes created through a document connection reach the store: a fresh
// document loaded from the JSON store has the same tree.
TEST_F(NodeActionsTest, CreatedNodesReachTheStore)
{
  TandelServer& server = world.server();
  // The store takes canonical document ids only.
  const QByteArray documentId = generateUuid();
  auto doc = ServerDocument::create(*server.typeRegistry(), world.fixture->server);
  doc->setDocumentId(documentId);
  doc->setDocumentType("server-test");
  ASSERT_TRUE(server.documents()->addDocument(doc, false));
  ASSERT_TRUE(doc->nodeTypes());
  Client& client = world.addClient();
  client.open(doc, 1);
  world.settle();

  send(client, inTransaction(1, 1,
                             introduce(MESSAGE_NODE_INTRODUCE_ROOT, "s-root", 1, 0, "server_test_item", "") +
                               introduce(MESSAGE_NODE_INTRODUCE, "s-a", 2, 1, "server_test_item", "a") +
                               introduce(MESSAGE_NODE_INTRODUCE, "s-b", 3, 2, "server_test_item", "b")));
  EXPECT_EQ(responseOf(client, 1), "0 0 ");
  send(client, introduce(MESSAGE_NODE_INTRODUCE, "s-c", 4, 1, "server_test_item", "c") + hostChange(3, 4) +
                 introduce(MESSAGE_NODE_INTRODUCE, "s-d", 5, 1, "server_test_item", "d") + deleteByGuid("s-d"));

  // The server's own tree first.
  ASSERT_TRUE(doc->rootNode());
  const auto liveA = doc->rootNode()->childNode("a");
  ASSERT_TRUE(liveA);
  const auto liveB = liveA->childNode("b");
  ASSERT_TRUE(liveB);
  ASSERT_TRUE(liveB->childNode("c"));

  auto reloaded = ServerDocument::create(*server.typeRegistry(), world.fixture->server);
  reloaded->setDocumentId(documentId);
  reloaded->setDocumentType("server-test");
  reloaded->setNodeTypes(doc->nodeTypes());
  reloaded->loadFromStorage(server.db());
  ASSERT_TRUE(waitUntil([&] { return !reloaded->dataBaseLoadingInProgress() && reloaded->rootNode(); }));
  const auto root = reloaded->rootNode();
  EXPECT_EQ(root->guid(), "s-root");
  const auto a = root->childNode("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->guid(), "s-a");
  const auto b = a->childNode("b");
  ASSERT_TRUE(b);
  const auto c = b->childNode("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->guid(), "s-c");
  EXPECT_FALSE(root->childNode("c"));
  EXPECT_FALSE(root->childNode("d"));
  EXPECT_EQ(reloaded->nodeCount(), 4);
}
