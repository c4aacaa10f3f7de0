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
    auto image = std::shared_ptr<Torvik::VideoImage>(new Torvik::VideoImage, [](Torvik::VideoImage* frame) {
      // An image keeps its planes until told to free them.
      frame->freeMemory();
      delete frame;
    });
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

  /// Threads of this process whose system name contains `part` (Linux keeps
  /// the first 15 bytes of a thread's name).
  int relayThreadsNamed(const QByteArray& part)
  {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
      if (comm.open(QIODevice::ReadOnly) && comm.readAll().contains(part))
        ++count;
    }
    return count;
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

// A subscriber that joins while two items stream learns both, in node id
// order, with their stream information; an item whose stream stopped is not
// announced.
TEST_P(VideoRelayTest, LateSubscriberLearnsTheLiveStreams)
{
  startStream("node-b", "info-b");
  startStream("node-a", "info-a");
  startStream("node-c", "info-c");
  streamer->sendVideoStreamStop(wireId(0), "node-c");
  ASSERT_TRUE(until([&] { return r1->stops.size() == 1 && r2->stops.size() == 1; }));
  EXPECT_EQ(r1->stops[0].nodeId, "node-c");
  EXPECT_TRUE(streamer->stops.empty());

  auto late = openTcp(*addManager(), token);
  ASSERT_EQ(late->state(), ConnectionStateConnected);
  RelayPeer peer(late->transport(), late->protocolVersion());
  auto document = subscribe(*late, documentId);
  ASSERT_TRUE(document);
  ASSERT_TRUE(until([&] { return peer.starts.size() >= 2; }));
  ASSERT_EQ(peer.starts.size(), 2u);
  EXPECT_EQ(peer.starts[0].nodeId, "node-a");
  EXPECT_EQ(peer.starts[0].streamInfo, "info-a");
  EXPECT_EQ(peer.starts[1].nodeId, "node-b");
  EXPECT_EQ(peer.starts[1].streamInfo, "info-b");
  for (const auto& start : peer.starts)
  {
    EXPECT_EQ(start.documentWireId, document->internal()->documentWireId());
    EXPECT_EQ(start.frameId, 0u);
  }
  // The subscriber is a receiver like the others.
  const uint64_t before = streamer->requests.size();
  peer.sendVideoStreamRequestFrame(document->internal()->documentWireId(), "node-a", 5);
  ASSERT_TRUE(until([&] { return streamer->requests.size() > before; }));
  EXPECT_EQ(streamer->requests.back().nodeId, "node-a");
  EXPECT_EQ(streamer->requests.back().frameId, 5u);
}

// The streamer leaving the document tells both receivers, drops the pending
// request without a packet, ends the item's worker and removes its entry.
TEST_P(VideoRelayTest, StreamerLeavingStopsTheStream)
{
  startStream("leaving-item");
  auto streams = registry();
  ASSERT_TRUE(streams);
  // A thread names itself once it runs.
  EXPECT_TRUE(until([&] { return relayThreadsNamed("leaving-item vi") == 1; }));
  request(1, "leaving-item", 3);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 1; }));
  EXPECT_EQ(streams->frameRequestCount("leaving-item"), 1);
  documents[0]->close();
  ASSERT_TRUE(until([&] { return r1->stops.size() == 1 && r2->stops.size() == 1; }));
  EXPECT_EQ(r1->stops[0].nodeId, "leaving-item");
  EXPECT_EQ(r1->stops[0].documentWireId, wireId(1));
  EXPECT_EQ(r2->stops[0].documentWireId, wireId(2));
  EXPECT_EQ(streams->streamingStateCount(), 0);
  EXPECT_TRUE(until([&] { return relayThreadsNamed("leaving-item vi") == 0; }));
  EXPECT_TRUE(r1->packets.empty());
  // The item is unknown now: a request gets no answer, the next start by a
  // receiver is accepted and announced.
  r1->sendVideoStreamStart(wireId(1), "leaving-item", "again");
  ASSERT_TRUE(until([&] { return r2->starts.size() == 2; }));
  EXPECT_EQ(r2->starts[1].streamInfo, "again");
  EXPECT_TRUE(r1->exceptions.empty());
}

// Starts, stops, packets and requests that the registry refuses, each with
// the reply (or the silence) it is due; a start after the stream stopped is
// accepted, announced and reuses the item's worker.
TEST_P(VideoRelayTest, RefusedStartsStopsPacketsAndRequests)
{
  TandelTest::LogCapture capture;
  startStream("item-1");
  // The same streamer again: refused without a reply.
  streamer->sendVideoStreamStart(wireId(0), "item-1", "twice");
  // Another connection while the streamer lives.
  r1->sendVideoStreamStart(wireId(1), "item-1", "other");
  ASSERT_TRUE(until([&] { return r1->exceptions.size() == 1; }));
  // A stop by a receiver changes nothing.
  r1->sendVideoStreamStop(wireId(1), "item-1");
  // A packet from a receiver decodes nothing.
  r1->sendVideoStreamPacket(wireId(1), "item-1", encoder640.encode(relayFrame(640, 480, 1)), 5);
  ASSERT_TRUE(until([&] { return r1->exceptions.size() == 2; }));
  streamer->sendVideoStreamStop(wireId(0), "item-1");
  ASSERT_TRUE(until([&] { return r1->stops.size() == 1 && r2->stops.size() == 1; }));
  // A request while nobody streams.
  r1->sendVideoStreamRequestFrame(wireId(1), "item-1", 9);
  ASSERT_TRUE(until([&] { return r1->exceptions.size() == 3; }));
  // A receiver streams the item now: accepted and announced to the others.
  r1->sendVideoStreamStart(wireId(1), "item-1", "mine");
  ASSERT_TRUE(until([&] { return streamer->starts.size() == 1 && r2->starts.size() == 2; }));

  struct Expected
  {
    const char* text;
    uint32_t errorFrameId;
  };
  const std::vector<Expected> expected = {
    {"Node already have a streamer", 0},
    {"Connection is not registered as streamer for the node", 5},
    {"Node has no alive stremer", 9},
  };
  ASSERT_EQ(r1->exceptions.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i)
  {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(r1->exceptions[i].message, QString::fromLatin1(expected[i].text));
    EXPECT_EQ(r1->exceptions[i].severity, VideoStreamErrorSeverity::StreamError);
    EXPECT_EQ(r1->exceptions[i].errorFrameId, expected[i].errorFrameId);
    EXPECT_EQ(r1->exceptions[i].frameId, 0u);
    EXPECT_EQ(r1->exceptions[i].documentWireId, wireId(1));
  }
  EXPECT_EQ(streamer->starts[0].streamInfo, "mine");
  EXPECT_EQ(r2->starts[1].streamInfo, "mine");
  EXPECT_EQ(r2->stops.size(), 1u);
  EXPECT_TRUE(streamer->stops.empty());
  EXPECT_TRUE(streamer->exceptions.empty());
  EXPECT_TRUE(streamer->requests.empty());
  EXPECT_TRUE(until([&] { return relayThreadsNamed("item-1 video wo") == 1; }));
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR,
                               QStringLiteral("Trying to add the same streamer for the second time. Node item-1")));
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("The connection that initiated streaming for node "
                                                                    "item-1 and   the connection that have requested "
                                                                    "to stop are not the same")));
}

// A FrameError of the streamer for frame 7 fails only the requests of frame
// 7: the receiver that has been served gets the error, the one that has only
// asked does not, and its request stays and is served by the next packet.
TEST_P(VideoRelayTest, StreamerFrameErrorFailsOnlyItsFrame)
{
  startStream("item-7");
  request(1, "item-7", 1);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 1; }));
  streamer->sendVideoStreamPacket(wireId(0), "item-7", encoder640.encode(relayFrame(640, 480, 1)), 1);
  ASSERT_TRUE(until([&] { return r1->packets.size() == 1; }));
  auto streams = registry();
  ASSERT_TRUE(until([&] { return !streams->isFrameInProgress("item-7"); }));
  request(1, "item-7", 7);
  request(2, "item-7", 8);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 2; }));
  EXPECT_EQ(streamer->requests[1].frameId, 7u);
  streamer->sendVideoStreamException(wireId(0), "item-7",
                                     VideoStreamException(VideoStreamException::FrameError, QStringLiteral("lost"), 7));
  ASSERT_TRUE(until([&] { return r1->exceptions.size() == 1; }));
  EXPECT_EQ(r1->exceptions[0].severity, VideoStreamErrorSeverity::FrameError);
  EXPECT_EQ(r1->exceptions[0].errorFrameId, 7u);
  EXPECT_EQ(r1->exceptions[0].message, QStringLiteral("lost"));
  EXPECT_EQ(streams->frameRequestCount("item-7"), 1);
  streamer->sendVideoStreamPacket(wireId(0), "item-7", encoder640.encode(relayFrame(640, 480, 2)), 7);
  ASSERT_TRUE(until([&] { return r2->packets.size() == 1; }));
  EXPECT_EQ(r2->packets[0].frameId, 8u);
  VideoDecoder decoder;
  EXPECT_EQ(relayFrameNumber(decoder.decode(r2->packets[0].data)), 2);
  EXPECT_TRUE(r2->exceptions.empty());
  ASSERT_TRUE(until([&] { return !streams->isFrameInProgress("item-7"); }));
  EXPECT_EQ(r1->packets.size(), 1u);
}

// A packet that cannot be decoded drops every pending request without a
// reply; the next request asks the streamer again and is served.
TEST_P(VideoRelayTest, UndecodablePacketDropsPendingRequests)
{
  TandelTest::LogCapture capture;
  startStream("item-x");
  request(1, "item-x", 5);
  request(2, "item-x", 6);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 1; }));
  streamer->sendVideoStreamPacket(wireId(0), "item-x", QByteArray::fromHex("00ffff9d012a"), 5);
  auto streams = registry();
  ASSERT_TRUE(
    until([&] { return streams->frameRequestCount("item-x") == 0 && !streams->isFrameInProgress("item-x"); }));
  request(1, "item-x", 15);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 2; }));
  EXPECT_EQ(streamer->requests[1].frameId, 15u);
  streamer->sendVideoStreamPacket(wireId(0), "item-x", encoder640.encode(relayFrame(640, 480, 3)), 15);
  ASSERT_TRUE(until([&] { return r1->packets.size() == 1; }));
  EXPECT_EQ(r1->packets[0].frameId, 15u);
  EXPECT_TRUE(r2->packets.empty());
  EXPECT_TRUE(r1->exceptions.empty());
  EXPECT_TRUE(r2->exceptions.empty());
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("Can't decode frame pushed by the streamer")));
  EXPECT_TRUE(capture.contains(
    Torvik::Trace::ERROR, QStringLiteral("Got nullptr instead of decoded frame. Drop all pending frame requests")));
}

// A new image size gives the receiver a new encoder: 640 x 480, then
// 320 x 240, each decoded at its size by one decoder.
TEST_P(VideoRelayTest, SizeChangeMakesNewEncoders)
{
  startStream("item-s");
  VideoEncoder small(320, 240, 1);
  VideoDecoder decoder;
  auto streams = registry();
  const std::vector<std::pair<int, int>> sizes = {{640, 480}, {320, 240}, {640, 480}};
  for (size_t i = 0; i < sizes.size(); ++i)
  {
    SCOPED_TRACE(i);
    ASSERT_TRUE(until([&] { return !streams->isFrameInProgress("item-s"); }));
    request(1, "item-s", uint32_t(40 + i));
    ASSERT_TRUE(until([&] { return streamer->requests.size() == i + 1; }));
    VideoEncoder& encoder = sizes[i].first == 640 ? encoder640 : small;
    streamer->sendVideoStreamPacket(wireId(0), "item-s",
                                    encoder.encode(relayFrame(sizes[i].first, sizes[i].second, int(i) + 4)), 0);
    ASSERT_TRUE(until([&] { return r1->packets.size() == i + 1; }));
    auto image = decoder.decode(r1->packets[i].data);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width(), sizes[i].first);
    EXPECT_EQ(image->height(), sizes[i].second);
    EXPECT_EQ(relayFrameNumber(image), int(i) + 4);
  }
}

// One connection streams at most 16 items: the 17th start is refused with a
// StreamError and frame id 0, is announced to nobody and makes no thread.
TEST_P(VideoRelayTest, SeventeenthItemIsRefused)
{
  for (int i = 0; i < 16; ++i)
    streamer->sendVideoStreamStart(wireId(0), QByteArray("many-%1").replace("%1", QByteArray::number(i)), "cam");
  ASSERT_TRUE(until([&] { return r1->starts.size() == 16 && r2->starts.size() == 16; }));
  auto streams = registry();
  EXPECT_EQ(streams->streamingStateCount(), 16);
  // A thread names itself once it runs.
  EXPECT_TRUE(until([&] { return relayThreadsNamed(" video w") == 16; }));
  streamer->sendVideoStreamStart(wireId(0), "many-16", "cam");
  ASSERT_TRUE(until([&] { return streamer->exceptions.size() == 1; }));
  EXPECT_EQ(streamer->exceptions[0].message, QStringLiteral("Too many video streams"));
  EXPECT_EQ(streamer->exceptions[0].severity, VideoStreamErrorSeverity::StreamError);
  EXPECT_EQ(streamer->exceptions[0].errorFrameId, 0u);
  EXPECT_EQ(streamer->exceptions[0].nodeId, "many-16");
  EXPECT_EQ(streams->streamingStateCount(), 16);
  EXPECT_EQ(streams->receiverCount("many-16"), -1);
  EXPECT_EQ(relayThreadsNamed(" video w"), 16);
  // Another connection may stream a 17th.
  r1->sendVideoStreamStart(wireId(1), "many-16", "cam");
  ASSERT_TRUE(until([&] { return r2->starts.size() == 17; }));
  EXPECT_EQ(r2->starts.back().nodeId, "many-16");
  EXPECT_EQ(streams->streamingStateCount(), 17);
  // Only live streams count: once one stops, the streamer may start another
  // item; the stopped item's entry and worker are released for it, so the
  // streamer's threads stay at 16.
  streamer->sendVideoStreamStop(wireId(0), "many-0");
  ASSERT_TRUE(until([&] { return r1->stops.size() == 1; }));
  streamer->sendVideoStreamStart(wireId(0), "many-17", "cam");
  ASSERT_TRUE(until([&] { return r2->starts.size() == 18; }));
  EXPECT_EQ(r2->starts.back().nodeId, "many-17");
  EXPECT_EQ(streamer->exceptions.size(), 1u);
  EXPECT_EQ(streams->streamingStateCount(), 17);
  EXPECT_EQ(streams->receiverCount("many-0"), -1);
  EXPECT_TRUE(until([&] { return relayThreadsNamed(" video w") == 17; }));
  // Sixteen live again: the next is refused.
  streamer->sendVideoStreamStart(wireId(0), "many-18", "cam");
  ASSERT_TRUE(until([&] { return streamer->exceptions.size() == 2; }));
  EXPECT_EQ(streamer->exceptions[1].nodeId, "many-18");
  EXPECT_EQ(streams->streamingStateCount(), 17);
}

// A receiver that leaves is removed from the receivers; the other is still
// served. A StreamError of a receiver removes its entry only, its pending
// request is still served; a FrameError of a receiver changes nothing.
TEST_P(VideoRelayTest, ReceiversLeaveAndReportErrors)
{
  startStream("item-r");
  auto streams = registry();
  request(1, "item-r", 1);
  request(2, "item-r", 2);
  streamer->sendVideoStreamPacket(wireId(0), "item-r", encoder640.encode(relayFrame(640, 480, 1)), 1);
  ASSERT_TRUE(until([&] { return r1->packets.size() == 1 && r2->packets.size() == 1; }));
  EXPECT_EQ(streams->receiverCount("item-r"), 2);

  r2->sendVideoStreamException(wireId(2), "item-r",
                               VideoStreamException(VideoStreamException::FrameError, QStringLiteral("late"), 2));
  ASSERT_TRUE(until([&] { return !streams->isFrameInProgress("item-r"); }));
  request(2, "item-r", 3);
  r2->sendVideoStreamException(wireId(2), "item-r",
                               VideoStreamException(VideoStreamException::StreamError, QStringLiteral("broken"), 0));
  ASSERT_TRUE(until([&] { return streams->receiverCount("item-r") == 1; }));
  EXPECT_EQ(streams->frameRequestCount("item-r"), 1);
  streamer->sendVideoStreamPacket(wireId(0), "item-r", encoder640.encode(relayFrame(640, 480, 2)), 3);
  ASSERT_TRUE(until([&] { return r2->packets.size() == 2; }));
  EXPECT_EQ(r2->packets[1].frameId, 3u);
  EXPECT_EQ(streams->receiverCount("item-r"), 2);

  documents[1]->close();
  ASSERT_TRUE(until([&] { return streams->receiverCount("item-r") == 1; }));
  ASSERT_TRUE(until([&] { return !streams->isFrameInProgress("item-r"); }));
  request(2, "item-r", 4);
  streamer->sendVideoStreamPacket(wireId(0), "item-r", encoder640.encode(relayFrame(640, 480, 3)), 4);
  ASSERT_TRUE(until([&] { return r2->packets.size() == 3; }));
  EXPECT_TRUE(r1->stops.empty());
  EXPECT_TRUE(streamer->stops.empty());
  EXPECT_TRUE(r1->exceptions.empty());
  EXPECT_TRUE(streamer->exceptions.empty());
}

// A message under a wire id that names no document of the connection
// reaches no registry.
TEST_P(VideoRelayTest, UnknownWireIdReachesNothing)
{
  TandelTest::LogCapture capture;
  streamer->sendVideoStreamStart(999, "item-u", "cam");
  startStream("item-k");
  EXPECT_EQ(r1->starts.size(), 1u);
  EXPECT_EQ(registry()->streamingStateCount(), 1);
  EXPECT_TRUE(capture.contains(
    Torvik::Trace::ERROR, QStringLiteral("documentVideoStreamsByWireId Can't get document connection for document with "
                                         "wire id 999")));
}

// A receiver has at most 64 requests of one item waiting: the 65th is
// refused with a FrameError under its own frame id; the others stay and are
// served by the next packet, the other receiver is not held back.
TEST_P(VideoRelayTest, WaitingRequestsOfAReceiverAreBounded)
{
  startStream("item-q");
  for (uint32_t id = 1; id <= 65; ++id)
    r1->sendVideoStreamRequestFrame(wireId(1), "item-q", id);
  ASSERT_TRUE(until([&] { return r1->exceptions.size() == 1; }));
  EXPECT_EQ(r1->exceptions[0].severity, VideoStreamErrorSeverity::FrameError);
  EXPECT_EQ(r1->exceptions[0].errorFrameId, 65u);
  EXPECT_EQ(r1->exceptions[0].message, QStringLiteral("Too many frame requests"));
  auto streams = registry();
  EXPECT_EQ(streams->frameRequestCount("item-q"), 64);
  request(2, "item-q", 500);
  EXPECT_EQ(streams->frameRequestCount("item-q"), 65);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 1; }));
  streamer->sendVideoStreamPacket(wireId(0), "item-q", encoder640.encode(relayFrame(640, 480, 1)), 1);
  ASSERT_TRUE(until([&] { return r1->packets.size() == 64 && r2->packets.size() == 1; }));
  for (uint32_t i = 0; i < 64; ++i)
    EXPECT_EQ(r1->packets[i].frameId, i + 1);
  EXPECT_EQ(r2->packets[0].frameId, 500u);
}

// Two documents open on one connection: each has its own adapter under its
// own wire id, so the same item id streams in both, and every message a
// client gets carries the wire id of the document it belongs to. One
// connection streams one item and receives another through one adapter.
TEST_P(VideoRelayTest, TwoDocumentsOnOneConnectionAndBothRoles)
{
  auto second = createDocument(*clients[0], QStringLiteral("Video 2"));
  ASSERT_TRUE(second);
  auto secondOfR1 = subscribe(*clients[1], second->documentInfo()->documentId());
  ASSERT_TRUE(secondOfR1);
  const uint32_t s2 = second->internal()->documentWireId();
  const uint32_t r1s2 = secondOfR1->internal()->documentWireId();
  ASSERT_NE(s2, wireId(0));
  ASSERT_NE(r1s2, wireId(1));

  startStream("shared-id", "first");
  streamer->sendVideoStreamStart(s2, "shared-id", "second");
  ASSERT_TRUE(until([&] { return r1->starts.size() == 2; }));
  EXPECT_EQ(r1->starts[1].documentWireId, r1s2);
  EXPECT_EQ(r1->starts[1].streamInfo, "second");
  EXPECT_EQ(r2->starts.size(), 1u);
  EXPECT_TRUE(streamer->exceptions.empty());

  // R1 streams an item of the first document and receives "shared-id" there.
  r1->sendVideoStreamStart(wireId(1), "own", "r1-camera");
  ASSERT_TRUE(until([&] { return streamer->starts.size() == 1 && r2->starts.size() == 2; }));
  EXPECT_EQ(streamer->starts[0].documentWireId, wireId(0));
  request(1, "shared-id", 61);
  request(0, "own", 62);
  ASSERT_TRUE(until([&] { return streamer->requests.size() == 1 && r1->requests.size() == 1; }));
  EXPECT_EQ(streamer->requests[0].documentWireId, wireId(0));
  EXPECT_EQ(r1->requests[0].documentWireId, wireId(1));
  EXPECT_EQ(r1->requests[0].nodeId, "own");
  streamer->sendVideoStreamPacket(wireId(0), "shared-id", encoder640.encode(relayFrame(640, 480, 5)), 61);
  r1->sendVideoStreamPacket(wireId(1), "own", encoder640.encode(relayFrame(640, 480, 6)), 62);
  ASSERT_TRUE(until([&] { return r1->packets.size() == 1 && streamer->packets.size() == 1; }));
  VideoDecoder decoder;
  EXPECT_EQ(r1->packets[0].frameId, 61u);
  EXPECT_EQ(relayFrameNumber(decoder.decode(r1->packets[0].data)), 5);
  VideoDecoder other;
  EXPECT_EQ(streamer->packets[0].frameId, 62u);
  EXPECT_EQ(streamer->packets[0].nodeId, "own");
  EXPECT_EQ(relayFrameNumber(other.decode(streamer->packets[0].data)), 6);
  // The second document's stream is its own.
  auto secondDocument = f.server->documents()->findDocumentById(second->documentInfo()->documentId());
  ASSERT_TRUE(secondDocument);
  EXPECT_EQ(secondDocument->videoStreams()->streamingStateCount(), 1);
  EXPECT_EQ(registry()->streamingStateCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(Storage, VideoRelayTest, ::testing::Values(TandelTest::ServerStorage::Files), storageTestName);
