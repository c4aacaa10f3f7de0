// VideoClientStreamsTest.cpp - the video streams of one open document on a
// client: streaming an item through a creator, receiving one through a
// receiver, and the answers to the server's messages. The object sends
// through a real handler over a transport pair on 127.0.0.1; its codec and
// send executors are run by the test.
#include "support/CodecTestSupport.hpp"
#include "video/VideoTestSupport.hpp"

#include <Tandel/client/replica/ClientDocumentConnectionVideoStreams.hpp>
#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/video/CodecLibrary.hpp>
#include <Tandel/video/VideoDecoder.hpp>
#include <Tandel/video/VideoEncoder.hpp>
#include <Tandel/video/VideoStreamReceiver.hpp>

#include <Async/ManualExecutor.hpp>
#include <Torvik/formats/BinaryData.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <gtest/gtest.h>

// Only macros are needed from these headers, to put together the library's file name; the FFmpeg
// function itself is looked up at run time.
extern "C"
{
#include <libavformat/version_major.h>
#include <libavutil/macros.h>
}

#include <dlfcn.h>

#include <memory>
#include <string>

using namespace Tandel;
using Streams = Tandel::ClientDocumentConnectionVideoStreams;

namespace
{
  // The same number appears as text in the expected log line about a second creator, so the two
  // have to change together.
  constexpr uint32_t STREAMS_WIRE_ID = 1000003;

  class VideoClientStreams : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(pair.connected());
      // `raw` collects what arrives on stream 6 of the far end. The tests address messages by
      // their index in arrival order, so an additional message sent earlier shifts all later
      // indexes.
      pair.right->setReceiver(6, &raw);
      handler = std::make_shared<VideoTest::RecordingHandler>(&connection, pair.left);
      // Work given to these executors waits until a test drains them. That lets a test look at the
      // state between the queuing of a task and its execution.
      codec = std::make_shared<Async::ManualExecutor>();
      send = std::make_shared<Async::ManualExecutor>();
      streams = std::make_shared<Streams>(handler, send, codec);
      streams->setDocumentWireId(STREAMS_WIRE_ID);
      streams->eventAddListenerBd("stream-started",
                                  [this](Torvik::BinaryData& data) { events += "started:" + node(data); });
      streams->eventAddListenerBd("stream-stopped",
                                  [this](Torvik::BinaryData& data) { events += "stopped:" + node(data); });
    }

    // The registry goes first, then the tasks left over run while the handler and the transport
    // still exist. `raw` is declared after `pair` and is destroyed before it, so it has to be
    // detached here.
    void TearDown() override
    {
      streams.reset();
      runTasks();
      handler.reset();
      pair.right->setReceiver(6, nullptr);
    }

    static std::string node(Torvik::BinaryData& data)
    {
      QByteArray id;
      data.readString(id);
      return id.toStdString() + ";";
    }

    void runTasks()
    {
      // The sum makes both queues drain in every round, where `||` could skip the second. The loop
      // goes on because a task on one queue may add work to the other; it ends after a round in
      // which neither had any.
      while (codec->drain() + send->drain() > 0)
      {
      }
    }

    /// Waits until the far end has received `count` messages in all.
    bool received(size_t count)
    {
      // The messages cross a real socket and arrive some time after they were sent. The count
      // covers the whole test, not only what came since the last call.
      return TestSupport::waitUntil([&] { return raw.chunks.size() >= count; });
    }

    VideoTest::Head head(size_t i) const { return VideoTest::readHead(raw.chunks.at(i)); }

    MessageVideoStreamException errorAt(size_t i) const
    {
      return VideoTest::parseMessage<MessageVideoStreamException>(raw.chunks.at(i));
    }

    /// Announces an item as the server does and subscribes to it.
    std::shared_ptr<VideoStreamReceiver> subscribe(const QByteArray& nodeId)
    {
      // The announcement has to come first, as an unknown item cannot be subscribed to. The result
      // is null when the subscription is refused.
      streams->processVideoStreamStart(nodeId, "remote info");
      return std::dynamic_pointer_cast<VideoStreamReceiver>(streams->subscribeForVideoStream(nodeId));
    }

    Streams::StreamState stateOf(const QByteArray& nodeId) const
    {
      // An unknown item also yields `INACTIVE`, but the failed expectation then marks the test, so
      // the two cases cannot be confused.
      Streams::StreamState state = Streams::INACTIVE;
      EXPECT_TRUE(streams->streamState(nodeId, &state)) << nodeId.constData();
      return state;
    }

    VideoTest::TcpPair pair;
    VideoTest::RawChunks raw;
    // The handler is given the address of `connection`, which is therefore declared before it and
    // destroyed after it.
    VideoTest::RecordingConnection connection;
    std::shared_ptr<VideoTest::RecordingHandler> handler;
    std::shared_ptr<Async::ManualExecutor> codec;
    std::shared_ptr<Async::ManualExecutor> send;
    std::shared_ptr<Streams> streams;
    std::string events;
  };

  // Returns an empty string while the future is pending or when it holds a value. Comparing the
  // result with a text thus checks in one step that the future is ready, that it failed, and why.
  std::string futureFailure(Async::Future<std::shared_ptr<Torvik::VideoImage>>& future)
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

  TEST_F(VideoClientStreams, SubscribingNeedsTheServersAnnouncement)
  {
    TestSupport::LogCapture log;
    EXPECT_EQ(streams->subscribeForVideoStream("item"), nullptr);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                             QStringLiteral("Requested to subscribe video stream for the UNREGISTERED node item")));
    // With a null pointer the call only tells whether the item is known. The refused subscription
    // must not have registered it.
    EXPECT_FALSE(streams->streamState("item", nullptr));

    streams->processVideoStreamStart("item", "remote info");
    EXPECT_EQ(events, "started:item;");
    EXPECT_EQ(stateOf("item"), Streams::INACTIVE);
    auto receiver = std::dynamic_pointer_cast<VideoStreamReceiver>(streams->subscribeForVideoStream("item"));
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(stateOf("item"), Streams::RECEIVING);
    EXPECT_EQ(receiver->streamInfo(), "remote info");
    EXPECT_EQ(receiver->documentWireId(), STREAMS_WIRE_ID);
    // A second subscription is refused while receiving.
    EXPECT_EQ(streams->subscribeForVideoStream("item"), nullptr);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                             QStringLiteral("The node item should be INACTIVE to subscribe it for the stream")));
    // Subscribing sends nothing; the first request does.
    auto frame = receiver->requestFrame();
    ASSERT_TRUE(received(1));
    // Messages keep their order, so anything sent by the announcement or the subscription would
    // have arrived before the request. An exact count of 1 rules that out.
    EXPECT_EQ(raw.chunks.size(), 1u);
    EXPECT_EQ(head(0).type, 603u) << CodecTest::spaced(raw.chunks[0]);
    // A receiver numbers its requests from 1. Other tests rely on this when they answer a request
    // with id 1 or 2.
    EXPECT_EQ(head(0).frameId, 1u);
    EXPECT_EQ(head(0).documentWireId, STREAMS_WIRE_ID);
  }

  // The registry moves: the new object has the items, the wire id, the
  // events and the handler (its messages still go out); the moved-from one
  // knows nothing.
  TEST_F(VideoClientStreams, MovedRegistryKeepsItsItemsAndItsSends)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->processVideoStreamStart("moved-remote", "remote info");
    streams->setVideoStreamCreator("moved-own", creator);
    ASSERT_TRUE(received(1));
    auto moved = std::make_shared<Streams>(std::move(*streams));
    EXPECT_EQ(moved->documentWireId(), STREAMS_WIRE_ID);
    // Only the announced item is listed; `moved-own` was moved as well, but it is streamed from
    // here and so is not remote.
    EXPECT_EQ(moved->remoteVideoStreamsList(), std::vector<QByteArray>{"moved-remote"});
    EXPECT_EQ(moved->streamInfo("moved-remote"), "remote info");
    Streams::StreamState state = Streams::INACTIVE;
    ASSERT_TRUE(moved->streamState("moved-own", &state));
    EXPECT_EQ(state, Streams::STREAMING);
    // The moved-from object is queried on purpose: it has to stay usable and behave like an empty
    // registry, with wire id 0.
    EXPECT_EQ(streams->documentWireId(), 0u);
    EXPECT_TRUE(streams->remoteVideoStreamsList().empty());
    EXPECT_FALSE(streams->streamState("moved-own", &state));

    std::string movedEvents;
    moved->eventAddListenerBd("stream-stopped",
                              [&movedEvents](Torvik::BinaryData& data) { movedEvents += "stopped:" + node(data); });
    moved->processVideoStreamStop("moved-remote");
    EXPECT_EQ(movedEvents, "stopped:moved-remote;");
    moved->removeVideoStreamCreator("moved-own");
    EXPECT_EQ(creator->stops, 1);
    ASSERT_TRUE(received(2));
    // Index 0 is the start message sent before the move, so index 1 shows that the new object
    // still reaches the handler.
    EXPECT_EQ(head(1).type, uint32_t(MESSAGE_VIDEO_STREAM_STOP));
    EXPECT_EQ(head(1).nodeId, "moved-own");
    // `movedEvents` is declared after `moved` and would be destroyed before it, while a listener
    // still refers to it. Resetting the registry here removes that listener in time.
    moved.reset();
    runTasks();
  }

  TEST_F(VideoClientStreams, RemoteListHoldsAnnouncedAndReceivedItemsButNotStreamedOnes)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->processVideoStreamStart("b-announced", "i");
    auto receiver = subscribe("c-received");
    ASSERT_NE(receiver, nullptr);
    streams->setVideoStreamCreator("a-streamed", creator);
    // Being subscribed does not take an item off the list, while having a local creator keeps it
    // out.
    EXPECT_EQ(streams->remoteVideoStreamsList(), (std::vector<QByteArray>{"b-announced", "c-received"}));
  }

  TEST_F(VideoClientStreams, CreatorIsStartedAnnouncedAndAnswersAFrameRequestWithOnePacket)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->setVideoStreamCreator("item", creator);
    EXPECT_EQ(creator->starts, 1);
    EXPECT_EQ(stateOf("item"), Streams::STREAMING);
    ASSERT_TRUE(received(1));
    const auto start = VideoTest::parseMessage<MessageVideoStreamStart>(raw.chunks[0]);
    EXPECT_EQ(start.streamInfo, "creator info");
    EXPECT_EQ(start.documentWireId, STREAMS_WIRE_ID);
    EXPECT_EQ(start.nodeId, "item");

    // Three requests: three packets in request order, each decoding to its frame.
    for (uint32_t id : {21u, 22u, 23u})
      streams->processVideoStreamRequestFrame("item", id);
    // The creator is asked as soon as a request comes in; the packets appear only after the queues
    // have been run.
    EXPECT_EQ(creator->requests, 3);
    runTasks();
    ASSERT_TRUE(received(4));
    // One decoder takes all three packets in order, since a later packet may build on the frames
    // before it.
    VideoDecoder decoder;
    for (size_t i = 1; i < 4; ++i)
    {
      const auto packet = VideoTest::parseMessage<MessageVideoStreamPacket>(raw.chunks[i]);
      // Index 0 is the start message, so index 1 answers request 21 and shows the creator's frame
      // 0, index 2 answers 22 with frame 1, and index 3 answers 23 with frame 2.
      EXPECT_EQ(packet.frameId, 20u + uint32_t(i));
      auto image = decoder.decode(packet.data);
      ASSERT_NE(image, nullptr);
      EXPECT_EQ(image->width(), 640);
      EXPECT_EQ(VideoTest::frameNumber(*image), int(i) - 1);
    }

    // Removing the creator stops it, withdraws the stream and forgets the item.
    streams->removeVideoStreamCreator("item");
    EXPECT_EQ(creator->stops, 1);
    ASSERT_TRUE(received(5));
    EXPECT_EQ(head(4).type, 601u);
    EXPECT_FALSE(streams->streamState("item", nullptr));
  }

  // Taking part in a stream sets FFmpeg's network and device layers up, once
  // for the process: after an item streamed here and items received in two
  // registries they were set up one time, without an error, and the device
  // layer's inputs are known to libavformat.
  TEST_F(VideoClientStreams, StreamingAndReceivingSetUpTheStreamLayersOnce)
  {
    TestSupport::LogCapture log;
    streams->setVideoStreamCreator("streamed", std::make_shared<VideoTest::TestCreator>());
    // The counter belongs to the process, not to a registry. It is 1 here whether this test runs
    // alone or after others that have already streamed.
    EXPECT_EQ(CodecLibrary::layerSetUps(), 1) << CodecLibrary::layersError().toStdString();
    ASSERT_NE(subscribe("received"), nullptr);
    auto other = std::make_shared<Streams>(handler, send, codec);
    other->processVideoStreamStart("elsewhere", "remote info");
    ASSERT_NE(other->subscribeForVideoStream("elsewhere"), nullptr);
    EXPECT_EQ(CodecLibrary::layerSetUps(), 1);
    // An explicit call after the set-up reports success again without raising the counter.
    EXPECT_TRUE(CodecLibrary::setUpStreamLayers());
    EXPECT_EQ(CodecLibrary::layerSetUps(), 1);
    EXPECT_EQ(CodecLibrary::layersError(), QString());
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("FFmpeg")).isEmpty())
      << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();

    // The libraries stay loaded; the device inputs (the filter graph input
    // among them) are found by name only once the device layer is set up.
    const char* avformatName = "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);
    // `RTLD_NOLOAD` yields a handle only if the library is already in the process. The lookup
    // therefore asks the copy that the code under test has set up, and never loads a new one.
    void* avformat = dlopen(avformatName, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(avformat, nullptr) << avformatName << " is not loaded";
    using FindInputFormat = const void* (*)(const char*);
    auto findInputFormat = reinterpret_cast<FindInputFormat>(dlsym(avformat, "av_find_input_format"));
    ASSERT_NE(findInputFormat, nullptr);
    EXPECT_NE(findInputFormat("lavfi"), nullptr);
    // The made-up name is the counter-check: the lookup does return null for unknown inputs, so
    // finding `lavfi` means something.
    EXPECT_EQ(findInputFormat("zorv-no-such-device"), nullptr);
    // `dlopen` added a reference even without loading anything, and this gives it back.
    dlclose(avformat);
    other.reset();
  }

  TEST_F(VideoClientStreams, SecondCreatorForOneItemIsRefusedAndTheFirstKeepsStreaming)
  {
    TestSupport::LogCapture log;
    auto first = std::make_shared<VideoTest::TestCreator>();
    auto second = std::make_shared<VideoTest::TestCreator>();
    streams->setVideoStreamCreator("item", first);
    streams->setVideoStreamCreator("item", second);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                             QStringLiteral("Setting stream creator for the active node item document 1000003")));
    // The refused creator is not even started, and the frame request below reaches only the first
    // one.
    EXPECT_EQ(second->starts, 0);
    streams->processVideoStreamRequestFrame("item", 1);
    EXPECT_EQ(first->requests, 1);
    EXPECT_EQ(second->requests, 0);
  }

  TEST_F(VideoClientStreams, EmptyFrameIsAnsweredWithFrameError)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    creator->produceEmpty = true;
    streams->setVideoStreamCreator("item", creator);
    streams->processVideoStreamRequestFrame("item", 9);
    runTasks();
    ASSERT_TRUE(received(2));
    const auto error = errorAt(1);
    EXPECT_EQ(error.severity, VideoStreamErrorSeverity::FrameError);
    EXPECT_EQ(error.message, QStringLiteral("Failed to produce frame"));
    // The id of the failed request travels in `errorFrameId`, while the `frameId` of the message
    // itself stays 0.
    EXPECT_EQ(error.errorFrameId, 9u);
    EXPECT_EQ(error.frameId, 0u);
  }

  TEST_F(VideoClientStreams, NewFrameSizeGetsANewEncoderAtItsFirstFrame)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->setVideoStreamCreator("item", creator);
    streams->processVideoStreamRequestFrame("item", 1);
    // The first frame is encoded at 640 pixels before the size changes. Without this run both
    // requests would still be waiting when the new size is set.
    runTasks();
    creator->width = 320;
    creator->height = 240;
    streams->processVideoStreamRequestFrame("item", 2);
    runTasks();
    ASSERT_TRUE(received(3));
    const auto packet = VideoTest::parseMessage<MessageVideoStreamPacket>(raw.chunks[2]);
    ASSERT_FALSE(packet.data.isEmpty());
    // A key frame that a fresh decoder takes, at the new size.
    EXPECT_EQ(uint8_t(packet.data[0]) & 1, 0);
    // A new decoder has seen no earlier frame, so it can only succeed if the packet stands on its
    // own.
    VideoDecoder fresh;
    auto image = fresh.decode(packet.data);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width(), 320);
    EXPECT_EQ(image->height(), 240);
    // The creator's numbering goes on across the change of size: this is its second frame, number
    // 1.
    EXPECT_EQ(VideoTest::frameNumber(*image), 1);
  }

  TEST_F(VideoClientStreams, ServersStopOrSecondStreamerOfAStreamedItemIsAnsweredWithStreamError)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->setVideoStreamCreator("item", creator);
    streams->processVideoStreamStop("item");
    streams->processVideoStreamStart("item", "other");
    // The three messages are the start of the stream and one error for each of the two server
    // messages.
    ASSERT_TRUE(received(3));
    EXPECT_EQ(errorAt(1).severity, VideoStreamErrorSeverity::StreamError);
    EXPECT_EQ(errorAt(1).message, QStringLiteral("The stream was terminated by the server"));
    EXPECT_EQ(errorAt(1).errorFrameId, 0u);
    EXPECT_EQ(errorAt(2).message, QStringLiteral("Discovered more than one streamer for the same node"));
    // Both errors also reach the local creator, with the same texts and in the same order as they
    // were sent to the server.
    EXPECT_EQ(creator->errors, (QStringList{QStringLiteral("The stream was terminated by the server"),
                                            QStringLiteral("Discovered more than one streamer for the same node")}));
    // Neither message ends the local stream. No event is raised either, and the info `other` is
    // not stored for the item.
    EXPECT_EQ(stateOf("item"), Streams::STREAMING);
    EXPECT_EQ(events, "");
    EXPECT_EQ(streams->streamInfo("item"), QByteArray());
  }

  TEST_F(VideoClientStreams, StreamErrorStopsTheReceiverAndTheItemCanBeSubscribedAgain)
  {
    auto receiver = subscribe("item");
    ASSERT_NE(receiver, nullptr);
    auto pending = receiver->requestFrame();
    streams->processVideoStreamException("item",
                                         VideoStreamException(VideoStreamException::StreamError, "streamer left", 0));
    // The waiting request fails with the receiver's own text, not with the `streamer left` that
    // the server's exception carried.
    EXPECT_EQ(futureFailure(pending), "Stream stopped");
    EXPECT_EQ(stateOf("item"), Streams::INACTIVE);
    // No new announcement is needed, because the stream error left the item registered as
    // `INACTIVE`.
    EXPECT_NE(streams->subscribeForVideoStream("item"), nullptr);
    EXPECT_EQ(stateOf("item"), Streams::RECEIVING);
  }

  TEST_F(VideoClientStreams, FrameErrorFailsOnlyTheRequestWithTheLastFrameId)
  {
    auto receiver = subscribe("item");
    ASSERT_NE(receiver, nullptr);
    auto first = receiver->requestFrame();
    auto second = receiver->requestFrame();
    // The two requests have the ids 1 and 2. An error for frame 1 comes too late to concern the
    // second request, which stays pending; the error for frame 2 then fails it.
    streams->processVideoStreamException("item", VideoStreamException(VideoStreamException::FrameError, "late", 1));
    EXPECT_FALSE(second.isReady());
    streams->processVideoStreamException("item", VideoStreamException(VideoStreamException::FrameError, "none", 2));
    EXPECT_EQ(futureFailure(second), "none");
    // A frame error concerns a single request, so unlike a stream error it leaves the subscription
    // in place.
    EXPECT_EQ(stateOf("item"), Streams::RECEIVING);
  }

  TEST_F(VideoClientStreams, ReceivedPacketIsDecodedOnTheCodecQueueAndAnswersTheRequest)
  {
    auto receiver = subscribe("item");
    ASSERT_NE(receiver, nullptr);
    auto frame = receiver->requestFrame();
    VideoEncoder encoder(320, 240, 20);
    const QByteArray packet = encoder.encode(VideoTest::numberedFrame(320, 240, 7));
    // The local encoder plays the remote streamer, and the packet carries id 1 to match the first
    // request.
    streams->processVideoStreamPacket("item", packet, 1);
    // Decoded on the codec executor, not at once.
    EXPECT_FALSE(frame.isReady());
    runTasks();
    ASSERT_TRUE(frame.isReady());
    ASSERT_TRUE(frame.hasValue()) << futureFailure(frame);
    ASSERT_NE(frame.value(), nullptr);
    EXPECT_EQ(VideoTest::frameNumber(*frame.value()), 7);
  }

  TEST_F(VideoClientStreams, PacketAfterUnsubscribingIsAnsweredWithFrameError)
  {
    auto receiver = subscribe("item");
    ASSERT_NE(receiver, nullptr);
    auto pending = receiver->requestFrame();
    streams->unsubscribeFromVideoStream("item");
    EXPECT_EQ(futureFailure(pending), "Stream stopped");
    EXPECT_EQ(stateOf("item"), Streams::INACTIVE);
    streams->processVideoStreamPacket("item", "bytes", 1);
    // Index 0 is the frame request and index 1 the refusal. The queues have not been run, so the
    // packet was turned down because of the item's state, before any decoding.
    ASSERT_TRUE(received(2));
    EXPECT_EQ(errorAt(1).severity, VideoStreamErrorSeverity::FrameError);
    EXPECT_EQ(errorAt(1).message, QStringLiteral("Received a frame for the stream we didn't subscribe"));
    EXPECT_EQ(errorAt(1).errorFrameId, 1u);
  }

  TEST_F(VideoClientStreams, ServersStopEndsReceivingAndRaisesTheEvent)
  {
    auto receiver = subscribe("item");
    ASSERT_NE(receiver, nullptr);
    auto pending = receiver->requestFrame();
    streams->processVideoStreamStop("item");
    EXPECT_EQ(futureFailure(pending), "Stream stopped");
    // The item is still known after the server's stop, only `INACTIVE`; `stateOf` would fail for
    // one that had been forgotten.
    EXPECT_EQ(stateOf("item"), Streams::INACTIVE);
    EXPECT_EQ(events, "started:item;stopped:item;");
  }

  TEST_F(VideoClientStreams, FrameRequestForAnItemNotStreamedIsAStreamError)
  {
    TestSupport::LogCapture log;
    streams->processVideoStreamRequestFrame("unknown", 4);
    EXPECT_TRUE(
      log.contains(Torvik::Trace::ERROR, QStringLiteral("Received a frame request for the UNREGISTERED node unknown")));
    streams->processVideoStreamStart("item", "i");
    streams->processVideoStreamRequestFrame("item", 5);
    ASSERT_TRUE(received(1));
    // Exactly one message went out, so the request for the unknown item was only logged. The
    // announced but not streamed item got the error.
    EXPECT_EQ(raw.chunks.size(), 1u);
    EXPECT_EQ(errorAt(0).severity, VideoStreamErrorSeverity::StreamError);
    EXPECT_EQ(errorAt(0).message, QStringLiteral("Stream is not started"));
    EXPECT_EQ(errorAt(0).errorFrameId, 5u);
  }

  TEST_F(VideoClientStreams, TasksOfAGoneObjectNeitherSendNorKeepItAlive)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->setVideoStreamCreator("item", creator);
    streams->processVideoStreamRequestFrame("item", 1);
    std::weak_ptr<Streams> weak = streams;
    streams.reset();
    // The encoding task is still queued at this point. Had it held a strong reference, the object
    // would have survived the reset.
    EXPECT_TRUE(weak.expired());
    // The queued encoding finds the item gone and answers with a FrameError.
    runTasks();
    // The fixture still holds the handler, so an answer can go out after the registry is gone. It
    // follows the start message at index 0.
    ASSERT_TRUE(received(2));
    EXPECT_EQ(errorAt(1).severity, VideoStreamErrorSeverity::FrameError);
    EXPECT_EQ(errorAt(1).message, QStringLiteral("Failed to produce frame"));
  }

  TEST_F(VideoClientStreams, FloodOfFrameRequestsIsAnsweredWithFrameErrorBeyondTheBound)
  {
    auto creator = std::make_shared<VideoTest::TestCreator>();
    streams->setVideoStreamCreator("item", creator);
    const uint32_t bound = uint32_t(Streams::MAX_FRAMES_IN_FLIGHT);
    // One request more than the bound allows is made while nothing is drained, so all the earlier
    // ones are still waiting when the last one comes in.
    for (uint32_t id = 1; id <= bound + 1; ++id)
      streams->processVideoStreamRequestFrame("item", id);
    // The one over the bound is refused at once, before the creator is asked.
    EXPECT_EQ(creator->requests, int(bound));
    // The refusal does not wait in the queues: it arrives right after the start message, ahead of
    // the answers to the earlier requests.
    ASSERT_TRUE(received(2));
    EXPECT_EQ(errorAt(1).severity, VideoStreamErrorSeverity::FrameError);
    EXPECT_EQ(errorAt(1).message, QStringLiteral("Too many frames waiting"));
    EXPECT_EQ(errorAt(1).errorFrameId, bound + 1);
    runTasks();
    // The start message and the refusal take the indexes 0 and 1, so the packet for id 1 is at
    // index 2, the one for id 2 at index 3, and so on.
    ASSERT_TRUE(received(2 + bound));
    for (uint32_t i = 0; i < bound; ++i)
      EXPECT_EQ(VideoTest::parseMessage<MessageVideoStreamPacket>(raw.chunks[2 + i]).frameId, i + 1);
    // Once they are served, requests are taken again.
    streams->processVideoStreamRequestFrame("item", 50);
    runTasks();
    ASSERT_TRUE(received(3 + bound));
    EXPECT_EQ(VideoTest::parseMessage<MessageVideoStreamPacket>(raw.chunks[2 + bound]).frameId, 50u);
  }

  TEST_F(VideoClientStreams, FloodOfPacketsIsDroppedBeyondTheBounds)
  {
    TestSupport::LogCapture log;
    auto receiver = subscribe("item");
    ASSERT_NE(receiver, nullptr);
    VideoEncoder encoder(64, 48, 20);
    const QByteArray key = encoder.encode(VideoTest::numberedFrame(64, 48, 3));
    ASSERT_FALSE(key.isEmpty());
    // The loop includes its upper limit and so hands in one packet too many, which accounts for
    // the single error expected below. The same key frame can be sent repeatedly because it needs
    // no predecessor.
    for (int i = 0; i <= Streams::MAX_PACKETS_IN_FLIGHT; ++i)
      streams->processVideoStreamPacket("item", key, uint32_t(i + 1));
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("Too many packets waiting for decoding")).size(),
              1);
    runTasks();
    // Served, the bound is free again: the next packet answers a request.
    auto frame = receiver->requestFrame();
    // Nobody had requested a frame during the flood, so this is the receiver's first request and
    // the packet with id 1 answers it.
    streams->processVideoStreamPacket("item", key, 1);
    runTasks();
    ASSERT_TRUE(frame.isReady());
    ASSERT_TRUE(frame.hasValue()) << futureFailure(frame);
    ASSERT_NE(frame.value(), nullptr);
    EXPECT_EQ(VideoTest::frameNumber(*frame.value()), 3);

    // By bytes: a second large packet that would pass the byte bound waits
    // for nothing and is dropped; a first one always passes.
    log.clear();
    // Each packet is just over half the bound. With a bound of 10 bytes it would have 6: the first
    // fits, but both together make 12 and exceed it.
    const QByteArray large(int(Streams::MAX_PACKET_BYTES_IN_FLIGHT / 2) + 1, 'x');
    streams->processVideoStreamPacket("item", large, 2);
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("Too many packets")).isEmpty());
    streams->processVideoStreamPacket("item", large, 3);
    EXPECT_EQ(log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("Too many packets waiting for decoding")).size(),
              1);
    runTasks();
  }

  TEST_F(VideoClientStreams, SendsWithoutHandlerAreSkippedWithAnError)
  {
    TestSupport::LogCapture log;
    auto orphan = std::make_shared<Streams>(nullptr, send, codec);
    auto creator = std::make_shared<VideoTest::TestCreator>();
    orphan->setVideoStreamCreator("item", creator);
    // The creator is started even though the announcement cannot be sent; the missing handler only
    // leads to the logged error.
    EXPECT_EQ(creator->starts, 1);
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("No video stream handler, start for the node item")));
  }
} // namespace
