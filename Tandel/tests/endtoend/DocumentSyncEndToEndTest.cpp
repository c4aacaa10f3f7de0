// DocumentSyncEndToEndTest.cpp - two clients of a started engine server share
// one document over their own connections: one creates the document on the
// document stream and builds its tree on the node-sync stream, the other
// subscribes and sees the tree and every later change, and changes what it
// received under ids of its own.
#include "support/DocConnTestSupport.hpp"
#include "support/DocHandlerTestSupport.hpp"
#include "support/ServerTestSupport.hpp"

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/foldertree/ServerIndex.hpp>
#include <Tandel/messages/EngineMessagesDocument.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <memory>

using namespace Tandel;
using DocConnTest::NodeSyncBundle;
using DocHandlerTest::Client;

namespace
{
  int firstLineStartingWith(const Client& client, const QString& start)
  {
    for (int i = 0; i < client.nodeSyncLines.size(); ++i)
    {
      if (client.nodeSyncLines[i].startsWith(start))
        return i;
    }
    return -1;
  }

  bool hasLineStartingWith(const Client& client, const QString& start)
  {
    return firstLineStartingWith(client, start) >= 0;
  }

  /// The wire id under which the client was introduced to the node `guid`
  /// (the number of its "w<id>" word), or an empty text.
  QString wireIdOf(const Client& client, const QString& guid)
  {
    const int at = firstLineStartingWith(client, "node " + guid + " ");
    if (at < 0)
      return QString();
    const QStringList words = client.nodeSyncLines[at].split(QLatin1Char(' '));
    return words.size() > 2 ? words[2].mid(1) : QString();
  }

  /// The wire id under which the client was introduced to the attribute
  /// `name` of the node it knows by `nodeWireId`, or an empty text.
  QString attributeWireIdOf(const Client& client, const QString& nodeWireId, const QString& name)
  {
    for (const QString& line : client.nodeSyncLines)
    {
      const QStringList words = line.split(QLatin1Char(' '));
      if (words.size() > 4 && words[0] == "attr" && words[2] == "h" + nodeWireId && words[4] == name)
        return words[1].mid(1);
    }
    return QString();
  }

  class DocumentSyncEndToEndTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      fixture = std::make_unique<TandelTest::ServerFixture>(TandelTest::ServerStorage::Files);
      fixture->settings.setDocumentTypeDirectory(
        TandelTest::writeTestDocumentTypes(fixture->dir.filePath(QStringLiteral("types"))) +
        QStringLiteral(";wideshare:server"));
      ASSERT_TRUE(fixture->start());
      ASSERT_TRUE(fixture->server->serverIndex());
      auto ready = fixture->server->serverIndex()->whenReady();
      ASSERT_TRUE(fixture->settle(ready));
    }

    std::unique_ptr<TandelTest::ServerFixture> fixture;
  };
} // namespace

TEST_F(DocumentSyncEndToEndTest, CreatorBuildsTheTreeAndASubscriberSeesEveryChange)
{
  Client writer(fixture->server);
  ASSERT_TRUE(writer.connect());

  // The writer creates an empty document under its wire id 1.
  const QByteArray documentId = generateUuid();
  MessageDocumentNew create;
  create.wireId = 1;
  create.entry.name = QStringLiteral("Plan");
  create.entry.type = "server-test";
  create.entry.id = documentId;
  writer.send(create);
  const auto created = writer.waitFor<MessageDocumentNewResponse>(MESSAGE_DOCUMENT_NEW_RESPONSE);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->result, 1) << created->message.toStdString();

  // ...and fills it in one validated transaction.
  writer.send(NodeSyncBundle()
                .active(1)
                .transactionBegin(11)
                .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "e-root", 1, 0, "server_test_item", "")
                .nodeIntroduce(MESSAGE_NODE_INTRODUCE, "e-a", 2, 1, "server_test_item", "a")
                .transactionEnd(11, 1)
                .bytes(),
              2);
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return hasLineStartingWith(writer, "response 11 0 0"); }))
    << writer.nodeSyncLines.join('\n').toStdString();
  const auto document = fixture->server->documents()->findDocumentById(documentId);
  ASSERT_TRUE(document && document->rootNode());
  ASSERT_TRUE(document->rootNode()->childNode("a"));

  // A second client subscribes and receives the tree, parents first.
  Client reader(fixture->server);
  ASSERT_TRUE(reader.connect());
  const auto subscribed = reader.subscribeAndWait(documentId, 7);
  ASSERT_TRUE(subscribed);
  ASSERT_EQ(subscribed->result, 1) << subscribed->message.toStdString();
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return hasLineStartingWith(reader, "node e-a "); }))
    << reader.nodeSyncLines.join('\n').toStdString();
  const int rootAt = firstLineStartingWith(reader, "root e-root ");
  const int childAt = firstLineStartingWith(reader, "node e-a ");
  ASSERT_GE(rootAt, 0) << reader.nodeSyncLines.join(QLatin1Char(0x0a)).toStdString();
  EXPECT_LT(rootAt, childAt);

  // Later changes of the writer reach the reader: a new node, then its move.
  writer.send(
    NodeSyncBundle().active(1).nodeIntroduce(MESSAGE_NODE_INTRODUCE, "e-b", 3, 1, "server_test_item", "b").bytes(), 2);
  EXPECT_TRUE(DocHandlerTest::waitUntil([&] { return hasLineStartingWith(reader, "node e-b "); }))
    << reader.nodeSyncLines.join('\n').toStdString();
  ASSERT_TRUE(document->rootNode()->childNode("b"));

  // The writer moves b under a (its wire ids 3 and 2); the reader hears the
  // move in its own wire ids, and the server's tree has b under a.
  const QString readerA = wireIdOf(reader, "e-a");
  const QString readerB = wireIdOf(reader, "e-b");
  ASSERT_FALSE(readerA.isEmpty());
  ASSERT_FALSE(readerB.isEmpty());
  const QString moved = QStringLiteral("host p%1 w%2").arg(readerA, readerB);
  writer.send(NodeSyncBundle().active(1).hostChange(2, 3).bytes(), 2);
  EXPECT_TRUE(DocHandlerTest::waitUntil([&] { return reader.nodeSyncLines.contains(moved); }))
    << moved.toStdString() << " not in\n"
    << reader.nodeSyncLines.join('\n').toStdString();
  const auto a = document->rootNode()->childNode("a");
  ASSERT_TRUE(a);
  const auto b = a->childNode("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->parent(), a.get());
  EXPECT_FALSE(document->rootNode()->childNode("b"));

  // After unsubscribing the reader hears nothing more of the document.
  reader.send(DocHandlerTest::unsubscribe(7));
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return document->connections().size() == 1; }));
  writer.send(
    NodeSyncBundle().active(1).nodeIntroduce(MESSAGE_NODE_INTRODUCE, "e-c", 4, 1, "server_test_item", "c").bytes(), 2);
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return bool(document->rootNode()->childNode("c")); }));
  EXPECT_TRUE(reader.quietFor(300));
  EXPECT_FALSE(hasLineStartingWith(reader, "node e-c "));
}

// A subscriber changes what it received only under ids of its own: one it
// was never told binds nothing, the root and node introduced again by their
// guids and an id-only introduction of the attribute bind its ids, and a
// change under them reaches the server's tree and the creator.
TEST_F(DocumentSyncEndToEndTest, SubscriberChangesWhatItReceivedUnderIdsOfItsOwn)
{
  Client creator(fixture->server);
  ASSERT_TRUE(creator.connect());
  const QByteArray documentId = generateUuid();
  const auto created = creator.createAndWait(documentId, 1, QStringLiteral("Counts"), "server-test");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->result, 1) << created->message.toStdString();
  creator.send(NodeSyncBundle()
                 .active(1)
                 .transactionBegin(21)
                 .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "c-root", 1, 0, "server_test_item", "")
                 .nodeIntroduce(MESSAGE_NODE_INTRODUCE, "c-a", 2, 1, "server_test_item", "a")
                 .word(MESSAGE_ATTRIBUTE_SIMPLE_INTRODUCE)
                 .word(3)
                 .word(2)
                 .word(9)
                 .text("count")
                 .text(QByteArray::fromHex("01000000"))
                 .transactionEnd(21, 1)
                 .bytes(),
               2);
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return hasLineStartingWith(creator, "response 21 0 0"); }))
    << creator.nodeSyncLines.join('\n').toStdString();
  const auto document = fixture->server->documents()->findDocumentById(documentId);
  ASSERT_TRUE(document && document->rootNode() && document->rootNode()->childNode("a"));
  const auto count = document->rootNode()->childNode("a")->childAttribute("count");
  ASSERT_TRUE(count && count->asSimpleAttribute());

  Client reader(fixture->server);
  ASSERT_TRUE(reader.connect());
  const auto subscribed = reader.subscribeAndWait(documentId, 4);
  ASSERT_TRUE(subscribed);
  ASSERT_EQ(subscribed->result, 1) << subscribed->message.toStdString();
  ASSERT_TRUE(reader.waitForNodeSyncLine(QStringLiteral("doc-end")));
  const QString nodeA = wireIdOf(reader, "c-a");
  const QString countAtReader = attributeWireIdOf(reader, nodeA, "count");
  ASSERT_FALSE(countAtReader.isEmpty()) << reader.nodeSyncLines.join('\n').toStdString();
  EXPECT_TRUE(reader.nodeSyncLines.contains(QStringLiteral("attr w%1 h%2 9 count 01000000").arg(countAtReader, nodeA)))
    << reader.nodeSyncLines.join('\n').toStdString();

  // The server's id for the attribute is no id of the reader's.
  TestSupport::LogCapture log;
  const int creatorLines = int(creator.nodeSyncLines.size());
  reader.send(NodeSyncBundle()
                .active(4)
                .attributeSimpleChange(countAtReader.toUInt(), QByteArray::fromHex("04000000"))
                .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, "c-root", 201, 0, "server_test_item", "")
                .nodeIntroduce(MESSAGE_NODE_INTRODUCE, "c-a", 202, 201, "server_test_item", "a")
                .word(MESSAGE_ATTRIBUTE_INTRODUCE_ONLY_ID)
                .word(203)
                .word(202)
                .word(9)
                .text("count")
                .attributeSimpleChange(203, QByteArray::fromHex("05000000"))
                .bytes(),
              2);
  ASSERT_TRUE(DocHandlerTest::waitUntil(
    [&] { return count->asSimpleAttribute()->serializedValue() == QByteArray::fromHex("05000000"); }));
  EXPECT_TRUE(log.contains(
    QStringLiteral("ServerActionAttributeSimpleChange::performDocumentSync # No attribute, with read id %1")
      .arg(countAtReader)));
  // The creator hears the one change, under its own id; the bindings send
  // nothing.
  const QString countAtCreator = attributeWireIdOf(creator, wireIdOf(creator, "c-a"), "count");
  ASSERT_FALSE(countAtCreator.isEmpty()) << creator.nodeSyncLines.join('\n').toStdString();
  ASSERT_TRUE(DocHandlerTest::waitUntil([&] { return creator.nodeSyncLines.size() > creatorLines; }));
  EXPECT_EQ(creator.nodeSyncLines.mid(creatorLines).join('\n').toStdString(),
            QStringLiteral("set w%1 05000000").arg(countAtCreator).toStdString());
  EXPECT_EQ(document->rootNode()->childNode("a")->childAttribute("count"), count);
}
