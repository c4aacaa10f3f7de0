// The TUIO writer: feature words and packet sizes, the exact messages of a
// frame, writer to tracker over UDP, the ALIVE budget at 300 fingers, whole
// datagrams above 32767 bytes and frames over an area without size.
#include "NetBridgeTestProvider.hpp"
#include "TuioTestSupport.hpp"

#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/SquareMarkerResults.hpp>
#include <Gestra/touch/TUIOTracker.hpp>
#include <Gestra/touch/TUIOWriter.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace
{
  /// The messages of one datagram as text: the address, then each argument
  /// (strings as they are, numbers in %g form), separated by spaces.
  QStringList writerTestMessages(const std::vector<char>& datagram)
  {
    QStringList out;
    std::function<void(const osc::ReceivedMessage&)> addMessage = [&](const osc::ReceivedMessage& m) {
      QStringList words{m.AddressPattern()};
      for (auto it = m.ArgumentsBegin(); it != m.ArgumentsEnd(); ++it)
      {
        if (it->IsString())
          words << it->AsString();
        else if (it->IsInt32())
          words << QString::number(it->AsInt32());
        else if (it->IsFloat())
          words << QString::asprintf("%g", double(it->AsFloat()));
        else
          words << "?";
      }
      out << words.join(' ');
    };
    std::function<void(const osc::ReceivedBundle&)> addBundle = [&](const osc::ReceivedBundle& b) {
      for (auto it = b.ElementsBegin(); it != b.ElementsEnd(); ++it)
        if (it->IsBundle())
          addBundle(osc::ReceivedBundle(*it));
        else
          addMessage(osc::ReceivedMessage(*it));
    };
    const osc::ReceivedPacket packet(datagram.data(), datagram.size());
    if (packet.IsBundle())
      addBundle(osc::ReceivedBundle(packet));
    else
      addMessage(osc::ReceivedMessage(packet));
    return out;
  }

  Gestra::FingerData writerTestFinger(int id, float x, float y)
  {
    Gestra::FingerData finger;
    finger.id = id;
    finger.handId = -1;
    finger.location = {x, y};
    return finger;
  }

  /// A finger (3) on a hand (4), a square marker (7, code 5) and a pen (9).
  Gestra::SampleData writerTestSample(Geomi::Vector2T<float> at, Geomi::Vector2T<float> penAt)
  {
    Gestra::SampleData sample;
    sample.dt = 0.01f;
    sample.fingers.push_back(writerTestFinger(3, at.x, at.y));
    sample.fingers[0].handId = 4;
    sample.fingers[0].motion = {10, 0};
    Gestra::HandData hand;
    hand.id = 4;
    hand.location = at;
    hand.fingerCount = 1;
    hand.fingerIndices[0] = 0;
    hand.owner = &sample;
    sample.hands.push_back(hand);
    auto squares = std::make_shared<Gestra::SquareMarkerResults>();
    squares->findOrCreate(7).set(squares.get(), at, 1.0f, 5, 7, 1);
    sample.cvResults[Gestra::SquareMarkerResults::typeName] = squares;
    sample.fillMarkerData();
    Gestra::PenData pen;
    pen.id = 9;
    pen.location = penAt;
    sample.pens.push_back(pen);
    return sample;
  }
} // namespace

// Feature words are searched as substrings in a fixed order; "silent"
// cancels "verbose"; without a kind the set is fingers and objects.
TEST(TuioWriterTest, FeatureWordsAndPacketSizes)
{
  struct Row
  {
    const char* words;
    int features;
    bool logged;
  };
  const Row rows[] = {
    {"", 6, false},
    {"hands verbose", 0x11, true},
    {"verbose", 6, false},
    {"fingers silent verbose", 4, false},
    {"verbose silent fingers", 4, false},
    {"objects_as_fingers", 0xE, false},
    {"Fingers", 6, false},
  };
  GestraTest::TestSampleProvider provider;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.words);
    TestSupport::LogCapture log;
    Gestra::TUIOWriter writer(&provider, "127.0.0.1", 3333, row.words, nullptr, 1500);
    EXPECT_EQ(writer.features(), row.features);
    EXPECT_EQ(log.contains(Torvik::Trace::INFO, QString::asprintf("TUIOWriter # feature set is 0x%x", row.features)),
              row.logged);
  }
  const std::pair<int, int> sizes[] = {{0, 65507},   {100, 576},     {575, 576},    {576, 576},
                                       {1500, 1500}, {65507, 65507}, {70000, 65507}};
  for (const auto& [given, kept] : sizes)
  {
    SCOPED_TRACE(given);
    Gestra::TUIOWriter writer(&provider, "127.0.0.1", 3333, "", nullptr, given);
    EXPECT_EQ(writer.maxPacketSize(), kept);
  }
}

// One frame: cursor, object and hand bundles with their exact messages;
// positions normalised to the area (hands without its offset); the next
// frame carries the next frame number.
TEST(TuioWriterTest, FrameMessages)
{
  GestraTest::RawDatagramReceiver receiver;
  GestraTest::TestSampleProvider provider({100, 0, 1100, 1000});
  Gestra::TUIOWriter writer(&provider, "127.0.0.1", receiver.port, "fingers objects hands", nullptr, 1500);
  writer.start();
  provider.commit(writerTestSample({600, 500}, {1100, 1000}));
  EXPECT_EQ(writerTestMessages(receiver.receive()),
            (QStringList{"/tuio/2Dcur alive 3", "/tuio/2Dcur set 3 0.5 0.5 1 0 0", "/tuio/2Dcur fseq 0"}));
  EXPECT_EQ(writerTestMessages(receiver.receive()),
            (QStringList{"/tuio/2Dobj alive 7 9", "/tuio/2Dobj set 7 5 0.5 0.5 1 0 0 0 0 0",
                         "/tuio/2Dobj set 9 -3142370 1 1 0 0 0 0 0 0", "/tuio/2Dobj fseq 0"}));
  EXPECT_EQ(
    writerTestMessages(receiver.receive()),
    (QStringList{"/tuio/_hand alive 4", "/tuio/_hand set 4 0.6 0.5 0 0 0 3 -1 -1 -1 -1", "/tuio/_hand fseq 0"}));
  provider.commit(writerTestSample({600, 500}, {1100, 1000}));
  EXPECT_EQ(writerTestMessages(receiver.receive()).last(), "/tuio/2Dcur fseq 1");
  writer.stop();
}

// Writer to tracker over UDP: fingers arrive as fingers with hands, markers
// as markers with their codes, pens as objects of the pen class; hand
// messages are ignored without a word.
TEST(TuioWriterTest, WriterToTracker)
{
  TestSupport::LogCapture log;
  const int port = Torvik::UDPSocket::randomOpenUDPPort();
  Torvik::ChunkT<Torvik::Variant> config;
  config.set(QStringLiteral("host"), Torvik::Variant("127.0.0.1"));
  config.set(QStringLiteral("port"), Torvik::Variant(port));
  config.set(QStringLiteral("input-resolution"), Torvik::Variant("1000 1000"));
  Gestra::TUIOTracker tracker;
  ASSERT_TRUE(tracker.init(config, nullptr));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return tracker.isListening(); }));

  GestraTest::TestSampleProvider provider({0, 0, 1000, 1000});
  Gestra::TUIOWriter writer(&provider, "127.0.0.1", port, "fingers objects hands", nullptr, 1500);
  writer.start();
  Gestra::SampleData sample;
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    provider.commit(writerTestSample({250, 500}, {100, 900}));
    sample.clear(0);
    tracker.createSample(sample);
    return sample.fingers.size() == 1 && sample.markers.size() == 2;
  }));
  writer.stop();
  EXPECT_EQ(sample.fingers[0].location, (Geomi::Vector2T<float>(250, 500)));
  ASSERT_EQ(sample.hands.size(), 1u);
  EXPECT_EQ(sample.hands[0].id, sample.fingers[0].id + 1);
  EXPECT_EQ(sample.markers[0]->code(), 5u);
  EXPECT_EQ(sample.markers[0]->location, (Geomi::Vector2T<float>(250, 500)));
  EXPECT_EQ(sample.markers[1]->code(), Gestra::MarkerData::penCode);
  EXPECT_NEAR(sample.markers[1]->location.x, 100, 1e-3);
  EXPECT_NEAR(sample.markers[1]->location.y, 900, 1e-3);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
}

// 300 fingers in packets of 1500 bytes: the first cursor bundle's ALIVE
// lists 285 ids, the continuation bundles none, and no datagram exceeds the size.
TEST(TuioWriterTest, AliveBudgetAtThreeHundredFingers)
{
  TestSupport::LogCapture log;
  GestraTest::RawDatagramReceiver receiver;
  GestraTest::TestSampleProvider provider({0, 0, 1000, 1000});
  Gestra::TUIOWriter writer(&provider, "127.0.0.1", receiver.port, "", nullptr, 1500);
  writer.start();
  Gestra::SampleData sample;
  sample.dt = 0.01f;
  for (int k = 0; k < 300; ++k)
    sample.fingers.push_back(writerTestFinger(k, float(k), 500));
  provider.commit(std::move(sample));

  int sets = 0, bundles = 0;
  QStringList first;
  for (;;)
  {
    const std::vector<char> datagram = receiver.receive();
    ASSERT_FALSE(datagram.empty());
    EXPECT_LE(datagram.size(), 1500u);
    const QStringList messages = writerTestMessages(datagram);
    if (messages.first().startsWith("/tuio/2Dobj"))
    {
      EXPECT_EQ(messages, (QStringList{"/tuio/2Dobj alive", "/tuio/2Dobj fseq 0"}));
      break;
    }
    if (bundles++ == 0)
      first = messages;
    else
      EXPECT_FALSE(messages.first().contains("alive")) << "continuation bundles carry no ALIVE";
    EXPECT_EQ(messages.last(), "/tuio/2Dcur fseq 0");
    sets += int(messages.filter("/tuio/2Dcur set ").size());
  }
  writer.stop();
  ASSERT_FALSE(first.isEmpty());
  EXPECT_EQ(first.first().split(' ').size(), 2 + 285);
  EXPECT_TRUE(first.first().endsWith(" 284"));
  EXPECT_EQ(sets, 300);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("not sending all the data!").size(), 1);
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("more than 85%").size(), bundles - 1);
}

// A packet above 32767 bytes leaves as one datagram that parses whole.
TEST(TuioWriterTest, LargePacketIsOneDatagram)
{
  GestraTest::RawDatagramReceiver receiver;
  GestraTest::TestSampleProvider provider({0, 0, 1000, 1000});
  Gestra::TUIOWriter writer(&provider, "127.0.0.1", receiver.port, "fingers", nullptr, 40000);
  writer.start();
  Gestra::SampleData sample;
  sample.dt = 0.01f;
  for (int k = 0; k < 1200; ++k)
    sample.fingers.push_back(writerTestFinger(k, float(k % 1000), 500));
  provider.commit(std::move(sample));
  const std::vector<char> datagram = receiver.receive();
  writer.stop();
  EXPECT_GT(datagram.size(), 32767u);
  EXPECT_LE(datagram.size(), 40000u);
  const QStringList messages = writerTestMessages(datagram);
  EXPECT_TRUE(messages.first().startsWith("/tuio/2Dcur alive 0 1 2"));
  EXPECT_EQ(messages.last(), "/tuio/2Dcur fseq 0");
}

// A frame over an area without width is skipped (logged once) and uses up no
// frame number; the next frame over a real area goes out as frame 0.
TEST(TuioWriterTest, DegenerateAreaSkipsTheFrame)
{
  TestSupport::LogCapture log;
  GestraTest::RawDatagramReceiver receiver;
  GestraTest::TestSampleProvider provider({0, 0, 0, 100});
  Gestra::TUIOWriter writer(&provider, "127.0.0.1", receiver.port, "fingers", nullptr, 1500);
  writer.start();
  Gestra::SampleData first;
  first.dt = 0.01f;
  first.fingers.push_back(writerTestFinger(1, 0, 50));
  provider.commit(std::move(first));
  ASSERT_TRUE(
    TestSupport::waitUntil([&] { return log.contains(Torvik::Trace::WARNING, "has no size: frames are skipped"); }));
  EXPECT_EQ(writer.frameCounter(), 0);
  provider.setTrackingArea({0, 0, 100, 100});
  Gestra::SampleData second;
  second.dt = 0.01f;
  second.fingers.push_back(writerTestFinger(2, 50, 50));
  provider.commit(std::move(second));
  EXPECT_EQ(writerTestMessages(receiver.receive()),
            (QStringList{"/tuio/2Dcur alive 2", "/tuio/2Dcur set 2 0.5 0.5 0 0 0", "/tuio/2Dcur fseq 0"}));
  writer.stop();
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("has no size").size(), 1);
}
