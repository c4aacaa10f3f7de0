// DocumentConnectionRulesTest.cpp - what a client's document connection
// lets through, over real client connections of a real engine server: the
// view-only rule with the current value sent back, client transactions
// (plain, validated, forwarded to the document's creator, the creator going
// away), locks inside transactions and at disconnect, hidden and shown
// nodes, vector changes in per-node documents, and one client's documents
// kept apart on its node-sync stream.
#include "support/DocConnTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/accounts/ActingUser.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>
#include <Tandel/sync/ServerTransaction.hpp>
#include <Tandel/sync/ServerTransactionState.hpp>
#include <Tandel/sync/actions/ServerActionAttributeChangeRules.hpp>

#include <gtest/gtest.h>

using namespace DocConnTest;
using namespace Tandel;

namespace
{
  class DocumentConnectionRulesTest : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(world.started()); }

    /// Waits until the client has received a line starting with `prefix`.
    bool waitForLine(Client& client, const QString& prefix)
    {
      return waitUntil([&] { return !linesStartingWith(client.recorder->lines, prefix).isEmpty(); });
    }

    /// Sends the bundle for the document under `wireId` and waits until the
    /// server has handled it: a document end goes last, answered by the
    /// server after everything before it.
    void sendAndSettle(Client& client, const NodeSyncBundle& bundle, uint32_t wireId = 1)
    {
      NodeSyncBundle framed;
      framed.active(wireId).raw(bundle.bytes()).documentEnd();
      const int before = int(linesStartingWith(client.recorder->lines, "doc-end").size());
      client.send(framed);
      ASSERT_TRUE(waitUntil([&] { return linesStartingWith(client.recorder->lines, "doc-end").size() > before; }));
      world.settle();
    }

    static void clearAll(std::initializer_list<Client*> clients)
    {
      for (Client* client : clients)
        client->recorder->lines.clear();
    }

    World world;
  };

  QString writeIdOf(ServerDocumentConnection& dc, const ServerAttribute& attribute)
  {
    return QString::number(dc.attributeWriteId(attribute));
  }

  /// Puts the transaction-wide client-state validation back when the test ends.
  class ValidateRuleScope
  {
  public:
    explicit ValidateRuleScope(std::function<void(const AttributeChange&)> rule)
      : m_previous(attributeChangeRules().clientStateValidate)
    {
      attributeChangeRules().clientStateValidate = std::move(rule);
    }
    ~ValidateRuleScope() { attributeChangeRules().clientStateValidate = m_previous; }
    ValidateRuleScope(const ValidateRuleScope&) = delete;
    ValidateRuleScope& operator=(const ValidateRuleScope&) = delete;

  private:
    std::function<void(const AttributeChange&)> m_previous;
  };
} // namespace

// A view-only client changes nothing but transient nodes of a canvas; a
// refused change brings it the value the server keeps, and the other
// clients hear nothing.
TEST_F(DocumentConnectionRulesTest, ViewOnlyChangeIsRefusedAndTheCurrentValueSentBack)
{
  struct Row
  {
    const char* name;
    QByteArray documentType;
    bool transientNode;
    bool applied;
  };
  const Row rows[] = {
    {"canvas, persistent node", "zorv-tessary", false, false},
    {"canvas, transient node", "zorv-tessary", true, true},
    {"other type, transient node", "docconn-test", true, false},
  };
  int n = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto doc = makeTypedDocument(world, "v" + QByteArray::number(++n), row.documentType);
    doc->createTransientRoot();
    auto node = row.transientNode ? addNode(doc->transientRootNode(), "t", "pointer") : addNode(doc->rootNode(), "a");
    auto value = addNumber(node, "value", 1);
    Client& viewer = world.addClient();
    Client& editor = world.addClient();
    auto dcViewer = viewer.open(doc, 1, true);
    auto dcEditor = editor.open(doc, 1);
    world.settle();
    bindAttributeReadId(*dcViewer, 50, value);
    clearAll({&viewer, &editor});

    sendAndSettle(viewer, NodeSyncBundle().attributeSimpleChange(50, numberBytes(7)));
    const QString viewerSet = "set w" + writeIdOf(*dcViewer, *value) + " ";
    const QString editorSet = "set w" + writeIdOf(*dcEditor, *value) + " ";
    if (row.applied)
    {
      EXPECT_EQ(value->serializedValue(), numberBytes(7));
      ASSERT_TRUE(waitForLine(editor, editorSet));
      EXPECT_EQ(linesStartingWith(editor.recorder->lines, "set "), QStringList{editorSet + numberHex(7)});
      EXPECT_TRUE(linesStartingWith(viewer.recorder->lines, "set ").isEmpty());
    }
    else
    {
      EXPECT_EQ(value->serializedValue(), numberBytes(1));
      EXPECT_EQ(linesStartingWith(viewer.recorder->lines, "set "), QStringList{viewerSet + numberHex(1)});
      EXPECT_TRUE(linesStartingWith(editor.recorder->lines, "set ").isEmpty());
    }
  }
}

// A plain transaction reaches the other clients between a begin and an end
// of its own id and answers nothing; a validated one goes to every client,
// the sender's included, and answers result 0; a mismatching end and a
// change that fails validation apply nothing and are answered with the
// codes of the failure.
TEST_F(DocumentConnectionRulesTest, ClientTransactionsAreBracketedAndAnswered)
{
  auto doc = world.makeDocument("t1");
  auto a = addNode(doc->rootNode(), "a");
  auto first = addNumber(a, "value", 1);
  auto b = addNode(doc->rootNode(), "b");
  auto second = addNumber(b, "value", 2);
  Client& sender = world.addClient();
  Client& other = world.addClient();
  auto dcSender = sender.open(doc, 1);
  auto dcOther = other.open(doc, 1);
  world.settle();
  bindAttributeReadId(*dcSender, 50, first);
  bindAttributeReadId(*dcSender, 51, second);
  const QString w1 = writeIdOf(*dcOther, *first);
  const QString w2 = writeIdOf(*dcOther, *second);
  clearAll({&sender, &other});

  sendAndSettle(sender, NodeSyncBundle()
                          .transactionBegin(5)
                          .attributeSimpleChange(50, numberBytes(10))
                          .attributeSimpleChange(51, numberBytes(20))
                          .transactionEnd(5, 0));
  EXPECT_EQ(first->serializedValue(), numberBytes(10));
  EXPECT_EQ(second->serializedValue(), numberBytes(20));
  ASSERT_TRUE(waitForLine(other, "te 5"));
  EXPECT_EQ(other.recorder->lines,
            (QStringList{"tb 5", "set w" + w1 + " " + numberHex(10), "set w" + w2 + " " + numberHex(20), "te 5 0"}));
  EXPECT_EQ(withoutBrackets(sender.recorder->lines), QStringList{"doc-end"});

  clearAll({&sender, &other});
  sendAndSettle(sender,
                NodeSyncBundle().transactionBegin(6).attributeSimpleChange(50, numberBytes(11)).transactionEnd(6, 1));
  EXPECT_EQ(first->serializedValue(), numberBytes(11));
  EXPECT_EQ(linesStartingWith(sender.recorder->lines, "response "), QStringList{"response 6 0 0 "});
  EXPECT_FALSE(linesStartingWith(sender.recorder->lines, "tb 6").isEmpty());
  ASSERT_TRUE(waitForLine(other, "te 6"));
  EXPECT_EQ(other.recorder->lines, (QStringList{"tb 6", "set w" + w1 + " " + numberHex(11), "te 6 0"}));

  struct Refusal
  {
    const char* name;
    NodeSyncBundle bundle;
    QString response;
  };
  const Refusal refusals[] = {
    {"mismatching end",
     NodeSyncBundle().transactionBegin(7).attributeSimpleChange(50, numberBytes(12)).transactionEnd(8, 1),
     "response 8 1 1 Mismatching transaction ID"},
    {"second change fails validation",
     NodeSyncBundle()
       .transactionBegin(9)
       .attributeSimpleChange(50, numberBytes(12))
       .attributeSimpleChange(99, numberBytes(12))
       .transactionEnd(9, 1),
     "response 9 1 7 Attribute not found"},
  };
  for (const Refusal& refusal : refusals)
  {
    SCOPED_TRACE(refusal.name);
    clearAll({&sender, &other});
    sendAndSettle(sender, refusal.bundle);
    EXPECT_EQ(linesStartingWith(sender.recorder->lines, "response "), QStringList{refusal.response});
    EXPECT_EQ(first->serializedValue(), numberBytes(11));
    EXPECT_TRUE(other.recorder->lines.isEmpty()) << other.recorder->lines.join("; ").toStdString();
    EXPECT_EQ(dcSender->transaction().id(), 0u);
  }
}

// A lock taken inside a plain transaction is granted like one outside; one
// inside a validated transaction fails the whole transaction. The locks the
// client holds are released when it disconnects, and the others are told.
TEST_F(DocumentConnectionRulesTest, LocksInsideTransactionsAndReleasedAtDisconnect)
{
  auto doc = world.makeDocument("l1");
  auto first = addNumber(addNode(doc->rootNode(), "a"), "value", 1);
  auto second = addNumber(addNode(doc->rootNode(), "b"), "value", 2);
  Client& holder = world.addClient();
  Client& other = world.addClient();
  auto dcHolder = holder.open(doc, 1);
  auto dcOther = other.open(doc, 1);
  world.settle();
  bindAttributeReadId(*dcHolder, 50, first);
  bindAttributeReadId(*dcHolder, 51, second);
  bindAttributeReadId(*dcOther, 60, first);
  clearAll({&holder, &other});

  sendAndSettle(holder, NodeSyncBundle().transactionBegin(10).attributeLock(50).transactionEnd(10, 0));
  EXPECT_EQ(first->lockHolder(), holder.id());
  EXPECT_TRUE(dcHolder->holdsLock(*first));
  ASSERT_TRUE(waitForLine(other, "lock "));
  EXPECT_EQ(linesStartingWith(other.recorder->lines, "lock "),
            QStringList{"lock w" + writeIdOf(*dcOther, *first) + " " + QString::number(holder.id())});

  clearAll({&holder, &other});
  sendAndSettle(holder, NodeSyncBundle().transactionBegin(11).attributeLock(51).transactionEnd(11, 1));
  const QStringList responses = linesStartingWith(holder.recorder->lines, "response ");
  ASSERT_EQ(responses.size(), 1);
  EXPECT_TRUE(responses[0].startsWith("response 11 1 7 ")) << responses[0].toStdString();
  EXPECT_TRUE(responses[0].endsWith("::validate not implemented")) << responses[0].toStdString();
  EXPECT_EQ(second->lockHolder(), 0u);

  // The other client's change of the locked attribute is refused quietly.
  sendAndSettle(other, NodeSyncBundle().attributeSimpleChange(60, numberBytes(5)));
  EXPECT_EQ(first->serializedValue(), numberBytes(1));

  clearAll({&holder, &other});
  holder.connection->close();
  ASSERT_TRUE(waitForLine(other, "unlock "));
  EXPECT_EQ(first->lockHolder(), 0u);
  EXPECT_EQ(linesStartingWith(other.recorder->lines, "unlock "), QStringList{"unlock w" + writeIdOf(*dcOther, *first)});
}

// A transaction whose changes the document's creator must approve goes to
// the creator alone, with an end asking for its verdict; the verdict, an
// acceptance or a refusal, reaches the sender under the sender's own id, and
// a creator that goes before answering fails the transaction.
TEST_F(DocumentConnectionRulesTest, ForwardedTransactionsAndTheCreatorGoing)
{
  ValidateRuleScope rule([](const AttributeChange& change) {
    if (change.name == "value")
      change.state.mustForward = true;
  });
  auto doc = world.makeDocument("w1");
  auto value = addNumber(addNode(doc->rootNode(), "a"), "value", 1);
  Client& sender = world.addClient();
  Client& creator = world.addClient();
  Client& other = world.addClient();
  auto dcSender = sender.open(doc, 1);
  auto dcCreator = creator.open(doc, 3);
  other.open(doc, 1);
  world.settle();
  bindAttributeReadId(*dcSender, 50, value);

  // Without a creator connection nothing can validate the transaction.
  clearAll({&sender, &creator, &other});
  sendAndSettle(sender,
                NodeSyncBundle().transactionBegin(19).attributeSimpleChange(50, numberBytes(9)).transactionEnd(19, 1));
  EXPECT_EQ(linesStartingWith(sender.recorder->lines, "response "),
            QStringList{"response 19 1 0 Transaction must be forwarded, but validating connection can't be found"});

  doc->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), creator.id());
  const QString w = writeIdOf(*dcCreator, *value);
  const auto forward = [&](uint64_t id) {
    clearAll({&sender, &creator, &other});
    sendAndSettle(
      sender, NodeSyncBundle().transactionBegin(id).attributeSimpleChange(50, numberBytes(9)).transactionEnd(id, 1));
    EXPECT_TRUE(waitForLine(creator, "te "));
    QStringList lines;
    for (const QString& line : std::as_const(creator.recorder->lines))
    {
      if (!line.startsWith("active "))
        lines << line;
    }
    EXPECT_EQ(lines.size(), 3) << lines.join("; ").toStdString();
    if (lines.size() != 3)
      return uint64_t(0);
    const uint64_t forwardedId = lines[0].mid(3).toULongLong();
    EXPECT_EQ(lines[0], "tb " + QString::number(forwardedId));
    EXPECT_EQ(lines[1], "set w" + w + " " + numberHex(9));
    EXPECT_EQ(lines[2], "te " + QString::number(forwardedId) + " 1");
    EXPECT_NE(forwardedId, id);
    EXPECT_TRUE(linesStartingWith(sender.recorder->lines, "response ").isEmpty());
    EXPECT_TRUE(other.recorder->lines.isEmpty()) << other.recorder->lines.join("; ").toStdString();
    EXPECT_TRUE(dcCreator->hasForwardedTransactions());
    return forwardedId;
  };

  struct Verdict
  {
    const char* name;
    int32_t result;
    QByteArray text;
    int32_t code;
    QString response;
  };
  const Verdict verdicts[] = {
    {"accepted", 0, "", 0, "response 20 0 0 "},
    {"refused", 1, "Permission denied", 5, "response 20 1 5 Permission denied"},
  };
  for (const Verdict& verdict : verdicts)
  {
    SCOPED_TRACE(verdict.name);
    const uint64_t forwardedId = forward(20);
    ASSERT_NE(forwardedId, 0u);
    NodeSyncBundle answer;
    answer.active(3);
    appendTransactionResponse(answer, forwardedId, verdict.result, verdict.text, verdict.code);
    creator.send(answer);
    ASSERT_TRUE(waitForLine(sender, "response "));
    EXPECT_EQ(linesStartingWith(sender.recorder->lines, "response "), QStringList{verdict.response});
    EXPECT_FALSE(dcCreator->hasForwardedTransactions());
  }

  ASSERT_NE(forward(21), 0u);
  creator.connection->close();
  ASSERT_TRUE(waitForLine(sender, "response "));
  EXPECT_EQ(linesStartingWith(sender.recorder->lines, "response "),
            QStringList{"response 21 2 0 Transaction was forwarded, but validating connection has gone before "
                        "reporting the result"});
}

// A node taken out of the client's view leaves it children first; when the
// client connection reports that the user may see it again, it comes back
// with its subtree, its current values and new write ids. A report about a
// node of another document changes nothing.
TEST_F(DocumentConnectionRulesTest, HiddenNodeIsShownAgainWithItsCurrentValues)
{
  auto doc = makeTypedDocument(world, "s1", "server-index");
  auto folder = addNode(doc->rootNode(), "f");
  auto inner = addNode(folder, "g");
  auto value = addNumber(inner, "value", 1);
  auto elsewhere = world.makeDocument("s2");
  auto stranger = addNode(elsewhere->rootNode(), "x");
  Client& client = world.addClient();
  // An administrator sees the whole tree; the node is hidden by hand below.
  client.connection->actingUser().user.admin = true;
  auto dc = client.open(doc, 1);
  world.settle();
  value->setSerializedValue(numberBytes(4), ServerAttributeSimple::ServerClientId);
  world.settle();
  clearAll({&client});

  dc->hideNode(folder);
  world.settle();
  EXPECT_EQ(withoutBrackets(client.recorder->lines), (QStringList{"delete s1-root/f/g 1", "delete s1-root/f 1"}));
  EXPECT_EQ(dc->nodeWriteId(*inner), 0u);
  EXPECT_EQ(dc->attributeWriteId(*value), 0u);

  clearAll({&client});
  client.connection->nodePermissionsChanged.raise(stranger);
  world.settle();
  EXPECT_TRUE(client.recorder->lines.isEmpty()) << client.recorder->lines.join("; ").toStdString();

  const uint32_t next = dc->nextWriteId();
  client.connection->nodePermissionsChanged.raise(folder);
  world.settle();
  EXPECT_EQ(withoutBrackets(client.recorder->lines),
            (QStringList{QStringLiteral("node s1-root/f w%1 p1 item f").arg(next),
                         QStringLiteral("node s1-root/f/g w%1 p%2 item g").arg(next + 1).arg(next),
                         QStringLiteral("attr w%1 h%2 9 value ").arg(next + 2).arg(next + 1) + numberHex(4)}));
}

// Documents that check permissions per node have no rule for vector
// changes: they are refused outside a transaction and fail a transaction;
// in a canvas the same change is applied.
TEST_F(DocumentConnectionRulesTest, VectorChangesInPerNodeDocumentsAreRefused)
{
  const QByteArray values = numberBytes(1) + numberBytes(2);
  struct Row
  {
    const char* name;
    QByteArray documentType;
    bool applied;
  };
  const Row rows[] = {
    {"canvas", "zorv-tessary", true},
    {"client state", "client-state", false},
    {"server index", "server-index", false},
  };
  int n = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    auto doc = makeTypedDocument(world, "p" + QByteArray::number(++n), row.documentType);
    auto node = addNode(doc->rootNode(), "a");
    auto points = std::make_shared<ServerAttributeVectorContainer>(doc.get(), "points", 0x01000009u);
    node->addChildAttribute(points, true);
    Client& client = world.addClient();
    auto dc = client.open(doc, 1);
    world.settle();
    bindAttributeReadId(*dc, 50, points);
    clearAll({&client});

    NodeSyncBundle outside;
    appendVectorChange(outside, 50, 2, values);
    sendAndSettle(client, outside);
    EXPECT_EQ(points->size(), row.applied ? 2u : 0u);

    NodeSyncBundle inside;
    inside.transactionBegin(30);
    appendVectorChange(inside, 50, 2, numberBytes(3) + numberBytes(4) + numberBytes(5));
    inside.transactionEnd(30, 1);
    sendAndSettle(client, inside);
    const QStringList responses = linesStartingWith(client.recorder->lines, "response ");
    ASSERT_EQ(responses.size(), 1);
    if (row.applied)
    {
      EXPECT_EQ(responses[0], "response 30 1 6 Vector values are not as many elements as their count");
      continue;
    }
    EXPECT_TRUE(responses[0].startsWith("response 30 1 7 ")) << responses[0].toStdString();
    EXPECT_EQ(points->size(), 0u);
  }
}

// One client's documents stay apart on its node-sync stream: a change under
// one document's wire id never reaches another document, also not through
// an id the client bound in the other one, and a wire id the client does not
// have drops what follows instead of applying it to the previous document.
TEST_F(DocumentConnectionRulesTest, DocumentsOfOneClientAreNeverCrossWired)
{
  auto doc1 = world.makeDocument("c1");
  auto doc2 = world.makeDocument("c2");
  auto v1 = addNumber(addNode(doc1->rootNode(), "a"), "value", 1);
  auto v2 = addNumber(addNode(doc2->rootNode(), "a"), "value", 2);
  Client& client = world.addClient();
  auto dc1 = client.open(doc1, 1);
  auto dc2 = client.open(doc2, 2);
  world.settle();
  bindAttributeReadId(*dc1, 50, v1);
  bindAttributeReadId(*dc2, 60, v2);

  sendAndSettle(client, NodeSyncBundle().active(2).attributeSimpleChange(50, numberBytes(7)));
  EXPECT_EQ(v1->serializedValue(), numberBytes(1));
  EXPECT_EQ(v2->serializedValue(), numberBytes(2));

  client.send(NodeSyncBundle()
                .active(2)
                .attributeSimpleChange(60, numberBytes(8))
                .active(9)
                .attributeSimpleChange(60, numberBytes(9)));
  sendAndSettle(client, NodeSyncBundle().active(1).attributeSimpleChange(50, numberBytes(5)));
  EXPECT_EQ(v2->serializedValue(), numberBytes(8));
  EXPECT_EQ(v1->serializedValue(), numberBytes(5));

  // A second document under a wire id in use is refused.
  auto doc3 = world.makeDocument("c3");
  client.connection->documents().remove(1);
  client.connection->documents().add(1, doc3->documentId(), doc3);
  EXPECT_THROW((void)client.handler().addDocumentConnection(1, false), std::invalid_argument);
  EXPECT_EQ(client.handler().documentConnection(1), dc1);
}

// A forwarded transaction that writes twice an attribute the server has not
// seen yet (an introduce, then a change under the same read id): the creator
// gets the introduce and the change under the write id the introduce gave
// it; once it accepts, the sender's read id and the creator's write id name
// the node's new attribute.
TEST_F(DocumentConnectionRulesTest, ForwardedTransactionWritesANewAttributeTwice)
{
  ValidateRuleScope rule([](const AttributeChange& change) {
    if (change.name == "value")
      change.state.mustForward = true;
  });
  auto doc = world.makeDocument("w2");
  auto node = addNode(doc->rootNode(), "a");
  Client& sender = world.addClient();
  Client& creator = world.addClient();
  auto dcSender = sender.open(doc, 1);
  auto dcCreator = creator.open(doc, 3);
  world.settle();
  dcSender->nodeIds().addItemByReadId(40, node->guid(), node->id(), node);
  doc->rootNode()->setMetadata(QStringLiteral("creator_connection_id"), creator.id());
  const QString h = QString::number(dcCreator->nodeWriteId(*node));
  clearAll({&sender, &creator});

  NodeSyncBundle message;
  message.transactionBegin(30)
    .word(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE)
    .word(70)
    .word(40)
    .word(9)
    .text("value")
    .text(numberBytes(1))
    .attributeSimpleChange(70, numberBytes(2))
    .transactionEnd(30, 1);
  sendAndSettle(sender, message);
  ASSERT_TRUE(waitForLine(creator, "te "));
  QStringList lines;
  for (const QString& line : std::as_const(creator.recorder->lines))
  {
    if (!line.startsWith("active "))
      lines << line;
  }
  ASSERT_EQ(lines.size(), 4) << lines.join("; ").toStdString();
  const uint64_t forwardedId = lines[0].mid(3).toULongLong();
  const std::shared_ptr<ServerAttribute> value = node->childAttribute("value");
  ASSERT_TRUE(value);
  EXPECT_TRUE(lines[1].startsWith("attr w")) << lines[1].toStdString();
  const QString given = lines[1].section(' ', 1, 1).mid(1);
  EXPECT_EQ(lines[1], "attr w" + given + " h" + h + " 9 value " + numberHex(1));
  EXPECT_EQ(lines[2], "set w" + given + " " + numberHex(2));
  EXPECT_EQ(lines[3], "te " + QString::number(forwardedId) + " 1");
  EXPECT_TRUE(linesStartingWith(sender.recorder->lines, "response ").isEmpty());

  NodeSyncBundle answer;
  answer.active(3);
  appendTransactionResponse(answer, forwardedId, 0, "", 0);
  creator.send(answer);
  ASSERT_TRUE(waitForLine(sender, "response "));
  EXPECT_EQ(linesStartingWith(sender.recorder->lines, "response "), QStringList{"response 30 0 0 "});
  EXPECT_EQ(dcSender->attributeByReadId(70), value);
  EXPECT_EQ(QString::number(dcCreator->attributeWriteId(*value)), given);
}
