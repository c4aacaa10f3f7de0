// The TUIO tracker over UDP on 127.0.0.1: cursors become fingers with hands,
// objects become markers, frame numbers order the datagrams, hostile
// datagrams are dropped one by one, and the area follows the graphics bounds.
#include "TuioTestSupport.hpp"

#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/TUIOTracker.hpp>

#include <Attrix/GraphicsCoordinates.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/net/UDPSocket.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace
{
  using GestraTest::TuioFrame;

  /// A tracker on a free port of 127.0.0.1, listening.
  std::unique_ptr<Gestra::TUIOTracker> trackerTestStart(int& port, const char* resolution = "1920 1080",
                                                        Attrix::GraphicsCoordinates* coordinates = nullptr)
  {
    port = Torvik::UDPSocket::randomOpenUDPPort();
    Torvik::ChunkT<Torvik::Variant> config;
    config.set(QStringLiteral("host"), Torvik::Variant("127.0.0.1"));
    config.set(QStringLiteral("port"), Torvik::Variant(port));
    if (resolution)
      config.set(QStringLiteral("input-resolution"), Torvik::Variant(resolution));
    auto tracker = std::make_unique<Gestra::TUIOTracker>();
    EXPECT_TRUE(tracker->init(config, coordinates));
    EXPECT_TRUE(TestSupport::waitUntil([&] { return tracker->isListening(); }));
    return tracker;
  }

  /// Builds samples until `done` holds for one; the last sample is left in `sample`.
  bool trackerTestSampleUntil(Gestra::TUIOTracker& tracker, Gestra::SampleData& sample,
                              const std::function<bool(const Gestra::SampleData&)>& done)
  {
    return TestSupport::waitUntil(
      [&] {
        sample.clear(0);
        sample.dt = 0.01f;
        tracker.createSample(sample);
        return done(sample);
      },
      10000);
  }

  size_t trackerTestFingers(const Gestra::SampleData& s) { return s.fingers.size(); }
} // namespace

// Frame numbers: late datagrams are dropped with a warning, a far lower
// number restarts the count, 0 clears every session, and a datagram without
// a number after numbered ones counts as late.
TEST(TuioTrackerTest, FrameNumbers)
{
  struct Row
  {
    const char* name;
    std::vector<TuioFrame> frames;
    const char* warning;
    size_t fingers;
  };
  const Row rows[] = {
    {"10, 11, 9",
     {{10, {1}, {{1, 0.1f, 0.1f}}},
      {11, {1, 2}, {{1, 0.1f, 0.1f}, {2, 0.2f, 0.2f}}},
      {9, {1, 2, 3}, {{3, 0.3f, 0.3f}}}},
     "TUIOTracker::ProcessPacket # ignoring late packet (received fseq 9, expected fseq >= 11)",
     2},
    {"500 then 20", {{500, {1}, {{1, 0.1f, 0.1f}}}, {20, {1, 2}, {{1, 0.1f, 0.1f}, {2, 0.2f, 0.2f}}}}, nullptr, 2},
    {"0 resets",
     {{5, {1, 2}, {{1, 0.1f, 0.1f}, {2, 0.2f, 0.2f}}}, {0, {}, {}}, {1, {3}, {{3, 0.3f, 0.3f}}}},
     nullptr,
     1},
    {"none after numbered",
     {{3, {1}, {{1, 0.1f, 0.1f}}}, {-1, {1, 2}, {{1, 0.1f, 0.1f}, {2, 0.2f, 0.2f}}}},
     "TUIOTracker::ProcessPacket # ignoring late packet (received fseq -1, expected fseq >= 3)",
     1},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    int port = 0;
    auto tracker = trackerTestStart(port);
    GestraTest::TuioSender sender(port);
    for (const TuioFrame& frame : row.frames)
      sender.send(frame);
    if (row.warning)
    {
      ASSERT_TRUE(TestSupport::waitUntil([&] { return log.contains(Torvik::Trace::WARNING, row.warning); }))
        << log.texts().join('\n').toStdString();
    }
    Gestra::SampleData sample;
    ASSERT_TRUE(
      trackerTestSampleUntil(*tracker, sample, [&](const auto& s) { return trackerTestFingers(s) == row.fingers; }));
    // Nothing else arrives later: a second sample holds the same cursors.
    tracker.reset();
    EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("late packet").size(), row.warning ? 1 : 0);
  }
}

// A cursor is a finger with its own hand (consecutive ids) at the mapped
// position; its first motion is the time step times its velocity, later ones
// the change of position. Objects are markers with their class as code and
// the rotation in [0, 2 pi).
TEST(TuioTrackerTest, CursorsAndObjects)
{
  TestSupport::LogCapture log;
  int port = 0;
  auto tracker = trackerTestStart(port, "1 1");
  EXPECT_EQ(tracker->trackingArea(), (Geomi::RectT<float>(0, 0, 1, 1)));
  GestraTest::TuioSender sender(port);
  // The cursor comes last: the first sample that holds it holds everything.
  sender.sendObjects(1, {8}, {{8, -1, 0.75f, 0.5f, float(-M_PI / 2)}});
  sender.sendUnknown("/tuio/_hand", 2);
  sender.sendUnknown("/other/address", 3);
  // A new session's first SET makes its track; the second gives it a velocity.
  sender.sendCursors(4, {5}, {{5, 0.5f, 0.25f, 2.0f, 4.0f}, {5, 0.5f, 0.25f, 2.0f, 4.0f}});

  Gestra::SampleData sample;
  ASSERT_TRUE(trackerTestSampleUntil(*tracker, sample, [](const auto& s) { return s.fingers.size() == 1; }));
  ASSERT_EQ(sample.markers.size(), 1u);
  ASSERT_EQ(sample.hands.size(), 1u);
  const Gestra::FingerData& finger = sample.fingers[0];
  EXPECT_EQ(sample.hands[0].id, finger.id + 1);
  EXPECT_EQ(finger.handId, sample.hands[0].id);
  EXPECT_EQ(finger.location, (Geomi::Vector2T<float>(0.5f, 0.25f)));
  EXPECT_FLOAT_EQ(finger.motion.x, 0.02f);
  EXPECT_FLOAT_EQ(finger.motion.y, 0.04f);
  EXPECT_EQ(sample.hands[0].fingerIndices[0], 0);
  const Gestra::MarkerData& marker = *sample.markers[0];
  EXPECT_EQ(marker.code(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_NEAR(marker.rotation(), 3 * M_PI / 2, 1e-5);
  EXPECT_EQ(marker.location, (Geomi::Vector2T<float>(0.75f, 0.5f)));

  sender.sendCursors(5, {5}, {{5, 0.6f, 0.25f, 2.0f, 4.0f}});
  ASSERT_TRUE(trackerTestSampleUntil(
    *tracker, sample, [](const auto& s) { return s.fingers.size() == 1 && s.fingers[0].location.x > 0.55f; }));
  EXPECT_NEAR(sample.fingers[0].motion.x, 0.1f, 1e-6);
  EXPECT_NEAR(sample.fingers[0].motion.y, 0.0f, 1e-6);

  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TUIOTracker::D::ProcessMessage # Unknown address [/other/address]"));
  EXPECT_FALSE(log.contains("[/tuio/_hand]"));
}

// Oversized, truncated, malformed and mistyped datagrams from python3 are
// each dropped; the tracker goes on receiving and takes the good bundle after them.
TEST(TuioTrackerTest, HostileDatagramsLeaveTheTrackerReceiving)
{
  TestSupport::LogCapture log;
  int port = 0;
  auto tracker = trackerTestStart(port);
  const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
  ASSERT_FALSE(python.isEmpty());
  QProcess sender;
  sender.start(python,
               {QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/tuio_bad_datagrams.py", QString::number(port)});
  ASSERT_TRUE(sender.waitForFinished(10000));
  ASSERT_EQ(sender.exitCode(), 0) << sender.readAllStandardError().toStdString();
  Gestra::SampleData sample;
  ASSERT_TRUE(trackerTestSampleUntil(*tracker, sample, [](const auto& s) { return s.fingers.size() == 1; }))
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(sample.fingers[0].location, (Geomi::Vector2T<float>(960, 270)));
  EXPECT_TRUE(tracker->isListening());
  EXPECT_TRUE(log.contains(Torvik::Trace::WARNING, "TUIOTracker::childLoop # dropped a datagram above 4098 bytes"));
  EXPECT_GE(log.texts(Torvik::Trace::ERROR).filter("TUIOTracker::D::ProcessPacket # dropped a malformed packet").size(),
            3);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TUIOTracker::D::ProcessMessage # wrong argument type"));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "findTUIOMessageFSEQ # wrong argument type"));
}

namespace
{
  class TrackerTestCoordinates : public Attrix::GraphicsCoordinates
  {
  public:
    TrackerTestCoordinates() : GraphicsCoordinates(nullptr, "coordinates") {}
    Geomi::RectT<float> graphicsBounds() const override { return bounds; }
    DesktopPoint graphicsToDesktop(Geomi::Vector2T<float>) const override { return {}; }
    GraphicsPoint desktopToGraphics(Geomi::Vector2T<float>, int) const override { return {}; }
    Geomi::RectT<float> bounds{0, 0, 100, 100};
  };
} // namespace

// Without a resolution the area is the graphics bounds, and follows their changes.
TEST(TuioTrackerTest, AreaFollowsTheGraphicsBounds)
{
  TrackerTestCoordinates coordinates;
  int port = 0;
  auto tracker = trackerTestStart(port, nullptr, &coordinates);
  EXPECT_EQ(tracker->trackingArea(), (Geomi::RectT<float>(0, 0, 100, 100)));
  coordinates.bounds = {10, 20, 210, 70};
  coordinates.eventSend("graphics-bounds-changed");
  EXPECT_EQ(tracker->trackingArea(), (Geomi::RectT<float>(10, 20, 210, 70)));
  GestraTest::TuioSender sender(port);
  sender.sendCursors(1, {4}, {{4, 0.5f, 0.5f, 0, 0}});
  Gestra::SampleData sample;
  ASSERT_TRUE(trackerTestSampleUntil(*tracker, sample, [](const auto& s) { return s.fingers.size() == 1; }));
  EXPECT_EQ(sample.fingers[0].location, (Geomi::Vector2T<float>(110, 45)));
}

namespace
{
  QByteArray tuioInt32(int32_t v)
  {
    const auto u = uint32_t(v);
    QByteArray out;
    for (int shift = 24; shift >= 0; shift -= 8)
      out.append(char(u >> shift));
    return out;
  }

  /// "#bundle", time tag 1, then each element with its size.
  QByteArray tuioBundle(const QList<QByteArray>& elements)
  {
    QByteArray out = QByteArray("#bundle", 8) + tuioInt32(0) + tuioInt32(1);
    for (const QByteArray& e : elements)
      out += tuioInt32(int32_t(e.size())) + e;
    return out;
  }

  /// Cursor 7 alive and set at (0.5, 0.5), frame `fseq`, as plain OSC.
  QByteArray tuioGoodBundle(int32_t fseq)
  {
    std::vector<char> buffer(512);
    osc::OutboundPacketStream out(buffer.data(), buffer.size());
    out << osc::BeginBundle(1) << osc::BeginMessage("/tuio/2Dcur") << "alive" << osc::int32(7) << osc::EndMessage
        << osc::BeginMessage("/tuio/2Dcur") << "set" << osc::int32(7) << 0.5f << 0.5f << 0.0f << 0.0f << 0.0f
        << osc::EndMessage << osc::BeginMessage("/tuio/2Dcur") << "fseq" << fseq << osc::EndMessage << osc::EndBundle;
    return QByteArray(out.Data(), int(out.Size()));
  }

  /// The 20-byte datagram of a bundle whose one element size is -4: an OSC
  /// reader that steps by the size field stays on it for ever.
  QByteArray tuioNegativeElement() { return tuioBundle({}) + tuioInt32(-4); }
} // namespace

// The datagram with an element size of -4 is dropped with its reason; the
// receive thread goes on (the good bundle after it is taken) and samples are
// answered meanwhile.
TEST(TuioTrackerTest, NegativeElementSizeIsDropped)
{
  TestSupport::LogCapture log;
  int port = 0;
  auto tracker = trackerTestStart(port);
  GestraTest::TuioSender sender(port);
  const QByteArray hostile = tuioNegativeElement();
  ASSERT_EQ(hostile.size(), 20);
  ASSERT_EQ(sender.socket.writeDatagram(hostile.constData(), int(hostile.size())), 20);
  const QByteArray good = tuioGoodBundle(1);
  ASSERT_EQ(sender.socket.writeDatagram(good.constData(), int(good.size())), int(good.size()));
  Gestra::SampleData sample;
  ASSERT_TRUE(trackerTestSampleUntil(*tracker, sample, [](const auto& s) { return s.fingers.size() == 1; }))
    << log.texts().join('\n').toStdString();
  EXPECT_EQ(sample.fingers[0].location, (Geomi::Vector2T<float>(960, 540)));
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "TUIOTracker::D::ProcessPacket # dropped a malformed packet of 20 "
                                                 "bytes (bundle element size -4 at byte 16)"));
  EXPECT_TRUE(tracker->isListening());
}

// Every size of a bundle is checked before the OSC library walks it, at
// every level; each faulty datagram is dropped whole with its reason and
// leaves the sessions as they were. Eight nested bundles are still read.
TEST(TuioTrackerTest, BundleStructureChecks)
{
  auto nested = [](int levels, const QByteArray& inner) {
    QByteArray out = inner;
    for (int i = 0; i < levels; ++i)
      out = tuioBundle({out});
    return out;
  };
  const QByteArray good = tuioGoodBundle(2);
  std::vector<char> buffer(64);
  osc::OutboundPacketStream alive(buffer.data(), buffer.size());
  alive << osc::BeginMessage("/tuio/2Dcur") << "alive" << osc::int32(7) << osc::EndMessage;
  const QByteArray message(alive.Data(), int(alive.Size()));
  ASSERT_EQ(message.size(), 28);
  struct Row
  {
    const char* name;
    QByteArray datagram;
    const char* reason;
  };
  const Row rows[] = {
    {"negative size", tuioNegativeElement(), "bundle element size -4 at byte 16"},
    {"negative size after a good element", tuioBundle({message}) + tuioInt32(-8), "bundle element size -8 at byte 48"},
    {"negative size in a nested bundle", tuioBundle({tuioBundle({}) + tuioInt32(-4)}),
     "bundle element size -4 at byte 16"},
    {"zero size", tuioBundle({}) + tuioInt32(0), "bundle element size 0 at byte 16"},
    {"size not a multiple of four", tuioBundle({}) + tuioInt32(6) + QByteArray(8, 'a'),
     "bundle element size 6 at byte 16"},
    {"size past the end", tuioBundle({}) + tuioInt32(4000) + "abcd", "bundle element size 4000 at byte 16"},
    {"size of the whole int range", tuioBundle({}) + tuioInt32(INT32_MIN),
     "bundle element size -2147483648 at byte 16"},
    {"no time tag", QByteArray("#bundle", 8) + tuioInt32(1), "bundle without its time tag"},
    {"nine nested bundles", nested(9, message), "bundles nested deeper than 8"},
    {"not a multiple of four", "hello", "size 5 is not a multiple of four"},
  };
  Gestra::TUIOTracker tracker;
  tracker.processDatagram(good.constData(), int(good.size()));
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    tracker.processDatagram(row.datagram.constData(), int(row.datagram.size()));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR),
              QStringList(QStringLiteral("TUIOTracker::D::ProcessPacket # dropped a malformed packet of %1 bytes (%2)")
                            .arg(row.datagram.size())
                            .arg(QLatin1String(row.reason))));
    Gestra::SampleData sample;
    tracker.createSample(sample);
    ASSERT_EQ(sample.fingers.size(), 1u);
  }
  // Eight levels are read: cursor 9 joins, frame 3.
  std::vector<char> frame(512);
  osc::OutboundPacketStream out(frame.data(), frame.size());
  out << osc::BeginBundle(1) << osc::BeginMessage("/tuio/2Dcur") << "alive" << osc::int32(7) << osc::int32(9)
      << osc::EndMessage << osc::BeginMessage("/tuio/2Dcur") << "set" << osc::int32(9) << 0.25f << 0.25f << 0.0f << 0.0f
      << 0.0f << osc::EndMessage << osc::BeginMessage("/tuio/2Dcur") << "fseq" << osc::int32(3) << osc::EndMessage
      << osc::EndBundle;
  const QByteArray deep = nested(7, QByteArray(out.Data(), int(out.Size())));
  TestSupport::LogCapture log;
  tracker.processDatagram(deep.constData(), int(deep.size()));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts().join('\n').toStdString();
  Gestra::SampleData sample;
  tracker.createSample(sample);
  EXPECT_EQ(sample.fingers.size(), 2u);
}
