// SyncEndToEndAttributeTest.cpp - single-value attribute changes sent by
// real clients of a real engine server: what the other clients receive,
// what the store keeps (read back after a restart), the lock rules, the
// refusals and the result codes of validated transactions.
#include "support/SyncTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeSimple.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>
#include <Tandel/sync/ServerTransaction.hpp>

#include <gtest/gtest.h>

using namespace SyncTest;
using namespace Tandel;

namespace
{
  const QByteArray DocumentId = "5a1e0000-0000-4000-8000-000000000001";
  const QByteArray ItemGuid = "5a1e0000-0000-4000-8000-00000000a001";
  const QString Count = QString::fromUtf8(ItemGuid) + "/count";
  const QString Label = QString::fromUtf8(ItemGuid) + "/label";
  const QString Title = QString::fromUtf8(ItemGuid) + "/title";

  class SyncEndToEndAttributeTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(world.started());
      world.makeDocument(DocumentId);
      item = world.addNode(ItemGuid, "item", "test_item");
      count = world.addSimple(item, "count", IntegerType, intBytes(1));
      label = world.addSimple(item, "label", TextType, textBytes("first"));
      world.addSimple(item, "kind", IntegerType, intBytes(3));
      world.settle();
      a = &world.addClient();
      b = &world.addClient();
      ASSERT_TRUE(a->replica.documentWritten);
      ASSERT_TRUE(b->replica.documentWritten);
      world.storage->events.clear();
      world.recorder->applied.clear();
    }

    /// The item's node id as the clients know it.
    uint32_t itemId(const SyncClient& c) const { return c.nodeIdOf(ItemGuid); }

    /// Both replicas, the server and the store (after a restart) hold the
    /// same values; `memoryOnly` are kept by the server but never stored.
    void expectEverywhereEqual(const QStringList& memoryOnly = {})
    {
      Model server = snapshot(*world.document);
      for (const QString& key : memoryOnly)
        server.erase(key);
      for (SyncClient* c : {a, b})
        EXPECT_LINES(describe(c->replica.model), describe(server));
      QString failure;
      const auto reloaded = world.reloadDocument(failure);
      ASSERT_TRUE(reloaded) << failure.toStdString();
      EXPECT_LINES(describe(snapshot(*reloaded)), describe(server));
    }

    World world;
    std::shared_ptr<ServerNode> item;
    std::shared_ptr<ServerAttribute> count;
    std::shared_ptr<ServerAttribute> label;
    SyncClient* a = nullptr;
    SyncClient* b = nullptr;
  };
} // namespace

// A change outside a transaction reaches the other client and the store,
// not its sender; the same bytes again change nothing and send nothing.
TEST_F(SyncEndToEndAttributeTest, ChangeReachesOthersAndStoreOnce)
{
  a->send(Bundle().change(a->idOf(Count), intBytes(5)));
  a->replica.applyOwn(Count, Value{false, IntegerType, 0, intBytes(5)});
  world.settle();
  EXPECT_LINES(b->replica.events, QStringList{setEvent(Count, intBytes(5))});
  EXPECT_TRUE(a->replica.events.isEmpty()) << a->replica.events.join('\n').toStdString();
  EXPECT_LINES(world.storage->events, QStringList{setEvent(Count, intBytes(5))});
  ASSERT_EQ(world.recorder->applied.size(), 1u);
  EXPECT_EQ(world.recorder->applied[0].acting, a->id());

  a->send(Bundle().change(a->idOf(Count), intBytes(5)));
  b->send(Bundle().change(b->idOf(Count), intBytes(5)));
  world.settle();
  EXPECT_EQ(b->replica.events.size(), 1);
  EXPECT_TRUE(a->replica.events.isEmpty());
  EXPECT_EQ(world.storage->events.size(), 1);
  EXPECT_EQ(world.recorder->applied.size(), 1u);

  b->send(Bundle().change(b->idOf(Label), textBytes("second")));
  b->replica.applyOwn(Label, Value{false, TextType, 0, textBytes("second")});
  world.settle();
  EXPECT_LINES(a->replica.events, QStringList{setEvent(Label, textBytes("second"))});
  EXPECT_TRUE(a->replica.faults.isEmpty()) << a->replica.faults.join('\n').toStdString();
  expectEverywhereEqual();
}

// An introduce of a missing attribute creates and stores it; of an existing
// one it updates the value and binds the new read id, under which later
// changes arrive. Undeclared attributes are kept on the server only; read-only
// ones and asset values are refused.
TEST_F(SyncEndToEndAttributeTest, IntroduceCreatesUpdatesAndRefuses)
{
  TandelTest::LogCapture log;
  const uint32_t node = itemId(*a);
  const uint32_t titleId = a->nextOwnId++;
  a->send(Bundle().introduce(titleId, node, TextType, "title", textBytes("hello")));
  a->readIds[Title] = titleId;
  a->replica.applyOwn(Title, Value{false, TextType, 0, textBytes("hello")});
  world.settle();
  EXPECT_LINES(b->replica.events, QStringList{setEvent(Title, textBytes("hello"))});
  EXPECT_LINES(world.storage->events, QStringList{setEvent(Title, textBytes("hello"))});
  ASSERT_TRUE(item->childAttribute("title"));

  // Existing: a new read id for the same attribute.
  const uint32_t countAgain = a->nextOwnId++;
  a->send(Bundle().introduce(countAgain, node, IntegerType, "count", intBytes(7)));
  a->send(Bundle().change(countAgain, intBytes(8)));
  a->readIds[Count] = countAgain;
  a->replica.applyOwn(Count, Value{false, IntegerType, 0, intBytes(8)});
  world.settle();
  EXPECT_EQ(a->connection->attributeByReadId(countAgain), count);
  EXPECT_LINES(b->replica.events.mid(1), (QStringList{setEvent(Count, intBytes(7)), setEvent(Count, intBytes(8))}));

  world.storage->events.clear();
  b->replica.events.clear();
  const uint32_t first = a->nextOwnId;
  a->nextOwnId += 3;
  a->send(Bundle()
            .introduce(first, node, IntegerType, "undeclared", intBytes(1))
            .introduce(first + 1, node, IntegerType, "kind", intBytes(4))
            .introduce(first + 2, node, AssetType, "picture", QByteArray(32, 'x')));
  world.settle();
  EXPECT_TRUE(log.contains("ServerActionAttributeSimpleIntroduce::performDocumentSync # Data missing from the data "
                           "model: test_item -> undeclared / 9"));
  EXPECT_TRUE(log.contains(
    "ServerActionAttributeSimpleIntroduce::performDocumentSync # Tried to write read-only attribute 'kind'"));
  EXPECT_TRUE(log.contains(
    "ServerActionAttributeSimpleIntroduce::performDocumentSync # Assets can't be modified using this API"));
  // The undeclared one is kept on the server only: clients are told of
  // attributes their data model declares, and the store keeps none other.
  ASSERT_TRUE(item->childAttribute("undeclared"));
  EXPECT_LINES(b->replica.events, QStringList());
  EXPECT_TRUE(world.storage->events.isEmpty()) << world.storage->events.join('\n').toStdString();
  EXPECT_EQ(item->childAttribute("kind")->asSimpleAttribute()->serializedValue(), intBytes(3));
  EXPECT_FALSE(item->childAttribute("picture"));
  expectEverywhereEqual({QString::fromUtf8(ItemGuid) + "/undeclared"});
}

// Locks: the holder's changes pass, another client's are ignored outside a
// transaction and refused inside one; a second lock request tells the
// requester who holds it; only the holder unlocks.
TEST_F(SyncEndToEndAttributeTest, LockRules)
{
  const uint32_t countAtB = b->idOf(Count);
  a->send(Bundle().lock(a->idOf(Count)));
  world.settle();
  EXPECT_EQ(count->lockHolder(), a->id());
  EXPECT_TRUE(b->client->recorder->lines.contains(QStringLiteral("lock w%1 %2").arg(countAtB).arg(a->id())));

  const qsizetype mark = b->client->recorder->lines.size();
  b->send(Bundle().change(countAtB, intBytes(9)).lock(countAtB).unlock(countAtB));
  world.settle();
  EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));
  EXPECT_EQ(count->lockHolder(), a->id());
  EXPECT_LINES(DocConnTest::withoutBrackets(b->client->recorder->lines.mid(mark)),
               QStringList{QStringLiteral("lock w%1 %2").arg(countAtB).arg(a->id())});
  EXPECT_TRUE(world.storage->events.isEmpty());

  b->send(Bundle().begin(41).change(countAtB, intBytes(9)).end(41, true));
  world.settle();
  EXPECT_LINES(b->replica.responses, QStringList{"41 1 6 Attribute is locked"});
  EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));

  // The same value sent as the introduction of the existing attribute (a
  // client whose first write of it this is) is refused the same way, not
  // dropped while the commit reports it applied.
  b->replica.responses.clear();
  const uint32_t countIntroduced = b->nextOwnId++;
  b->send(Bundle().begin(43).introduce(countIntroduced, itemId(*b), IntegerType, "count", intBytes(9)).end(43, true));
  world.settle();
  EXPECT_LINES(b->replica.responses, QStringList{"43 1 6 Attribute is locked"});
  EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));
  b->replica.responses.clear();

  // The holder's own change passes, inside a transaction and outside.
  a->send(Bundle().begin(42).change(a->idOf(Count), intBytes(10)).end(42, true));
  world.settle();
  EXPECT_LINES(a->replica.responses, QStringList{"42 0 0 "});
  EXPECT_EQ(a->replica.model.at(Count).bytes, intBytes(10));
  EXPECT_EQ(b->replica.model.at(Count).bytes, intBytes(10));

  a->send(Bundle().unlock(a->idOf(Count)));
  world.settle();
  EXPECT_EQ(count->lockHolder(), 0u);
  EXPECT_TRUE(b->client->recorder->lines.contains(QStringLiteral("unlock w%1").arg(countAtB)));
  b->send(Bundle().change(countAtB, intBytes(11)));
  b->replica.applyOwn(Count, Value{false, IntegerType, 0, intBytes(11)});
  world.settle();
  EXPECT_EQ(a->replica.model.at(Count).bytes, intBytes(11));
  expectEverywhereEqual();
}

// A view-only client's change is not applied: it gets the current value
// back, nobody else hears of it and nothing is stored.
TEST_F(SyncEndToEndAttributeTest, ViewOnlyChangeIsAnsweredWithTheCurrentValue)
{
  SyncClient& viewer = world.addClient(true);
  world.storage->events.clear();
  viewer.send(Bundle().change(viewer.idOf(Count), intBytes(99)));
  world.settle();
  EXPECT_LINES(viewer.replica.events, QStringList{setEvent(Count, intBytes(1))});
  EXPECT_TRUE(a->replica.events.isEmpty());
  EXPECT_TRUE(world.storage->events.isEmpty());
  EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));
}

// The result codes of validated transactions: a refused one applies none of
// its changes and the other clients see no begin or end; an accepted one
// reaches every client, its sender included, between begin and end.
TEST_F(SyncEndToEndAttributeTest, ValidatedTransactionResults)
{
  struct Row
  {
    const char* name;
    std::function<void(Bundle&, SyncClient&)> changes;
    QString response;
  };
  const uint32_t node = itemId(*a);
  const Row rows[] = {
    {"unknown attribute",
     [](Bundle& m, SyncClient& c) { m.change(c.idOf(Count), intBytes(20)).change(777, intBytes(1)); },
     "1 7 Attribute not found"},
    {"read-only attribute",
     [node](Bundle& m, SyncClient& c) {
       m.change(c.idOf(Count), intBytes(21)).introduce(c.nextOwnId++, node, IntegerType, "kind", intBytes(5));
     },
     "1 6 Tried to write to read-only attribute"},
    {"asset value",
     [node](Bundle& m, SyncClient& c) { m.introduce(c.nextOwnId++, node, AssetType, "picture", QByteArray(32, 'x')); },
     "1 7 Assets can't be modified using this API"},
    {"no type", [node](Bundle& m, SyncClient& c) { m.introduce(c.nextOwnId++, node, 0, "title", textBytes("t")); },
     "1 7 Empty type"},
    {"unknown node",
     [](Bundle& m, SyncClient& c) { m.introduce(c.nextOwnId++, 4242, TextType, "title", textBytes("t")); },
     "1 7 Node not found"},
    {"lock inside", [](Bundle& m, SyncClient& c) { m.change(c.idOf(Count), intBytes(22)).lock(c.idOf(Label)); },
     "1 7 Tandel::ServerActionAttributeLock::validate not implemented"},
    {"nested begin", [](Bundle& m, SyncClient& c) { m.change(c.idOf(Count), intBytes(23)).begin(99); },
     "1 7 Tandel::ServerActionTransactionBegin::validate not implemented"},
  };
  uint64_t id = 100;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    Bundle message;
    message.begin(++id);
    row.changes(message, *a);
    message.end(id, true);
    const qsizetype bLines = b->client->recorder->lines.size();
    a->replica.responses.clear();
    a->send(message);
    world.settle();
    EXPECT_LINES(a->replica.responses, QStringList{QString::number(id) + " " + row.response});
    EXPECT_EQ(b->client->recorder->lines.size(), bLines)
      << b->client->recorder->lines.mid(bLines).join('\n').toStdString();
    EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));
    EXPECT_TRUE(world.storage->events.isEmpty());
    EXPECT_EQ(a->connection->transaction().id(), 0u);
  }

  // A mismatching end id: answered under the end's id, nothing applied.
  a->replica.responses.clear();
  a->send(Bundle().begin(200).change(a->idOf(Count), intBytes(30)).end(201, true));
  world.settle();
  EXPECT_LINES(a->replica.responses, QStringList{"201 1 1 Mismatching transaction ID"});
  EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));

  // Accepted: every client, the sender's included, gets begin, changes, end.
  a->replica.responses.clear();
  a->replica.events.clear();
  b->replica.events.clear();
  const uint32_t titleId = a->nextOwnId++;
  a->readIds[Title] = titleId;
  a->send(Bundle()
            .begin(300)
            .change(a->idOf(Count), intBytes(31))
            .introduce(titleId, node, TextType, "title", textBytes("t"))
            .change(a->idOf(Label), textBytes("l"))
            .end(300, true));
  world.settle();
  EXPECT_LINES(a->replica.responses, QStringList{"300 0 0 "});
  const QStringList expected{setEvent(Count, intBytes(31)), setEvent(Title, textBytes("t")),
                             setEvent(Label, textBytes("l"))};
  EXPECT_LINES(a->replica.events, expected);
  EXPECT_LINES(b->replica.events, expected);
  EXPECT_LINES(world.storage->events, expected);
  EXPECT_EQ(world.recorder->transactionBegins, 1);
  EXPECT_EQ(world.recorder->transactionEnds, 1);
  for (SyncClient* c : {a, b})
  {
    EXPECT_TRUE(c->replica.faults.isEmpty()) << c->replica.faults.join('\n').toStdString();
    EXPECT_EQ(c->replica.openTransactions, 0);
  }

  // A plain end with a failing action applies the others, and the other
  // client still sees the end; no response.
  a->replica.responses.clear();
  b->replica.events.clear();
  a->send(Bundle().begin(400).change(a->idOf(Count), intBytes(40)).change(777, intBytes(1)).end(400, false));
  a->replica.applyOwn(Count, Value{false, IntegerType, 0, intBytes(40)});
  world.settle();
  EXPECT_TRUE(a->replica.responses.isEmpty());
  EXPECT_LINES(b->replica.events, QStringList{setEvent(Count, intBytes(40))});
  EXPECT_EQ(b->replica.openTransactions, 0);
  EXPECT_TRUE(b->replica.faults.isEmpty()) << b->replica.faults.join('\n').toStdString();
  expectEverywhereEqual();
}

// A client writes an attribute the server has not seen yet by an introduce
// and every later write by a change under the id it gave: two writes of one
// new attribute in a validated transaction apply in order beside the other
// changes, the later value standing on the server, in every client and in
// the store. A transaction that also names an unknown attribute, writes a
// read-only one or comes from a client without the right stays refused as
// a whole.
TEST_F(SyncEndToEndAttributeTest, NewAttributeWrittenTwiceInOneTransaction)
{
  const uint32_t node = itemId(*a);
  // Refusals first, each of a transaction that writes a new attribute twice:
  // nothing of it is applied.
  SyncClient& viewer = world.addClient(true);
  struct Row
  {
    const char* name;
    SyncClient* sender;
    std::function<void(Bundle&, SyncClient&, uint32_t)> changes;
    QString response;
  };
  const Row rows[] = {
    {"unknown attribute after", a,
     [](Bundle& m, SyncClient&, uint32_t id) { m.change(id, textBytes("again")).change(777, intBytes(1)); },
     "1 7 Attribute not found"},
    {"read-only attribute after", a,
     [](Bundle& m, SyncClient& c, uint32_t id) {
       m.change(id, textBytes("again"))
         .introduce(c.nextOwnId++, c.nodeIdOf(ItemGuid), IntegerType, "kind", intBytes(5));
     },
     "1 6 Tried to write to read-only attribute"},
    {"changed before its introduce", a,
     [](Bundle& m, SyncClient& c, uint32_t) {
       const uint32_t later = c.nextOwnId++;
       m.change(later, textBytes("early")).introduce(later, c.nodeIdOf(ItemGuid), TextType, "note", textBytes("n"));
     },
     "1 7 Attribute not found"},
    {"view-only client", &viewer, [](Bundle& m, SyncClient&, uint32_t id) { m.change(id, textBytes("again")); },
     "1 5 Permission denied"},
  };
  uint64_t id = 600;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    SyncClient& c = *row.sender;
    world.storage->events.clear();
    b->replica.events.clear();
    c.replica.responses.clear();
    const qsizetype bLines = b->client->recorder->lines.size();
    const uint32_t noteId = c.nextOwnId++;
    Bundle message;
    message.begin(++id);
    message.change(c.idOf(Count), intBytes(60))
      .introduce(noteId, c.nodeIdOf(ItemGuid), TextType, "note", textBytes("one"));
    row.changes(message, c, noteId);
    message.end(id, true);
    c.send(message);
    world.settle();
    EXPECT_LINES(c.replica.responses, QStringList{QString::number(id) + " " + row.response});
    EXPECT_EQ(b->client->recorder->lines.size(), bLines)
      << b->client->recorder->lines.mid(bLines).join('\n').toStdString();
    EXPECT_FALSE(item->childAttribute("note"));
    EXPECT_EQ(c.connection->attributeByReadId(noteId), nullptr);
    EXPECT_EQ(count->asSimpleAttribute()->serializedValue(), intBytes(1));
    EXPECT_EQ(item->childAttribute("kind")->asSimpleAttribute()->serializedValue(), intBytes(3));
    EXPECT_TRUE(world.storage->events.isEmpty()) << world.storage->events.join('\n').toStdString();
  }
  // Accepted: every write applies in order, the later one of the title
  // standing.
  a->replica.responses.clear();
  a->replica.events.clear();
  b->replica.events.clear();
  world.storage->events.clear();
  // A second introduce of the same new attribute under another read id
  // names the same attribute.
  const uint32_t titleId = a->nextOwnId++;
  const uint32_t titleAgain = a->nextOwnId++;
  a->readIds[Title] = titleId;
  a->send(Bundle()
            .begin(500)
            .introduce(titleId, node, TextType, "title", textBytes("first"))
            .change(a->idOf(Count), intBytes(50))
            .change(titleId, textBytes("second"))
            .introduce(titleAgain, node, TextType, "title", textBytes("third"))
            .change(a->idOf(Label), textBytes("label"))
            .change(titleId, textBytes("fourth"))
            .end(500, true));
  world.settle();
  EXPECT_LINES(a->replica.responses, QStringList{"500 0 0 "});
  const QStringList expected{setEvent(Title, textBytes("first")),  setEvent(Count, intBytes(50)),
                             setEvent(Title, textBytes("second")), setEvent(Title, textBytes("third")),
                             setEvent(Label, textBytes("label")),  setEvent(Title, textBytes("fourth"))};
  EXPECT_LINES(a->replica.events, expected);
  EXPECT_LINES(b->replica.events, expected);
  EXPECT_LINES(world.storage->events, expected);
  const std::shared_ptr<ServerAttribute> title = item->childAttribute("title");
  ASSERT_TRUE(title);
  EXPECT_EQ(title->asSimpleAttribute()->serializedValue(), textBytes("fourth"));
  EXPECT_EQ(a->connection->attributeByReadId(titleId), title);
  EXPECT_EQ(a->connection->attributeByReadId(titleAgain), title);
  EXPECT_EQ(a->replica.model.at(Title).bytes, textBytes("fourth"));
  EXPECT_EQ(b->replica.model.at(Title).bytes, textBytes("fourth"));
  expectEverywhereEqual();
}
