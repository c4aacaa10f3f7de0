// A client that names unknown wire ids on the node-sync stream by the
// hundred thousand: the lines about them are thinned per connection (the
// first few in full, then one summary per 10,000 that says how many were
// left out), so the log stays small.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/messages/MessageTypes.hpp>

#include <TestSupport/LogCapture.hpp>

#include <gtest/gtest.h>

using namespace Tandel;

// 100,000 "document connection active" messages (800 KB) naming wire ids
// the connection never opened: they are all read (a flush sent after them
// is answered), the log grows by less than 64 KB, the first lines name
// their wire id, and the last summary counts every message and says how
// many were left out.
TEST(UnknownWireIdLog, FloodOfUnknownWireIdsIsThinned)
{
  constexpr int messages = 100000;
  ConnTest::RunningServer running(ConnTest::Storage::File);
  ASSERT_TRUE(running.ok());
  RawEngine::Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  ASSERT_TRUE(hostile.login());

  TestSupport::LogCapture log;
  RawEngine::Encoder bundle;
  for (int i = 0; i < messages; ++i)
    bundle.u32(MESSAGE_DOCUMENT_CONNECTION_ACTIVE).u32(uint32_t(5000 + i));
  ASSERT_EQ(bundle.data().size(), messages * 8);
  ASSERT_TRUE(hostile.sendFragmented(2, bundle.data()));
  // The connection's bundles are handled in arrival order: the flush is
  // answered after every message before it.
  ASSERT_TRUE(hostile.send(10, RawEngine::flush(7)));
  const auto answer = hostile.waitFor(MESSAGE_FLUSH_RESPONSE, 60000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 7u);

  qint64 logged = 0;
  for (const QString& text : log.texts())
    logged += text.toUtf8().size() + 1;
  EXPECT_LT(logged, 64 * 1024);
  EXPECT_TRUE(log.contains(QStringLiteral(
    "ServerNodeSyncHandler::findDocumentSyncHandler # Failed to find document connection for wire id 5000")));
  EXPECT_FALSE(log.contains(QStringLiteral("for wire id 5005")));
  // 5 lines in full and 10 summaries: 99,985 left out.
  EXPECT_TRUE(
    log.contains(QStringLiteral("100000 messages naming unknown wire ids from connection %1 so far (the last: "
                                "%2), 99985 of them left out of the log")
                   .arg(hostile.connectionId())
                   .arg(5000 + messages - 1)))
    << log.texts().filter(QStringLiteral("unknown wire ids")).join(QLatin1Char('\n')).toStdString();
  EXPECT_TRUE(hostile.isOpen());
}
