// SymbolRegistryTest.cpp - numbering, definitions from a peer, refused
// definitions, and numbers that stay stable and are never reused.
#include "support/TraceTestSupport.hpp"

#include <Torvik/formats/SymbolRegistry.hpp>

#include <QtCore/QByteArray>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <vector>

using namespace Torvik;

TEST(SymbolRegistryTest, NewRegistryHoldsTheEmptyName)
{
  SymbolRegistry registry;
  EXPECT_EQ(registry.lookup(QByteArray()), 1u);
  EXPECT_EQ(registry.lookup(1), QByteArray());
  EXPECT_EQ(registry.lookup(2), QByteArray());
  EXPECT_EQ(registry.lookup(0), QByteArray());
  EXPECT_EQ(registry.lookup(QByteArray("x")), 0u);
}

TEST(SymbolRegistryTest, LookupOrDefineNumbersNamesInOrder)
{
  SymbolRegistry registry;
  EXPECT_EQ(registry.lookupOrDefine("a"), 2u);
  EXPECT_EQ(registry.lookupOrDefine("b"), 3u);
  EXPECT_EQ(registry.lookupOrDefine("a"), 2u);
  EXPECT_EQ(registry.lookup(3), "b");
  EXPECT_EQ(registry.lookupOriginal(3), "b");

  EXPECT_EQ(registry.lookupOrDefine("c", "C-original"), 4u);
  EXPECT_EQ(registry.lookup(4), "c");
  EXPECT_EQ(registry.lookupOriginal(4), "C-original");
  EXPECT_EQ(registry.lookupOriginal(99), QByteArray());
}

TEST(SymbolRegistryTest, RefusesReservedAndTakenNumbers)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  SymbolRegistry registry;
  EXPECT_FALSE(registry.define("c", 0));
  EXPECT_TRUE(registry.define("d", 5));
  EXPECT_FALSE(registry.define("c", 5));
  EXPECT_EQ(registry.lookup(5), "d");
  EXPECT_EQ(registry.lookup(QByteArray("c")), 0u);
  EXPECT_EQ(capture.texts(),
            (QStringList{"SymbolRegistry::define # Trying to assign symbol 0 to name c. Symbol 0 is reserved.",
                         "SymbolRegistry::define # Trying to define symbol 5 to c, but it already is assigned to d "}));
  for (const auto& message : capture.messages())
    EXPECT_EQ(message.severity, Trace::ERROR);
}

// A second number for a known name leads to the name, but the name keeps its number.
TEST(SymbolRegistryTest, SecondNumberForKnownName)
{
  SymbolRegistry registry;
  EXPECT_EQ(registry.lookupOrDefine("a"), 2u);
  EXPECT_TRUE(registry.define("a", "alias", 9));
  EXPECT_EQ(registry.lookup(9), "a");
  EXPECT_EQ(registry.lookupOriginal(9), "alias");
  EXPECT_EQ(registry.lookup(QByteArray("a")), 2u);
}

// Filled by a peer with 1..n in any order, automatic numbers continue at n + 1.
TEST(SymbolRegistryTest, AutomaticNumbersContinueAfterPeerDefinitions)
{
  SymbolRegistry registry;
  for (uint32_t number : {4u, 2u, 6u, 3u, 5u})
    EXPECT_TRUE(registry.define(QByteArray("peer") + QByteArray::number(number), number));
  EXPECT_EQ(registry.lookupOrDefine("mine"), 7u);
}

// Gaps left by `define`: an automatic number never takes one that is in use,
// so every number keeps the name it was first given.
TEST(SymbolRegistryTest, AutomaticNumbersSkipNumbersInUse)
{
  SymbolRegistry registry;
  EXPECT_TRUE(registry.define("five", 5));
  EXPECT_EQ(registry.lookupOrDefine("x"), 3u);
  EXPECT_EQ(registry.lookupOrDefine("y"), 4u);
  EXPECT_EQ(registry.lookupOrDefine("z"), 6u);
  EXPECT_EQ(registry.lookup(5), "five");
  EXPECT_EQ(registry.lookup(QByteArray("five")), 5u);
  EXPECT_EQ(registry.lookupOrDefine("w"), 7u);
}

// Threads numbering overlapping names at once: each name gets one number,
// numbers are distinct, and they stay as they were.
TEST(SymbolRegistryTest, ConcurrentNumberingIsStable)
{
  SymbolRegistry registry;
  constexpr int threadCount = 8;
  constexpr int names = 400;
  std::vector<std::map<QByteArray, uint32_t>> seen(threadCount);
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t)
  {
    threads.emplace_back([&, t] {
      for (int i = 0; i < names; ++i)
      {
        const QByteArray name = "name" + QByteArray::number((i * (t + 1)) % names);
        seen[t][name] = registry.lookupOrDefine(name);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();

  std::set<uint32_t> numbers;
  for (int i = 0; i < names; ++i)
  {
    const QByteArray name = "name" + QByteArray::number(i);
    const uint32_t number = registry.lookup(name);
    ASSERT_NE(number, 0u);
    EXPECT_TRUE(numbers.insert(number).second) << number;
    EXPECT_EQ(registry.lookup(number), name);
    for (const auto& map : seen)
    {
      auto it = map.find(name);
      if (it != map.end())
      {
        EXPECT_EQ(it->second, number);
      }
    }
  }
  EXPECT_EQ(*numbers.begin(), 2u);
  EXPECT_EQ(*numbers.rbegin(), (uint32_t)names + 1);
}
