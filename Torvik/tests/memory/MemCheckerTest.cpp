// MemCheckerTest.cpp - recorded allocations, bad frees and the singleton's lifetime.
#include "support/TraceTestSupport.hpp"

#include <Torvik/memory/MemChecker.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace Torvik;

namespace
{
  // Builds the text that the tests compare whole with the captured log, so its wording must match
  // the checker's message exactly; %p writes the address without reading the block.
  QString badFreeMessage(void* ptr)
  {
    char text[160];
    std::snprintf(text, sizeof(text), "Tried to free invalid pointer %p! (maybe tried to zorvfree a normal malloc?)",
                  ptr);
    return QString::fromUtf8(text);
  }
}

TEST(MemCheckerTest, CountsLiveAllocations)
{
  MemChecker checker;
  void* first = checker.malloc(100);
  void* second = checker.malloc(50);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The total counts the bytes asked for, 100 + 50, without any allocator overhead.
  EXPECT_EQ(checker.allocated(), 150u);
  EXPECT_EQ(checker.allocationCount(), 2u);

  checker.free(first);
  EXPECT_EQ(checker.allocated(), 50u);
  EXPECT_EQ(checker.allocationCount(), 1u);
  // Freeing null must leave the records alone: one block of 50 bytes is still counted until the
  // next line.
  checker.free(nullptr);
  checker.free(second);
  EXPECT_EQ(checker.allocated(), 0u);
  EXPECT_EQ(checker.allocationCount(), 0u);
  checker.printAllocations();
}

// A block of the plain allocator is freed and logged once; with the flag
// cleared nothing is logged.
TEST(MemCheckerTest, FreeOfPlainBlockIsLogged)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  MemChecker checker;
  void* plain = std::malloc(16);
  checker.free(plain);
  ASSERT_EQ(capture.texts(), QStringList{badFreeMessage(plain)});
  EXPECT_EQ(capture.messages()[0].severity, Trace::ERROR);

  // The capture keeps the earlier message, so a size still at 1 below shows that the second bad
  // free added none.
  checker.setAssertOnFreeErrors(false);
  checker.free(std::malloc(16));
  EXPECT_EQ(capture.texts().size(), 1);
}

// Forgetting the records leaves the blocks; freeing one later is a bad free.
TEST(MemCheckerTest, ClearAllocationsForgetsRecords)
{
  TraceTestSupport::initializeBare();
  TraceTestSupport::Capture capture;
  MemChecker checker;
  void* first = checker.malloc(10);
  void* second = checker.malloc(20);
  checker.clearAllocations();
  EXPECT_EQ(checker.allocated(), 0u);
  EXPECT_EQ(checker.allocationCount(), 0u);
  checker.free(first);
  EXPECT_EQ(capture.texts(), QStringList{badFreeMessage(first)});
  // Cleared first, so that releasing the second forgotten block is not reported as another bad
  // free.
  checker.setAssertOnFreeErrors(false);
  checker.free(second);
}

TEST(MemCheckerTest, ThreadsShareOneChecker)
{
  // Held for the whole test: the records must outlast the threads, whose own holders end with
  // them.
  auto checker = MemChecker::instance();
  // Sized before the threads start, so each one appends to its own inner vector without a lock.
  std::vector<std::vector<void*>> kept(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
  {
    threads.emplace_back([&kept, t] {
      auto shared = MemChecker::instance();
      for (int i = 0; i < 200; ++i)
      {
        void* block = shared->malloc(8);
        // Odd rounds keep their block: 100 per thread, so 4 threads leave 400 blocks of 8 bytes,
        // 3200 in all.
        if (i % 2)
          kept[t].push_back(block);
        else
          shared->free(block);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(checker->allocationCount(), 400u);
  EXPECT_EQ(checker->allocated(), 3200u);
  for (const auto& blocks : kept)
  {
    // These blocks are freed on a different thread from the one that allocated them.
    for (void* block : blocks)
      checker->free(block);
  }
  EXPECT_EQ(checker->allocationCount(), 0u);
}

// The checker ends with its last holder; the next one starts without records.
TEST(MemCheckerTest, SingletonEndsWithLastHolder)
{
  std::weak_ptr<MemChecker> weak;
  void* block = nullptr;
  {
    auto checker = MemChecker::instance();
    // The temporary holder ends with this statement, leaving `checker` as the test's only lasting
    // one.
    EXPECT_EQ(checker, MemChecker::instance());
    EXPECT_EQ(MemChecker::weakInstance().lock(), checker);
    block = checker->malloc(64);
    EXPECT_EQ(checker->allocationCount(), 1u);
    weak = checker;
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(MemChecker::weakInstance().expired());
  auto fresh = MemChecker::instance();
  EXPECT_EQ(fresh->allocationCount(), 0u);
  EXPECT_EQ(fresh->allocated(), 0u);
  // The fresh checker has no record of this block, so it goes straight to the plain allocator.
  std::free(block);
}
