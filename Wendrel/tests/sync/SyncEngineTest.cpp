// Two bundle controllers wired back to back in one process: what one side's
// tree does arrives in the other's, nothing comes back, "id" stays local, and
// a conflict ends at the master's value.
#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/AttributeStorage.hpp>
#include <Wendrel/BundleController.hpp>
#include <Wendrel/BundleReader.hpp>
#include <Wendrel/Connection.hpp>
#include <Wendrel/RemoteNode.hpp>

#include <Attrix/AttributeT.hpp>
#include <Torvik/formats/SymbolRegistry.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{
  using Wendrel::Bundle;

  /// Keeps every batch handed to it.
  struct RecordingConnection : Wendrel::Connection
  {
    std::vector<std::vector<Bundle>> batches;
    void send(const std::vector<Bundle>& bundles) override { batches.push_back(bundles); }
    std::vector<Bundle> take()
    {
      std::vector<Bundle> all;
      for (auto& batch : batches)
        all.insert(all.end(), batch.begin(), batch.end());
      batches.clear();
      return all;
    }
  };

  struct Side
  {
    Wendrel::RemoteNode node;
    std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
    std::shared_ptr<Wendrel::BundleController> controller;
    int bundlesReceived = 0;

    explicit Side(bool master)
    {
      Wendrel::BundleControllerParams params;
      params.connection = connection;
      params.master = master;
      params.createMissingAttributes = true;
      controller = Wendrel::BundleController::create(node, params);
    }
  };

  /// Payload bundles (not handshake, not symbols) of a batch.
  int countOfType(const std::vector<Bundle>& bundles, uint32_t type)
  {
    int n = 0;
    for (auto& b : bundles)
      n += b.header()[1] == type ? 1 : 0;
    return n;
  }

  struct SyncEnginePair
  {
    Side a{true};
    Side b{false};
    /// Runs update cycles on both sides and delivers until nothing moves.
    void settle()
    {
      for (int round = 0; round < 6; ++round)
      {
        a.controller->update();
        b.controller->update();
        auto fromA = a.connection->take();
        auto fromB = b.connection->take();
        b.bundlesReceived += int(fromA.size());
        a.bundlesReceived += int(fromB.size());
        b.controller->process(fromA);
        a.controller->process(fromB);
      }
    }
  };

  float floatAt(Wendrel::RemoteNode& node, const char* path)
  {
    auto* attribute = dynamic_cast<Attrix::AttributeT<float>*>(node.attribute(path));
    return attribute ? attribute->value() : -1000.0f;
  }
}

// The first output of a fresh core: handshake, symbols, initial values and the
// "initialized" event, numbered 1 to 4, none of them answering the peer yet.
TEST(SyncEngine, FirstOutputOfANewCore)
{
  Side side(false);
  new Attrix::AttributeT<float>(&side.node, "f", 1.5f);
  side.controller->update();
  ASSERT_EQ(side.connection->batches.size(), 1u);
  const auto& bundles = side.connection->batches[0];
  ASSERT_EQ(bundles.size(), 4u);
  const uint32_t expectedTypes[] = {0, 1, 2, 5};
  for (uint32_t i = 0; i < 4; ++i)
  {
    EXPECT_EQ(bundles[i].header()[1], expectedTypes[i]) << i;
    EXPECT_EQ(bundles[i].header()[2], i + 1) << i;
    EXPECT_EQ(bundles[i].header()[3], 0u) << i;
  }
  const QByteArray handshake = bundles[0].packet();
  EXPECT_TRUE(handshake.contains("info"));
  for (const char* id :
       {"Vornell.Wendrel.SymbolRegistry", "Vornell.Wendrel.AttributeNew", "Vornell.Wendrel.AttributeUpdate",
        "Vornell.Wendrel.AttributeRemove", "Vornell.Wendrel.OneWayEvent"})
    EXPECT_TRUE(handshake.contains(id)) << id;
  EXPECT_EQ(handshake.count("load-module"), 5);
  // Symbols name "f" and "initialized", not the local "id".
  const QByteArray symbols = bundles[1].packet();
  EXPECT_TRUE(symbols.contains("initialized"));
  EXPECT_FALSE(symbols.contains("id"));
  // The AttributeNew record of f: symbol, type 3, size 4, value flag, 1.5.
  const QByteArray added = bundles[2].packet().mid(16);
  const uint32_t fSymbol = side.node.symbolRegistry().lookup("f");
  QByteArray expected;
  for (uint32_t word : {fSymbol, 3u, 4u, 1u})
    expected.append(reinterpret_cast<const char*>(&word), 4);
  expected.append(QByteArray::fromHex("0000c03f"));
  EXPECT_EQ(added.toHex().toStdString(), expected.toHex().toStdString());
  // A second cycle without changes hands over an empty batch.
  side.controller->update();
  ASSERT_EQ(side.connection->batches.size(), 2u);
  EXPECT_TRUE(side.connection->batches[1].empty());
}

// Additions, changes and removals of one side reach the other; nothing the
// receiver applies is sent back as an update.
TEST(SyncEngine, ChangesArriveWithoutEcho)
{
  SyncEnginePair pair;
  pair.settle();
  pair.a.controller->update();
  pair.a.connection->take();
  auto* deep = new Attrix::AttributeT<float>();
  ASSERT_TRUE(pair.a.node.addDeepAttribute("a/b", deep));
  *deep = 1.0f;
  pair.settle();
  EXPECT_EQ(floatAt(pair.b.node, "a/b"), 1.0f);

  // A change on A: B applies it and sends no AttributeUpdate back (B's
  // update type is 3).
  *deep = 2.0f;
  pair.a.controller->update();
  auto fromA = pair.a.connection->take();
  EXPECT_EQ(countOfType(fromA, 3), 1);
  pair.b.controller->process(fromA);
  EXPECT_EQ(floatAt(pair.b.node, "a/b"), 2.0f);
  pair.b.controller->update();
  auto fromB = pair.b.connection->take();
  EXPECT_EQ(countOfType(fromB, 3), 0);
  EXPECT_EQ(countOfType(fromB, 2), 0);

  // Removal.
  delete deep;
  pair.settle();
  EXPECT_EQ(pair.b.node.attribute("a/b"), nullptr);
}

// Attributes named "id" at any depth stay on their side; "ident" and "id2" go.
TEST(SyncEngine, IdAttributesStayLocal)
{
  SyncEnginePair pair;
  pair.settle();
  for (const char* path : {"x/y/id", "ident", "id2"})
  {
    auto* attribute = new Attrix::AttributeT<float>();
    ASSERT_TRUE(pair.a.node.addDeepAttribute(path, attribute)) << path;
    *attribute = 7.0f;
  }
  pair.settle();
  EXPECT_EQ(floatAt(pair.b.node, "ident"), 7.0f);
  EXPECT_EQ(floatAt(pair.b.node, "id2"), 7.0f);
  // The node x/y exists on B only if something below it was sent; its id
  // attribute is never B's copy of A's.
  auto* bY = dynamic_cast<Attrix::Node*>(pair.b.node.attribute("x/y"));
  if (bY)
  {
    auto* aY = dynamic_cast<Attrix::Node*>(pair.a.node.attribute("x/y"));
    ASSERT_NE(aY, nullptr);
    EXPECT_NE(bY->id(), aY->id());
  }
  EXPECT_NE(pair.a.node.id(), pair.b.node.id());
}

// Both sides change one attribute in the same cycle: both end at the master's
// (A's) value.
TEST(SyncEngine, SimultaneousChangeEndsAtMastersValue)
{
  SyncEnginePair pair;
  auto* onA = new Attrix::AttributeT<float>(&pair.a.node, "v", 0.0f);
  pair.settle();
  auto* onB = dynamic_cast<Attrix::AttributeT<float>*>(pair.b.node.attribute("v"));
  ASSERT_NE(onB, nullptr);
  *onA = 1.0f;
  *onB = 2.0f;
  pair.settle();
  EXPECT_EQ(onA->value(), 1.0f);
  EXPECT_EQ(onB->value(), 1.0f);
}

// One-way events both ways: delivered to the peer's local child "sink" and not
// sent back.
TEST(SyncEngine, EventsBothWays)
{
  struct Sink : Attrix::Node
  {
    using Attrix::Node::Node;
    QList<QByteArray> seen;
    void eventProcess(const QByteArray& name, Torvik::BinaryData& data) override
    {
      QByteArray text;
      data.readString(text);
      seen << name + ":" + text;
    }
  };
  SyncEnginePair pair;
  auto* sinkA = new Sink(&pair.a.node, "sink");
  auto* sinkB = new Sink(&pair.b.node, "sink");
  pair.settle();
  Torvik::BinaryData toB;
  toB.writeString("from a");
  pair.a.node.eventProcess("sink/hello", toB);
  Torvik::BinaryData toA;
  toA.writeString("from b");
  pair.b.node.eventProcess("sink/hello", toA);
  pair.settle();
  EXPECT_EQ(sinkB->seen, QList<QByteArray>{"hello:from a"});
  EXPECT_EQ(sinkA->seen, QList<QByteArray>{"hello:from b"});
}

// "initialized" from the peer fires the local "initialized" event once.
TEST(SyncEngine, InitializedFiresOnce)
{
  SyncEnginePair pair;
  int initialized = 0;
  pair.b.node.eventAddListener("initialized", [&] { ++initialized; });
  pair.settle();
  EXPECT_EQ(initialized, 1);
}

// Hostile bundles: a truncated AttributeNew, an unknown symbol, a path that
// climbs out of the tree. Each is refused and the controller goes on.
TEST(SyncEngine, RefusesBadBundles)
{
  TestSupport::LogCapture log;
  SyncEnginePair pair;
  pair.settle();
  // A SymbolRegistry bundle from "B" naming "../escape" and "a//b" under 900/901, then an
  // AttributeNew with both and a truncated third record.
  auto makeBundle = [](uint32_t type, uint32_t number, const QByteArray& payload) {
    QByteArray bytes(16, '\0');
    uint32_t words[4] = {uint32_t(payload.size()), type, number, 0};
    memcpy(bytes.data(), words, 16);
    return Bundle(bytes + payload);
  };
  auto word = [](uint32_t w) { return QByteArray(reinterpret_cast<const char*>(&w), 4); };
  auto text = [&](const QByteArray& t) {
    QByteArray out = word(uint32_t(t.size())) + t;
    while (out.size() % 4)
      out.append('\0');
    return out;
  };
  QByteArray symbols = word(900) + text("../escape") + word(901) + text("a//b");
  QByteArray news = word(900) + word(3) + word(4) + word(1) + word(0x3fc00000) + word(901) + word(3) + word(4) +
                    word(1) + word(0x3fc00000) + word(902) + word(3);
  pair.a.controller->process({makeBundle(1, 100, symbols), makeBundle(2, 101, news)});
  EXPECT_EQ(pair.a.node.host(), nullptr);
  EXPECT_EQ(pair.a.node.attribute("a"), nullptr);
  EXPECT_TRUE(log.contains("tried to read past the end"));
  // The session goes on: a normal change still arrives.
  auto* later = new Attrix::AttributeT<float>(&pair.b.node, "later", 3.0f);
  pair.settle();
  EXPECT_EQ(floatAt(pair.a.node, "later"), 3.0f);
  (void)later;
}

// A disabled core applies what arrives but sends nothing until enabled.
TEST(SyncEngine, DisabledCoreAppliesButDoesNotSend)
{
  Side sender(false);
  new Attrix::AttributeT<float>(&sender.node, "f", 4.0f);
  sender.controller->update();
  const auto first = sender.connection->take();

  Wendrel::RemoteNode node;
  auto connection = std::make_shared<RecordingConnection>();
  Wendrel::BundleControllerParams params;
  params.connection = connection;
  params.enabled = false;
  params.createMissingAttributes = true;
  auto controller = Wendrel::BundleController::create(node, params);
  controller->process(first);
  EXPECT_EQ(floatAt(node, "f"), 4.0f);
  controller->update();
  EXPECT_TRUE(connection->batches.empty());
  controller->setEnabled(true);
  controller->update();
  ASSERT_EQ(connection->batches.size(), 1u);
  EXPECT_FALSE(connection->batches[0].empty());
  // An empty list neither updates nor sends.
  controller->process({});
  EXPECT_EQ(connection->batches.size(), 1u);
}

// A batch whose second bundle throws: the first and third are applied and one
// warning names the second's type number.
TEST(SyncEngine, ThrowingBundleIsSkipped)
{
  TestSupport::LogCapture log;
  Side a(false);
  Side b(false);
  auto word = [](uint32_t w) { return QByteArray(reinterpret_cast<const char*>(&w), 4); };
  auto make = [&](uint32_t type, uint32_t number, const QByteArray& payload) {
    return Bundle(word(uint32_t(payload.size())) + word(type) + word(number) + word(0) + payload);
  };
  auto text = [&](const QByteArray& t) {
    QByteArray out = word(uint32_t(t.size())) + t;
    while (out.size() % 4)
      out.append('\0');
    return out;
  };
  // Bind the peer's SymbolRegistry to 1 by a handshake bundle.
  QByteArray loadModule = text("load-module") + word(1) + text("Vornell.Wendrel.SymbolRegistry") + word(0);
  const Bundle handshake = make(0, 1, word(uint32_t(loadModule.size())) + loadModule);
  const Bundle one = make(1, 2, word(40) + text("first"));
  const Bundle broken = make(1, 3, word(41) + word(100));
  const Bundle three = make(1, 4, word(42) + text("third"));
  b.controller->process({handshake, one, broken, three});
  EXPECT_EQ(b.controller->symbolRegistryRecv().lookup(40u), QByteArray("first"));
  EXPECT_EQ(b.controller->symbolRegistryRecv().lookup(42u), QByteArray("third"));
  EXPECT_EQ(log.texts().filter("BundleController::process # Failed to process bundle of type type 1").size(), 1);
  (void)a;
}

// Automatic controllers are driven by the after-update processing; update()
// on them does nothing.
TEST(SyncEngine, AutomaticControllerRunsInAfterUpdate)
{
  Wendrel::RemoteNode node;
  auto connection = std::make_shared<RecordingConnection>();
  Wendrel::BundleControllerParams params;
  params.connection = connection;
  params.autoUpdate = true;
  auto controller = Wendrel::BundleController::create(node, params);
  controller->update();
  EXPECT_TRUE(connection->batches.empty());
  Attrix::Node::processQueue();
  ASSERT_EQ(connection->batches.size(), 1u);
  EXPECT_EQ(connection->batches[0][0].header()[1], 0u);
  controller.reset();
  Attrix::Node::processQueue();
  Attrix::Node::processQueue();
  EXPECT_EQ(connection->batches.size(), 1u);
}
