// RandomSyncTest.cpp - several clients of one document send interleaved
// random changes and transactions from a seeded generator; afterwards every
// client's replica, the server's document and the stored document agree,
// every transaction begin has its end, and each client received the changes
// in the order the server applied them, which is the order they were stored.
//
// The seed is fixed; set ZORV_RANDOM_SEED to run another one. A failure
// names the seed it ran with.
//
// Each client changes its own nodes outside transactions and in plain
// transactions (the server echoes none of these to their sender, so the
// sender applies them itself, as a real client does), and the shared nodes
// only in validated transactions (which every client receives, the sender
// included). So the replicas must agree whatever order the server picks,
// and any divergence is a fault of the server.
#include "support/SyncTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerNode.hpp>
#include <Tandel/sync/ServerDocumentConnection.hpp>

#include <QtCore/QCoreApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

using namespace SyncTest;
using namespace Tandel;

namespace
{
  constexpr uint64_t DefaultSeed = 20261215;
  constexpr int ClientCount = 4;
  constexpr int Rounds = 40;

  uint64_t seedFromEnvironment()
  {
    const char* text = std::getenv("ZORV_RANDOM_SEED");
    if (!text || !*text)
      return DefaultSeed;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' ? uint64_t(value) : DefaultSeed;
  }

  QByteArray guid(int kind, int index)
  {
    return QByteArray("5a1e0000-0000-4000-8000-") + QByteArray::number(kind * 1000 + index).rightJustified(12, '0');
  }

  QString key(const QByteArray& node, const char* name) { return QString::fromUtf8(node) + "/" + name; }

  /// What one client may touch and what it expects back.
  struct Driver
  {
    SyncClient* client = nullptr;
    QByteArray ownItem;
    QByteArray ownVector;
    bool hasTitle = false;
    /// Shared attributes this client holds the lock of.
    QStringList locks;
    /// The reply-wanted transactions, in sending order, and whether each
    /// holds an edit that cannot be validated.
    QList<std::pair<uint64_t, bool>> replies;
  };

  class RandomSync : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      world = std::make_unique<World>();
      ASSERT_TRUE(world->started());
    }
    std::unique_ptr<World> world;
  };
} // namespace

TEST_F(RandomSync, ReplicasServerAndStoreAgreeInOneOrder)
{
  const uint64_t seed = seedFromEnvironment();
  SCOPED_TRACE("ZORV_RANDOM_SEED=" + std::to_string(seed));
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto pick = [&](int below) { return int(std::uniform_int_distribution<int>(0, below - 1)(random)); };
  int32_t serial = 0;

  world->makeDocument("5a1e0000-0000-4000-8000-0000000000f0");
  const QByteArray sharedItems[] = {guid(1, 1), guid(1, 2)};
  const QByteArray sharedVector = guid(2, 1);
  for (const QByteArray& g : sharedItems)
  {
    auto node = world->addNode(g, g.right(4), "test_item");
    world->addSimple(node, "count", IntegerType, intBytes(0));
    world->addSimple(node, "label", TextType, textBytes("shared"));
  }
  world->addVector(world->addNode(sharedVector, "shared-vector", "test_vector"), "numbers", {0});
  std::vector<Driver> drivers(ClientCount);
  for (int i = 0; i < ClientCount; ++i)
  {
    drivers[i].ownItem = guid(3, i);
    drivers[i].ownVector = guid(4, i);
    auto item = world->addNode(drivers[i].ownItem, "own-item-" + QByteArray::number(i), "test_item");
    world->addSimple(item, "count", IntegerType, intBytes(0));
    world->addSimple(item, "label", TextType, textBytes("own"));
    world->addVector(world->addNode(drivers[i].ownVector, "own-vector-" + QByteArray::number(i), "test_vector"),
                     "numbers", {});
  }
  world->settle();
  for (Driver& d : drivers)
    d.client = &world->addClient();
  world->storage->events.clear();
  world->recorder->applied.clear();
  world->recorder->transactionBegins = 0;
  world->recorder->transactionEnds = 0;

  uint64_t transactionId = 1000;

  // One change of the client's own nodes, applied to its replica at once.
  const auto ownChange = [&](Driver& d, Bundle& m) {
    SyncClient& c = *d.client;
    Replica& r = c.replica;
    const QString count = key(d.ownItem, "count");
    const QString label = key(d.ownItem, "label");
    const QString title = key(d.ownItem, "title");
    const QString numbers = key(d.ownVector, "numbers");
    const uint32_t size = r.model[numbers].count;
    const int32_t value = ++serial;
    switch (pick(8))
    {
    case 0:
      m.change(c.idOf(count), intBytes(value));
      r.applyOwn(count, Value{false, IntegerType, 0, intBytes(value)});
      return;
    case 1:
      m.change(c.idOf(label), textBytes(QStringLiteral("label %1").arg(value)));
      r.applyOwn(label, Value{false, TextType, 0, textBytes(QStringLiteral("label %1").arg(value))});
      return;
    case 2:
    {
      // The first introduce makes the attribute; later ones update it under a new id.
      const uint32_t id = c.nextOwnId++;
      m.introduce(id, c.nodeIdOf(d.ownItem), TextType, "title", textBytes(QStringLiteral("title %1").arg(value)));
      c.readIds[title] = id;
      d.hasTitle = true;
      r.applyOwn(title, Value{false, TextType, 0, textBytes(QStringLiteral("title %1").arg(value))});
      return;
    }
    case 3:
    {
      const uint32_t index = uint32_t(pick(int(size) + 1));
      m.vectorInsert(c.idOf(numbers), index, intBytes(value));
      r.applyOwnInsert(numbers, index, intBytes(value));
      return;
    }
    case 4:
      if (size > 0)
      {
        const uint32_t index = uint32_t(pick(int(size)));
        m.vectorChange(c.idOf(numbers), index, intBytes(value));
        r.applyOwnChange(numbers, index, intBytes(value));
        return;
      }
      [[fallthrough]];
    case 5:
      if (size > 0)
      {
        const uint32_t index = uint32_t(pick(int(size)));
        m.vectorErase(c.idOf(numbers), index);
        r.applyOwnErase(numbers, index);
        return;
      }
      [[fallthrough]];
    case 6:
    {
      std::vector<int32_t> values(size_t(pick(5)));
      for (int32_t& v : values)
        v = ++serial;
      m.vectorSet(c.idOf(numbers), uint32_t(values.size()), intsBytes(values));
      r.applyOwn(numbers, Value{true, IntegerVectorType, uint32_t(values.size()), intsBytes(values)});
      return;
    }
    default:
    {
      std::vector<int32_t> values(size_t(1 + pick(3)));
      for (int32_t& v : values)
        v = ++serial;
      const uint32_t id = c.nextOwnId++;
      m.vectorIntroduce(c.nodeIdOf(d.ownVector), id, "numbers", uint32_t(values.size()), intsBytes(values));
      c.readIds[numbers] = id;
      r.applyOwn(numbers, Value{true, IntegerVectorType, uint32_t(values.size()), intsBytes(values)});
      return;
    }
    }
  };

  // One change of a shared node, for a validated transaction.
  const auto sharedChange = [&](Driver& d, Bundle& m) {
    SyncClient& c = *d.client;
    const QByteArray& item = sharedItems[pick(2)];
    const int32_t value = ++serial;
    switch (pick(4))
    {
    case 0:
      m.change(c.idOf(key(item, "count")), intBytes(value));
      return;
    case 1:
      m.change(c.idOf(key(item, "label")), textBytes(QStringLiteral("shared %1").arg(value)));
      return;
    case 2:
    {
      // The new id is bound only if the transaction is applied; the
      // client keeps using the one it had, which stays valid either way.
      m.introduce(c.nextOwnId++, c.nodeIdOf(item), IntegerType, "count", intBytes(value));
      return;
    }
    default:
    {
      std::vector<int32_t> values(size_t(pick(4)));
      for (int32_t& v : values)
        v = ++serial;
      m.vectorSet(c.idOf(key(sharedVector, "numbers")), uint32_t(values.size()), intsBytes(values));
      return;
    }
    }
  };

  const QStringList lockable{key(sharedItems[0], "count"), key(sharedItems[1], "label")};
  for (int round = 0; round < Rounds; ++round)
  {
    std::vector<int> order(ClientCount);
    for (int i = 0; i < ClientCount; ++i)
      order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (int i : order)
    {
      Driver& d = drivers[i];
      Bundle m;
      const int operations = 1 + pick(3);
      for (int op = 0; op < operations; ++op)
      {
        const int what = pick(10);
        if (what < 4)
        {
          ownChange(d, m);
        }
        else if (what < 6)
        {
          // A plain transaction of own changes.
          const uint64_t id = ++transactionId;
          m.begin(id);
          for (int n = 1 + pick(3); n > 0; --n)
            ownChange(d, m);
          m.end(id, false);
        }
        else if (what < 9)
        {
          const uint64_t id = ++transactionId;
          m.begin(id);
          for (int n = 1 + pick(3); n > 0; --n)
            sharedChange(d, m);
          // Now and then an element edit, which no validated end accepts.
          const bool refused = pick(8) == 0;
          if (refused)
            m.vectorInsert(d.client->idOf(key(sharedVector, "numbers")), 0, intBytes(++serial));
          m.end(id, true);
          d.replies.append({id, refused});
        }
        else if (d.locks.isEmpty())
        {
          const QString target = lockable[pick(lockable.size())];
          m.lock(d.client->idOf(target));
          d.locks << target;
        }
        else
        {
          m.unlock(d.client->idOf(d.locks.takeFirst()));
        }
      }
      d.client->send(m);
    }
    // Let some of the traffic through before the next round, so the clients'
    // bundles interleave differently each time.
    for (int n = pick(3); n > 0; --n)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  for (Driver& d : drivers)
  {
    Bundle m;
    for (const QString& target : d.locks)
      m.unlock(d.client->idOf(target));
    if (!m.isEmpty())
      d.client->send(m);
  }
  world->settle();

  const Model server = snapshot(*world->document);
  const QStringList applied = world->recorder->allEvents();
  ASSERT_FALSE(applied.isEmpty());
  EXPECT_LINES(world->storage->events, applied) << "the store saw another order than the clients";
  EXPECT_EQ(world->recorder->transactionBegins, world->recorder->transactionEnds);
  for (int i = 0; i < ClientCount; ++i)
  {
    SCOPED_TRACE("client " + std::to_string(i));
    const Driver& d = drivers[i];
    const Replica& r = d.client->replica;
    EXPECT_TRUE(r.faults.isEmpty()) << r.faults.join('\n').toStdString();
    EXPECT_EQ(r.openTransactions, 0) << "a transaction begin without its end";
    EXPECT_LINES(describe(r.model), describe(server));
    EXPECT_LINES(r.events, world->recorder->eventsFor(d.client->id())) << "received in another order than applied";
    ASSERT_EQ(r.responses.size(), d.replies.size());
    for (int n = 0; n < d.replies.size(); ++n)
    {
      const auto& [id, refused] = d.replies[n];
      const QString response = r.responses[n];
      EXPECT_TRUE(response.startsWith(QString::number(id) + " ")) << response.toStdString();
      // Validation runs in arrival order: a change of an attribute that
      // another client has locked may refuse the transaction first.
      const bool locked = response.endsWith(" 1 6 Attribute is locked");
      if (refused)
        EXPECT_TRUE(locked || response.endsWith(
                                " 1 7 Tandel::ServerActionAttributeVectorElementInsert::validate not implemented"))
          << response.toStdString();
      else
        EXPECT_TRUE(locked || response.endsWith(" 0 0 ")) << response.toStdString();
    }
  }

  QString failure;
  const auto reloaded = world->reloadDocument(failure);
  ASSERT_TRUE(reloaded) << failure.toStdString();
  EXPECT_LINES(describe(snapshot(*reloaded)), describe(server)) << "the store lost or changed values";
}
