// VideoRelayTest.cpp - live video streams through a real engine server: three
// engine clients over TCP on 127.0.0.1 share one document; each speaks stream
// 6 through a peer of its own, so a test checks exactly the video messages
// each client receives and can send what the engine's own client never sends.
#include "client/ClientEndToEndSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/documents/ServerDocument.hpp>
#include <Tandel/documents/ServerDocumentVideoStreams.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/video/VideoDecoder.hpp>
#include <Tandel/video/VideoEncoder.hpp>
#include <Tandel/video/VideoStreamException.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Torvik/media/VideoImage.hpp>

#include <QtCore/QDir>

#include <cstring>
#include <deque>

using namespace ClientEndToEnd;

namespace
{
  /// One client's end of stream 6: records every video message the server
  /// sends it and sends what the test asks for.
  class RelayPeer : public VideoStreamHandler
  {
  public:
    RelayPeer(std::shared_ptr<Brisko::TransportManager> transport, uint32_t protocol)
      : VideoStreamHandler(std::move(transport), protocol, 0)
    {
    }

    void receiveData(int stream, const QByteArray& data) override
    {
      VideoStreamHandler::receiveData(stream, data);
      processIncomingMessages();
    }
    void handleVideoStreamStart(const MessageVideoStreamStart& message) override { starts.push_back(message); }
    void handleVideoStreamStop(const MessageVideoStreamStop& message) override { stops.push_back(message); }
    void handleVideoStreamPacket(const MessageVideoStreamPacket& message) override { packets.push_back(message); }
    void handleVideoStreamRequestFrame(const MessageVideoStreamRequestFrame& message) override
    {
      requests.push_back(message);
    }
    void handleVideoStreamException(const MessageVideoStreamException& message) override
    {
      exceptions.push_back(message);
    }
    void stopAfterError(const QString& text) override { errors << text; }

    [[nodiscard]] int received() const
    {
      return int(starts.size() + stops.size() + packets.size() + requests.size() + exceptions.size());
    }

    std::vector<MessageVideoStreamStart> starts;
    std::vector<MessageVideoStreamStop> stops;
    std::vector<MessageVideoStreamPacket> packets;
    std::vector<MessageVideoStreamRequestFrame> requests;
    std::vector<MessageVideoStreamException> exceptions;
    QStringList errors;
  };

  std::shared_ptr<Torvik::VideoImage> relayFrame(int width, int height, int n)
  {
    auto image = std::make_shared<Torvik::VideoImage>();
    image->allocateMemory(Torvik::FORMAT_YUV_420P, width, height);
    const int luma = 16 + 2 * (n % 100);
    for (int plane = 0; plane < 3; ++plane)
    {
      const int rows = plane == 0 ? height : height / 2;
      const int bytes = plane == 0 ? width : width / 2;
      for (int row = 0; row < rows; ++row)
        std::memset(image->m_planes[plane].line(row), plane == 0 ? luma : 128, size_t(bytes));
    }
    return image;
  }

  /// The frame number a decoded frame names (its mean luma), -1 for none.
  int relayFrameNumber(const std::shared_ptr<Torvik::VideoImage>& image)
  {
    if (!image)
      return -1;
    double sum = 0;
    for (int row = 0; row < image->height(); ++row)
      for (int x = 0; x < image->width(); ++x)
        sum += image->m_planes[0].line(row)[x];
    const double luma = sum / double(image->pixels());
    const int n = int((luma - 16.0) / 2.0 + 0.5);
    return std::abs(luma - (16 + 2 * n)) <= 2.0 ? n : -1;
  }

  class VideoRelayTest : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      token = tokenFor(QStringLiteral("video@example.com"));
      for (int i = 0; i < 3; ++i)
      {
        clients.push_back(openTcp(*addManager(), token));
        ASSERT_EQ(clients.back()->state(), ConnectionStateConnected);
      }
      documents.push_back(createDocument(*clients[0], QStringLiteral("Video")));
      ASSERT_TRUE(documents[0]);
      documentId = documents[0]->documentInfo()->documentId();
      for (int i = 1; i < 3; ++i)
      {
        documents.push_back(subscribe(*clients[size_t(i)], documentId));
        ASSERT_TRUE(documents.back());
      }
      for (int i = 0; i < 3; ++i)
        peers.push_back(addPeer(i));
      streamer = peers[0].get();
      r1 = peers[1].get();
      r2 = peers[2].get();
    }

    void TearDown() override
    {
      peers.clear();
      documents.clear();
      Fixture::TearDown();
    }

    std::unique_ptr<RelayPeer> addPeer(int client)
    {
      return std::make_unique<RelayPeer>(clients[size_t(client)]->transport(),
                                         clients[size_t(client)]->protocolVersion());
    }

    uint32_t wireId(int client) const { return documents[size_t(client)]->internal()->documentWireId(); }

    std::shared_ptr<ServerDocumentVideoStreams> registry() const
    {
      auto document = f.server->documents()->findDocumentById(documentId);
      return document ? document->videoStreams() : nullptr;
    }

    /// How many messages of `type` the server has read from the client's stream 6.
    uint64_t serverReceived(int client, MessageType type) const
    {
      auto connection = RawEngine::Client::connectionOf(*f.server, clients[size_t(client)]->connectionId());
      if (!connection || !connection->videoStreamHandler())
        return 0;
      const auto counts = connection->videoStreamHandler()->statistics().receivedCounts();
      const auto it = counts.find(type);
      return it == counts.end() ? 0 : it->second;
    }

    bool until(const std::function<bool()>& done) { return pump(done, std::chrono::seconds(20)); }

    /// The streamer starts `node` and both receivers are told.
    void startStream(const QByteArray& node, const QByteArray& info = "camera")
    {
      const size_t r1Starts = r1->starts.size();
      const size_t r2Starts = r2->starts.size();
      streamer->sendVideoStreamStart(wireId(0), node, info);
      ASSERT_TRUE(until([&] { return r1->starts.size() > r1Starts && r2->starts.size() > r2Starts; }));
      EXPECT_EQ(r1->starts.back().nodeId, node);
      EXPECT_EQ(r1->starts.back().streamInfo, info);
      EXPECT_EQ(r1->starts.back().documentWireId, wireId(1));
      EXPECT_EQ(r2->starts.back().documentWireId, wireId(2));
    }

    /// A receiver's request, waited for until the server has read it.
    void request(int client, const QByteArray& node, uint32_t frameId)
    {
      const uint64_t before = serverReceived(client, MESSAGE_VIDEO_STREAM_REQUEST_FRAME);
      peers[size_t(client)]->sendVideoStreamRequestFrame(wireId(client), node, frameId);
      ASSERT_TRUE(until([&] { return serverReceived(client, MESSAGE_VIDEO_STREAM_REQUEST_FRAME) > before; }));
    }

    QString token;
    QByteArray documentId;
    std::vector<std::shared_ptr<ClientToServerConnection>> clients;
    std::vector<std::shared_ptr<DocumentConnection>> documents;
    std::vector<std::unique_ptr<RelayPeer>> peers;
    RelayPeer* streamer = nullptr;
    RelayPeer* r1 = nullptr;
    RelayPeer* r2 = nullptr;
    VideoEncoder encoder640{640, 480, 1};
  };
} // namespace

// Two receivers asking before the streamer answers make one request at the
// streamer, under the first request's frame id; its one packet serves both,
// each under its own frame id. Then 100 frames of 640 x 480 reach both
// receivers, each decoded frame carrying its own number.
TEST_P(VideoRelayTest, TwoReceiversShareEveryFrame)
{
  startStream("item-1");
  EXPECT_TRUE(streamer->starts.empty());
  request(1, "item-1", 11);
  request(2, "item-1", 21);
  ASSERT_TRUE(until([&] { return !streamer->requests.empty(); }));
  ASSERT_EQ(streamer->requests.size(), 1u);
  EXPECT_EQ(streamer->requests[0].frameId, 11u);
  EXPECT_EQ(streamer->requests[0].documentWireId, wireId(0));

  VideoDecoder decoder1;
  VideoDecoder decoder2;
  streamer->sendVideoStreamPacket(wireId(0), "item-1", encoder640.encode(relayFrame(640, 480, 0)), 11);
  ASSERT_TRUE(until([&] { return !r1->packets.empty() && !r2->packets.empty(); }));
  EXPECT_EQ(r1->packets[0].frameId, 11u);
  EXPECT_EQ(r2->packets[0].frameId, 21u);
  EXPECT_EQ(r1->packets[0].documentWireId, wireId(1));
  EXPECT_EQ(r2->packets[0].documentWireId, wireId(2));
  auto image1 = decoder1.decode(r1->packets[0].data);
  ASSERT_TRUE(image1);
  EXPECT_EQ(image1->width(), 640);
  EXPECT_EQ(image1->height(), 480);
  EXPECT_EQ(relayFrameNumber(image1), 0);
  EXPECT_EQ(relayFrameNumber(decoder2.decode(r2->packets[0].data)), 0);

  // Round after round, once the last frame is served, both receivers ask
  // and the streamer answers its one request with the next frame.
  auto streams = registry();
  ASSERT_TRUE(streams);
  uint32_t id1 = 100;
  uint32_t id2 = 1000;
  for (int n = 1; n <= 100; ++n)
  {
    SCOPED_TRACE(n);
    ASSERT_TRUE(until([&] { return !streams->isFrameInProgress("item-1"); }));
    r1->packets.clear();
    r2->packets.clear();
    const size_t asked = streamer->requests.size();
    request(1, "item-1", ++id1);
    request(2, "item-1", ++id2);
    ASSERT_TRUE(until([&] { return streamer->requests.size() > asked; }));
    ASSERT_EQ(streamer->requests.size(), asked + 1);
    EXPECT_EQ(streamer->requests.back().frameId, id1);
    streamer->sendVideoStreamPacket(wireId(0), "item-1", encoder640.encode(relayFrame(640, 480, n)), id1);
    ASSERT_TRUE(until([&] { return !r1->packets.empty() && !r2->packets.empty(); }));
    EXPECT_EQ(r1->packets[0].frameId, id1);
    EXPECT_EQ(r2->packets[0].frameId, id2);
    EXPECT_EQ(relayFrameNumber(decoder1.decode(r1->packets[0].data)), n % 100);
    EXPECT_EQ(relayFrameNumber(decoder2.decode(r2->packets[0].data)), n % 100);
  }
  EXPECT_EQ(streams->receiverCount("item-1"), 2);
  EXPECT_TRUE(r1->exceptions.empty());
  EXPECT_TRUE(r2->exceptions.empty());
  EXPECT_TRUE(streamer->errors.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Storage, VideoRelayTest, ::testing::Values(TandelTest::ServerStorage::Files), storageTestName);
