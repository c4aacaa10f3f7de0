// VideoServerHandlerTest.cpp - the stream-6 handler of a server-to-client
// connection in the transport test mode: made after the test receiver, so
// stream 6 reaches it, and with no document handler to ask, it finds no
// document.
#include "support/RawEngineClient.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/messages/EngineMessagesVideo.hpp>
#include <Tandel/messages/MessageWriter.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/video/VideoStreamHandler.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Wendrel/BundleCore.hpp>

#include <gtest/gtest.h>

// The mode is set before the client attaches, so this connection is created in it. The test first
// compares receivers by address, then sends one real message and watches the handler's own counter
// and the log.
TEST(VideoServerHandler, TransportTestModeDeliversStreamSixToTheVideoHandler)
{
  TandelTest::ServerFixture f(TandelTest::ServerStorage::Files);
  ASSERT_TRUE(f.start());
  f.server->setMode(Tandel::TandelServer::ModeTransportTest);
  RawEngine::Client raw;
  auto connection = raw.attachInProcess(f.server, {{"fabrel", 1}}, 41);
  ASSERT_TRUE(connection);
  const auto handler = connection->videoStreamHandler();
  ASSERT_TRUE(handler);
  EXPECT_EQ(raw.serverEnd()->receiver(Tandel::ServerToClientConnection::STREAM_VIDEO), handler.get());
  // The other streams keep the test receiver.
  ASSERT_NE(raw.serverEnd()->receiver(Tandel::ServerToClientConnection::STREAM_NODE_SYNC), nullptr);
  // The null check above is needed: a stream with no receiver at all would also differ from the
  // handler and pass here.
  EXPECT_NE(raw.serverEnd()->receiver(Tandel::ServerToClientConnection::STREAM_NODE_SYNC), handler.get());

  Tandel::MessageVideoStreamStart start;
  start.documentWireId = 1;
  start.nodeId = "test-mode-item";
  start.streamInfo = "camera";
  Wendrel::BundleCore bundle;
  // The message is encoded for the protocol version of this very connection, the one its server
  // end works with.
  Tandel::MessageWriter writer(bundle, nullptr, connection->protocolVersion());
  start.write(writer);
  TandelTest::LogCapture capture;
  ASSERT_TRUE(raw.send(Tandel::ServerToClientConnection::STREAM_VIDEO, bundle.packet()));
  // Arrival is polled: each pass processes events, then looks for a count of exactly 1 for this
  // message type.
  EXPECT_TRUE(TestSupport::waitUntil([&] {
    f.processEvents(1);
    return handler->statistics().receivedCounts().count(Tandel::MESSAGE_VIDEO_STREAM_START) == 1;
  }));
  // The 1 in the text is the documentWireId set above.
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("documentVideoStreamsByWireId Can't get document "
                                                                    "connection for document with wire id 1")));
  // An unknown document is logged but does not end the connection, so the test closes it itself.
  EXPECT_FALSE(connection->isClosing());
  connection->close();
}
