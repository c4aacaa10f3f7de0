// The DSP network offline: routing, processing order, buffers, ids, removal,
// control messages, the graph dump and output taps.
#include "AuvrenTestSupport.hpp"

#include <Auvren/OutputTap.hpp>
#include <Auvren/OutputTapDispatcher.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <cstdio>

using namespace AuvrenTest;
using Auvren::DSPNetwork;

namespace
{
  std::vector<std::tuple<int, int>> mappingsOf(const Auvren::ModuleOutCollect& collector, const QByteArray& id)
  {
    std::vector<std::tuple<int, int>> result;
    for (const auto& m : collector.mappings())
      if (m.moduleId == id)
        result.emplace_back(m.sourceChannel, m.targetChannel);
    return result;
  }
}

// A source at or below full scale reaches its mapped channels unchanged, 29 samples late.
TEST(DSPNetwork, SourceReachesChannelsBitExactTwentyNineLate)
{
  OfflineNetwork net(2);
  auto source = std::make_shared<ToneSource>("tone", 2);
  net.add(source);
  net.cycle(8);
  bool exact = true;
  for (uint64_t f = 0; f < 8 * 128; ++f)
    for (int c = 0; c < 2; ++c)
    {
      const float expected = f < 29 ? 0.0f : tone(c, f - 29);
      exact = exact && net.at(f, c) == expected;
    }
  EXPECT_TRUE(exact);
  EXPECT_TRUE(net.guardIntact());
}

// How a source's outputs are spread over the collector's channels.
TEST(DSPNetwork, RoutesOutputsToCollectorChannels)
{
  struct Row
  {
    const char* name;
    int outputs;
    int channels;
    int target;
    std::vector<std::tuple<int, int>> mappings;
  };
  const Row rows[] = {
    {"2 outputs on 6 channels", 2, 6, -1, {{0, 0}, {1, 1}, {0, 2}, {1, 3}, {0, 4}, {1, 5}}},
    {"target 4", 2, 2, 4, {{0, 4}, {1, 5}}},
    {"mono on 2", 1, 2, -1, {{0, 0}, {0, 1}}},
    {"6 on 2", 6, 2, -1, {{0, 0}, {1, 1}}},
    {"no outputs", 0, 2, -1, {}},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    OfflineNetwork net(row.channels);
    net.add(std::make_shared<ToneSource>("src", row.outputs), row.target);
    net.cycle(2);
    EXPECT_EQ(mappingsOf(*net.network->collect(), "src"), row.mappings);
    EXPECT_EQ(net.network->findItem("outcollect")->m_inputs.size(), row.mappings.size());
    EXPECT_TRUE(net.guardIntact());
    // Mapped channels carry the source; targets outside the frame write nothing.
    for (const auto& [s, t] : row.mappings)
    {
      if (t < row.channels)
      {
        EXPECT_EQ(net.at(200, t), tone(s, 200 - 29));
      }
    }
    if (row.target >= row.channels)
    {
      EXPECT_EQ(net.at(200, 0), 0.0f);
    }
  }
}

// Items queued A then B run B, A, collector; the dump lists them in that order.
TEST(DSPNetwork, NewItemsRunBeforeEarlierOnesAndDumpListsTheGraph)
{
  TestSupport::LogCapture log;
  OfflineNetwork net(2);
  std::vector<QByteArray> order;
  auto a = std::make_shared<ToneSource>("A", 1);
  auto b = std::make_shared<ToneSource>("B", 2);
  a->order = b->order = &order;
  net.add(a);
  net.add(b);
  net.cycle();
  EXPECT_EQ(order, (std::vector<QByteArray>{"B", "A"}));
  EXPECT_EQ(net.network->itemCount(), 3u);
  FILE* elsewhere = std::tmpfile();
  net.network->dumpInfo(elsewhere);
  net.cycle();
  net.network->flushAudioThreadWork();
  std::fclose(elsewhere);
  QStringList items;
  for (const QString& text : log.texts(Torvik::Trace::INFO))
    if (text.contains("DSP ITEM"))
      items << text.section(' ', 0, 3, QString::SectionSkipEmpty);
  EXPECT_EQ(items, (QStringList{"DSP ITEM [0] B", "DSP ITEM [1] A", "DSP ITEM [2] outcollect"}));
  EXPECT_EQ(log.texts(Torvik::Trace::INFO).filter("OUTPUT PTR").size(), 3);
  EXPECT_EQ(log.texts(Torvik::Trace::INFO).filter("INPUT PTR").size(), 4);
}

// A buffer freed by a removed item is handed to the next output; no new buffer is made.
TEST(DSPNetwork, ReusesFreedBuffer)
{
  OfflineNetwork net(2);
  auto a = std::make_shared<ToneSource>("A", 1);
  net.add(a);
  net.cycle();
  float* used = net.network->findItem("A")->m_outs.at(0);
  DSPNetwork::markDone(a);
  net.cycle();
  EXPECT_FALSE(net.network->findItem("A"));
  net.add(std::make_shared<ToneSource>("B", 1));
  net.cycle();
  EXPECT_EQ(net.network->findItem("B")->m_outs.at(0), used);
}

// A module's placement through its life: absent, pending with its item's
// wishes, compiled with its outputs, and absent again once it has left.
TEST(DSPNetwork, PlacementFollowsTheModule)
{
  OfflineNetwork net(6);
  using Placement = DSPNetwork::Placement;
  auto a = std::make_shared<ToneSource>("A", 3);
  EXPECT_EQ(net.network->placement(a).state, Placement::Absent);
  net.add(a, 2, false);
  Placement where = net.network->placement(a);
  EXPECT_EQ(where.state, Placement::Pending);
  EXPECT_EQ(where.targetChannel, 2);
  EXPECT_FALSE(where.usePanner);
  EXPECT_EQ(where.outputs, 0);
  net.cycle();
  where = net.network->placement(a);
  EXPECT_EQ(where.state, Placement::Compiled);
  EXPECT_EQ(where.targetChannel, 2);
  EXPECT_FALSE(where.usePanner);
  EXPECT_EQ(where.outputs, 3);
  // Another module of the same id is not this one.
  EXPECT_EQ(net.network->placement(std::make_shared<ToneSource>("A", 3)).state, Placement::Absent);
  DSPNetwork::markDone(a);
  EXPECT_EQ(net.network->placement(a).state, Placement::Compiled);
  net.cycle();
  EXPECT_EQ(net.network->placement(a).state, Placement::Absent);
  EXPECT_EQ(net.network->placement(nullptr).state, Placement::Absent);
}

// Clashing and empty ids become the module's address, then address-0001.
TEST(DSPNetwork, MakesIdsUnique)
{
  OfflineNetwork net(2);
  auto first = std::make_shared<ToneSource>("x", 1);
  auto second = std::make_shared<ToneSource>("x", 1);
  auto unnamed = std::make_shared<ToneSource>("", 1);
  net.add(first);
  net.cycle();
  net.add(second);
  net.add(unnamed);
  net.cycle();
  char text[64];
  std::snprintf(text, sizeof(text), "%p", static_cast<void*>(second.get()));
  EXPECT_EQ(first->id(), QByteArray("x"));
  EXPECT_EQ(second->id(), QByteArray(text));
  std::snprintf(text, sizeof(text), "%p", static_cast<void*>(unnamed.get()));
  EXPECT_EQ(unnamed->id(), QByteArray(text));
  // The same module queued again clashes with its own address text.
  net.add(unnamed);
  net.cycle();
  EXPECT_EQ(unnamed->id(), QByteArray(text) + "-0001");
}

// markDone on a pending module drops it unseen; on a compiled one it runs that
// cycle, is stopped once, and is destroyed on the housekeeping thread.
TEST(DSPNetwork, MarkDonePendingAndCompiled)
{
  OfflineNetwork net(2);
  auto pending = std::make_shared<ToneSource>("p", 1);
  net.add(pending);
  DSPNetwork::markDone(pending);
  net.cycle();
  EXPECT_EQ(pending->prepares + pending->processes + pending->stops, 0);

  std::atomic<bool> destroyed{false};
  std::thread::id destroyedOn;
  auto compiled = std::make_shared<ToneSource>("c", 1);
  compiled->destroyedFlag = &destroyed;
  compiled->destroyedOn = &destroyedOn;
  ToneSource* raw = compiled.get();
  net.add(compiled);
  net.cycle();
  DSPNetwork::markDone(compiled);
  DSPNetwork::markDone(compiled);
  net.cycle();
  EXPECT_EQ(raw->processes.load(), 2);
  EXPECT_EQ(raw->stops, 1);
  EXPECT_TRUE(mappingsOf(*net.network->collect(), "c").empty());
  // While the network still holds the module, the last reference goes on
  // the housekeeping thread; once it has let go, the test's own is the last.
  const bool networkHolds = compiled.use_count() > 1;
  compiled.reset();
  ASSERT_TRUE(TestSupport::waitUntil([&] { return destroyed.load(); }));
  if (networkHolds)
  {
    EXPECT_NE(destroyedOn, std::this_thread::get_id());
  }
  net.cycle();
  EXPECT_EQ(net.network->itemCount(), 1u);
}

// Control messages: order within a batch, collector commands, bare ids, target lengths.
TEST(DSPNetwork, DeliversControlMessages)
{
  TestSupport::LogCapture log;
  OfflineNetwork net(2);
  auto m = std::make_shared<ToneSource>("m", 1);
  net.add(m);
  net.cycle();
  Torvik::BinaryData batch;
  batch.writeString("m/text1");
  batch.writeString("one");
  batch.writeString("m/text2");
  batch.writeString("two");
  batch.writeString("m");
  const QByteArray address509(509, 'a');
  batch.writeString("m/" + address509);
  batch.writeString("m/" + QByteArray(510, 'b'));
  batch.writeString("outcollect/removemapping");
  batch.writeString("m");
  batch.writeInt32(0);
  batch.writeInt32(1);
  batch.writeString("nobody/x");
  net.network->send(batch);
  net.cycle();
  net.network->flushAudioThreadWork();
  EXPECT_EQ(m->events, (std::vector<QByteArray>{"text1:one", "text2:two", "", address509}));
  EXPECT_EQ(mappingsOf(*net.network->collect(), "m"), (std::vector<std::tuple<int, int>>{{0, 0}}));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "DSPNetwork::checkNewControl # Could not read string at"));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "DSPNetwork::deliverControl # No module \"nobody\""));
  // Nothing queued since: nothing delivered.
  m->events.clear();
  net.cycle();
  EXPECT_TRUE(m->events.empty());
}

// A crafted dump request carries no pointer the audio thread could write through.
TEST(DSPNetwork, DumpRequestWithPointerGoesToLog)
{
  TestSupport::LogCapture log;
  OfflineNetwork net(2);
  Torvik::BinaryData hostile;
  hostile.writeString("/self/dump_info");
  hostile.writeInt64(int64_t(0x41414141deadbeefLL));
  net.network->send(hostile);
  net.cycle();
  net.network->flushAudioThreadWork();
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "DSP ITEM [0] outcollect"));
}

// Mappings to channels outside the frame, and a forced count above the
// loop's channels, never write past the block.
TEST(DSPNetwork, OutOfRangeTargetsAndForcedCountStayInBuffer)
{
  ::setenv("AUVREN_FORCE_CHANNELS", "64", 1);
  {
    OfflineNetwork net(2);
    // Output 1 of a source aimed at channel 1 lands on channel 2, outside the frame.
    auto m = std::make_shared<ToneSource>("m", 2);
    net.add(m, 1);
    net.cycle();
    // Mappings sent by a control sender have no inputs behind them.
    Torvik::BinaryData batch;
    for (int target : {2, 1000, -5, 1 << 30})
    {
      batch.writeString("outcollect/newmapping");
      batch.writeString("m");
      batch.writeInt32(0);
      batch.writeInt32(target);
    }
    net.network->send(batch);
    net.cycle(3);
    EXPECT_EQ(net.network->collect()->channels(), 2u);
    EXPECT_TRUE(net.guardIntact());
    EXPECT_GT(net.network->collect()->skippedTargets(), 0u);
    EXPECT_EQ(net.at(300, 1), tone(0, 300 - 29));
    EXPECT_EQ(net.at(300, 0), 0.0f);
  }
  ::unsetenv("AUVREN_FORCE_CHANNELS");
}

namespace
{
  class RecordingTap : public Auvren::OutputTap
  {
  public:
    void processOutput(const float* const* channels, int count, int frames, int rate) override
    {
      std::vector<float> block;
      for (int c = 0; c < count; ++c)
        block.insert(block.end(), channels[c], channels[c] + frames);
      blocks.push_back(block);
      lastRate = rate;
    }
    std::vector<std::vector<float>> blocks;
    int lastRate = 0;
  };
}

// Taps get the exact planar block; nothing after `remove`; a tap added twice is called twice.
TEST(DSPNetwork, TapsGetPlanarBlockUntilRemoved)
{
  OfflineNetwork net(2);
  net.add(std::make_shared<ToneSource>("t", 2));
  auto tap = std::make_shared<RecordingTap>();
  net.network->addOutputTap(tap);
  net.cycle(2);
  ASSERT_EQ(tap->blocks.size(), 2u);
  std::vector<float> planar;
  for (int c = 0; c < 2; ++c)
    for (int k = 0; k < 128; ++k)
      planar.push_back(net.out[size_t(k) * 2 + size_t(c)]);
  EXPECT_EQ(tap->blocks.back(), planar);
  EXPECT_EQ(tap->lastRate, 44100);
  net.network->addOutputTap(tap);
  net.cycle();
  EXPECT_EQ(tap->blocks.size(), 4u);
  net.network->removeOutputTap(tap);
  net.cycle(2);
  EXPECT_EQ(tap->blocks.size(), 4u);
}

// Blocks wider than the reserved room are dropped and counted.
TEST(OutputTapDispatcher, DropsBlocksThatDoNotFit)
{
  Auvren::OutputTapDispatcher taps;
  auto tap = std::make_shared<RecordingTap>();
  taps.add(tap);
  std::vector<float> block(24 * 1024, 0.5f);
  taps.dispatch(block.data(), 20, 128, 44100);
  EXPECT_EQ(taps.droppedBlocks(), 1u);
  taps.dispatch(block.data(), 16, 1024, 44100);
  EXPECT_EQ(tap->blocks.size(), 1u);
  taps.reserve(24);
  taps.dispatch(block.data(), 24, 1024, 44100);
  EXPECT_EQ(tap->blocks.size(), 2u);
  EXPECT_EQ(taps.droppedBlocks(), 1u);
}
