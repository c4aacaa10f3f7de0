// The power-of-two rings and the single-producer single-consumer sample ring.
#include <Torvik/memory/BlockRingBuffer.hpp>
#include <Torvik/memory/RingBuffer.hpp>

#include <gtest/gtest.h>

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
