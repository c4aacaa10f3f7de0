// SyncEndToEndVectorTest.cpp - vector attribute edits sent by real clients of
// a real engine server: full introduce, element insert, change and erase,
// whole-vector set; what the other client and the store (read back after a
// restart) get, and how validated transactions treat them.
#include "support/SyncTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerAttribute.hpp>
#include <Tandel/documents/ServerAttributeVectorContainer.hpp>
#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <gtest/gtest.h>

using namespace SyncTest;
using namespace Tandel;

namespace
{
  const QByteArray SyncEndToEndVectorDocumentId = "5a1e0000-0000-4000-8000-000000000002";
  const QByteArray VectorGuid = "5a1e0000-0000-4000-8000-00000000b001";
  const QString Numbers = QString::fromUtf8(VectorGuid) + "/numbers";
  const QString SyncEndToEndVectorTitle = QString::fromUtf8(VectorGuid) + "/title";

  // Fixture with one server document holding a single node and two writing clients. The node
  // starts with just a title, so each test creates its own vector under the name "numbers".
  class SyncEndToEndVectorTest : public ::testing::Test
  {
  protected:
    // The title is added and settled before the clients join, so it belongs to the state they
    // start from. The store and recorder logs are cleared last, which lets a test compare them
    // with exact lists of its own edits.
    void SetUp() override
    {
      ASSERT_TRUE(world.started());
      world.makeDocument(SyncEndToEndVectorDocumentId);
      node = world.addNode(VectorGuid, "vectors", "test_vector");
      world.addSimple(node, "title", TextType, textBytes("v"));
      world.settle();
      a = &world.addClient();
      b = &world.addClient();
      world.storage->events.clear();
      world.recorder->applied.clear();
    }

    // Looks the attribute up afresh on each call and gives null until a vector has been created,
    // so tests assert it once before dereferencing. The local shared pointer ends with the call:
    // the raw result relies on the node still holding the attribute.
    ServerAttributeVectorContainer* numbers() const
    {
      const auto attribute = node->childAttribute("numbers");
      return attribute ? attribute->asVectorContainerAttribute() : nullptr;
    }

    // Compares both replicas with the server first, then reloads the document from the store and
    // compares that too. A sender gets no echo of edits made outside a validated transaction, so a
    // test must have mirrored those with the applyOwn calls, or the sender's replica differs here.
    void expectEverywhereEqual()
    {
      const Model server = snapshot(*world.document);
      for (SyncClient* c : {a, b})
      {
        EXPECT_LINES(describe(c->replica.model), describe(server));
        EXPECT_TRUE(c->replica.faults.isEmpty()) << c->replica.faults.join('\n').toStdString();
      }
      QString failure;
      const auto reloaded = world.reloadDocument(failure);
      ASSERT_TRUE(reloaded) << failure.toStdString();
      EXPECT_LINES(describe(snapshot(*reloaded)), describe(server));
    }

    // Declared first and therefore destroyed last, after the node reference. The client pointers
    // refer to what addClient returned and are not owned by the fixture.
    World world;
    std::shared_ptr<ServerNode> node;
    SyncClient* a = nullptr;
    SyncClient* b = nullptr;
  };
} // namespace

// Every edit of a vector reaches the other client and the store in the
// order applied; edits whose index does not fit change nothing and send
// nothing.
TEST_F(SyncEndToEndVectorTest, EditsReachOthersAndStore)
{
  const uint32_t vectorId = a->nextOwnId++;
  // Registers the id the client picked itself, so that idOf can find this vector on the sender's
  // side.
  a->readIds[Numbers] = vectorId;
  a->send(Bundle().vectorIntroduce(a->nodeIdOf(VectorGuid), vectorId, "numbers", 3, intsBytes({1, 2, 3})));
  a->replica.applyOwn(Numbers, Value{true, IntegerVectorType, 3, intsBytes({1, 2, 3})});
  world.settle();
  ASSERT_TRUE(numbers());
  EXPECT_LINES(b->replica.events, QStringList{vectorSetEvent(Numbers, 3, intsBytes({1, 2, 3}))});

  struct Edit
  {
    const char* name;
    std::function<void(Bundle&, uint32_t)> send;
    /// Empty: nothing happens.
    QString event;
    // Mirrors the edit in the sender's replica; left empty for edits the server is expected to
    // ignore.
    std::function<void(Replica&)> own;
  };
  // The rows build on each other, so their order matters. From {1,2,3}: append gives {1,2,3,4};
  // index 5 is past the count of 4 and is ignored; the front insert gives {0,1,2,3,4}; the change
  // gives {0,1,20,3,4}; index 5 now equals the count and is ignored; erasing index 1 gives
  // {0,20,3,4}; erasing index 4 is ignored. The set leaves {7,8} and the last row {5,6}.
  const Edit edits[] = {
    {"insert at the end appends", [](Bundle& m, uint32_t id) { m.vectorInsert(id, 3, intBytes(4)); },
     vectorInsertEvent(Numbers, 3, intBytes(4)), [](Replica& r) { r.applyOwnInsert(Numbers, 3, intBytes(4)); }},
    {"insert past the end", [](Bundle& m, uint32_t id) { m.vectorInsert(id, 5, intBytes(9)); }, QString(), {}},
    {"insert at the front", [](Bundle& m, uint32_t id) { m.vectorInsert(id, 0, intBytes(0)); },
     vectorInsertEvent(Numbers, 0, intBytes(0)), [](Replica& r) { r.applyOwnInsert(Numbers, 0, intBytes(0)); }},
    {"change an element", [](Bundle& m, uint32_t id) { m.vectorChange(id, 2, intBytes(20)); },
     vectorChangeEvent(Numbers, 2, intBytes(20)), [](Replica& r) { r.applyOwnChange(Numbers, 2, intBytes(20)); }},
    {"change at the count", [](Bundle& m, uint32_t id) { m.vectorChange(id, 5, intBytes(9)); }, QString(), {}},
    {"erase an element", [](Bundle& m, uint32_t id) { m.vectorErase(id, 1); }, vectorEraseEvent(Numbers, 1),
     [](Replica& r) { r.applyOwnErase(Numbers, 1); }},
    {"erase at the count", [](Bundle& m, uint32_t id) { m.vectorErase(id, 4); }, QString(), {}},
    {"set the whole vector", [](Bundle& m, uint32_t id) { m.vectorSet(id, 2, intsBytes({7, 8})); },
     vectorSetEvent(Numbers, 2, intsBytes({7, 8})),
     [](Replica& r) { r.applyOwn(Numbers, Value{true, IntegerVectorType, 2, intsBytes({7, 8})}); }},
    {"introduce again replaces all and binds the id",
     [this](Bundle& m, uint32_t) {
       // Uses a new read id instead of the one passed in. The insert that follows in the same
       // bundle names that id, so it can only take effect if the introduce has already bound it.
       m.vectorIntroduce(a->nodeIdOf(VectorGuid), OwnIdBase + 500, "numbers", 1, intsBytes({5}));
       m.vectorInsert(OwnIdBase + 500, 1, intBytes(6));
     },
     vectorSetEvent(Numbers, 1, intsBytes({5})) + "|" + vectorInsertEvent(Numbers, 1, intBytes(6)),
     [](Replica& r) {
       r.applyOwn(Numbers, Value{true, IntegerVectorType, 1, intsBytes({5})});
       r.applyOwnInsert(Numbers, 1, intBytes(6));
     }},
  };
  for (const Edit& edit : edits)
  {
    SCOPED_TRACE(edit.name);
    b->replica.events.clear();
    world.storage->events.clear();
    Bundle message;
    edit.send(message, vectorId);
    a->send(message);
    // Calling an empty std::function throws, hence the test before the call.
    if (edit.own)
      edit.own(a->replica);
    world.settle();
    // Splitting an empty string yields a list with one empty entry, not an empty list, so the
    // no-event case is handled apart. The bar separates the two events of the last row.
    const QStringList expected = edit.event.isEmpty() ? QStringList() : edit.event.split('|');
    EXPECT_LINES(b->replica.events, expected);
    EXPECT_LINES(world.storage->events, expected);
    EXPECT_LINES(describe(b->replica.model), describe(snapshot(*world.document)));
  }
  EXPECT_EQ(numbers()->values(), intsBytes({5, 6}));
  // The cast brings the container pointer to the base type, so both sides compare as the same kind
  // of pointer.
  EXPECT_EQ(a->connection->attributeByReadId(OwnIdBase + 500).get(), static_cast<ServerAttribute*>(numbers()));
  EXPECT_TRUE(a->replica.events.isEmpty());
  expectEverywhereEqual();
}

// Inside a validated transaction the whole-vector edits pass and reach every
// client; element edits have no validation and fail the whole transaction;
// a vector introduce over a single-value attribute is refused.
TEST_F(SyncEndToEndVectorTest, ValidatedTransactions)
{
  const uint32_t nodeId = a->nodeIdOf(VectorGuid);
  const uint32_t vectorId = a->nextOwnId++;
  // No applyOwn follows in the validated part: an accepted transaction is sent back to its sender
  // as well, and mirroring it would apply the edits twice.
  a->readIds[Numbers] = vectorId;
  // A change may name a vector that an introduce earlier in the same
  // transaction brings: both apply in order and the later values stand.
  a->send(Bundle()
            .begin(1)
            .vectorIntroduce(nodeId, vectorId, "numbers", 2, intsBytes({1, 2}))
            .vectorSet(vectorId, 3, intsBytes({3, 4, 5}))
            .end(1, true));
  world.settle();
  EXPECT_LINES(a->replica.responses, QStringList{"1 0 0 "});
  ASSERT_TRUE(numbers());
  EXPECT_EQ(numbers()->values(), intsBytes({3, 4, 5}));
  EXPECT_EQ(a->connection->attributeByReadId(vectorId).get(), static_cast<ServerAttribute*>(numbers()));
  // Reused for the second pass below, where introducing {1,2} over the existing {3,4,5} and
  // setting {3,4,5} again produces the same two events.
  const QStringList expected{vectorSetEvent(Numbers, 2, intsBytes({1, 2})),
                             vectorSetEvent(Numbers, 3, intsBytes({3, 4, 5}))};
  EXPECT_LINES(a->replica.events, expected);
  EXPECT_LINES(b->replica.events, expected);
  EXPECT_LINES(world.storage->events, expected);

  // The same two steps as transactions of their own.
  a->replica.responses.clear();
  a->replica.events.clear();
  b->replica.events.clear();
  world.storage->events.clear();
  a->send(Bundle().begin(2).vectorIntroduce(nodeId, vectorId, "numbers", 2, intsBytes({1, 2})).end(2, true));
  a->send(Bundle().begin(3).vectorSet(vectorId, 3, intsBytes({3, 4, 5})).end(3, true));
  world.settle();
  EXPECT_LINES(a->replica.responses, (QStringList{"2 0 0 ", "3 0 0 "}));
  EXPECT_LINES(a->replica.events, expected);
  EXPECT_LINES(b->replica.events, expected);
  EXPECT_LINES(world.storage->events, expected);

  struct Row
  {
    const char* name;
    std::function<void(Bundle&)> changes;
    QString response;
  };
  // Where a row puts a valid edit ahead of the failing one, as "insert" does with its set to {9},
  // the vector staying {3,4,5} shows that the earlier edit was not applied either.
  const Row rows[] = {
    {"insert", [&](Bundle& m) { m.vectorSet(vectorId, 1, intBytes(9)).vectorInsert(vectorId, 0, intBytes(1)); },
     "1 7 Tandel::ServerActionAttributeVectorElementInsert::validate not implemented"},
    {"change", [&](Bundle& m) { m.vectorChange(vectorId, 0, intBytes(1)); },
     "1 7 Tandel::ServerActionAttributeVectorElementChange::validate not implemented"},
    {"erase", [&](Bundle& m) { m.vectorErase(vectorId, 0); },
     "1 7 Tandel::ServerActionAttributeVectorElementErase::validate not implemented"},
    {"set of a single value", [&](Bundle& m) { m.vectorSet(a->idOf(SyncEndToEndVectorTitle), 1, intBytes(1)); },
     "1 7 Attribute is not a vector"},
    {"set of an unknown attribute", [&](Bundle& m) { m.vectorSet(4711, 1, intBytes(1)); }, "1 7 Attribute not found"},
    {"introduce over a single value",
     [&](Bundle& m) { m.vectorIntroduce(nodeId, a->nextOwnId++, "title", 1, intBytes(1)); },
     "1 7 Trying to reintroduce attribute with the different type"},
    {"introduce on an unknown node", [&](Bundle& m) { m.vectorIntroduce(4711, a->nextOwnId++, "x", 1, intBytes(1)); },
     "1 7 Node not found"},
    {"introduce and set, then an unknown attribute",
     [&](Bundle& m) {
       // The first two edits are acceptable by themselves; the third sinks them, so "others" must
       // not exist afterwards.
       const uint32_t others = a->nextOwnId++;
       m.vectorIntroduce(nodeId, others, "others", 1, intBytes(1))
         .vectorSet(others, 2, intsBytes({1, 2}))
         .vectorSet(4711, 1, intBytes(1));
     },
     "1 7 Attribute not found"},
    {"set before its introduce",
     [&](Bundle& m) {
       // The same id is introduced one step too late: validation goes through the edits in order,
       // and the set finds nothing under it.
       const uint32_t others = a->nextOwnId++;
       m.vectorSet(others, 2, intsBytes({1, 2})).vectorIntroduce(nodeId, others, "others", 1, intBytes(1));
     },
     "1 7 Attribute not found"},
  };
  // Incremented before use, so the nine rows run as transactions 11 to 19, and begin and end carry
  // the same number.
  uint64_t id = 10;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    world.storage->events.clear();
    b->replica.events.clear();
    a->replica.responses.clear();
    Bundle message;
    message.begin(++id);
    row.changes(message);
    message.end(id, true);
    a->send(message);
    world.settle();
    EXPECT_LINES(a->replica.responses, QStringList{QString::number(id) + " " + row.response});
    EXPECT_TRUE(b->replica.events.isEmpty()) << b->replica.events.join('\n').toStdString();
    EXPECT_TRUE(world.storage->events.isEmpty());
    EXPECT_EQ(numbers()->values(), intsBytes({3, 4, 5}));
    EXPECT_FALSE(node->childAttribute("others"));
  }

  // A plain end performs the element edits one by one.
  b->replica.events.clear();
  // From {3,4,5} the insert at index 3 appends, giving {3,4,5,6}, and the erase leaves {4,5,6}. In
  // the reverse order index 3 would lie past the two remaining elements.
  a->send(Bundle().begin(50).vectorInsert(vectorId, 3, intBytes(6)).vectorErase(vectorId, 0).end(50, false));
  // A plain end sends the sender nothing back, so its replica repeats both edits in the same
  // order.
  a->replica.applyOwnInsert(Numbers, 3, intBytes(6));
  a->replica.applyOwnErase(Numbers, 0);
  world.settle();
  EXPECT_LINES(b->replica.events,
               (QStringList{vectorInsertEvent(Numbers, 3, intBytes(6)), vectorEraseEvent(Numbers, 0)}));
  EXPECT_EQ(numbers()->values(), intsBytes({4, 5, 6}));
  expectEverywhereEqual();
}

// While another client holds the vector's lock its edits change nothing.
TEST_F(SyncEndToEndVectorTest, LockedVectorIgnoresOthers)
{
  // Added on the server after both clients joined, so they learn of it from the server, each under
  // a read id of its own.
  world.addVector(node, "numbers", {1, 2});
  world.settle();
  const uint32_t atA = a->idOf(Numbers);
  const uint32_t atB = b->idOf(Numbers);
  // Zero means the client does not know the attribute; going on would test edits of nothing
  // instead of the lock.
  ASSERT_NE(atA, 0u);
  ASSERT_NE(atB, 0u);
  a->send(Bundle().lock(atA));
  // The lock has to be in place before the other client's edits are sent, otherwise they could be
  // applied.
  world.settle();
  world.storage->events.clear();
  a->replica.events.clear();
  b->replica.events.clear();
  // Every index here would fit an unlocked vector, so the lock is the only reason for the edits to
  // be ignored. They are not mirrored in the sender's replica, which must stay at {1,2}.
  b->send(Bundle()
            .vectorSet(atB, 1, intBytes(9))
            .vectorInsert(atB, 0, intBytes(9))
            .vectorChange(atB, 0, intBytes(9))
            .vectorErase(atB, 0));
  world.settle();
  EXPECT_EQ(numbers()->values(), intsBytes({1, 2}));
  EXPECT_TRUE(a->replica.events.isEmpty()) << a->replica.events.join('\n').toStdString();
  EXPECT_TRUE(world.storage->events.isEmpty());

  // The holder's edit still passes and turns {1,2} into {1,3}.
  a->send(Bundle().vectorChange(atA, 1, intBytes(3)));
  a->replica.applyOwnChange(Numbers, 1, intBytes(3));
  world.settle();
  EXPECT_LINES(b->replica.events, QStringList{vectorChangeEvent(Numbers, 1, intBytes(3))});
  expectEverywhereEqual();
}
