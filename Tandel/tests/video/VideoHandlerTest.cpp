// VideoHandlerTest.cpp - the video stream handler over a real transport pair:
// chunks become actions that run in order, unreadable messages and failing
// actions stop the connection, the sends and the wire-id look-up.
#include "video/VideoTestSupport.hpp"

#include <Tandel/messages/EngineMessagesVideo.hpp>

#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QByteArray>

#include "support/CodecTestSupport.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Tandel;
using VideoTest::RecordingHandler;
using VideoTest::RecordingStreams;

namespace
{
  // The id SetUp puts into handler->documents, so messages that carry it reach the recording
  // streams; tests of the look-up itself use other ids.
  constexpr uint32_t HANDLER_WIRE_ID = 1000001;

  // With a one-letter node id this message takes 20 bytes on the wire: type, wire id, text length,
  // the letter padded to four bytes, and the frame id, each one word.
  MessageVideoStreamStop handlerStop(const QByteArray& node)
  {
    MessageVideoStreamStop stop;
    stop.documentWireId = HANDLER_WIRE_ID;
    stop.nodeId = node;
    return stop;
  }

  // The handler under test sits on the right end of the pair and raw listens on the left end.
  // Bytes put in on the left are read by the handler, and what the handler sends ends up in
  // raw.chunks.
  class VideoHandler : public ::testing::Test
  {
  protected:
    // The left receiver is in place before the handler exists, so nothing the handler sends can
    // arrive without a listener.
    void SetUp() override
    {
      ASSERT_TRUE(pair.connected());
      pair.left->setReceiver(6, &raw);
      handler = std::make_unique<RecordingHandler>(&connection, pair.right);
      streams = std::make_shared<RecordingStreams>();
      handler->documents[HANDLER_WIRE_ID] = streams;
    }

    // The handler goes first, while the connection and the transport it was given still exist. The
    // left end is then detached from raw, because members are destroyed in reverse order: raw goes
    // before pair, which would otherwise keep a pointer to a dead receiver.
    void TearDown() override
    {
      handler.reset();
      pair.left->setReceiver(6, nullptr);
    }

    /// Sends the bytes from the left end as one chunk and waits until the
    /// handler has read `actions` actions (or stopped the connection).
    bool deliver(const QByteArray& bytes, int actions)
    {
      pair.left->addDataToWriteStream(6, bytes);
      // With actions at 0 the count already matches before anything is read, so the wait then also
      // demands a recorded stop. With actions above 0 a stop does not end the wait; only the exact
      // count does.
      return TestSupport::waitUntil(
        [&] { return handler->pendingActionCount() == actions && (actions > 0 || !connection.stops.isEmpty()); });
    }

    // Declared first and so destroyed last: the transport outlives the receivers and the
    // connection below it.
    VideoTest::TcpPair pair;
    VideoTest::RawChunks raw;
    VideoTest::RecordingConnection connection;
    std::unique_ptr<RecordingHandler> handler;
    std::shared_ptr<RecordingStreams> streams;
  };

  // Messages carry no outer length; the reader finds the next one where the previous one ends. The
  // three are therefore simply joined, and the pending count of 3 shows that each became an action
  // of its own.
  TEST_F(VideoHandler, ThreeMessagesOfOneChunkWaitForProcessingAndRunInOrder)
  {
    MessageVideoStreamStart start;
    start.documentWireId = HANDLER_WIRE_ID;
    start.nodeId = "n1";
    start.streamInfo = "info";
    MessageVideoStreamPacket packet;
    packet.documentWireId = HANDLER_WIRE_ID;
    packet.nodeId = "n2";
    packet.frameId = 3;
    packet.data = "vp8";
    MessageVideoStreamException error;
    error.documentWireId = HANDLER_WIRE_ID;
    error.nodeId = "n3";
    error.severity = VideoStreamErrorSeverity::StreamError;
    error.errorFrameId = 5;
    error.message = QStringLiteral("gone");
    ASSERT_TRUE(deliver(VideoTest::chunkOf(start) + VideoTest::chunkOf(packet) + VideoTest::chunkOf(error), 3));

    // Nothing runs before the owner processes the actions.
    EXPECT_TRUE(streams->calls.empty());
    // Runs the queued actions on the caller's thread, so the recorded calls can be checked right
    // after it without waiting.
    handler->processIncomingMessages();
    EXPECT_EQ(handler->pendingActionCount(), 0);
    ASSERT_EQ(streams->calls.size(), 3u);
    EXPECT_EQ(streams->calls[0].kind, "start");
    EXPECT_EQ(streams->calls[0].nodeId, "n1");
    EXPECT_EQ(streams->calls[0].data, "info");
    EXPECT_EQ(streams->calls[1].kind, "packet");
    EXPECT_EQ(streams->calls[1].data, "vp8");
    EXPECT_EQ(streams->calls[1].frameId, 3u);
    EXPECT_EQ(streams->calls[2].kind, "exception");
    EXPECT_EQ(streams->calls[2].severity, VideoStreamErrorSeverity::StreamError);
    // This is errorFrameId from the body of the message; the common frame id was never set to 5.
    EXPECT_EQ(streams->calls[2].frameId, 5u);
    EXPECT_EQ(streams->calls[2].text, QStringLiteral("gone"));
    EXPECT_TRUE(connection.stops.isEmpty());
  }

  // A failure in the middle of a chunk does not undo what was read before it. The Stop in front
  // stays queued and still runs after the connection has been told to stop.
  TEST_F(VideoHandler, NamesOnlyTypeAfterTheFirstMessageStopsTheConnectionAndKeepsTheFirstAction)
  {
    TestSupport::LogCapture log;
    // A Stop (20 bytes), then type 605 and a word of body.
    const QByteArray bytes = VideoTest::chunkOf(handlerStop("a")) + CodecTest::hex("5d020000 00000000");
    ASSERT_TRUE(deliver(bytes, 1));
    // deliver() returns as soon as one action is pending, which does not yet show that the failure
    // behind it was recorded, so the stop gets its own wait.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !connection.stops.isEmpty(); }));
    EXPECT_EQ(
      connection.stops,
      QStringList{QStringLiteral("Early problem in video handler: ActionFactory::addActionsToList # Missing factory")});
    // The reason given to the connection is the short text; the details go to the log alone. Here
    // 20 is the offset of the unknown type word, just past the 20-byte Stop, and 601 is the type
    // read before it.
    EXPECT_TRUE(
      log.contains(Torvik::Trace::ERROR, QStringLiteral("ActionFactory::addActionsToList # Missing factory 605 "
                                                        "(MESSAGE_WEBRTC_SIGNALING) at 20 after 601 (1)")));
    EXPECT_TRUE(log.contains(Torvik::Trace::ERROR,
                             QStringLiteral("VideoTest::RecordingHandler::receiveData # 77 # Caught early exception")));
    handler->processIncomingMessages();
    ASSERT_EQ(streams->calls.size(), 1u);
    EXPECT_EQ(streams->calls[0].kind, "stop");
    EXPECT_EQ(streams->calls[0].nodeId, "a");
  }

  TEST_F(VideoHandler, UnreadableMessagesTakeTheEarlyPathWithTheReadersText)
  {
    struct Row
    {
      const char* bytes;
      const char* reason;
    };
    // Each row is valid up to one fault. In the first, the words are type 604, wire id 1, length
    // 1, "a", frame id 0, then the bad severity 2, followed by a frame id and an empty text. In
    // the second, length 2 covers "a" and a zero byte. The third, type 603, ends right after the
    // node id.
    const Row rows[] = {
      // Severity 2.
      {"5c020000 01000000 01000000 61000000 00000000 02000000 00000000 00000000",
       "VideoStreamException::uintToSeverity failed"},
      // A zero byte in the node id.
      {"59020000 01000000 02000000 61000000 00000000", "BundleReaderCore::readString # size mismatch"},
      // Cut before the frame id.
      {"5b020000 01000000 01000000 61000000", "BundleReader::read # tried to read past the end"},
    };
    for (const Row& row : rows)
    {
      // One handler serves all rows and goes on reading after a stop, so the list is emptied for
      // each row to hold that row's reason alone.
      connection.stops.clear();
      // The direct call bypasses the transport, so the result is there on return and no wait is
      // needed.
      handler->receiveData(6, CodecTest::hex(row.bytes));
      EXPECT_EQ(connection.stops, QStringList{QStringLiteral("Early problem in video handler: ") + row.reason})
        << row.bytes;
      EXPECT_EQ(handler->pendingActionCount(), 0) << row.bytes;
    }
  }

  TEST_F(VideoHandler, EmptyChunkMakesNoActionAndNoError)
  {
    TestSupport::LogCapture log;
    // Called directly because nothing is expected to happen: deliver() with 0 actions would wait
    // for a stop that never comes.
    handler->receiveData(6, QByteArray());
    EXPECT_EQ(handler->pendingActionCount(), 0);
    handler->processIncomingMessages();
    EXPECT_TRUE(streams->calls.empty());
    EXPECT_TRUE(connection.stops.isEmpty());
    EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty()) << log.texts(Torvik::Trace::ERROR).join('\n').toStdString();
  }

  // An exception from one action is caught around that action, not around the whole run, so the
  // queue behind it is still worked off.
  TEST_F(VideoHandler, FailingActionIsReportedAndTheNextActionStillRuns)
  {
    ASSERT_TRUE(deliver(VideoTest::chunkOf(handlerStop("throw")) + VideoTest::chunkOf(handlerStop("after")), 2));
    handler->processIncomingMessages();
    EXPECT_EQ(connection.stops, QStringList{QStringLiteral("Problem in video handler: thrown by stop")});
    // The throwing stop leaves no entry, so the single recorded call is the second message.
    ASSERT_EQ(streams->calls.size(), 1u);
    EXPECT_EQ(streams->calls[0].nodeId, "after");
  }

  TEST_F(VideoHandler, DestroyingTheHandlerLeavesStreamSixWithoutReceiver)
  {
    // The handler made itself the receiver of stream 6; SetUp does not do so on the right end.
    EXPECT_EQ(pair.right->receiver(6), handler.get());
    // TearDown resets the pointer again, which does nothing on an empty unique_ptr.
    handler.reset();
    EXPECT_EQ(pair.right->receiver(6), nullptr);
  }

  TEST_F(VideoHandler, EverySendArrivesAndStartStopExceptionCarryFrameIdZero)
  {
    handler->sendVideoStreamStart(HANDLER_WIRE_ID, "n", "info");
    handler->sendVideoStreamStop(HANDLER_WIRE_ID, "n");
    handler->sendVideoStreamPacket(HANDLER_WIRE_ID, "n", "data", 11);
    handler->sendVideoStreamRequestFrame(HANDLER_WIRE_ID, "n", 12);
    // On the wire the body ends in 16 bytes: severity 0, frame id 13 (0d), text length 4 and
    // "late", which needs no padding.
    handler->sendVideoStreamException(HANDLER_WIRE_ID, "n",
                                      VideoStreamException(VideoStreamException::FrameError, "late", 13));
    // Each send arrives as a chunk of its own, in the order of the calls, so index i below matches
    // the i-th send.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return raw.chunks.size() == 5; }));
    const uint32_t types[] = {600, 601, 602, 603, 604};
    const uint32_t frames[] = {0, 0, 11, 12, 0};
    for (size_t i = 0; i < 5; ++i)
    {
      const VideoTest::Head head = VideoTest::readHead(raw.chunks[i]);
      EXPECT_EQ(head.type, types[i]);
      EXPECT_EQ(head.documentWireId, HANDLER_WIRE_ID);
      EXPECT_EQ(head.nodeId, "n");
      EXPECT_EQ(head.frameId, frames[i]) << head.type;
    }
    // The error's frame id travels as errorFrameId.
    EXPECT_EQ(CodecTest::spaced(raw.chunks[4].right(16)),
              CodecTest::spaced(CodecTest::hex("00000000 0d000000 04000000 6c617465")));
    // Sent messages are counted per type.
    EXPECT_EQ(handler->statistics().sentCounts()[MESSAGE_VIDEO_STREAM_PACKET], 1u);
  }

  TEST_F(VideoHandler, SendOverALimitThrowsAndSendsNothing)
  {
    // 101 bytes is one over the limit for a node id.
    CodecTest::expectThrow<std::invalid_argument>(
      [&] { handler->sendVideoStreamStop(HANDLER_WIRE_ID, QByteArray(101, 'n')); }, "Too long text field");
    // This valid send serves as a marker. Chunks arrive in order, so once "ok" is there, anything
    // sent by the refused call would have come before it and the size would be 2.
    handler->sendVideoStreamStop(HANDLER_WIRE_ID, "ok");
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !raw.chunks.empty(); }));
    ASSERT_EQ(raw.chunks.size(), 1u);
    EXPECT_EQ(VideoTest::readHead(raw.chunks[0]).nodeId, "ok");
  }

  // The handler keeps a weak reference per wire id: a found object is remembered without being
  // kept alive, and a dead entry is not replaced. Failed look-ups are not remembered.
  TEST_F(VideoHandler, WireIdLookUpIsCachedAndAGoneObjectIsNotAskedForAgain)
  {
    TestSupport::LogCapture log;
    handler->documents.clear();
    auto first = std::make_shared<RecordingStreams>();
    handler->documents[5] = first;
    MessageVideoStreamStop stop = handlerStop("x");
    stop.documentWireId = 5;
    handler->receiveData(6, VideoTest::chunkOf(stop) + VideoTest::chunkOf(stop));
    handler->processIncomingMessages();
    EXPECT_EQ(first->calls.size(), 2u);
    // Two messages were handled but the host was asked once; the second took the cached entry.
    EXPECT_EQ(handler->hostLookups, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("VideoTest::RecordingHandler::documentVideoStreamsByWireId # Got pointer "
                                            "for the document wireId 5")));

    // The object goes; the host could now give a new one, but the entry stays dead.
    handler->documents[5] = std::make_shared<RecordingStreams>();
    // Drops the last strong reference, as the line above has already replaced the one in
    // documents. With either still held, the weak pointer would lock and the message would be
    // delivered.
    first.reset();
    handler->receiveData(6, VideoTest::chunkOf(stop));
    handler->processIncomingMessages();
    EXPECT_EQ(handler->hostLookups, 1);
    EXPECT_TRUE(handler->documents[5]->calls.empty());
    EXPECT_TRUE(log.contains(QStringLiteral("documentVideoStreamsByWireId # Look up for the document wireId 5 -- "
                                            "can't lock weak ptr")));

    // An unknown wire id is asked for each time and dropped.
    stop.documentWireId = 6;
    handler->receiveData(6, VideoTest::chunkOf(stop) + VideoTest::chunkOf(stop));
    handler->processIncomingMessages();
    // One look-up for id 5 plus one for each of the two messages with id 6. The count is checked
    // before the direct call below, which looks up id 6 again.
    EXPECT_EQ(handler->hostLookups, 3);
    EXPECT_EQ(handler->documentVideoStreamsByWireId(6), nullptr);
    // Neither a dead nor an unknown document counts as an error of the connection; the messages
    // are just dropped.
    EXPECT_TRUE(connection.stops.isEmpty());
  }
} // namespace
