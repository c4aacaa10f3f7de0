// The network bridge client against a raw server on 127.0.0.1 and against
// the real server: its first messages byte by byte, the fall-back to version
// 0, the message cap, unknown types, id remapping, images and grabSample.
#include "NetBridgeTestProvider.hpp"

#include <Gestra/touch/NetBridgeClient.hpp>
#include <Gestra/touch/NetBridgeServer.hpp>
#include <Gestra/touch/SampleData.hpp>
#include <Gestra/touch/TouchImageFrame.hpp>
#include <Gestra/touch/TouchImageProvider.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/net/TCPSocket.hpp>
#include <Torvik/thread/WatchDog.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace
{
  using Chunk = Torvik::ChunkT<Torvik::Variant>;

  QByteArray clientTestBytes(const Torvik::BinaryData& data) { return QByteArray(data.data(), int(data.pos())); }

  /// The frame bytes of a message holding these int32 values.
  QByteArray clientTestFrame(std::initializer_list<int32_t> values)
  {
    Torvik::BinaryData body;
    for (int32_t v : values)
      body.writeInt32(v);
    const uint32_t count = body.pos();
    return QByteArray(reinterpret_cast<const char*>(&count), 4) + clientTestBytes(body);
  }

  /// A listening socket that the test drives by hand.
  class RawServer
  {
  public:
    RawServer()
    {
      port = Torvik::TCPServerSocket::randomOpenTCPPort();
      EXPECT_EQ(listener.open("127.0.0.1", port, 3), 0);
    }
    std::unique_ptr<Torvik::TCPSocket> accept()
    {
      if (!listener.isPendingConnection(10000000u))
        return nullptr;
      return std::unique_ptr<Torvik::TCPSocket>(listener.accept());
    }
    /// The next message with its count, or empty.
    static QByteArray readFrame(Torvik::TCPSocket& socket)
    {
      Torvik::BinaryData in;
      if (!in.read(socket, 10000))
        return QByteArray();
      const uint32_t count = in.total();
      return QByteArray(reinterpret_cast<const char*>(&count), 4) + QByteArray(in.data(), int(in.total()));
    }
    static void send(Torvik::TCPSocket& socket, const QByteArray& bytes)
    {
      ASSERT_EQ(socket.write(bytes.constData(), bytes.size()), bytes.size());
    }

    int port = 0;
    Torvik::TCPServerSocket listener;
  };

  Chunk clientTestConfig(int port)
  {
    Chunk config;
    config.set(QStringLiteral("server"), Torvik::Variant("127.0.0.1"));
    config.set(QStringLiteral("port"), Torvik::Variant(port));
    return config;
  }

  class NetBridgeClientTest : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { Torvik::WatchDog::setEnabled(false); }
  };
} // namespace

// "server" wins over "host"; without either, init fails with its message.
TEST_F(NetBridgeClientTest, ServerAddressKeys)
{
  struct Row
  {
    const char* name;
    const char* host;
    const char* server;
    bool ok;
    const char* expected;
  };
  const Row rows[] = {
    {"both", "10.0.0.1", "127.0.0.1", true, "127.0.0.1"},
    {"host only", "127.0.0.1", nullptr, true, "127.0.0.1"},
    {"neither", nullptr, nullptr, false, ""},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    TestSupport::LogCapture log;
    Chunk config;
    if (row.host)
      config.set(QStringLiteral("host"), Torvik::Variant(row.host));
    if (row.server)
      config.set(QStringLiteral("server"), Torvik::Variant(row.server));
    // A port nobody listens on: the client only tries to connect.
    config.set(QStringLiteral("port"), Torvik::Variant(Torvik::TCPServerSocket::randomOpenTCPPort()));
    Gestra::NetBridgeClient client;
    EXPECT_EQ(client.init(config), row.ok);
    EXPECT_EQ(client.server(), QString(row.expected));
    EXPECT_EQ(client.port() > 0, true);
    EXPECT_EQ(log.contains(Torvik::Trace::ERROR, "NetBridgeClient # Empty server"), !row.ok);
  }
}

// A server that never answers the handshake request: the read times out, the
// client says so and reconnects at once asking for samples without handshake.
TEST_F(NetBridgeClientTest, FallsBackToVersionZeroAfterReadTimeOut)
{
  TestSupport::LogCapture log;
  RawServer raw;
  Gestra::NetBridgeClient client;
  client.setReadTimeoutMs(300);
  ASSERT_TRUE(client.init(clientTestConfig(raw.port)));
  auto first = raw.accept();
  ASSERT_TRUE(first);
  EXPECT_EQ(RawServer::readFrame(*first).toHex(), clientTestFrame({0x203}).toHex());
  auto second = raw.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(RawServer::readFrame(*second).toHex(), clientTestFrame({0x70, 1}).toHex());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "NetBridgeClient: Timed out"));
  EXPECT_TRUE(log.contains(Torvik::Trace::INFO, "NetBridgeClient::doConnection # NetBridgeServerConnection seems to "
                                                "be using protocol version 0"));
  client.stop();
  EXPECT_EQ(client.state(), Gestra::NetBridgeClient::STATE_STOPPED);
}

// After the server's handshake the client queues its own version, the sample
// request and the image request, each a message of its own; unknown types
// are skipped and warned about once.
TEST_F(NetBridgeClientTest, HandshakeRepliesAndUnknownTypes)
{
  TestSupport::LogCapture log;
  RawServer raw;
  Gestra::NetBridgeClient client;
  client.requestImages(true, 256, 10);
  ASSERT_TRUE(client.init(clientTestConfig(raw.port)));
  auto socket = raw.accept();
  ASSERT_TRUE(socket);
  EXPECT_EQ(RawServer::readFrame(*socket).toHex(), clientTestFrame({0x203}).toHex());
  RawServer::send(*socket, clientTestFrame({0x999, 8, 1, 0x999, 8, 2, 0x202, 0x204, 8, 3}));
  EXPECT_EQ(RawServer::readFrame(*socket).toHex(), clientTestFrame({0x204, 8, 3}).toHex());
  EXPECT_EQ(RawServer::readFrame(*socket).toHex(), clientTestFrame({0x70, 1}).toHex());
  EXPECT_EQ(RawServer::readFrame(*socket).toHex(), clientTestFrame({0x300, 24, 1, 256, 10}).toHex());
  // A later image request goes out on this connection before the next read.
  client.requestImages(false, 128, 5);
  RawServer::send(*socket, clientTestFrame({0x999, 8, 3}));
  EXPECT_EQ(RawServer::readFrame(*socket).toHex(), clientTestFrame({0x300, 24, 0, 128, 5}).toHex());
  EXPECT_EQ(log.texts(Torvik::Trace::WARNING).filter("Unknown packet type").size(), 1);
  EXPECT_TRUE(
    log.contains(Torvik::Trace::WARNING, "NetBridgeClient::decodePacket # Unknown packet type 999 at 8 of 80"));
  EXPECT_TRUE(client.isConnected());
}

// A server message above an image of the largest size plus margin is
// refused before anything is allocated, and the connection ends.
TEST_F(NetBridgeClientTest, ServerMessageCap)
{
  TestSupport::LogCapture log;
  RawServer raw;
  Gestra::NetBridgeClient client;
  ASSERT_TRUE(client.init(clientTestConfig(raw.port)));
  auto socket = raw.accept();
  ASSERT_TRUE(socket);
  RawServer::readFrame(*socket);
  const uint32_t count = 4096u * 4096u + (1u << 20) + 1u;
  RawServer::send(*socket, QByteArray(reinterpret_cast<const char*>(&count), 4) + QByteArray(64, '\0'));
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    return log.contains(Torvik::Trace::ERROR, "BinaryData::read # Attempting extraordinary read (17825793 bytes)");
  }));
  // The failed connection had no handshake: the next one asks for samples directly.
  auto second = raw.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(RawServer::readFrame(*second).toHex(), clientTestFrame({0x70, 1}).toHex());
}

namespace
{
  class ClientTestImages : public Gestra::TouchImageProvider
  {
  public:
    bool provideImage(int64_t previousIndex, int, Gestra::TouchImageFrame& frame) override
    {
      if (previousIndex >= 3)
        return false;
      frame.index = 3;
      frame.width = 3;
      frame.height = 1;
      frame.transform = Geomi::Matrix3T<float>(2, 0, 1, 0, 2, 1, 0, 0, 1);
      frame.pixels = {10, 20, 30};
      return true;
    }
  };
} // namespace

// Against the real server: samples arrive with local ids and the input
// transform, the camera area follows the transform, images reach the
// callback, and grabSample repeats or reports nothing as asked.
TEST_F(NetBridgeClientTest, ReceivesSamplesFromTheServer)
{
  GestraTest::TestSampleProvider provider({0, 0, 100, 50});
  ClientTestImages images;
  const int port = Torvik::TCPServerSocket::randomOpenTCPPort();
  Gestra::NetBridgeServer server(QStringLiteral("127.0.0.1"), port, 2000);
  server.setAutoStandbyEnabled(false);
  server.setImageProvider(&images);
  ASSERT_TRUE(server.start(&provider));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return server.isListening(); }));

  Chunk config = clientTestConfig(port);
  config.set(QStringLiteral("input-translate"), Torvik::Variant("10 20"));
  Gestra::NetBridgeClient client;
  std::mutex imageMutex;
  std::vector<Gestra::TouchImageFrame> received;
  client.setImageCallback([&](const Gestra::TouchImageFrame& frame) {
    std::lock_guard<std::mutex> lock(imageMutex);
    received.push_back(frame);
  });
  client.requestImages(true, 128, 60);
  ASSERT_TRUE(client.init(config));

  int64_t last = -1;
  Gestra::SampleData out;
  Gestra::NetBridgeClient::SampleResult result = Gestra::NetBridgeClient::SAMPLE_NONE;
  ASSERT_TRUE(TestSupport::waitUntil([&] {
    Gestra::SampleData sample;
    sample.fingers.resize(1);
    sample.fingers[0].id = 1000;
    sample.fingers[0].handId = -1;
    sample.fingers[0].location = {1, 2};
    provider.commit(std::move(sample));
    unsigned budget = 20;
    result = client.grabSample(last, out, budget, false);
    return result == Gestra::NetBridgeClient::SAMPLE_NEW;
  }));
  ASSERT_EQ(out.fingers.size(), 1u);
  EXPECT_NE(out.fingers[0].id, 1000) << "the id is mapped to a local one";
  EXPECT_EQ(out.fingers[0].location, (Geomi::Vector2T<float>(11, 22)));
  EXPECT_TRUE(client.isReceivingSamples());
  EXPECT_EQ(client.trackingArea(), (Geomi::RectT<float>(10, 20, 110, 70)));

  // Nothing new: a zero budget returns at once, a repeat gives the last sample again.
  const int64_t newest = client.latestReadySample();
  int64_t current = newest;
  unsigned budget = 0;
  Gestra::SampleData repeat;
  EXPECT_EQ(client.grabSample(current, repeat, budget, true), Gestra::NetBridgeClient::SAMPLE_REPEATED);
  EXPECT_EQ(current, newest);
  EXPECT_EQ(repeat.fingers.size(), 1u);
  Gestra::SampleData none;
  EXPECT_EQ(client.grabSample(current, none, budget, false), Gestra::NetBridgeClient::SAMPLE_NONE);
  EXPECT_TRUE(none.fingers.empty());

  ASSERT_TRUE(TestSupport::waitUntil([&] {
    std::lock_guard<std::mutex> lock(imageMutex);
    return !received.empty();
  }));
  std::lock_guard<std::mutex> lock(imageMutex);
  EXPECT_EQ(received[0].index, 3);
  EXPECT_EQ(received[0].width, 3);
  EXPECT_EQ(received[0].pixels, (std::vector<uint8_t>{10, 20, 30}));
  EXPECT_EQ(received[0].transform, (Geomi::Matrix3T<float>(2, 0, 1, 0, 2, 1, 0, 0, 1)));
}

// Stopping the client while it waits in a read ends the thread at once.
TEST_F(NetBridgeClientTest, StopEndsAPendingRead)
{
  RawServer raw;
  Gestra::NetBridgeClient client;
  ASSERT_TRUE(client.init(clientTestConfig(raw.port)));
  auto socket = raw.accept();
  ASSERT_TRUE(socket);
  RawServer::readFrame(*socket);
  const auto started = std::chrono::steady_clock::now();
  client.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(client.isRunning());
  EXPECT_EQ(client.state(), Gestra::NetBridgeClient::STATE_STOPPED);
}

// A camera info of no areas empties the camera area; an image with fewer
// pixel bytes than its size says ends the connection with its message.
TEST_F(NetBridgeClientTest, CameraInfoAndShortImage)
{
  TestSupport::LogCapture log;
  RawServer raw;
  Gestra::NetBridgeClient client;
  std::atomic<int> images{0};
  client.setImageCallback([&](const Gestra::TouchImageFrame&) { ++images; });
  ASSERT_TRUE(client.init(clientTestConfig(raw.port)));
  auto socket = raw.accept();
  ASSERT_TRUE(socket);
  RawServer::readFrame(*socket);
  Torvik::BinaryData info;
  info.writeInt32(0x111);
  info.writeInt32(1);
  info.writeInt32(1);
  info.writeVector2Float32({0, 0});
  info.writeVector2Float32({4, 3});
  ASSERT_TRUE(info.write(*socket));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return client.trackingArea() == Geomi::RectT<float>(0, 0, 4, 3); }));
  info.rewind();
  info.writeInt32(0x111);
  info.writeInt32(1);
  info.writeInt32(0);
  ASSERT_TRUE(info.write(*socket));
  ASSERT_TRUE(TestSupport::waitUntil([&] { return client.trackingArea().isEmpty(); }));

  Torvik::BinaryData image;
  image.writeInt32(0x116);
  image.writeInt32(1);
  const Geomi::Matrix3T<float> identity;
  image.writeBlob(identity.data(), 36);
  image.writeInt32(2);
  image.writeInt32(2);
  const uint8_t pixels[] = {1, 2, 3};
  image.writeBlob(pixels, 3);
  ASSERT_TRUE(image.write(*socket));
  ASSERT_TRUE(TestSupport::waitUntil(
    [&] { return log.contains(Torvik::Trace::ERROR, "NetBridgeClient: Camera image size does not match payload"); }));
  EXPECT_EQ(images, 0);
}
