// Packing messages into frames, sending within a budget, acknowledgements,
// round-trip bins and reassembly.
#include "BriskoTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>

#include <Brisko/BufferedStream.hpp>
#include <Brisko/PerformanceLogRow.hpp>
#include <Brisko/ReadPacketBufferQIO.hpp>
#include <Brisko/TransportStatistics.hpp>
#include <Brisko/WireProtocol.hpp>
#include <Brisko/WritePacketBufferQIO.hpp>

#include <QtCore/QBuffer>

#include <atomic>
#include <initializer_list>
#include <vector>

#include <gtest/gtest.h>

using namespace Brisko;
using BriskoTest::words;

namespace
{
  constexpr int MAX = 100;

  /// Sends everything queued and returns the bytes written.
  QByteArray sendAll(WritePacketBufferQIO& buffer, TransportStatistics& stats, Torvik::TimeStamp now = {})
  {
    BufferedStream out;
    buffer.writePackets(out, 1 << 30, now, stats);
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    EXPECT_TRUE(out.flush(device));
    return device.data();
  }

  QByteArray packetFrame(unsigned stream, unsigned sequence, unsigned end, const QByteArray& payload)
  {
    return words({stream, sequence, end, unsigned(payload.size())}) + payload;
  }
}

// Frame limit: a message of exactly the payload room fills one frame; one byte
// more spills into a second frame.
TEST(PacketBufferTest, PackingAtTheFrameLimit)
{
  TransportStatistics stats;
  {
    WritePacketBufferQIO buffer(2);
    const QByteArray message(MAX - 8, 'a');
    buffer.addData(message, MAX);
    EXPECT_EQ(buffer.pendingBytes(), MAX);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(2, 0, 1, message));
  }
  {
    WritePacketBufferQIO buffer(2);
    const QByteArray message(MAX - 7, 'b');
    buffer.addData(message, MAX);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(2, 0, 0, message.left(MAX - 8)) + packetFrame(2, 1, 1, "b"));
  }
  {
    // A message of exactly the room left joins the newest frame; the next
    // one that does not fit closes it and starts a new frame.
    WritePacketBufferQIO buffer(1);
    buffer.addData(QByteArray(40, 'x'), MAX);
    buffer.addData(QByteArray(52, 'y'), MAX);
    buffer.addData("z", MAX);
    EXPECT_EQ(sendAll(buffer, stats),
              packetFrame(1, 0, 1, QByteArray(40, 'x') + QByteArray(52, 'y')) + packetFrame(1, 1, 1, "z"));
  }
  {
    // A message longer than two payloads, behind a small one.
    WritePacketBufferQIO buffer(0);
    buffer.addData("hi", MAX);
    const QByteArray big(200, 'q');
    buffer.addData(big, MAX);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(0, 0, 1, "hi") + packetFrame(0, 1, 0, big.left(92)) +
                                        packetFrame(0, 2, 0, big.mid(92, 92)) + packetFrame(0, 3, 1, big.mid(184)));
  }
  {
    // After the first frame was sent, a new message opens a new frame.
    WritePacketBufferQIO buffer(4);
    buffer.addData("a", MAX);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(4, 0, 1, "a"));
    buffer.addData("b", MAX);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(4, 1, 1, "b"));
  }
  {
    // An empty message on an empty queue still opens (and sends) a frame.
    WritePacketBufferQIO buffer(5);
    buffer.addData(QByteArray(), MAX);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(5, 0, 0, QByteArray()));
  }
}

// Sequence numbers wrap from 65535 to 0; resends repeat bytes and numbers.
TEST(PacketBufferTest, SequenceWrapAndResend)
{
  TransportStatistics stats;
  WritePacketBufferQIO buffer(7);
  for (int i = 0; i < 65536; ++i)
  {
    buffer.addData("m", MAX);
    BufferedStream out;
    buffer.writePackets(out, MAX, Torvik::TimeStamp(), stats);
    buffer.processReply(AckEntry{7, uint16_t(i)}, Torvik::TimeStamp());
  }
  EXPECT_EQ(buffer.framesInFlight(), 0);
  buffer.addData("wrapped", MAX);
  buffer.addData(QByteArray(MAX, 'w'), MAX);
  const QByteArray first = sendAll(buffer, stats);
  EXPECT_EQ(first.left(8), words({7, 0, 1, 7}));
  EXPECT_EQ(buffer.framesInFlight(), 3);
  EXPECT_EQ(buffer.unacknowledgedBytes(), first.size());

  BufferedStream out;
  const uint64_t sentBefore = stats.packetsSent;
  buffer.resendAll(out, Torvik::TimeStamp(), stats);
  QBuffer device;
  device.open(QIODevice::WriteOnly);
  ASSERT_TRUE(out.flush(device));
  EXPECT_EQ(device.data(), first);
  EXPECT_EQ(stats.packetsSent, sentBefore + 3);
  EXPECT_EQ(buffer.framesInFlight(), 3);
}

// Acknowledgements: an unknown sequence is logged and changes nothing; a
// settled frame goes to the free pool and is reused.
TEST(PacketBufferTest, Acknowledgements)
{
  TestSupport::LogCapture log;
  TransportStatistics stats;
  WritePacketBufferQIO buffer(3);
  buffer.addData("one", MAX);
  sendAll(buffer, stats, Torvik::TimeStamp());
  buffer.processReply(AckEntry{3, 9}, Torvik::TimeStamp());
  EXPECT_TRUE(
    log.texts(Torvik::Trace::ERROR).contains("WritePacketBufferQIO::processReply # Unknown reply packet index 9"));
  EXPECT_EQ(buffer.framesInFlight(), 1);

  // 0.7 s round trip lands in the last bin.
  buffer.processReply(AckEntry{3, 0}, Torvik::TimeStamp(Torvik::TimeStamp::FRACTIONS_PER_SECOND * 7 / 10));
  EXPECT_EQ(buffer.framesInFlight(), 0);
  EXPECT_EQ(buffer.freeFrames(), 1);
  EXPECT_EQ(buffer.roundTrips().bins[299], 1u);
  EXPECT_EQ(buffer.roundTrips().count, 1u);
  buffer.addData("two", MAX);
  EXPECT_EQ(buffer.freeFrames(), 0);
}

// After a burst the free pool keeps two frames for reuse, not one per frame
// the burst had in flight: an idle stream holds no more than a steady one.
TEST(PacketBufferTest, BurstLeavesTwoFreeFrames)
{
  TransportStatistics stats;
  WritePacketBufferQIO buffer(4);
  for (int i = 0; i < 6; ++i)
  {
    buffer.addData("burst", MAX);
    sendAll(buffer, stats, Torvik::TimeStamp());
  }
  EXPECT_EQ(buffer.framesInFlight(), 6);
  for (uint16_t sequence = 0; sequence < 6; ++sequence)
    buffer.processReply(AckEntry{4, sequence}, Torvik::TimeStamp());
  EXPECT_EQ(buffer.framesInFlight(), 0);
  EXPECT_EQ(buffer.freeFrames(), 2);
  buffer.addData("again", MAX);
  EXPECT_EQ(buffer.freeFrames(), 1);
}

// A buffer that never carried data answers every question as an empty one
// and makes no state for it (a connection has sixteen, most of them unused);
// its first message makes the state and sends what a fresh buffer sends.
TEST(PacketBufferTest, UnusedBufferHoldsNoState)
{
  TestSupport::LogCapture log;
  TransportStatistics stats;
  std::atomic<int64_t> queued{0};
  std::atomic<uint32_t> streams{0};
  int inFlight = 0;
  WritePacketBufferQIO buffer(6);
  buffer.reset(6);
  buffer.setCounters(&queued, &streams, &inFlight);
  buffer.prefetch();
  EXPECT_EQ(sendAll(buffer, stats), QByteArray());
  BufferedStream out;
  buffer.resendAll(out, Torvik::TimeStamp(), stats);
  EXPECT_EQ(out.bufferedBytes(), 0u);
  buffer.processReply(AckEntry{6, 0}, Torvik::TimeStamp());
  EXPECT_TRUE(
    log.texts(Torvik::Trace::ERROR).contains("WritePacketBufferQIO::processReply # Unknown reply packet index 0"));
  PerformanceLogRow row;
  buffer.takePerformanceValues(row, 0);
  EXPECT_EQ(row.values, QVector<float>(7, 0.0f));
  EXPECT_EQ(buffer.roundTrips().count, 0u);
  EXPECT_EQ(buffer.framesInFlight(), 0);
  EXPECT_EQ(buffer.freeFrames(), 0);
  EXPECT_EQ(buffer.lastSend(), Torvik::TimeStamp());
  EXPECT_TRUE(buffer.preventStarvation());
  buffer.setPreventStarvation(false);
  EXPECT_FALSE(buffer.preventStarvation());
  buffer.reset(6);
  EXPECT_TRUE(buffer.preventStarvation());
  EXPECT_EQ(stats.packetsSent, 0u);
  EXPECT_FALSE(buffer.hasStateForTest());

  buffer.addData("first", MAX);
  EXPECT_TRUE(buffer.hasStateForTest());
  EXPECT_EQ(queued.load(), 8 + 5);
  EXPECT_EQ(streams.load(), 1u << 6);
  EXPECT_EQ(sendAll(buffer, stats), packetFrame(6, 0, 1, "first"));
  EXPECT_EQ(inFlight, 8 + 5);
  buffer.setCounters(nullptr, nullptr, nullptr);
  EXPECT_EQ(inFlight, 0);

  // Received frames are counted in the state too.
  WritePacketBufferQIO receiving(7);
  receiving.countReceived(10);
  EXPECT_TRUE(receiving.hasStateForTest());
  PerformanceLogRow received;
  receiving.takePerformanceValues(received, 0);
  EXPECT_EQ(received.values, QVector<float>({0, 0, 0, 0, 0, 1, 10}));
}

// The round trips read back as the 300-bin histogram that the same samples
// give, each in its 2 ms bin and the slowest in the last; a reset empties it.
TEST(PacketBufferTest, RoundTripHistogram)
{
  const int64_t perMs = Torvik::TimeStamp::FRACTIONS_PER_SECOND / 1000;
  // Milliseconds of each sample: bins 0, 0, 1, 7, 8, 298, 299 and (beyond)
  // 299; the lowest bins are kept apart from the rest, 7 and 8 on either side.
  const int64_t samples[] = {0, 1, 3, 15, 16, 597, 599, 5000};
  TransportStatistics stats;
  WritePacketBufferQIO buffer(2);
  WritePacketBufferQIO::Histogram expected;
  uint16_t sequence = 0;
  for (int64_t ms : samples)
  {
    buffer.addData("x", MAX);
    sendAll(buffer, stats, Torvik::TimeStamp());
    buffer.processReply(AckEntry{2, sequence++}, Torvik::TimeStamp(ms * perMs + perMs / 2));
    expected.add(size_t(std::min<int64_t>((ms * perMs + perMs / 2) / (2 * perMs), 299)));
  }
  const WritePacketBufferQIO::Histogram got = buffer.roundTrips();
  EXPECT_EQ(got.count, 8u);
  EXPECT_EQ(got.bins, expected.bins);
  EXPECT_EQ(got.bins[0], 2u);
  EXPECT_EQ(got.bins[7], 1u);
  EXPECT_EQ(got.bins[8], 1u);
  EXPECT_EQ(got.bins[299], 2u);
  buffer.reset(2);
  EXPECT_EQ(buffer.roundTrips().count, 0u);
  EXPECT_EQ(buffer.roundTrips().bins, WritePacketBufferQIO::Histogram().bins);
}

// Acknowledgements settle the frames they name in any order, with more
// frames in flight than a reader that keeps up has: the rest stay in flight
// in their send order, byte for byte, and the bytes in flight follow.
TEST(PacketBufferTest, AcknowledgementsInAnyOrder)
{
  TransportStatistics stats;
  WritePacketBufferQIO buffer(3);
  std::vector<QByteArray> frames;
  for (int i = 0; i < 6; ++i)
  {
    const QByteArray message(i + 1, char('a' + i));
    buffer.addData(message, MAX);
    frames.push_back(sendAll(buffer, stats));
    ASSERT_EQ(frames.back(), packetFrame(3, unsigned(i), 1, message));
  }
  const auto inFlight = [&](std::initializer_list<int> sequences) {
    QByteArray bytes;
    int size = 0;
    for (int sequence : sequences)
    {
      bytes += frames[size_t(sequence)];
      size += int(frames[size_t(sequence)].size());
    }
    BufferedStream out;
    buffer.resendAll(out, Torvik::TimeStamp(), stats);
    QBuffer device;
    device.open(QIODevice::WriteOnly);
    EXPECT_TRUE(out.flush(device));
    EXPECT_EQ(device.data(), bytes);
    EXPECT_EQ(buffer.framesInFlight(), int(sequences.size()));
    EXPECT_EQ(buffer.unacknowledgedBytes(), size);
  };
  // The second (among the oldest), the newest, the oldest, then one in the
  // middle; a settled one is unknown afterwards.
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 1}, Torvik::TimeStamp()));
  inFlight({0, 2, 3, 4, 5});
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 5}, Torvik::TimeStamp()));
  inFlight({0, 2, 3, 4});
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 0}, Torvik::TimeStamp()));
  inFlight({2, 3, 4});
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 3}, Torvik::TimeStamp()));
  inFlight({2, 4});
  EXPECT_FALSE(buffer.settleReply(AckEntry{3, 3}, Torvik::TimeStamp()));
  inFlight({2, 4});
  // A frame sent now goes behind those still in flight.
  buffer.addData("late", MAX);
  frames.push_back(sendAll(buffer, stats));
  EXPECT_EQ(frames.back(), packetFrame(3, 6, 1, "late"));
  inFlight({2, 4, 6});
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 2}, Torvik::TimeStamp()));
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 6}, Torvik::TimeStamp()));
  EXPECT_TRUE(buffer.settleReply(AckEntry{3, 4}, Torvik::TimeStamp()));
  inFlight({});
  EXPECT_EQ(buffer.freeFrames(), 2);
  EXPECT_EQ(buffer.roundTrips().count, 7u);
}

// A frame that grew for a large message goes back to the pool at its inline
// size: the frames reused after it carry small and large messages alike
// byte for byte.
TEST(PacketBufferTest, GrownFramesReusedAfterAcknowledgement)
{
  constexpr int LARGE = 2000;
  TransportStatistics stats;
  WritePacketBufferQIO buffer(9);
  QByteArray big(1500, '\0');
  for (int i = 0; i < big.size(); ++i)
    big[i] = char(i * 13);
  const QByteArray messages[] = {big, "small", big.left(300), "x"};
  uint16_t sequence = 0;
  for (const QByteArray& message : messages)
  {
    SCOPED_TRACE(message.size());
    buffer.addData(message, LARGE);
    EXPECT_EQ(sendAll(buffer, stats), packetFrame(9, sequence, 1, message));
    buffer.processReply(AckEntry{9, sequence++}, Torvik::TimeStamp());
    EXPECT_EQ(buffer.freeFrames(), 1);
  }
}

// Buffers that share counters: the queued bytes sum them, the stream set
// holds exactly the streams with bytes queued, and the in-flight count
// follows sends, acknowledgements, resets and a change of counters.
TEST(PacketBufferTest, SharedCountersFollowEveryBuffer)
{
  TransportStatistics stats;
  std::atomic<int64_t> queued{0};
  std::atomic<uint32_t> streams{0};
  int inFlight = 0;
  WritePacketBufferQIO three(3), five(5);
  three.setCounters(&queued, &streams, &inFlight);
  five.addData("before", MAX); // queued before it was counted
  five.setCounters(&queued, &streams, &inFlight);
  EXPECT_EQ(queued.load(), 8 + 6);
  EXPECT_EQ(streams.load(), 1u << 5);

  three.addData("abc", MAX);
  EXPECT_EQ(queued.load(), 2 * 8 + 6 + 3);
  EXPECT_EQ(streams.load(), (1u << 3) | (1u << 5));

  sendAll(three, stats);
  EXPECT_EQ(streams.load(), 1u << 5);
  EXPECT_EQ(queued.load(), 8 + 6);
  EXPECT_EQ(inFlight, 8 + 3);
  sendAll(five, stats);
  EXPECT_EQ(streams.load(), 0u);
  EXPECT_EQ(queued.load(), 0);
  EXPECT_EQ(inFlight, 2 * 8 + 3 + 6);

  three.processReply(AckEntry{3, 0}, Torvik::TimeStamp());
  EXPECT_EQ(inFlight, 8 + 6);
  // An unknown sequence settles nothing.
  EXPECT_FALSE(five.settleReply(AckEntry{5, 4}, Torvik::TimeStamp()));
  EXPECT_EQ(inFlight, 8 + 6);

  five.addData("again", MAX);
  EXPECT_EQ(streams.load(), 1u << 5);
  five.reset(5);
  EXPECT_EQ(streams.load(), 0u);
  EXPECT_EQ(queued.load(), 0);
  EXPECT_EQ(inFlight, 0);

  three.addData("left", MAX);
  sendAll(three, stats);
  three.addData("queued", MAX);
  three.setCounters(nullptr, nullptr, nullptr);
  EXPECT_EQ(streams.load(), 0u);
  EXPECT_EQ(queued.load(), 0);
  EXPECT_EQ(inFlight, 0);
}

// Whatever frames a message opens or joins, the pending bytes and the shared
// count follow exactly the bytes a round then writes (headers of every new
// frame included), and the stream's bit goes when they are sent.
TEST(PacketBufferTest, PendingBytesFollowTheFramesAMessageFills)
{
  struct Row
  {
    const char* name;
    std::vector<int> messages;
    int frames;
  };
  const std::vector<Row> rows = {
    {"one small message", {5}, 1},
    {"an empty message", {0}, 1},
    {"exactly one payload", {MAX - 8}, 1},
    {"one byte past a payload", {MAX - 7}, 2},
    {"three payloads and a bit", {3 * (MAX - 8) + 1}, 4},
    {"a small one joined, then one that spills", {40, 52, 1}, 2},
    {"behind a small one, longer than two payloads", {10, 2 * (MAX - 8) + 5}, 4},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TransportStatistics stats;
    std::atomic<int64_t> queued{0};
    std::atomic<uint32_t> streams{0};
    int inFlight = 0;
    WritePacketBufferQIO buffer(4);
    buffer.setCounters(&queued, &streams, &inFlight);
    for (int length : row.messages)
    {
      const int before = buffer.pendingBytes();
      buffer.addData(QByteArray(length, 'm'), MAX);
      EXPECT_GE(buffer.pendingBytes(), before + length);
      EXPECT_EQ(queued.load(), buffer.pendingBytes());
      EXPECT_EQ(streams.load(), 1u << 4);
    }
    const int pending = buffer.pendingBytes();
    const QByteArray written = sendAll(buffer, stats);
    EXPECT_EQ(written.size(), pending);
    EXPECT_EQ(int(stats.packetsSent), row.frames);
    EXPECT_EQ(buffer.pendingBytes(), 0);
    EXPECT_EQ(queued.load(), 0);
    EXPECT_EQ(streams.load(), 0u);
    EXPECT_EQ(inFlight, pending);
    buffer.setCounters(nullptr, nullptr, nullptr);
  }
}

// A round writes frames while the sum stays below the budget (so one frame
// may cross it).
TEST(PacketBufferTest, BudgetedSend)
{
  TransportStatistics stats;
  WritePacketBufferQIO buffer(0);
  for (int i = 0; i < 5; ++i)
    buffer.addData(QByteArray(MAX - 8, 'c'), MAX);
  BufferedStream out;
  EXPECT_EQ(buffer.writePackets(out, 150, Torvik::TimeStamp(), stats), 200);
  EXPECT_EQ(buffer.pendingBytes(), 300);
  EXPECT_EQ(stats.packetsSent, 2u);
  EXPECT_EQ(stats.bytesSent, 200u);
}

TEST(PacketBufferTest, PerformanceValues)
{
  struct Row
  {
    const char* name;
    std::vector<std::pair<int, unsigned>> bins;
    float lowest, median, highest;
  };
  const Row rows[] = {
    {"no samples", {}, 0, 0, 0},
    {"only bin 0", {{0, 3}}, 598, 0, 0},
    {"spread", {{2, 1}, {5, 2}, {10, 1}}, 4, 10, 20},
    {"single sample", {{7, 1}}, 14, 0, 14},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    WritePacketBufferQIO buffer(0);
    TransportStatistics stats;
    buffer.addData("x", MAX);
    sendAll(buffer, stats, Torvik::TimeStamp());
    // Feed round trips by acknowledging frames sent at time 0 at chosen times.
    uint16_t seq = 0;
    buffer.processReply(AckEntry{0, seq++}, Torvik::TimeStamp()); // one sample in bin 0 ...
    PerformanceLogRow reset;
    buffer.takePerformanceValues(reset, 0); // ... cleared again with the counters
    for (auto [bin, n] : row.bins)
    {
      for (unsigned i = 0; i < n; ++i)
      {
        buffer.addData("x", MAX);
        sendAll(buffer, stats, Torvik::TimeStamp());
        const int64_t ticks = int64_t((bin * 2 + 1) * Torvik::TimeStamp::FRACTIONS_PER_SECOND / 1000);
        buffer.processReply(AckEntry{0, seq++}, Torvik::TimeStamp(ticks));
      }
    }
    buffer.countReceived(10);
    PerformanceLogRow out;
    out.values.fill(0.0f, 7);
    buffer.takePerformanceValues(out, 0);
    EXPECT_EQ(out.values[0], row.lowest);
    EXPECT_EQ(out.values[1], row.median);
    EXPECT_EQ(out.values[2], row.highest);
    EXPECT_EQ(out.values[5], 1.0f);
    EXPECT_EQ(out.values[6], 10.0f);
  }
}

TEST(ReadPacketBufferTest, Reassembly)
{
  BriskoTest::RecordingReceiver r;
  ReadPacketBufferQIO buffer;
  FrameHeader more{6, 0, 0, 0};
  FrameHeader end{6, 0, 1, 0};
  EXPECT_EQ(buffer.receiveData(&r, end, "whole"), ReadPacketBufferQIO::RESULT_OK);
  buffer.receiveData(&r, more, "par");
  buffer.receiveData(&r, more, "t-");
  EXPECT_EQ(r.count(), 1u);
  buffer.receiveData(&r, end, "end");
  ASSERT_EQ(r.count(), 2u);
  EXPECT_EQ(r.deliveries()[0].bytes, QByteArray("whole"));
  EXPECT_EQ(r.deliveries()[1].bytes, QByteArray("part-end"));
  EXPECT_EQ(r.deliveries()[1].stream, 6);
  EXPECT_EQ(buffer.fill(), 0);

  TestSupport::LogCapture log;
  buffer.receiveData(nullptr, end, "lost");
  EXPECT_TRUE(
    log.texts(Torvik::Trace::ERROR).contains("ReadPacketBufferQIO::receiveData # Null received for stream 6"));
}

// A message whose frames add up beyond the limit is refused before it grows
// the buffer; up to the limit it is delivered.
TEST(ReadPacketBufferTest, MessageSizeLimit)
{
  BriskoTest::RecordingReceiver r;
  ReadPacketBufferQIO buffer;
  buffer.setMessageSizeLimit(10);
  FrameHeader more{1, 0, 0, 0};
  FrameHeader end{1, 0, 1, 0};
  EXPECT_EQ(buffer.receiveData(&r, more, "12345"), ReadPacketBufferQIO::RESULT_OK);
  EXPECT_EQ(buffer.receiveData(&r, end, "67890"), ReadPacketBufferQIO::RESULT_OK);
  EXPECT_EQ(r.bytesOn(1), QByteArray("1234567890"));
  EXPECT_EQ(buffer.receiveData(&r, more, "123456"), ReadPacketBufferQIO::RESULT_OK);
  EXPECT_EQ(buffer.receiveData(&r, more, "78901"), ReadPacketBufferQIO::RESULT_MESSAGE_TOO_LARGE);
  EXPECT_EQ(buffer.fill(), 6);
  EXPECT_EQ(r.count(), 1u);
}
