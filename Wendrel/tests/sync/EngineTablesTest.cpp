// The edge cases of the sync engine's parts, one table per part: caches and
// flags, storage, the compressor, the dispatcher's binding answers, the
// receivers, the node watcher, patterns and tree walks.
#include <Wendrel/AttributeCache.hpp>
#include <Wendrel/AttributeReceivers.hpp>
#include <Wendrel/AttributeStorage.hpp>
#include <Wendrel/BundleDispatcher.hpp>
#include <Wendrel/BundleReader.hpp>
#include <Wendrel/BundleWriter.hpp>
#include <Wendrel/Handshake.hpp>
#include <Wendrel/NodeChangeSender.hpp>
#include <Wendrel/NodeWatcher.hpp>
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/TreeWalk.hpp>

#include <Attrix/AttributeAlias.hpp>
#include <Attrix/AttributeT.hpp>
#include <Torvik/formats/SymbolRegistry.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

using Wendrel::NodeWatcher;

namespace
{
  // Copies the integer as it lies in memory, so the order is the machine's. The golden bytes below
  // are the little-endian form, where 20 is 14 00 00 00.
  QByteArray word(uint32_t w) { return QByteArray(reinterpret_cast<const char*>(&w), 4); }

  QByteArray text(const QByteArray& t)
  {
    // The length word holds the size without padding; zeros then fill up to a multiple of 4.
    // "abcd" takes 4 + 4 = 8 bytes, and a text of 5 bytes would take 4 + 5 + 3 = 12.
    QByteArray out = word(uint32_t(t.size())) + t;
    while (out.size() % 4)
      out.append('\0');
    return out;
  }

  // The header is four words: payload size without the header, type, the bundle's own number, and
  // the last number the sender has seen from its peer.
  Wendrel::Bundle bundle(uint32_t type, uint32_t number, uint32_t lastPeer, const QByteArray& payload)
  {
    return Wendrel::Bundle(word(uint32_t(payload.size())) + word(type) + word(number) + word(lastPeer) + payload);
  }

  struct CountingReceiver : Wendrel::BundleReceiver
  {
    explicit CountingReceiver(const char* id, bool throws = false) : BundleReceiver(id), fail(throws) {}
    void handleBundle(Wendrel::BundleReader&) override
    {
      // Counted before the throw, so a failing call counts too.
      ++handled;
      if (fail)
        throw std::out_of_range("broken");
    }
    int handled = 0;
    bool fail;
  };

  /// The handshake entries a dispatcher has queued, as "command:module:description".
  QStringList answers(Wendrel::BundleDispatcher& dispatcher)
  {
    QStringList out;
    // Collecting empties the queue, so each call shows just the entries added since the one
    // before.
    for (const auto& b : dispatcher.collectOutput())
    {
      Wendrel::BundleReader reader(b);
      while (!reader.atEnd())
      {
        // The entry length is read and dropped. The loop finds the next entry only because each
        // branch below reads its entry to the last field.
        reader.readValue<uint32_t>();
        const QString command = Wendrel::readText(reader);
        if (command == "info")
        {
          // Read only to move past it; the tests compare answers, not the info or load-module
          // entries.
          Wendrel::readStringMap(reader);
        }
        else if (command == "load-module")
        {
          reader.readValue<uint32_t>();
          Wendrel::readText(reader);
          Wendrel::readStringMap(reader);
        }
        else
        {
          // Any other command is taken for an answer: a text that is dropped, the module id, then
          // a map with the description.
          Wendrel::readText(reader);
          const QString module = Wendrel::readText(reader);
          out << command + ":" + module + ":" + Wendrel::readStringMap(reader).value("description");
        }
      }
    }
    return out;
  }
}

TEST(EngineTables, CacheAndFlags)
{
  TestSupport::LogCapture log;
  Attrix::AttributeT<float> a;
  Attrix::AttributeT<float> b;
  Wendrel::AttributeCache cache;
  EXPECT_TRUE(cache.add(7, &a));
  // Adding the same pair again is accepted. Only a different attribute under a taken symbol is
  // refused, and then the first one stays.
  EXPECT_TRUE(cache.add(7, &a));
  EXPECT_FALSE(cache.add(7, &b));
  EXPECT_TRUE(
    log.contains("AttributeCache::ensureExists # Found an existing symbol (7) pointing to a different attribute"));
  EXPECT_EQ(cache.find(7), &a);
  EXPECT_TRUE(cache.add(8, &a));
  // With two symbols for one attribute, the way back from the attribute gives the one added first.
  EXPECT_EQ(cache.symbolOf(&a), 7u);
  EXPECT_TRUE(cache.remove(8));
  // Removing 8 also drops the way back from the attribute, hence 0, while the lookup by 7 still
  // works.
  EXPECT_EQ(cache.symbolOf(&a), 0u);
  EXPECT_EQ(cache.find(7), &a);
  // Sets only the node mark. Symbol 9 has no attribute, so remove refuses it and the mark stays.
  cache.setIsNode(9, true);
  EXPECT_FALSE(cache.remove(9));
  EXPECT_TRUE(log.contains("AttributeCache::remove # Trying to remove missing symbol: 9"));
  EXPECT_TRUE(cache.isNode(9));

  Wendrel::SyncFlags flags;
  // A symbol never set reads as 1. A 0 therefore has to be stored as such and must not be taken
  // for a missing entry.
  EXPECT_EQ(flags.getFlags(3), 1u);
  flags.setFlags(3, 0);
  EXPECT_EQ(flags.getFlags(3), 0u);
  flags.setFlags(3, 1);
  EXPECT_EQ(flags.getFlags(3), 1u);
}

TEST(EngineTables, StorageIndexesAndDump)
{
  TestSupport::LogCapture log;
  Wendrel::RemoteNode node;
  Wendrel::AttributeStorage storage(node);
  auto* a = storage.create("a");
  auto* other = storage.create("b");
  storage.indexByReadSymbol(40, a);
  storage.indexByReadSymbol(40, a);
  // Indexing the same record twice stays silent; the check stands before the conflicting call,
  // which does log.
  EXPECT_FALSE(log.contains("indexByReadSymbol"));
  storage.indexByReadSymbol(40, other);
  EXPECT_TRUE(
    log.contains("AttributeStorage::indexByReadSymbol # Symbol already points to some other session attribute"));
  EXPECT_EQ(storage.findByReadSymbol(40), a);
  EXPECT_EQ(storage.findByName("a"), a);
  EXPECT_EQ(storage.findByWriteSymbol(a->writeSymbol), a);
  // The write symbol is our own number for the name, from the node's registry; the read symbol 40
  // is the peer's and is set separately.
  EXPECT_EQ(a->writeSymbol, node.symbolRegistry().lookup("a"));

  // The dump: the schema entries below their path, max before min.
  auto* value = new Attrix::AttributeT<float>(&node, "a", 2.5f);
  node.processPendingAdditions();
  storage.create("schema/a/min");
  storage.create("schema/a/max");
  const QList<QByteArray> lines = storage.debugDumpText().split('\n');
  // Each record gives one line ending in a newline: a, max, min and b make four, and the split
  // adds an empty fifth.
  ASSERT_GE(lines.size(), 5);
  EXPECT_TRUE(lines[0].startsWith("a ")) << lines[0].constData();
  EXPECT_TRUE(lines[0].endsWith("<2.5>")) << lines[0].constData();
  EXPECT_TRUE(lines[1].startsWith("    max")) << lines[1].constData();
  EXPECT_TRUE(lines[2].startsWith("    min")) << lines[2].constData();
  EXPECT_TRUE(lines[3].startsWith("b ")) << lines[3].constData();
  // Nothing in the tree is named b, so its line ends in a dash where a shows its value.
  EXPECT_TRUE(lines[3].endsWith(" -")) << lines[3].constData();
  delete value;
}

TEST(EngineTables, Compressor)
{
  using E = NodeWatcher::Event;
  using C = Wendrel::ChangeData;
  constexpr auto A = NodeWatcher::ATTRIBUTE_ADDED;
  constexpr auto R = NodeWatcher::ATTRIBUTE_REMOVED;
  constexpr auto U = NodeWatcher::ATTRIBUTE_CHANGED;
  // The third number of an expected entry is 1 only if the symbol changed after being added in the
  // same batch: add 1, change 1 becomes one add with 1. An add followed by a remove cancels out,
  // but a remove followed by an add keeps both, in that order.
  struct Case
  {
    const char* name;
    std::vector<E> events;
    std::vector<C> expected;
  } cases[] = {
    {"three changes", {{U, 1}, {U, 1}, {U, 1}}, {{U, 1, 0}}},
    {"add then change", {{A, 1}, {U, 1}}, {{A, 1, 1}}},
    {"add then remove", {{A, 1}, {R, 1}}, {}},
    {"remove, add, change", {{R, 1}, {A, 1}, {U, 1}}, {{R, 1, 0}, {A, 1, 1}}},
    {"interleaved", {{A, 1}, {A, 2}, {U, 3}, {A, 4}}, {{A, 1, 0}, {A, 2, 0}, {U, 3, 0}, {A, 4, 0}}},
    {"announced twice", {{A, 5}, {A, 5}}, {{A, 5, 0}}},
  };
  // One compressor serves all the cases, which reuse symbol 1, so anything it kept from an earlier
  // batch would show in a later result.
  Wendrel::AttributeChangeCompressor compressor;
  for (const Case& c : cases)
  {
    std::vector<C> out;
    compressor.compress(c.events, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(EngineTables, DispatcherBindingAnswers)
{
  TestSupport::LogCapture log;
  Wendrel::BundleDispatcher dispatcher;
  // The handshake has the fixed number 0. Other ids get 1, 2 and so on in the order they are first
  // asked for, and keep their number when asked again.
  EXPECT_EQ(dispatcher.messageTypeFor("Vornell.Wendrel.Handshake"), 0u);
  EXPECT_EQ(dispatcher.messageTypeFor("first"), 1u);
  EXPECT_EQ(dispatcher.messageTypeFor("second"), 2u);
  EXPECT_EQ(dispatcher.messageTypeFor("first"), 1u);
  auto x = std::make_shared<CountingReceiver>("x");
  auto y = std::make_shared<CountingReceiver>("y");
  dispatcher.addReceiver(x);
  dispatcher.addReceiver(y);
  answers(dispatcher); // the info and load-module entries
  // The rows run in order on one dispatcher and build on each other. Row three binds 7 to x; row
  // four repeats that and counts as a reload; row five fails because x already has 7, and row six
  // because 7 already belongs to x.
  struct Case
  {
    uint32_t number;
    const char* id;
    const char* answer;
  } cases[] = {
    {0, "x", "error:x:Not implemented"},
    {7, "nothing", "error:nothing:Module not found"},
    {7, "x", "ok:x:Module loaded successfully"},
    {7, "x", "ok:x:Module reloaded successfully"},
    {8, "x", "error:x:Tried to reload module with different message type"},
    {7, "y", "error:y:Message type already in use"},
  };
  for (const Case& c : cases)
  {
    dispatcher.handleLoadModule(c.number, c.id, {});
    EXPECT_EQ(answers(dispatcher), QStringList{c.answer}) << c.number << " " << c.id;
  }
  // Unknown numbers are logged once; bound ones reach their receiver.
  auto b9 = bundle(9, 1, 0, {});
  Wendrel::BundleReader r9(b9);
  dispatcher.dispatchBundle(r9);
  Wendrel::BundleReader r9again(b9);
  dispatcher.dispatchBundle(r9again);
  EXPECT_EQ(log.texts().filter("Unknown bundle type 9").size(), 1);
  auto b7 = bundle(7, 5, 0, {});
  Wendrel::BundleReader r7(b7);
  dispatcher.dispatchBundle(r7);
  EXPECT_EQ(x->handled, 1);
  // The number 5 comes from the bundle's own number, the third header word, not from its last-peer
  // word, which is 0.
  EXPECT_EQ(dispatcher.lastPeerBundle(), 5u);
  // A throwing receiver leaves the last peer bundle where it was.
  x->fail = true;
  auto b7b = bundle(7, 6, 0, {});
  Wendrel::BundleReader r7b(b7b);
  // The exception passes through the dispatcher. Bundle 6 then does not count as received, so the
  // number we report back stays 5.
  EXPECT_THROW(dispatcher.dispatchBundle(r7b), std::out_of_range);
  EXPECT_EQ(dispatcher.lastPeerBundle(), 5u);
  // Two passes with nothing to send produce nothing.
  const uint32_t next = dispatcher.nextBundleNumber();
  EXPECT_TRUE(dispatcher.collectOutput().empty());
  // A pass without output must not use up a bundle number either.
  EXPECT_EQ(dispatcher.nextBundleNumber(), next);
}

TEST(EngineTables, HandshakeUnknownCommand)
{
  TestSupport::LogCapture log;
  Wendrel::BundleDispatcher dispatcher;
  Wendrel::HandshakeReceiver receiver(dispatcher);
  // "abcd" takes 8 bytes; entry length 12 skips 4 more, then an "info" follows.
  auto good = bundle(0, 1, 0, word(12) + text("abcd") + word(0xdeadbeef) + word(8) + text("info") + word(0));
  Wendrel::BundleReader reader(good);
  receiver.handleBundle(reader);
  // Being at the end shows that the skip landed exactly on the "info" entry and that its empty map
  // was read too.
  EXPECT_TRUE(reader.atEnd());
  EXPECT_TRUE(log.contains("HandshakeReceiver::handleBundle # Unknown command 'abcd'"));
  // The command alone takes 8 bytes but the entry claims 4. What is left to skip would be -4, so
  // the receiver has to throw instead of skipping.
  auto bad = bundle(0, 2, 0, word(4) + text("abcd"));
  Wendrel::BundleReader badReader(bad);
  // Written out instead of EXPECT_THROW because the message text is checked as well.
  try
  {
    receiver.handleBundle(badReader);
    ADD_FAILURE() << "no exception";
  }
  catch (const std::out_of_range& e)
  {
    EXPECT_STREQ(e.what(), "HandshakeReceiver::handleBundle # Corrupted message");
  }
}

// The AttributeNew example: symbol 7 as a float 1.5 in bundle 3 answering 2.
TEST(EngineTables, AttributeNewGoldenBytes)
{
  // First row: 0x14 = 20 payload bytes, type 2, bundle 3, last peer bundle 2. Then symbol 7, type
  // id 3, value size 4, and a 1 saying that a value follows; 0000c03f is 1.5 as a little-endian
  // float.
  const QByteArray expected = QByteArray::fromHex("14000000020000000300000002000000"
                                                  "07000000030000000400000001000000"
                                                  "0000c03f");
  auto built = bundle(2, 3, 2, word(7) + word(3) + word(4) + word(1) + QByteArray::fromHex("0000c03f"));
  // 16 header bytes and five payload words of 4 bytes each.
  EXPECT_EQ(built.packet().size(), 36);
  EXPECT_EQ(built.packet().toHex().toStdString(), expected.toHex().toStdString());
  // And a receiver reads it: the peer's symbol 7 named "f" creates f = 1.5.
  Wendrel::RemoteNode node;
  Wendrel::AttributeStorage storage(node);
  Wendrel::TypeRegistry types;
  Wendrel::NodeChangeSender sender(node, storage, types);
  Torvik::SymbolRegistry peer;
  // The peer's numbers live in a registry of their own. Symbol 7 is turned into the name "f" here,
  // and our node may use another number for that name.
  peer.define("f", "f", 7);
  Wendrel::NewAttributeReceiver receiver(node, storage, peer, types, sender);
  // Without this the receiver creates nothing for a path that is not in the tree, as the
  // missing-node case below shows.
  receiver.setCreateMissingAttributes(true);
  Wendrel::BundleReader reader(built);
  receiver.handleBundle(reader);
  auto* f = dynamic_cast<Attrix::AttributeT<float>*>(node.attribute("f"));
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->value(), 1.5f);
  EXPECT_EQ(storage.findByReadSymbol(7)->lastReceivedBundle, 3u);
  // The attribute was made for the peer. The local one further down is treated differently: it
  // survives a remote removal.
  EXPECT_FALSE(storage.findByReadSymbol(7)->isLocal);
}

// Receivers: unknown symbols, missing nodes, the master's staleness rule, a
// zero-length stale value, local attributes that survive a remote removal.
TEST(EngineTables, Receivers)
{
  TestSupport::LogCapture log;
  // The members are built in the order they are declared, and the later ones take references to
  // the earlier ones, so the order has to stay as it is.
  struct Fixture
  {
    Wendrel::RemoteNode node;
    Wendrel::AttributeStorage storage{node};
    Wendrel::TypeRegistry types;
    Wendrel::NodeChangeSender sender{node, storage, types};
    Torvik::SymbolRegistry peer;
    Wendrel::NewAttributeReceiver news{node, storage, peer, types, sender};
    Wendrel::AttributeUpdateReceiver updates{storage, sender};
    Wendrel::AttributeRemoveReceiver removes{node, storage, sender};
    void apply(Wendrel::BundleReceiver& receiver, const Wendrel::Bundle& b)
    {
      Wendrel::BundleReader reader(b);
      receiver.handleBundle(reader);
      // A receiver must read its bundle to the end even where it skips an entry, or whatever
      // follows would be read from the wrong place.
      EXPECT_TRUE(reader.atEnd());
    }
  };
  const QByteArray f15 = QByteArray::fromHex("0000c03f");
  {
    SCOPED_TRACE("unknown symbol then a known one");
    Fixture fx;
    fx.peer.define("k", "k", 2);
    fx.news.setCreateMissingAttributes(true);
    fx.apply(
      fx.news,
      bundle(2, 1, 0, word(99) + word(3) + word(4) + word(1) + f15 + word(2) + word(3) + word(4) + word(1) + f15));
    // The announcement carries the value size, so the unknown entry can be stepped over: 4 bytes
    // on, symbol 2 is read properly and k is created.
    EXPECT_TRUE(log.contains("Unknown symbol 99 at message index 0"));
    EXPECT_NE(fx.node.attribute("k"), nullptr);
  }
  {
    SCOPED_TRACE("missing node without creation");
    Fixture fx;
    fx.peer.define("n/v", "n/v", 3);
    // Creation is off, so neither the node n nor the value is made.
    fx.apply(fx.news, bundle(2, 1, 0, word(3) + word(3) + word(4) + word(1) + f15));
    EXPECT_EQ(fx.node.attribute("n"), nullptr);
    // A later update of the skipped symbol must still be read to its end, and must not create the
    // path either.
    fx.apply(fx.updates, bundle(3, 2, 0, word(3) + f15));
    EXPECT_EQ(fx.node.attribute("n"), nullptr);
  }
  {
    SCOPED_TRACE("unregistered type id");
    Fixture fx;
    fx.news.setCreateMissingAttributes(true);
    fx.peer.define("w", "w", 4);
    // 777 is not a registered type. The value size of 4 is enough to skip the entry without
    // knowing the type.
    fx.apply(fx.news, bundle(2, 1, 0, word(4) + word(777) + word(4) + word(1) + f15));
    EXPECT_EQ(fx.node.attribute("w"), nullptr);
  }
  // Our side last sent the value in bundle 9. A peer that has seen only bundle 7 wrote its update
  // without knowing ours, so a master keeps 1.0. With 9 seen the update is newer and 1.5 is taken.
  // A side that is not master takes it in either case.
  struct Stale
  {
    bool master;
    uint32_t lastPeerSeen;
    float expected;
  } stale[] = {{true, 7, 1.0f}, {true, 9, 1.5f}, {false, 7, 1.5f}};
  for (const Stale& s : stale)
  {
    SCOPED_TRACE(testing::Message() << "staleness master=" << s.master << " seen=" << s.lastPeerSeen);
    Fixture fx;
    fx.updates.setMaster(s.master);
    auto* v = new Attrix::AttributeT<float>(&fx.node, "v", 1.0f);
    fx.node.processPendingAdditions();
    fx.peer.define("v", "v", 5);
    // The last word is 0, so no value follows: this only ties the peer's symbol 5 to the local v,
    // which keeps 1.0.
    fx.apply(fx.news, bundle(2, 1, 0, word(5) + word(3) + word(4) + word(0)));
    // Set by hand in place of really sending bundle 9.
    fx.storage.findByName("v")->lastSentBundle = 9;
    fx.apply(fx.updates, bundle(3, 2, s.lastPeerSeen, word(5) + f15));
    EXPECT_EQ(v->value(), s.expected);
  }
  {
    SCOPED_TRACE("zero-length stale value");
    Fixture fx;
    fx.updates.setMaster(true);
    fx.peer.define("s", "s", 6);
    // A size of 0 stands for values that bring their own length word. Creation is off, yet the
    // announcement leaves a record, which the next line uses.
    fx.apply(fx.news, bundle(2, 1, 0, word(6) + word(35) + word(0) + word(0)));
    // The update below has seen only bundle 7 and is stale. Skipping it by the announced size of 0
    // would leave its length word to be read as a symbol.
    fx.storage.findByName("s")->lastSentBundle = 9;
    // The stale value is 4 bytes (its length word 0); the next symbol is unknown.
    fx.apply(fx.updates, bundle(3, 2, 7, word(6) + word(0)));
  }
  {
    SCOPED_TRACE("local attribute survives a remote removal");
    Fixture fx;
    auto* mine = new Attrix::AttributeT<float>(&fx.node, "m", 1.0f);
    fx.node.processPendingAdditions();
    fx.peer.define("m", "m", 8);
    fx.apply(fx.news, bundle(2, 1, 0, word(8) + word(3) + word(4) + word(0)));
    fx.apply(fx.removes, bundle(4, 2, 0, word(8)));
    // The removal breaks only the tie to the peer. The update after it, for the same symbol, is
    // read but no longer reaches the attribute, which keeps 1.0.
    EXPECT_EQ(fx.node.attribute("m"), mine);
    fx.apply(fx.updates, bundle(3, 3, 0, word(8) + f15));
    EXPECT_EQ(mine->value(), 1.0f);
  }
  {
    SCOPED_TRACE("update of an unknown symbol stops the bundle");
    Fixture fx;
    // An update entry is just symbol and value, with no size. With symbol 50 unknown nobody can
    // tell where the next entry starts, so 51 must never be looked at. The fixture's apply is not
    // used because it wants the bundle read to its end.
    Wendrel::Bundle b = bundle(3, 1, 0, word(50) + f15 + word(51) + f15);
    Wendrel::BundleReader reader(b);
    fx.updates.handleBundle(reader);
    EXPECT_EQ(log.texts().filter("BUG: unknown attribute with symbol 50").size(), 1);
    EXPECT_FALSE(log.contains("symbol 51"));
  }
}

TEST(EngineTables, WatcherEventOrders)
{
  using E = NodeWatcher::Event;
  Torvik::SymbolRegistry symbols;
  Wendrel::AttributeCache cache;
  Attrix::Node root;
  auto* a = new Attrix::Node(&root, "a");
  new Attrix::AttributeT<float>(a, "b", 1.0f);
  NodeWatcher watcher(symbols, cache);
  std::vector<E> seen;
  watcher.addListener([&](const E& e) {
    // Node ids change nothing here: leave them out.
    if (!symbols.lookup(e.symbol).endsWith("id"))
      seen.push_back(e);
  });
  watcher.startWatching(root, true);
  auto s = [&](const char* path) { return symbols.lookup(QByteArray(path)); };
  // Starting reports what the tree already holds, at once and without update(), each node before
  // what is below it.
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::NODE_ADDED, s("")},
                                  {NodeWatcher::NODE_ADDED, s("a")},
                                  {NodeWatcher::ATTRIBUTE_ADDED, s("a/b")}}));
  seen.clear();
  // Added: reported at update.
  auto* c = new Attrix::AttributeT<float>(&root, "c", 1.0f);
  EXPECT_TRUE(seen.empty());
  // The attribute is known but its report is held back until update(), which gives the creator
  // time to finish setting it up.
  EXPECT_TRUE(watcher.isPendingUpdate(s("c")));
  watcher.update();
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::ATTRIBUTE_ADDED, s("c")}}));
  seen.clear();
  // Added then changed before update: both at the change, nothing later.
  auto* d = new Attrix::AttributeT<float>(&root, "d", 1.0f);
  *d = 2.0f;
  watcher.update();
  // The change cannot go out before the add, so it brings the held-back add forward; update() then
  // has nothing left to report for d.
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::ATTRIBUTE_ADDED, s("d")}, {NodeWatcher::ATTRIBUTE_CHANGED, s("d")}}));
  seen.clear();
  // Added and removed before update: both at the removal.
  delete new Attrix::AttributeT<float>(&root, "e", 1.0f);
  // The removal cannot wait for update(), since the attribute is gone by then. The held-back add
  // is sent first, so listeners still see a matching pair.
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::ATTRIBUTE_ADDED, s("e")}, {NodeWatcher::ATTRIBUTE_REMOVED, s("e")}}));
  seen.clear();
  // ignoreOne swallows exactly one report.
  watcher.ignoreOne({NodeWatcher::ATTRIBUTE_CHANGED, s("c")});
  *c = 3.0f;
  *c = 4.0f;
  // Two changes were made and one was swallowed, so one report is left. The ignore is used up by
  // the first match.
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::ATTRIBUTE_CHANGED, s("c")}}));
  seen.clear();
  // Removing a node reports what is below it, then the node.
  const uint32_t ab = s("a/b");
  delete a;
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::ATTRIBUTE_REMOVED, ab}, {NodeWatcher::NODE_REMOVED, s("a")}}));
  // The cache holds plain pointers, so it has to let go of the entry when the attribute is
  // deleted.
  EXPECT_EQ(cache.find(ab), nullptr);
  seen.clear();
  // An alias whose target changes: removed, then added.
  auto* x = new Attrix::AttributeT<float>(&root, "x", 1.0f);
  auto* y = new Attrix::AttributeT<float>(&root, "y", 1.0f);
  auto* alias = new Attrix::AttributeAlias(&root, "al", x);
  // Reports the additions of x, y and al, so that only the change of target is seen afterwards.
  watcher.update();
  seen.clear();
  // The path and its symbol stay the same while the attribute behind them changes. The removal has
  // to come first, because the cache refuses a second attribute under a taken symbol.
  alias->setAttribute(y);
  EXPECT_EQ(seen, (std::vector<E>{{NodeWatcher::ATTRIBUTE_REMOVED, s("al")}, {NodeWatcher::ATTRIBUTE_ADDED, s("al")}}));
  // A second startWatching is refused.
  TestSupport::LogCapture log;
  watcher.startWatching(root, true);
  EXPECT_TRUE(log.contains("NodeWatcher can only watch one node at a time"));
}

// An alias to an ancestor: the watcher and the walks meet the node once.
TEST(EngineTables, AliasCycleIsWalkedOnce)
{
  TestSupport::LogCapture log;
  Wendrel::RemoteNode node;
  auto* inner = new Attrix::Node(&node, "inner");
  new Attrix::AttributeT<float>(inner, "v", 1.0f);
  // Points back to the root, so a walk that followed it blindly would go on through
  // inner/up/inner/up without end.
  new Attrix::AttributeAlias(inner, "up", &node);
  node.processPendingAdditions();
  QList<QByteArray> paths;
  Wendrel::walkAttributesWithPath(node, [&](Attrix::Attribute&, const QByteArray& path) { paths << path; });
  paths.erase(std::remove_if(paths.begin(), paths.end(), [](const QByteArray& p) { return p.endsWith("id"); }),
              paths.end());
  EXPECT_EQ(paths, QList<QByteArray>{"inner/v"});
  int plain = 0;
  Wendrel::walkAttributes(node, [&](Attrix::Attribute&) { ++plain; });
  // Only a lower bound, because this walk also counts the id attributes that were filtered out
  // above.
  EXPECT_GE(plain, 1);
  EXPECT_TRUE(log.contains("was met before in this walk"));
}

TEST(EngineTables, TreeWalksAndNodeCreation)
{
  TestSupport::LogCapture log;
  Attrix::Node root;
  auto* x = new Attrix::AttributeT<float>(&root, "x", 1.0f);
  auto* n = new Attrix::Node(&root, "n");
  new Attrix::AttributeT<float>(n, "y", 1.0f);
  // An alias of a plain attribute is listed under its own path although x was visited already; the
  // guard against meeting twice concerns nodes.
  new Attrix::AttributeAlias(&root, "toX", x);
  // An alias without a target is passed over, so "nothing" is absent from the paths below.
  new Attrix::AttributeAlias(&root, "nothing", nullptr);
  QList<QByteArray> paths;
  Wendrel::walkAttributesWithPath(root, [&](Attrix::Attribute&, const QByteArray& path) {
    if (!path.endsWith("id"))
      paths << path;
  });
  EXPECT_EQ(paths, (QList<QByteArray>{"x", "n/y", "toX"}));
  QList<QByteArray> named;
  // The second function picks out attributes to leave out: those it returns true for are not
  // visited, while the walk still goes on into n.
  Wendrel::walkAttributes(
    root, [&](Attrix::Attribute& a) { named << a.name(); },
    [](Attrix::Attribute& a) { return a.name() == "x" || a.name() == "id"; });
  EXPECT_FALSE(named.contains("x"));
  EXPECT_TRUE(named.contains("y"));

  Attrix::Node empty;
  QMap<QByteArray, Attrix::Node*> created;
  // The map receives only the nodes that had to be made, under their full path, which is how the
  // second call can prove that it made none.
  Attrix::Node* deepest = Wendrel::findOrCreateNode({"a", "b", "c"}, &empty, &created);
  EXPECT_EQ(created.keys(), (QList<QByteArray>{"a", "a/b", "a/b/c"}));
  QMap<QByteArray, Attrix::Node*> again;
  EXPECT_EQ(Wendrel::findOrCreateNode({"a", "b", "c"}, &empty, &again), deepest);
  EXPECT_TRUE(again.isEmpty());
  // With no steps to take the start node itself is the result, and the map may be left out.
  EXPECT_EQ(Wendrel::findOrCreateNode({}, &empty), &empty);
  // x exists but is a float, so there is nothing to descend into: the result is null, and x is not
  // replaced.
  EXPECT_EQ(Wendrel::findOrCreateNode({"x", "b"}, &root), nullptr);
  EXPECT_TRUE(log.contains("findOrCreateNode # 'x'' is not a node!"));
}

TEST(EngineTables, PatternsAndListeners)
{
  struct Case
  {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
    {"a/*/c", "a/b/c", true}, {"a/*/c", "a/b/d/c", false}, {"a/**", "a/b", true}, {"a/**", "a/b/c", true},
    {"a/**", "a", false},     {"a/**", "a/", false},       {"a.b", "axb", false}, {"***", "a/b", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Wendrel::RemoteNode::makeRegExp(c.pattern).indexIn(c.path) >= 0, c.matches) << c.pattern << " " << c.path;

  Wendrel::RemoteNode node;
  auto* color1 = new Attrix::AttributeT<float>();
  auto* color2 = new Attrix::AttributeT<float>();
  node.addDeepAttribute("items/one/color", color1);
  node.addDeepAttribute("items/two/color", color2);
  // Settles the additions before a listener exists, so the first reports below come from
  // registering it and not from the adding.
  node.update();
  QList<Attrix::Attribute*> first;
  QList<Attrix::Attribute*> second;
  node.onChangeImpl(Wendrel::RemoteNode::makeRegExp("items/*/color"), [&](Attrix::Attribute* a) { first << a; });
  node.update();
  // A new listener also hears of attributes that were there before it, at the next update.
  EXPECT_EQ(first, (QList<Attrix::Attribute*>{color1, color2}));
  first.clear();
  *color1 = 1.0f;
  *color1 = 2.0f;
  node.update();
  // Two changes between updates give one call; the listener gets the attribute, not each change.
  EXPECT_EQ(first, QList<Attrix::Attribute*>{color1});
  first.clear();
  // A second listener over the same attributes: both run for them at the
  // next update, the first one first; a new attribute arms both.
  node.onChangeImpl(Wendrel::RemoteNode::makeRegExp("items/**"), [&](Attrix::Attribute* a) {
    // "items/**" also matches the nodes' "id" attributes; keep the colours.
    if (dynamic_cast<Attrix::AttributeT<float>*>(a))
      second << a;
  });
  auto* color3 = new Attrix::AttributeT<float>();
  node.addDeepAttribute("items/three/color", color3);
  node.update();
  // The order is that of adding, not of names: by name, "three" would come before "two".
  EXPECT_EQ(first, (QList<Attrix::Attribute*>{color1, color2, color3}));
  EXPECT_EQ(second, (QList<Attrix::Attribute*>{color1, color2, color3}));
  // Added and removed before an update: nobody hears of it.
  first.clear();
  auto* gone = new Attrix::AttributeT<float>();
  node.addDeepAttribute("items/four/color", gone);
  // Deleted while its report is still waiting. A listener called at the update would be handed a
  // dangling pointer.
  delete gone;
  node.update();
  EXPECT_TRUE(first.isEmpty());
  // Refusals of addDeepAttribute.
  TestSupport::LogCapture log;
  // A refused attribute stays the caller's.
  auto absolute = std::make_unique<Attrix::AttributeT<float>>();
  auto deeper = std::make_unique<Attrix::AttributeT<float>>();
  EXPECT_FALSE(node.addDeepAttribute("/abs", absolute.get()));
  EXPECT_FALSE(node.addDeepAttribute("x", nullptr));
  // The step "color" is a float and cannot hold children, so no path can lead through it.
  EXPECT_FALSE(node.addDeepAttribute("items/one/color/deeper", deeper.get()));
  EXPECT_TRUE(log.contains("An attribute already exists on the path where a node is expected"));
}

// The dump reads the indexes under the storage's lock while another thread
// adds records (the thread checker build sees any unguarded access).
TEST(EngineTables, DumpWhileRecordsAreAdded)
{
  Wendrel::RemoteNode node;
  Wendrel::AttributeStorage storage(node);
  std::atomic<bool> done{false};
  std::thread adder([&] {
    for (int i = 0; i < 300; ++i)
      storage.create("p" + QByteArray::number(i));
    // Set after the last record, so the loop below keeps dumping for as long as records are being
    // added.
    done = true;
  });
  int dumps = 0;
  // The test comes after the dump, so there is one dump even if the adder has finished before the
  // loop starts.
  do
  {
    storage.debugDumpText();
    ++dumps;
  } while (!done);
  // Joined before the count, and before the storage the thread uses goes out of scope.
  adder.join();
  // One line for each record: 300 newlines mean that no record was lost and none was listed twice
  // in place of another line.
  EXPECT_EQ(storage.debugDumpText().count(QByteArrayLiteral("\n")), 300);
  EXPECT_GE(dumps, 1);
}
