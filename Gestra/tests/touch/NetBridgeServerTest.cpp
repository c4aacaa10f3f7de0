// The network bridge server against a raw python3 peer on 127.0.0.1: the
// handshake bytes, the sample versions, image requests with their clamps,
// unknown packet types, and the limits on a client's messages.
#include "NetBridgeTestProvider.hpp"

#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/PenMarkerResults.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/TouchImageFrame.hpp>
#include <Gestra/touch/TouchImageProvider.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/ProcessExit.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <memory>

namespace
{
  QString serverTestPeer() { return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + "/netbridge_peer.py"; }

  /// Little-endian hex of one tagged int32.
  QString serverTestInt(int32_t value)
  {
    Torvik::BinaryData data;
    data.writeInt32(value);
    return QString::fromLatin1(QByteArray(data.data(), int(data.pos())).toHex());
  }

  QString serverTestInts(std::initializer_list<int32_t> values)
  {
    QString out;
    for (int32_t v : values)
      out += serverTestInt(v);
    return out;
  }

  /// A finger, a hand and a pen (with its pen marker): the versions differ in how the pen travels.
  Gestra::SampleData serverTestSample()
  {
    Gestra::SampleData sample;
    sample.fingers.resize(1);
    sample.fingers[0].id = 5;
    sample.fingers[0].handId = 6;
    sample.fingers[0].location = {100, 200};
    sample.hands.resize(1);
    sample.hands[0].id = 6;
    sample.hands[0].location = {110, 210};
    sample.hands[0].fingerCount = 1;
    sample.hands[0].fingerIndices[0] = 0;
    sample.hands[0].owner = &sample;
    Gestra::PenData pen;
    pen.id = 9;
    pen.location = {300, 400};
    pen.pressure = 0.5f;
    sample.pens.push_back(pen);
    sample.dt = 0.01f;
    return sample;
  }

  class ServerTestImages : public Gestra::TouchImageProvider
  {
  public:
    bool provideImage(int64_t previousIndex, int, Gestra::TouchImageFrame& frame) override
    {
      if (previousIndex >= 7)
        return false;
      frame.index = 7;
      frame.width = 2;
      frame.height = 2;
      frame.pixels = {1, 2, 3, 4, 5};
      return true;
    }
  };

  class NetBridgeServerTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { Torvik::WatchDog::setEnabled(false); }

    void SetUp() override
    {
      m_python = QStandardPaths::findExecutable(QStringLiteral("python3"));
      ASSERT_FALSE(m_python.isEmpty()) << "python3 is needed for the raw peer";
      m_port = Torvik::TCPServerSocket::randomOpenTCPPort();
      m_server = std::make_unique<Gestra::NetBridgeServer>(QStringLiteral("127.0.0.1"), m_port, 2000);
      m_server->setAutoStandbyEnabled(false);
      m_server->setReadTimeoutMs(300);
      m_server->setImageProvider(&m_images);
      ASSERT_TRUE(m_server->start(&m_provider));
      ASSERT_TRUE(TestSupport::waitUntil([&] { return m_server->isListening(); }));
    }

    void TearDown() override { m_server.reset(); }

    /// Runs the peer with these steps; while it runs, a sample is committed
    /// every pass when `feed` is set. Returns its output lines.
    QStringList runPeer(const QStringList& steps, bool feed = false)
    {
      QProcess peer;
      peer.start(m_python, QStringList{serverTestPeer(), QString::number(m_port)} + steps);
      EXPECT_TRUE(peer.waitForStarted(10000));
      EXPECT_TRUE(TestSupport::waitUntil(
        [&] {
          if (feed)
            m_provider.commit(serverTestSample());
          // The wait runs the event loop, which may take the peer's exit
          // first; waitForFinished alone would then never answer true.
          return TestSupport::waitForExit(peer, 20);
        },
        30000));
      EXPECT_EQ(peer.exitCode(), 0) << peer.readAllStandardError().toStdString();
      return QString::fromLatin1(peer.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    }

    QString m_python;
    int m_port = 0;
    GestraTest::TestSampleProvider m_provider;
    ServerTestImages m_images;
    std::unique_ptr<Gestra::NetBridgeServer> m_server;
  };

  const QString requestHandshake = serverTestInts({0x203});
  const QString requestSamples = serverTestInts({0x70, 1});
} // namespace

// The answer to a handshake request is the 28-byte message of version 3.
TEST_F(NetBridgeServerTest, HandshakeAnswerIsTwentyEightBytes)
{
  const QStringList lines = runPeer({"frame:" + requestHandshake, "until:516"});
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0], "msg 180000002c690000040200002c690000080000002c69000003000000");
}

// Samples travel in the version the client negotiated: none, a handshake
// request alone, or the client's own handshake.
TEST_F(NetBridgeServerTest, SamplesUseTheNegotiatedVersion)
{
  struct Row
  {
    const char* name;
    QString frame;
    int version;
  };
  const Row rows[] = {
    {"samples only", requestSamples, 0},
    {"handshake request without own version", requestHandshake + requestSamples, 1},
    {"full handshake", requestHandshake + serverTestInts({0x204, 8, 3}) + requestSamples, 3},
    {"own version 2", serverTestInts({0x204, 8, 2}) + requestSamples, 2},
    {"longer handshake of a newer peer", serverTestInts({0x204, 16, 3, 99}) + requestSamples, 3},
  };
  // The pen travels differently in each version, so the rows can tell them apart.
  QByteArray streams[4];
  for (int v = 0; v < 4; ++v)
  {
    Torvik::BinaryData data;
    Gestra::SampleData sample = serverTestSample();
    sample.write(&data, v);
    streams[v] = QByteArray(data.data(), int(data.pos()));
  }
  ASSERT_NE(streams[0], streams[1]);
  ASSERT_NE(streams[1], streams[2]);
  ASSERT_NE(streams[2], streams[3]);

  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const QStringList lines = runPeer({"frame:" + row.frame, "until:113"}, true);
    ASSERT_EQ(lines.size(), 1);
    ASSERT_TRUE(lines[0].startsWith("msg ")) << lines[0].toStdString();
    QByteArray message = QByteArray::fromHex(lines[0].mid(4).toLatin1());
    // The first packet: the type, then the record of the sample it names.
    Torvik::BinaryData in;
    in.ensure(size_t(message.size()));
    std::memcpy(in.data(), message.constData(), size_t(message.size()));
    in.setPos(4);
    ASSERT_EQ(in.readInt32(), 0x71);
    const uint32_t start = in.pos();
    Gestra::SampleData decoded;
    ASSERT_TRUE(decoded.load(&in, nullptr));
    Torvik::BinaryData expected;
    {
      Torvik::Guard guard(m_provider.mutex());
      Gestra::Sample stored = m_provider.sample(decoded.index);
      ASSERT_FALSE(stored.isNull());
      stored.write(&expected, row.version);
    }
    EXPECT_EQ(message.mid(int(start), int(in.pos() - start)).toHex(),
              QByteArray(expected.data(), int(expected.pos())).toHex());
    Gestra::SampleData plain = serverTestSample();
    Torvik::BinaryData plainStream;
    plain.index = decoded.index;
    plain.write(&plainStream, row.version);
    EXPECT_EQ(QByteArray(expected.data(), int(expected.pos())), QByteArray(plainStream.data(), int(plainStream.pos())));
  }
}

// An image request of length 8 sets only streaming, 16 also the size, 24
// also the rate; sizes clamp to 64..4096 and rates to 1..120.
TEST_F(NetBridgeServerTest, ImageRequestsAndClamps)
{
  struct Row
  {
    const char* name;
    QString packet;
    const char* log;
  };
  const Row rows[] = {
    {"length 8", serverTestInts({0x300, 8, 1}), "enabled (max 512 px, 30 fps)"},
    {"length 16, size 10", serverTestInts({0x300, 16, 1, 10}), "enabled (max 64 px, 30 fps)"},
    {"length 24, size 10000, rate 0", serverTestInts({0x300, 24, 1, 10000, 0}), "enabled (max 4096 px, 1 fps)"},
    {"length 24, off, rate 500", serverTestInts({0x300, 24, 0, 100, 500}), "disabled (max 100 px, 120 fps)"},
    {"length 16 keeps the rate",
     serverTestInts({0x300, 16, 1, 200}) + serverTestInts({0x300, 24, 1, 300, 5}) + serverTestInts({0x300, 16, 1, 100}),
     "enabled (max 100 px, 5 fps)"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    // The handshake answer proves that the packets before it were handled.
    const QStringList lines = runPeer({"frame:" + row.packet + requestHandshake, "until:516"});
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith("msg ")) << lines[0].toStdString();
    const QStringList texts = log.texts(Torvik::Trace::INFO).filter("IR image streaming");
    ASSERT_FALSE(texts.isEmpty());
    EXPECT_EQ(texts.last(), QString("NetBridgeServerConnection # IR image streaming ") + row.log);
  }
}

// An enabled stream sends the hook's image with exactly width x height pixel bytes.
TEST_F(NetBridgeServerTest, ImageCarriesExactlyTheFramesPixels)
{
  const QStringList lines = runPeer({"frame:" + serverTestInts({0x300, 24, 1, 256, 60}), "until:278"}, true);
  ASSERT_EQ(lines.size(), 1);
  Torvik::BinaryData expected;
  expected.writeInt32(0x116);
  expected.writeInt32(7);
  const Geomi::Matrix3T<float> identity;
  expected.writeBlob(identity.data(), 36);
  expected.writeInt32(2);
  expected.writeInt32(2);
  const uint8_t pixels[] = {1, 2, 3, 4};
  expected.writeBlob(pixels, 4);
  const QByteArray body(expected.data(), int(expected.pos()));
  const uint32_t count = body.size();
  EXPECT_EQ(lines[0], "msg " + QByteArray(reinterpret_cast<const char*>(&count), 4).toHex() + body.toHex());
}

// An unknown type with a length is skipped and logged once per connection, however often it comes.
TEST_F(NetBridgeServerTest, UnknownTypeIsSkippedAndLoggedOnce)
{
  TestSupport::LogCapture log;
  const QString unknown = serverTestInts({0x999, 8, 77});
  const QStringList lines = runPeer(
    {"frame:" + unknown + unknown + requestHandshake, "until:516", "frame:" + unknown + requestHandshake, "until:516"});
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[0].startsWith("msg ")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith("msg ")) << lines[1].toStdString();
  EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter("Unknown packet type").size(), 1);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "NetBridgeServerConnection::handlePacket # Unknown packet type 999"));
}

// A client's message is at most 1 MiB and must arrive within the read
// time-out; breaking either rule ends the connection without allocating the
// announced size.
TEST_F(NetBridgeServerTest, ClientMessageLimits)
{
  struct Row
  {
    const char* name;
    QStringList steps;
    const char* expected;
    const char* logged;
  };
  // Exactly 1 MiB: a handshake request and an unknown packet padding the rest.
  const int mib = 1 << 20;
  const QString head = requestHandshake + serverTestInts({0x999, mib - 8 - 16});
  const auto countHex = [](uint32_t n) { return QByteArray(reinterpret_cast<const char*>(&n), 4).toHex(); };
  const Row rows[] = {
    {"500000000 announced",
     {"send:" + countHex(500000000u) + "00000000", "closed:10"},
     "closed",
     "BinaryData::read # Attempting extraordinary read (500000000 bytes)"},
    {"one byte over 1 MiB",
     {"send:" + countHex(mib + 1) + "00000000", "closed:10"},
     "closed",
     "BinaryData::read # Attempting extraordinary read (1048577 bytes)"},
    {"stalled message",
     {"send:" + countHex(100) + "2c690000", "closed:10"},
     "closed",
     "Failed to read a packet from the socket."},
    {"exactly 1 MiB", {"padded:" + head + ":" + QString::number(mib - 8 - 16 - 16), "until:516"}, nullptr, nullptr},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    const QStringList lines = runPeer(row.steps);
    ASSERT_EQ(lines.size(), 1);
    if (row.expected)
    {
      EXPECT_EQ(lines[0], row.expected);
      EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, row.logged)) << log.texts().join('\n').toStdString();
    }
    else
    {
      EXPECT_TRUE(lines[0].startsWith("msg ")) << lines[0].left(60).toStdString();
    }
  }
}

// A client's end-of-stream packet ends its connection.
TEST_F(NetBridgeServerTest, EndOfStreamEndsTheConnection)
{
  TestSupport::LogCapture log;
  const QStringList lines = runPeer({"frame:" + serverTestInts({0x114}), "closed:10"});
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0], "closed");
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "Finishing binary stream transmission"));
}
