// Sliced events between two remote nodes in one process: the sending node's
// outgoing events are handed to the receiving node as the peer's events, as
// a bundle controller would hand them over.
#include <Wendrel/RemoteNode.hpp>
#include <Wendrel/SessionSettings.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/SymbolRegistry.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace
{
  /// Records the events delivered to it locally.
  class Sink : public Attrix::Node
  {
  public:
    using Attrix::Node::Node;
    void eventProcess(const QByteArray& name, Torvik::BinaryData& data) override
    {
      delivered.push_back({name, QByteArray(data.data(), int(data.total()))});
    }
    std::vector<std::pair<QByteArray, QByteArray>> delivered;
  };

  struct Wire
  {
    QByteArray name;
    Torvik::BinaryData payload;
  };

  /// A sending node whose outgoing events are collected, and a receiving
  /// node with a sink under "sink".
  struct Pair
  {
    Pair()
    {
      sink = new Sink(&receiver, "sink");
      sender.addEventListener([this](const Wendrel::RemoteNode::Event& event) {
        Wire wire;
        wire.name = sender.symbolRegistry().lookup(event.symbol);
        wire.payload = event.payload;
        wire.payload.setPos(0);
        sent.push_back(wire);
      });
    }
    void deliver(size_t i, long source = 0)
    {
      Torvik::BinaryData copy = sent.at(i).payload;
      copy.setPos(0);
      receiver.handleRemoteEvent(sent.at(i).name, copy, source);
    }
    Wendrel::RemoteNode sender;
    Wendrel::RemoteNode receiver;
    Sink* sink = nullptr;
    std::vector<Wire> sent;
  };

  Torvik::BinaryData bytes(const QByteArray& content)
  {
    Torvik::BinaryData data;
    data.ensure(size_t(content.size()));
    if (!content.isEmpty())
      memcpy(data.data(), content.constData(), size_t(content.size()));
    data.setTotal(unsigned(content.size()));
    return data;
  }

  Torvik::BinaryData begin(int32_t id, const QByteArray& name, int32_t sliceSize, int64_t total)
  {
    Torvik::BinaryData data;
    data.writeInt32(id);
    data.writeString(name);
    data.writeInt32(sliceSize);
    data.writeInt64(total);
    data.setPos(0);
    return data;
  }

  Torvik::BinaryData slice(int32_t id, int32_t index, const QByteArray& content)
  {
    Torvik::BinaryData data;
    data.writeInt32(id);
    data.writeInt32(index);
    data.writeBlob(content.constData(), content.size());
    data.setPos(0);
    return data;
  }
}

TEST(SlicedEvents, SlicesOnTheWireAndDeliveryAfterTheLast)
{
  struct Case
  {
    QByteArray content;
    std::vector<int> sliceSizes;
  } cases[] = {
    {"0123456789", {4, 4, 2}},
    {"abcdefgh", {4, 4}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.content.constData());
    Pair pair;
    Torvik::BinaryData payload = bytes(c.content);
    pair.sender.eventProcessSlice("sink/big", payload, 4);
    ASSERT_EQ(pair.sent.size(), c.sliceSizes.size() + 1);
    EXPECT_EQ(pair.sent[0].name, QByteArray("event-slice-begin"));
    Torvik::BinaryData head = pair.sent[0].payload;
    head.readInt32();
    QByteArray name;
    EXPECT_TRUE(head.readString(name));
    EXPECT_EQ(name, QByteArray("sink/big"));
    EXPECT_EQ(head.readInt32(), 4);
    bool ok = false;
    EXPECT_EQ(head.readInt64(&ok), int64_t(c.content.size()));
    EXPECT_TRUE(ok);
    for (size_t i = 0; i < c.sliceSizes.size(); ++i)
    {
      Torvik::BinaryData one = pair.sent[i + 1].payload;
      EXPECT_EQ(pair.sent[i + 1].name, QByteArray("event-slice"));
      one.readInt32();
      EXPECT_EQ(one.readInt32(), int(i));
      std::vector<uint8_t> blob;
      EXPECT_TRUE(one.readBlob(blob));
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(blob.data()), int(blob.size())),
                c.content.mid(int(i) * 4, c.sliceSizes[i]));
    }
    for (size_t i = 0; i < pair.sent.size(); ++i)
    {
      EXPECT_TRUE(pair.sink->delivered.empty());
      pair.deliver(i);
    }
    ASSERT_EQ(pair.sink->delivered.size(), 1u);
    EXPECT_EQ(pair.sink->delivered[0].first, QByteArray("big"));
    EXPECT_EQ(pair.sink->delivered[0].second, c.content);
    EXPECT_EQ(pair.receiver.openSlicedEvents(0), 0);
    // The record is gone: a late copy is unknown.
    TestSupport::LogCapture log;
    pair.deliver(1);
    EXPECT_TRUE(log.contains("Unknown event-slice"));
    EXPECT_EQ(pair.sink->delivered.size(), 1u);
  }
}

TEST(SlicedEvents, EmptyPayloadUnslicedAndIdsCountAcrossNodes)
{
  Pair first;
  Pair second;
  Torvik::BinaryData ten = bytes("0123456789");
  first.sender.eventProcessSlice("sink/a", ten, 4);
  Torvik::BinaryData empty;
  second.sender.eventProcessSlice("sink/b", empty, 4);
  ASSERT_EQ(second.sent.size(), 1u);
  EXPECT_EQ(second.sent[0].name, QByteArray("sink/b"));
  second.deliver(0);
  ASSERT_EQ(second.sink->delivered.size(), 1u);
  EXPECT_EQ(second.sink->delivered[0].second, QByteArray());
  Torvik::BinaryData again = bytes("xy");
  second.sender.eventProcessSlice("sink/c", again, 4);
  Torvik::BinaryData a = first.sent[0].payload;
  Torvik::BinaryData c = second.sent[1].payload;
  // The empty payload used no id; the next node's id follows the first's.
  EXPECT_EQ(c.readInt32(), a.readInt32() + 1);
}

TEST(SlicedEvents, AnyOrderAfterTheBeginAndLostBeforeIt)
{
  Pair pair;
  Torvik::BinaryData ten = bytes("0123456789");
  pair.sender.eventProcessSlice("sink/big", ten, 4);
  pair.deliver(0);
  pair.deliver(3);
  pair.deliver(1);
  EXPECT_TRUE(pair.sink->delivered.empty());
  pair.deliver(2);
  ASSERT_EQ(pair.sink->delivered.size(), 1u);
  EXPECT_EQ(pair.sink->delivered[0].second, QByteArray("0123456789"));

  Pair early;
  Torvik::BinaryData other = bytes("abcdefghij");
  early.sender.eventProcessSlice("sink/big", other, 4);
  TestSupport::LogCapture log;
  early.deliver(1);
  EXPECT_TRUE(log.contains("Unknown event-slice"));
  early.deliver(0);
  early.deliver(2);
  early.deliver(3);
  EXPECT_TRUE(early.sink->delivered.empty());
  EXPECT_EQ(early.receiver.openSlicedEvents(0), 1);
}

TEST(SlicedEvents, SourcesApartAndBadIndexes)
{
  Wendrel::RemoteNode receiver;
  auto* sink = new Sink(&receiver, "sink");
  Torvik::BinaryData b1 = begin(7, "sink/one", 4, 6);
  Torvik::BinaryData b2 = begin(7, "sink/two", 4, 6);
  receiver.handleRemoteEvent("event-slice-begin", b1, 1);
  receiver.handleRemoteEvent("event-slice-begin", b2, 2);
  EXPECT_EQ(receiver.openSlicedEvents(1), 1);
  EXPECT_EQ(receiver.openSlicedEvents(2), 1);
  TestSupport::LogCapture log;
  for (int index : {2, -1})
  {
    Torvik::BinaryData bad = slice(7, index, "zz");
    receiver.handleRemoteEvent("event-slice", bad, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("Bad slice (idx %1)").arg(index)));
  }
  struct Step
  {
    long source;
    int index;
    QByteArray content;
  } steps[] = {{2, 1, "wo"}, {1, 0, "1234"}, {2, 0, "abcd"}, {1, 1, "56"}};
  for (const Step& step : steps)
  {
    Torvik::BinaryData one = slice(7, step.index, step.content);
    receiver.handleRemoteEvent("event-slice", one, step.source);
  }
  ASSERT_EQ(sink->delivered.size(), 2u);
  EXPECT_EQ(sink->delivered[0], std::make_pair(QByteArray("two"), QByteArray("abcdwo")));
  EXPECT_EQ(sink->delivered[1], std::make_pair(QByteArray("one"), QByteArray("123456")));

  // A slice of the wrong length is not counted.
  Torvik::BinaryData b3 = begin(8, "sink/three", 4, 10);
  receiver.handleRemoteEvent("event-slice-begin", b3, 0);
  Torvik::BinaryData bad3 = slice(8, 3, "zz");
  receiver.handleRemoteEvent("event-slice", bad3, 0);
  EXPECT_TRUE(log.contains("Bad slice (idx 3)"));
  for (auto [index, content] : {std::pair{0, QByteArray("0123")}, {1, "456"}, {2, "89"}})
  {
    Torvik::BinaryData one = slice(8, index, content);
    receiver.handleRemoteEvent("event-slice", one, 0);
  }
  EXPECT_EQ(sink->delivered.size(), 2u);
  Torvik::BinaryData fixed = slice(8, 1, "4567");
  receiver.handleRemoteEvent("event-slice", fixed, 0);
  ASSERT_EQ(sink->delivered.size(), 3u);
  EXPECT_EQ(sink->delivered[2].second, QByteArray("0123456789"));
}

TEST(SlicedEvents, RefusedBeginEvents)
{
  Wendrel::SessionSettings::setMaxSlicedEventBytes(1024);
  Wendrel::SessionSettings::setMaxOpenSlicedEvents(2);
  Wendrel::RemoteNode receiver;
  struct Case
  {
    int32_t sliceSize;
    int64_t total;
  } refused[] = {{0, 10}, {-4, 10}, {4, -1}, {4, 1025}, {4, 2147483647}, {4, int64_t(1) << 40}};
  for (const Case& c : refused)
  {
    SCOPED_TRACE(c.total);
    TestSupport::LogCapture log;
    Torvik::BinaryData b = begin(1, "sink/x", c.sliceSize, c.total);
    receiver.handleRemoteEvent("event-slice-begin", b, 0);
    EXPECT_TRUE(log.contains("Refused event-slice-begin 1"));
    EXPECT_EQ(receiver.openSlicedEvents(0), 0);
  }
  // The open events of one source are bounded in number and in bytes.
  TestSupport::LogCapture log;
  Torvik::BinaryData b1 = begin(1, "sink/x", 1, 600);
  Torvik::BinaryData b2 = begin(2, "sink/x", 1, 500);
  Torvik::BinaryData b3 = begin(3, "sink/x", 1, 400);
  Torvik::BinaryData b4 = begin(4, "sink/x", 1, 10);
  receiver.handleRemoteEvent("event-slice-begin", b1, 0);
  receiver.handleRemoteEvent("event-slice-begin", b2, 0);
  EXPECT_TRUE(log.contains("Refused event-slice-begin 2"));
  receiver.handleRemoteEvent("event-slice-begin", b3, 0);
  receiver.handleRemoteEvent("event-slice-begin", b4, 0);
  EXPECT_TRUE(log.contains("Refused event-slice-begin 4"));
  EXPECT_EQ(receiver.openSlicedEvents(0), 2);
  // Another source has its own bound.
  b4.setPos(0);
  receiver.handleRemoteEvent("event-slice-begin", b4, 5);
  EXPECT_EQ(receiver.openSlicedEvents(5), 1);
  Wendrel::SessionSettings::setMaxSlicedEventBytes(64 * 1024 * 1024);
  Wendrel::SessionSettings::setMaxOpenSlicedEvents(64);
}
