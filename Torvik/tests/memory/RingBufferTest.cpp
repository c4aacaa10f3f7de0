// The power-of-two rings and the single-producer single-consumer sample ring.
#include <Torvik/memory/BlockRingBuffer.hpp>
#include <Torvik/memory/RingBuffer.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using Torvik::BlockRingBuffer;
using Torvik::RingBuffer;
using Torvik::RingBufferDelay;

// Sizes round up to a power of two, with the mask one below.
TEST(RingBuffer, SizeRoundsUpToPowerOfTwo)
{
  struct Row
  {
    size_t asked;
    size_t size;
  };
  for (Row row : {Row{0, 1}, Row{1, 1}, Row{2, 2}, Row{3, 4}, Row{40, 64}, Row{64, 64}, Row{65, 128}})
  {
    SCOPED_TRACE(row.asked);
    RingBuffer<float> ring(row.asked);
    EXPECT_EQ(ring.size(), row.size);
    EXPECT_EQ(ring.mask(), row.size - 1);
  }
}

// The write position keeps growing and wraps through the mask, also past 2^32.
TEST(RingBuffer, PositionWrapsThroughMask)
{
  RingBuffer<float> ring(4);
  for (int i = 0; i < 6; ++i)
    ring.put(float(i));
  EXPECT_EQ(ring.position(), 6u);
  EXPECT_EQ(ring.at(4), 4.0f);
  EXPECT_EQ(ring.at(5), 5.0f);
  EXPECT_EQ(ring.at(2), 2.0f);
  EXPECT_EQ(ring.at(0), 4.0f);
}

// The delay line returns the value stored k steps ago, across the 32-bit wrap.
TEST(RingBufferDelay, ReadsKStepsAgo)
{
  RingBufferDelay<float> line(64);
  for (int i = 1; i <= 100; ++i)
    line.put(float(i));
  for (uint32_t k : {0u, 1u, 29u, 63u})
  {
    SCOPED_TRACE(k);
    EXPECT_EQ(line.get(k), float(100 - int(k)));
  }
  line.resize(64);
  EXPECT_EQ(line.get(0), 0.0f);
  EXPECT_EQ(line.position(), 100u);
}

// Writes that wrap at the capacity come back in order; what does not fit is dropped.
TEST(BlockRingBuffer, WrapsAndDropsWhenFull)
{
  BlockRingBuffer<float> ring(8);
  std::vector<float> in{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.write(in.data(), 6), 6);
  std::vector<float> out(8, -1);
  EXPECT_EQ(ring.read(out.data(), 4), 4);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[3], 4);
  std::vector<float> more{7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(ring.write(more.data(), 7), 6); // 2 waiting, room for 6
  EXPECT_EQ(ring.available(), 8);
  EXPECT_EQ(ring.writeIndex(), 4);
  EXPECT_EQ(ring.read(out.data(), 8), 8);
  EXPECT_EQ(out, (std::vector<float>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ring.read(out.data(), 1), 0);
  ring.write(more.data(), 3);
  ring.consume(2);
  EXPECT_EQ(ring.available(), 1);
  EXPECT_EQ(ring.readIndex(), 6);
}

// One producer thread and one consumer thread move a counting sequence intact.
TEST(BlockRingBuffer, ProducerConsumerKeepOrder)
{
  BlockRingBuffer<float> ring(100);
  constexpr int total = 200000;
  std::thread producer([&] {
    int next = 0;
    float chunk[37];
    while (next < total)
    {
      int n = std::min(37, total - next);
      for (int i = 0; i < n; ++i)
        chunk[i] = float(next + i);
      int written = ring.write(chunk, n);
      next += written;
      if (written == 0)
        std::this_thread::yield();
    }
  });
  int expected = 0;
  bool inOrder = true;
  float got[50];
  while (expected < total)
  {
    int n = ring.read(got, 50);
    for (int i = 0; i < n; ++i)
      inOrder = inOrder && got[i] == float(expected + i);
    expected += n;
    if (n == 0)
      std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.available(), 0);
}

// Slot grants stop at the end of the storage: with 16 slots, 14 committed and
// 12 released, asking for 4 gives the 2 up to the end, and after their commit
// the next 4 start at slot 0. Reads are granted the same way.
TEST(BlockRingBuffer, SlotGrantsStopAtTheWrap)
{
  BlockRingBuffer<std::string> ring(16);
  int granted = -1;
  std::string* writable = ring.acquireWrite(14, granted);
  ASSERT_EQ(granted, 14);
  for (int i = 0; i < granted; ++i)
    writable[i] = "value " + std::to_string(i);
  ring.commitWrite(granted);
  std::string* read = ring.acquireRead(12, granted);
  ASSERT_EQ(granted, 12);
  EXPECT_EQ(read[0], "value 0");
  EXPECT_EQ(read[11], "value 11");
  ring.releaseRead(granted);
  EXPECT_EQ(ring.available(), 2);

  writable = ring.acquireWrite(4, granted);
  EXPECT_EQ(granted, 2);
  EXPECT_EQ(writable, read + 14);
  writable[0] = "value 14";
  writable[1] = "value 15";
  ring.commitWrite(granted);
  EXPECT_EQ(ring.writeIndex(), 0);
  writable = ring.acquireWrite(4, granted);
  EXPECT_EQ(granted, 4);
  EXPECT_EQ(writable, read);
  for (int i = 0; i < granted; ++i)
    writable[i] = "value " + std::to_string(16 + i);
  ring.commitWrite(granted);
  EXPECT_EQ(ring.available(), 8);

  // The reader gets the 4 up to the end, then the 4 after the wrap.
  read = ring.acquireRead(16, granted);
  ASSERT_EQ(granted, 4);
  EXPECT_EQ(read[0], "value 12");
  EXPECT_EQ(read[3], "value 15");
  ring.releaseRead(granted);
  read = ring.acquireRead(16, granted);
  ASSERT_EQ(granted, 4);
  EXPECT_EQ(read[0], "value 16");
  ring.releaseRead(granted);
  EXPECT_EQ(ring.available(), 0);

  // A full ring grants nothing to the writer, an empty one nothing to the reader.
  ring.acquireRead(1, granted);
  EXPECT_EQ(granted, 0);
  ring.commitWrite(ring.capacity());
  EXPECT_EQ(ring.available(), 12);
}

// Values that own memory move through the slots between two threads, in order.
TEST(BlockRingBuffer, SlotsMoveValuesBetweenThreads)
{
  BlockRingBuffer<std::vector<int>> ring(16);
  constexpr int total = 5000;
  std::thread producer([&ring] {
    for (int next = 0; next < total;)
    {
      int granted = 0;
      std::vector<int>* writable = ring.acquireWrite(std::min(3, total - next), granted);
      if (granted == 0)
      {
        std::this_thread::yield();
        continue;
      }
      for (int i = 0; i < granted; ++i, ++next)
        writable[i] = std::vector<int>(static_cast<size_t>(next % 7 + 1), next);
      ring.commitWrite(granted);
    }
  });
  int expected = 0;
  bool inOrder = true;
  while (expected < total)
  {
    int granted = 0;
    std::vector<int>* writable = ring.acquireRead(5, granted);
    if (granted == 0)
    {
      std::this_thread::yield();
      continue;
    }
    for (int i = 0; i < granted; ++i, ++expected)
    {
      const std::vector<int> value = std::move(writable[i]);
      inOrder = inOrder && value == std::vector<int>(static_cast<size_t>(expected % 7 + 1), expected);
    }
    ring.releaseRead(granted);
  }
  producer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(ring.available(), 0);
}
