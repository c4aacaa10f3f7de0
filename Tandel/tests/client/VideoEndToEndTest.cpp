// VideoEndToEndTest.cpp - live video between whole clients of a real engine
// server over TCP on 127.0.0.1: one client streams an item through its
// creator, two others subscribe and pull frames through the server one
// request at a time; every decoded frame names the frame it was made from.
#include "client/ClientEndToEndSupport.hpp"
#include "video/VideoTestSupport.hpp"

#include <Tandel/client/connection/ClientToServerConnectionInternal.hpp>
#include <Tandel/client/connection/ClientVideoStreamHandler.hpp>
#include <Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/video/VideoStreamReceiver.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <memory>
#include <string>
#include <vector>

using namespace ClientEndToEnd;

namespace
{
  using Streams = Tandel::ClientDocumentConnectionVideoStreams;
  using VideoFuture = Async::Future<std::shared_ptr<Torvik::VideoImage>>;

  constexpr const char* E2E_ITEM = "video-item-1";

  std::string videoFailure(VideoFuture& future)
  {
    if (!future.isReady() || !future.hasException())
      return {};
    try
    {
      future.value();
    }
    catch (const std::exception& error)
    {
      return error.what();
    }
    return {};
  }

  class VideoEndToEnd : public Fixture
  {
  protected:
    void SetUp() override
    {
      Fixture::SetUp();
      if (HasFatalFailure())
        return;
      token = tokenFor(QStringLiteral("vic@example.com"));
      a = openTcp(*addManager(), token);
      b = openTcp(*addManager(), token);
      c = openTcp(*addManager(), token);
      docA = createDocument(*a, QStringLiteral("Video"));
      ASSERT_TRUE(docA);
      documentId = docA->documentInfo()->documentId();
      docB = subscribe(*b, documentId);
      ASSERT_TRUE(docB);
    }

    void TearDown() override
    {
      docA.reset();
      docB.reset();
      docC.reset();
      Fixture::TearDown();
    }

    bool knows(DocumentConnection& document, Streams::StreamState* state = nullptr)
    {
      return document.videoStreams()->streamState(E2E_ITEM, state);
    }

    QString token;
    std::shared_ptr<ClientToServerConnection> a;
    std::shared_ptr<ClientToServerConnection> b;
    std::shared_ptr<ClientToServerConnection> c;
    std::shared_ptr<DocumentConnection> docA;
    std::shared_ptr<DocumentConnection> docB;
    std::shared_ptr<DocumentConnection> docC;
    QByteArray documentId;
  };

  /// Pulls one frame for each receiver at once and checks what arrives:
  /// 640 x 480, naming a frame the creator made, never older than the last.
  void pullFrames(VideoEndToEnd& test, const std::function<bool(const std::function<bool()>&)>& pump,
                  const std::vector<std::shared_ptr<Tandel::VideoStreamReceiver>>& receivers,
                  std::vector<int>& lastNumbers, const VideoTest::TestCreator& creator)
  {
    (void)test;
    std::vector<VideoFuture> futures;
    for (const auto& receiver : receivers)
      futures.push_back(receiver->requestFrame());
    ASSERT_TRUE(pump([&] {
      for (const auto& future : futures)
        if (!future.isReady())
          return false;
      return true;
    }));
    for (size_t i = 0; i < futures.size(); ++i)
    {
      ASSERT_TRUE(futures[i].hasValue()) << videoFailure(futures[i]);
      const auto& image = futures[i].value();
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->width(), 640);
      EXPECT_EQ(image->height(), 480);
      const int number = VideoTest::frameNumber(*image);
      ASSERT_GE(number, 0) << "mean luma " << VideoTest::meanLuma(*image);
      EXPECT_LT(number, creator.nextNumber);
      EXPECT_GE(number, lastNumbers[i]);
      lastNumbers[i] = number;
    }
  }

  TEST_P(VideoEndToEnd, StreamedItemReachesTwoReceiversFrameByFrame)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    docA->videoStreams()->setVideoStreamCreator(E2E_ITEM, creator);
    std::string eventsB;
    docB->videoStreams()->eventAddListenerBd("stream-started", [&](Torvik::BinaryData& data) {
      QByteArray id;
      data.readString(id);
      eventsB += "started:" + id.toStdString() + ";";
    });
    docB->videoStreams()->eventAddListenerBd("stream-stopped", [&](Torvik::BinaryData& data) {
      QByteArray id;
      data.readString(id);
      eventsB += "stopped:" + id.toStdString() + ";";
    });
    ASSERT_TRUE(pump([&] { return knows(*docB); }));
    EXPECT_EQ(docB->videoStreams()->streamInfo(E2E_ITEM), "creator info");
    EXPECT_EQ(eventsB, std::string("started:") + E2E_ITEM + ";");

    // C opens the document while the item is live and learns of the stream.
    docC = subscribe(*c, documentId);
    ASSERT_TRUE(docC);
    ASSERT_TRUE(pump([&] { return knows(*docC); }));
    EXPECT_EQ(docC->videoStreams()->remoteVideoStreamsList(), std::vector<QByteArray>{E2E_ITEM});
    EXPECT_TRUE(docA->videoStreams()->remoteVideoStreamsList().empty());

    auto receiverB =
      std::dynamic_pointer_cast<Tandel::VideoStreamReceiver>(docB->videoStreams()->subscribeForVideoStream(E2E_ITEM));
    auto receiverC =
      std::dynamic_pointer_cast<Tandel::VideoStreamReceiver>(docC->videoStreams()->subscribeForVideoStream(E2E_ITEM));
    ASSERT_NE(receiverB, nullptr);
    ASSERT_NE(receiverC, nullptr);
    EXPECT_EQ(receiverB->documentWireId(), docB->internal()->documentWireId());
    EXPECT_NE(receiverC->documentWireId(), 0u);

    std::vector<int> lastNumbers{-1, -1};
    const auto pumpFor = [this](const std::function<bool()>& done) { return pump(done); };
    for (int frame = 0; frame < 100; ++frame)
    {
      pullFrames(*this, pumpFor, {receiverB, receiverC}, lastNumbers, *creator);
      if (HasFatalFailure())
        return;
    }
    // Requests of both receivers that wait together share one frame of the
    // streamer, so it made at most one frame per round of each.
    EXPECT_GE(creator->requests, 100);
    EXPECT_LE(creator->requests, 200);

    // The streamer withdraws: both receivers stop, a waiting request fails.
    auto waiting = receiverB->requestFrame();
    docA->videoStreams()->removeVideoStreamCreator(E2E_ITEM);
    EXPECT_EQ(creator->stops, 1);
    ASSERT_TRUE(pump([&] {
      Streams::StreamState stateB = Streams::RECEIVING;
      Streams::StreamState stateC = Streams::RECEIVING;
      return knows(*docB, &stateB) && knows(*docC, &stateC) && stateB == Streams::INACTIVE &&
             stateC == Streams::INACTIVE && waiting.isReady();
    }));
    // Either the server's stop or its stream error ends the request.
    EXPECT_FALSE(waiting.hasValue() && waiting.value() != nullptr && VideoTest::frameNumber(*waiting.value()) < 0);
    EXPECT_NE(eventsB.find(std::string("stopped:") + E2E_ITEM), std::string::npos) << eventsB;

    // C only watched: it never sent a node-sync message on stream 2.
    for (const auto& [type, count] : c->internal()->statistics()->sentCounts())
      EXPECT_FALSE(uint32_t(type) < 300 && count > 0) << "C sent " << Tandel::messageTypeName(type);
  }

  TEST_P(VideoEndToEnd, ConnectionMakesOneVideoHandlerAndHandsItToItsDocuments)
  {
    auto handler = b->internal()->videoStreamHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler->connectionId(), b->internal()->connectionId());
    EXPECT_EQ(handler->protocolVersion(), b->internal()->protocolVersion());
    EXPECT_EQ(b->internal()->transport()->receiver(6), handler.get());
    EXPECT_EQ(docB->internal()->link()->videoStreamHandler(), handler);
    EXPECT_EQ(docB->videoStreams()->documentWireId(), docB->internal()->documentWireId());
    EXPECT_NE(docB->videoStreams()->documentWireId(), 0u);
  }

  INSTANTIATE_TEST_SUITE_P(Storage, VideoEndToEnd, ::testing::Values(TandelTest::ServerStorage::Files),
                           storageTestName);
} // namespace
