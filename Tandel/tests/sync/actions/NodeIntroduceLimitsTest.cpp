// NodeIntroduceLimitsTest.cpp - introductions a store could not keep: nodes
// deeper than the stores load, and names, types and ids with a zero byte,
// refused alone and in transactions, while other clients go on working.
#include "support/DocConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerNodeSyncHandler.hpp>

#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <chrono>

using namespace DocConnTest;
using namespace Tandel;

namespace
{
  constexpr int MaxDepth = JSONStorageDocument::MaxNodeDepth;

  class NodeIntroduceLimits : public ::testing::Test
  {
  protected:
    void SetUp() override { ASSERT_TRUE(world.started()); }

    void send(Client& client, const QByteArray& bytes)
    {
      world.receive(client, NodeSyncBundle().active(1).raw(bytes).bytes());
    }

    static QString responseOf(const Client& client, uint64_t id)
    {
      return DocConnTest::responseOf(client.recorder->lines, id);
    }

    // The response to transaction `id`, once it came: a large bundle before
    // it is handled in slices over several turns of the event loop.
    static QString awaitResponse(const Client& client, uint64_t id)
    {
      TestSupport::waitUntil([&] { return responseOf(client, id) != QStringLiteral("none"); }, 20000);
      return responseOf(client, id);
    }

    // A chain of `count` nodes "c<i>" below the node of read id `parent`,
    // read ids from `firstId`.
    static QByteArray chain(uint32_t firstId, uint32_t parent, int count)
    {
      NodeSyncBundle bundle;
      for (int i = 0; i < count; ++i)
      {
        const uint32_t id = firstId + uint32_t(i);
        bundle.nodeIntroduce(MESSAGE_NODE_INTRODUCE, "c" + QByteArray::number(id), id, i == 0 ? parent : id - 1, "item",
                             "c" + QByteArray::number(id));
      }
      return bundle.bytes();
    }

    World world;
  };
} // namespace

// A chain 20,000 deep in one bundle: the nodes down to the stores' depth
// are added, every deeper one is refused (its guid deleted back) and never
// added, and a guest that connects over TCP meanwhile logs in and has its
// flush answered. In a transaction a node past the depth fails it whole,
// also when its parent is one the same transaction introduces.
TEST_F(NodeIntroduceLimits, RefusesNodesDeeperThanTheStoresLoad)
{
  auto doc = world.makeDocument("deep");
  Client& client = world.addClient();
  client.open(doc, 1);
  world.settle();
  send(client,
       NodeSyncBundle()
         .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, doc->rootNode()->guid(), 1, 0, doc->rootNode()->typeName(), "")
         .bytes());
  client.recorder->lines.clear();

  constexpr int Count = 20'000;
  const auto start = std::chrono::steady_clock::now();
  send(client, chain(2, 1, Count));
  // An empty transaction after the chain: its response comes once the whole
  // chain is handled.
  send(client, NodeSyncBundle().transactionBegin(6).transactionEnd(6, 1).bytes());
  ASSERT_NE(awaitResponse(client, 6), QStringLiteral("none"));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RecordProperty("chain_seconds", std::to_string(seconds));

  std::shared_ptr<ServerNode> bottom = doc->rootNode();
  int depth = 0;
  while (!bottom->childNodes().empty())
  {
    bottom = bottom->childNodes().begin()->second;
    ++depth;
  }
  EXPECT_EQ(depth, MaxDepth);
  EXPECT_EQ(doc->rootNode()->childNodeCountRecursive(), MaxDepth);
  // The first node past the depth is refused; the chain below it hangs
  // under an unknown parent and so never reaches the document.
  const QStringList deletes = linesStartingWith(client.recorder->lines, "delete ");
  EXPECT_TRUE(deletes.contains(QStringLiteral("delete c%1 0").arg(MaxDepth + 2)));
  EXPECT_FALSE(deletes.contains(QStringLiteral("delete c%1 0").arg(MaxDepth + 1)));

  RawEngine::Client* other = world.fixture->addTcpClient();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send(10, RawEngine::flush(5)));
  const auto flushed = other->waitFor(MESSAGE_FLUSH_RESPONSE, 20000);
  ASSERT_TRUE(flushed);
  EXPECT_EQ(flushed->number, 5u);

  // In a transaction: below the deepest node, and a chain that the
  // transaction itself makes too deep.
  const uint32_t bottomId = 2 + MaxDepth - 1;
  send(client, NodeSyncBundle()
                 .transactionBegin(7)
                 .nodeIntroduce(MESSAGE_NODE_INTRODUCE, "t1", 50'001, bottomId, "item", "t1")
                 .transactionEnd(7, 1)
                 .bytes());
  EXPECT_EQ(awaitResponse(client, 7), "1 6 Node refused: it would lie deeper than 1000 levels below the root");
  const uint32_t halfId = 2 + MaxDepth / 2;
  send(client, NodeSyncBundle().transactionBegin(8).raw(chain(60'000, halfId, MaxDepth)).transactionEnd(8, 1).bytes());
  EXPECT_EQ(awaitResponse(client, 8), "1 6 Node refused: it would lie deeper than 1000 levels below the root");
  EXPECT_EQ(doc->rootNode()->childNodeCountRecursive(), MaxDepth);
}

// Names, types and ids holding a zero byte would be cut where the tree is
// written (two siblings "x\0a" and "x\0b" would become one): the node-sync
// reader refuses such a text and stops the client, nothing is added.
TEST_F(NodeIntroduceLimits, RefusesZeroBytesInNamesTypesAndIds)
{
  auto doc = world.makeDocument("zero");
  const QByteArray zero(1, '\0');
  struct Row
  {
    const char* name;
    QByteArray guid;
    QByteArray type;
    QByteArray nodeName;
  };
  const Row rows[] = {
    {"name", "z1", "item", "x" + zero + "a"},
    {"second name", "z2", "item", "x" + zero + "b"},
    {"type", "z3", "item" + zero, "y"},
    {"guid", "z4" + zero + "cut", "item", "z"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TandelTest::LogCapture log;
    Client& client = world.addClient();
    client.open(doc, 1);
    world.settle();
    send(client,
         NodeSyncBundle()
           .nodeIntroduce(MESSAGE_NODE_INTRODUCE_ROOT, doc->rootNode()->guid(), 1, 0, doc->rootNode()->typeName(), "")
           .nodeIntroduce(MESSAGE_NODE_INTRODUCE, row.guid, 2, 1, row.type, row.nodeName)
           .bytes());
    EXPECT_TRUE(client.connection->isClosing());
    EXPECT_TRUE(log.contains(QStringLiteral("ServerToClientConnection::stopAfterError # %1 # Error in server node "
                                            "sync handler: BundleReaderCore::readString # size mismatch")
                               .arg(client.id())));
  }
  EXPECT_TRUE(doc->rootNode()->childNodes().empty());
}
