// VideoReceiverTest.cpp - the engine's receiver of another client's stream:
// one request outstanding, frame ids 1, 2, 3, and how requests end.
#include "video/VideoTestSupport.hpp"

#include <Tandel/video/VideoStreamReceiver.hpp>

#include <Async/Future.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace Tandel;

namespace
{
  using ReceiverImage = std::shared_ptr<Torvik::VideoImage>;

  /// The text of a failed future; empty while pending or fulfilled.
  std::string receiverFailure(Async::Future<ReceiverImage>& future)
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
    return "not a std::exception";
  }

  class VideoReceiver : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(pair.connected());
      pair.right->setReceiver(6, &raw);
      handler = std::make_shared<VideoTest::RecordingHandler>(&connection, pair.left);
      receiver = std::make_unique<VideoStreamReceiver>(handler, 1000002, "item", "info");
      ASSERT_TRUE(receiver->start());
    }

    void TearDown() override
    {
      receiver.reset();
      handler.reset();
      pair.right->setReceiver(6, nullptr);
    }

    /// The frame ids of the requests the far end has received, once `count` arrived.
    std::vector<uint32_t> requestIds(size_t count)
    {
      EXPECT_TRUE(TestSupport::waitUntil([&] { return raw.chunks.size() >= count; }));
      std::vector<uint32_t> ids;
      for (const QByteArray& chunk : raw.chunks)
      {
        const VideoTest::Head head = VideoTest::readHead(chunk);
        EXPECT_EQ(head.type, 603u);
        EXPECT_EQ(head.documentWireId, 1000002u);
        EXPECT_EQ(head.nodeId, "item");
        ids.push_back(head.frameId);
      }
      return ids;
    }

    VideoTest::TcpPair pair;
    VideoTest::RawChunks raw;
    VideoTest::RecordingConnection connection;
    std::shared_ptr<VideoTest::RecordingHandler> handler;
    std::unique_ptr<VideoStreamReceiver> receiver;
  };

  TEST_F(VideoReceiver, SecondRequestCancelsTheFirstAndTheNextImageAnswersTheSecond)
  {
    auto first = receiver->requestFrame();
    auto second = receiver->requestFrame();
    EXPECT_EQ(receiverFailure(first), "Request canceled");
    EXPECT_FALSE(second.isReady());
    EXPECT_EQ(requestIds(2), (std::vector<uint32_t>{1, 2}));

    auto image = std::make_shared<Torvik::VideoImage>(Torvik::FORMAT_YUV_420P, 2, 2);
    receiver->feedFrame(image);
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(second.value(), image);
    EXPECT_FALSE(receiver->hasPendingRequest());
    // With no request pending an image is dropped.
    receiver->feedFrame(image);
    EXPECT_FALSE(receiver->hasPendingRequest());
    EXPECT_EQ(receiver->streamInfo(), "info");
  }

  TEST_F(VideoReceiver, StopFailsThePendingRequestAndLaterRequestsStillGoOut)
  {
    receiver->stop();
    auto pending = receiver->requestFrame();
    receiver->stop();
    EXPECT_EQ(receiverFailure(pending), "Stream stopped");
    auto later = receiver->requestFrame();
    EXPECT_FALSE(later.isReady());
    EXPECT_EQ(requestIds(2), (std::vector<uint32_t>{1, 2}));
  }

  TEST_F(VideoReceiver, StopWithExceptionLogsAndStops)
  {
    TestSupport::LogCapture log;
    auto pending = receiver->requestFrame();
    receiver->stopWithException(VideoStreamException(VideoStreamException::StreamError, "broken", 0));
    EXPECT_EQ(receiverFailure(pending), "Stream stopped");
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("VideoStreamReceiver # stopWithException broken "
                                                                  "documentWireId 1000002 nodeWireId item")));
  }

  TEST_F(VideoReceiver, DestroyingTheReceiverFailsThePendingRequest)
  {
    auto pending = receiver->requestFrame();
    receiver.reset();
    EXPECT_EQ(receiverFailure(pending), "Stream stopped");
  }

  TEST_F(VideoReceiver, HandlerGoneGivesAnEmptyImageAndSendsNothing)
  {
    auto unstarted = std::make_unique<VideoStreamReceiver>(handler, 1000002, "item", QByteArray());
    handler.reset();
    auto ready = receiver->requestFrame();
    ASSERT_TRUE(ready.isReady());
    EXPECT_EQ(ready.value(), nullptr);
    EXPECT_FALSE(receiver->hasPendingRequest());
    // The started receiver stays started; one made before the handler went
    // cannot start, and a frame fed to it only warns.
    EXPECT_TRUE(receiver->start());
    EXPECT_FALSE(unstarted->start());
    TestSupport::LogCapture log;
    unstarted->feedFrame(std::make_shared<Torvik::VideoImage>());
    EXPECT_TRUE(log.contains(Torvik::Trace::WARNING,
                             QStringLiteral("VideoStreamReceiver # feedFrame Received a frame for the stopped video "
                                            "receiver documentWireId 1000002 nodeId item")));
    // Nothing went out: a marker sent now on the same stream is the first chunk to arrive.
    MessageVideoStreamStop marker;
    marker.nodeId = "marker";
    pair.left->addDataToWriteStream(6, VideoTest::chunkOf(marker));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !raw.chunks.empty(); }));
    EXPECT_EQ(VideoTest::readHead(raw.chunks[0]).nodeId, "marker");
  }

  TEST_F(VideoReceiver, FrameErrorFailsOnlyTheRequestOfTheLastFrameId)
  {
    auto first = receiver->requestFrame();
    auto second = receiver->requestFrame();
    EXPECT_FALSE(receiver->failFrame(1, QStringLiteral("old")));
    EXPECT_FALSE(second.isReady());
    EXPECT_TRUE(receiver->failFrame(2, QStringLiteral("no frame")));
    EXPECT_EQ(receiverFailure(second), "no frame");
    EXPECT_EQ(receiver->lastFrameId(), 2);
  }
} // namespace
