// HostilePeerTest.cpp - peers that send more than a client ever would: the
// server handles one connection's bundles in slices, so that another client
// still logs in and flushes meanwhile, holds a bounded number of flushes per
// connection, and keeps its memory bounded.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/RefusalThrottle.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/MessageStatistics.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/ServerToClientConnection.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Brisko/TransportManager.hpp>

#include <TestSupport/LogCapture.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace Tandel;
using RawEngine::Client;

namespace
{
  /// The process's resident memory in bytes (the server runs in the test
  /// process); 0 when /proc cannot be read.
  qint64 residentBytes()
  {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
      return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * 4096 : 0;
  }

  QByteArray flushes(uint32_t first, int count)
  {
    QByteArray bundle;
    bundle.reserve(count * 8);
    for (int i = 0; i < count; ++i)
      bundle += RawEngine::flush(first + uint32_t(i));
    return bundle;
  }

  /// A second client's whole visit: handshake, guest login and one flush
  /// answered; the milliseconds it took, or -1 when it failed.
  qint64 wellBehavedVisit(uint16_t port, int timeoutMs)
  {
    QElapsedTimer timer;
    timer.start();
    Client client;
    if (!client.connectTo(port, timeoutMs))
      return -1;
    const auto login = client.login(QByteArray(), QByteArray(), timeoutMs);
    if (!login || login->credentials.result != 0)
      return -1;
    if (!client.send(10, RawEngine::flush(77)))
      return -1;
    const auto answer = client.waitFor(MESSAGE_FLUSH_RESPONSE, timeoutMs);
    if (!answer || answer->number != 77u)
      return -1;
    return timer.elapsed();
  }
} // namespace

// One bundle of 200,000 flush requests (1.6 MB; handled in one go it holds
// the main thread for seconds and takes hundreds of megabytes): a second
// client meanwhile logs in and gets its flush answered within a bound, the
// server's memory grows by far less than the chains of every request would
// take, and the hostile connection is stopped at the bound of flushes under
// way.
TEST(HostilePeer, FlushBombLeavesOtherClientsServed)
{
  ConnTest::RunningServer running(ConnTest::Storage::File);
  ASSERT_TRUE(running.ok());
  Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  const auto login = hostile.login();
  ASSERT_TRUE(login && login->credentials.result == 0);

  const qint64 before = residentBytes();
  ASSERT_TRUE(hostile.sendFragmented(10, flushes(1, 200000)));
  const qint64 visitMs = wellBehavedVisit(running.port(), 10000);
  const qint64 grown = residentBytes() - before;
  std::printf("well-behaved visit during the flush bomb: %lld ms, resident memory grown by %lld KiB\n",
              static_cast<long long>(visitMs), static_cast<long long>(grown / 1024));
  ASSERT_GE(visitMs, 0);
  EXPECT_LT(visitMs, 3000);
  EXPECT_LT(grown, 150LL * 1024 * 1024);
  // The requests handled are answered. Where the slices take in requests
  // faster than flushes complete (the usual case), the one beyond the bound
  // stops the connection with the reason; on a slow build the flushes may
  // keep up and the connection goes on (the bound itself is shown below).
  const auto answer = hostile.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->number, 1u);
  EXPECT_LE(answer->number, 1024u);
  if (const auto notice = hostile.waitFor(MESSAGE_CONNECTION_SHUTDOWN))
  {
    // Whichever bound it reached first: the one in flight or the rate.
    EXPECT_TRUE(
      notice->text ==
        QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Too many flushes in flight") ||
      notice->text ==
        QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Too many flushes per second"))
      << notice->text.toStdString();
  }
}

// Beyond the flushes a connection may send within a second, the connection
// is stopped with the reason (sent and logged), however cheap the requests;
// requests within the rate are all answered.
TEST(HostilePeer, FlushesBeyondTheRateStopTheConnection)
{
  ConnTest::RunningServer running(ConnTest::Storage::File,
                                  [](Settings& settings) { settings.setMaxFlushesPerSecond(50); });
  ASSERT_TRUE(running.ok());

  Client polite;
  ASSERT_TRUE(polite.connectTo(running.port()));
  ASSERT_TRUE(polite.login());
  ASSERT_TRUE(polite.send(10, flushes(100, 40)));
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(polite.waitFor(MESSAGE_FLUSH_RESPONSE)) << i;
  EXPECT_TRUE(polite.isOpen());

  TestSupport::LogCapture log;
  Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  ASSERT_TRUE(hostile.login());
  ASSERT_TRUE(hostile.send(10, flushes(1, 1000)));
  const auto notice = hostile.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Too many flushes per second"));
  EXPECT_TRUE(log.contains(QStringLiteral("Too many flushes per second")));
  EXPECT_TRUE(hostile.waitClosed());
  EXPECT_GE(wellBehavedVisit(running.port(), 10000), 0);
}

// Beyond the flushes a connection may have under way, the connection is
// stopped with the reason (sent and logged); requests within the bound are
// all answered.
TEST(HostilePeer, FlushesBeyondTheBoundStopTheConnection)
{
  ConnTest::RunningServer running(ConnTest::Storage::File,
                                  [](Settings& settings) { settings.setMaxFlushesInFlight(16); });
  ASSERT_TRUE(running.ok());

  Client polite;
  ASSERT_TRUE(polite.connectTo(running.port()));
  ASSERT_TRUE(polite.login());
  ASSERT_TRUE(polite.send(10, flushes(100, 16)));
  for (int i = 0; i < 16; ++i)
    ASSERT_TRUE(polite.waitFor(MESSAGE_FLUSH_RESPONSE)) << i;

  TestSupport::LogCapture log;
  Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  ASSERT_TRUE(hostile.login());
  ASSERT_TRUE(hostile.send(10, flushes(1, 1000)));
  const auto notice = hostile.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Too many flushes in flight"));
  EXPECT_TRUE(log.contains(QStringLiteral("Too many flushes in flight")));
  EXPECT_TRUE(hostile.waitClosed());
  EXPECT_GE(wellBehavedVisit(running.port(), 10000), 0);
}

// A peer that sends faster than its messages are handled is stopped once
// what waits passes the bound.
TEST(HostilePeer, QueuedInputBeyondTheBoundStopsTheConnection)
{
  ConnTest::RunningServer running(ConnTest::Storage::File, [](Settings& settings) {
    settings.setMaxQueuedInputBytes(256 * 1024);
    settings.setMaxFlushesInFlight(0);
    settings.setMaxFlushesPerSecond(0);
  });
  ASSERT_TRUE(running.ok());
  TestSupport::LogCapture log;
  Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  ASSERT_TRUE(hostile.login());
  // Each bundle is more than one slice handles; the rest waits.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(hostile.sendFragmented(10, flushes(1, 100000)));
  const auto notice = hostile.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, QStringLiteral("Too much received data waiting"));
  EXPECT_TRUE(log.contains(QStringLiteral("Too much received data waiting")));
  EXPECT_GE(wellBehavedVisit(running.port(), 10000), 0);
}

// Wrong access tokens from one address: the first refusals come at once,
// later ones after a wait that doubles up to the maximum; the refusals are
// logged with their count. A guest from the same address, which tests no
// secret, is not held up.
TEST(HostilePeer, GuessedTokensAreAnsweredAfterAGrowingWait)
{
  ConnTest::RunningServer running(ConnTest::Storage::File, [](Settings& settings) {
    settings.setRefusalsBeforeDelay(2);
    settings.setRefusalDelayMaxMs(1000);
  });
  ASSERT_TRUE(running.ok());
  TestSupport::LogCapture log;
  // Waits before each refusal: none, none, then 250, 500, 1000, 1000 ms.
  const int minimumMs[] = {0, 0, 200, 400, 800, 800};
  for (int i = 0; i < 6; ++i)
  {
    Client guesser;
    ASSERT_TRUE(guesser.connectTo(running.port()));
    QElapsedTimer timer;
    timer.start();
    const auto refused = guesser.login(QByteArray("guess-") + QByteArray::number(i));
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->credentials.text, QStringLiteral("Invalid token")) << i;
    EXPECT_GE(elapsed, minimumMs[i]) << i;
    if (i < 2)
    {
      EXPECT_LT(elapsed, 2000) << i;
    }
  }
  EXPECT_EQ(running.server()->refusalThrottle()->refusals("127.0.0.1"), 6);
  EXPECT_TRUE(log.contains(QStringLiteral("to 127.0.0.1 refused: Invalid token")));
  const qint64 visitMs = wellBehavedVisit(running.port(), 10000);
  ASSERT_GE(visitMs, 0);
  EXPECT_LT(visitMs, 3000);
}

// The throttle's table: waits per refusal count, parallel checks of one
// address in turn (those beyond twice the longest wait wait that long, and
// are made), and a bounded number of addresses.
TEST(HostilePeer, RefusalThrottleTable)
{
  RefusalThrottle throttle;
  throttle.configure(2, 1000, 1000000);
  const QByteArray address("192.0.2.1");
  EXPECT_EQ(throttle.reserveCheck(address), 0);
  struct Row
  {
    int refusals;
    int wait;
  };
  // After 2 free refusals: 250, 500, 1000, then capped at 1000 (each check
  // alone, so none waits behind another).
  const Row rows[] = {{1, 0}, {2, 250}, {3, 500}, {4, 1000}, {5, 1000}, {30, 1000}};
  for (const Row& row : rows)
  {
    RefusalThrottle alone;
    alone.configure(2, 1000, 1000000);
    for (int i = 0; i < row.refusals; ++i)
      alone.noteRefusal(address);
    EXPECT_EQ(alone.reserveCheck(address), row.wait) << row.refusals;
  }

  // Parallel checks queue behind each other, up to twice the maximum.
  for (int i = 0; i < 5; ++i)
    throttle.noteRefusal(address);
  const int a = throttle.reserveCheck(address);
  const int b = throttle.reserveCheck(address);
  EXPECT_EQ(a, 1000);
  EXPECT_GE(b, 1990);
  EXPECT_LE(b, 2000);
  // Beyond that a check is delayed by twice the maximum, never refused.
  for (int i = 0; i < 3; ++i)
  {
    const int late = throttle.reserveCheck(address);
    EXPECT_GE(late, 1990) << i;
    EXPECT_LE(late, 2000) << i;
  }
  EXPECT_EQ(throttle.reserveCheck("192.0.2.2"), 0);

  for (int i = 0; i < RefusalThrottle::TABLE_LIMIT + 500; ++i)
    throttle.noteRefusal(QByteArray("10.0.") + QByteArray::number(i));
  EXPECT_EQ(throttle.entryCount(), RefusalThrottle::TABLE_LIMIT);
}

// The keys of one check: its address and its document each count refusals
// and delay the check on their own, and every refusal counts once more
// server-wide; past the server's budget the server-wide count slows only
// checks under a key past its own free refusals, never one from an address
// or for a document that was never refused.
TEST(HostilePeer, RefusalThrottleKeysAndServerBudget)
{
  RefusalThrottle throttle;
  throttle.configure(2, 1000, 5);
  const QByteArray document = RefusalThrottle::documentKey("doc-1");
  EXPECT_NE(document, QByteArray("doc-1"));
  struct Row
  {
    const char* name;
    QList<QByteArray> refused;
    QList<QByteArray> checked;
    int wait;
  };
  const Row rows[] = {
    {"address over its free refusals", {"192.0.2.1", "192.0.2.1"}, {"192.0.2.1", document}, 250},
    {"document guessed from two addresses", {"192.0.2.1", "192.0.2.2"}, {"192.0.2.3"}, 0},
    {"the same document from a third address", {}, {"192.0.2.3", document}, 1000},
    {"server budget spent: a fresh address does not wait", {"192.0.2.4"}, {"192.0.2.9"}, 0},
  };
  int serverRefusals = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    for (const QByteArray& address : row.refused)
    {
      throttle.noteRefusal(QList<QByteArray>{address, document});
      ++serverRefusals;
    }
    EXPECT_EQ(throttle.serverRefusals(), serverRefusals);
    RefusalThrottle copy;
    copy.configure(2, 1000, 5);
    // The wait of a check alone (the rows' checks would otherwise queue
    // behind each other): replayed on a throttle with the same refusals.
    for (const Row& earlier : rows)
    {
      for (const QByteArray& address : earlier.refused)
        copy.noteRefusal(QList<QByteArray>{address, document});
      if (&earlier == &row)
        break;
    }
    EXPECT_EQ(copy.reserveCheck(row.checked), row.wait);
  }
  EXPECT_EQ(throttle.refusals(document), 5);
  EXPECT_EQ(throttle.refusals("192.0.2.1"), 3);
}

// Wrong tokens from 20 loopback addresses, one each: no address passes its
// own free refusals, and past the server-wide budget the server-wide count
// still does not fall on them (it slows only addresses that are past their
// own free refusals): each is checked at once.
TEST(HostilePeer, GuessesFromManyAddressesAreNotHeldByTheServerBudget)
{
  ConnTest::RunningServer running(ConnTest::Storage::File, [](Settings& settings) {
    settings.setRefusalsBeforeDelay(100);
    settings.setRefusalDelayMaxMs(300);
    settings.setServerRefusalsBeforeDelay(5);
  });
  ASSERT_TRUE(running.ok());
  QList<qint64> elapsed;
  for (int i = 0; i < 20; ++i)
  {
    const QByteArray address = "127.0.0." + QByteArray::number(i + 2);
    Client guesser;
    guesser.setSourceAddress(address);
    ASSERT_TRUE(guesser.connectTo(running.port())) << guesser.error().toStdString();
    QElapsedTimer timer;
    timer.start();
    const auto refused = guesser.login(QByteArray("guess-") + QByteArray::number(i), QByteArray(), 20000);
    elapsed << timer.elapsed();
    ASSERT_TRUE(refused) << i;
    EXPECT_EQ(refused->credentials.result, 3) << i;
    EXPECT_EQ(refused->credentials.text, QStringLiteral("Invalid token")) << i;
    EXPECT_EQ(running.server()->refusalThrottle()->refusals(address), 1) << i;
  }
  EXPECT_EQ(running.server()->refusalThrottle()->serverRefusals(), 20);
  for (int i = 5; i < 20; ++i)
    EXPECT_LT(elapsed[i], 2000) << i;
}

// 2000 list requests in one bundle, from a client that reads nothing: the
// first queues the list, the others are answered by it, however the server
// slices the bundle and however soon its transport sends in between; once
// the list has left the server, a later request gets its own answer, which
// the client receives.
TEST(HostilePeer, ListRequestsWhileTheListIsUnsentShareOneAnswer)
{
  ConnTest::RunningServer running(ConnTest::Storage::File);
  ASSERT_TRUE(running.ok());
  Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  ASSERT_TRUE(hostile.login());
  ASSERT_TRUE(ConnTest::waitUntil([&] { return running.server()->connections().size() == 1; }));
  const std::shared_ptr<ServerToClientConnection> connection = running.server()->connections().first();
  // The server's own counts of what it read and queued, on its thread (this one).
  const auto count = [](const MessageStatistics::Counts& counts, MessageType type) -> uint64_t {
    const auto found = counts.find(type);
    return found == counts.end() ? 0 : found->second;
  };
  const auto requests = [&] {
    return count(connection->statistics()->receivedCounts(), MESSAGE_DOCUMENT_REQUEST_LIST_ALL);
  };
  const auto lists = [&] { return count(connection->statistics()->sentCounts(), MESSAGE_DOCUMENT_INFO_LIST); };
  const uint64_t requestsBefore = requests();
  const uint64_t listsBefore = lists();

  const QByteArray request = RawEngine::Encoder().u32(MESSAGE_DOCUMENT_REQUEST_LIST_ALL).data();
  QByteArray bundle;
  for (int i = 0; i < 2000; ++i)
    bundle += request;
  ASSERT_TRUE(hostile.sendFragmented(8, bundle));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return requests() == requestsBefore + 2000; }, 60000));
  // One list answers every request read while it is unsent. On a slow
  // machine (the thread checker) the list can leave for the socket between
  // two slices of the bundle, and the next slice then queues one more; one
  // answer per request would be 2000.
  const uint64_t burstLists = lists() - listsBefore;
  EXPECT_GE(burstLists, 1u);
  EXPECT_LE(burstLists, 4u);

  // The client reads from now on; the list leaves the server's stream.
  qint64 received = 0;
  hostile.onStream(8, [&received](const QByteArray& data) { received += data.size(); });
  ASSERT_TRUE(ConnTest::waitUntil([&] { return received > 0 && connection->transport()->bytesInWriteStream(8) == 0; }));
  const qint64 burst = received;
  ASSERT_TRUE(hostile.send(8, request));
  ASSERT_TRUE(ConnTest::waitUntil([&] { return requests() == requestsBefore + 2001; }));
  EXPECT_EQ(lists(), listsBefore + burstLists + 1);
  ASSERT_TRUE(ConnTest::waitUntil([&] { return received > burst; }));
  EXPECT_GE(wellBehavedVisit(running.port(), 10000), 0);
}

// A client that reads each document list and asks for the next at once makes
// the server build list after list: within the rate every list is answered;
// the request beyond it stops the connection with the reason, logged once
// however many requests follow in the same bundle. Another client is served
// meanwhile.
TEST(HostilePeer, DocumentListsBeyondTheRateStopTheConnection)
{
  ConnTest::RunningServer running(ConnTest::Storage::File,
                                  [](Settings& settings) { settings.setMaxDocumentListsPerSecond(5); });
  ASSERT_TRUE(running.ok());
  const QByteArray request = RawEngine::Encoder().u32(MESSAGE_DOCUMENT_REQUEST_LIST_ALL).data();
  // Counts the lists a client receives on the document stream.
  const auto countLists = [](Client& client, int& lists) {
    client.onStream(8, [&lists](const QByteArray& data) {
      if (RawEngine::Decoder(data).u32() == MESSAGE_DOCUMENT_INFO_LIST)
        ++lists;
    });
  };

  Client polite;
  ASSERT_TRUE(polite.connectTo(running.port()));
  ASSERT_TRUE(polite.login());
  int politeLists = 0;
  countLists(polite, politeLists);
  for (int i = 1; i <= 5; ++i)
  {
    ASSERT_TRUE(polite.send(8, request));
    ASSERT_TRUE(ConnTest::waitUntil([&] { return politeLists == i; })) << i;
  }
  EXPECT_TRUE(polite.isOpen());

  TestSupport::LogCapture log;
  Client hostile;
  ASSERT_TRUE(hostile.connectTo(running.port()));
  ASSERT_TRUE(hostile.login());
  int hostileLists = 0;
  countLists(hostile, hostileLists);
  for (int i = 1; i <= 5; ++i)
  {
    ASSERT_TRUE(hostile.send(8, request));
    ASSERT_TRUE(ConnTest::waitUntil([&] { return hostileLists == i; })) << i;
  }
  QByteArray bundle;
  for (int i = 0; i < 50; ++i)
    bundle += request;
  ASSERT_TRUE(hostile.send(8, bundle));
  const auto notice = hostile.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text, QStringLiteral("Error in server documenthandler: ServerDocumentHandler::"
                                         "processDocumentRequestListAll # Too many document lists per second"));
  EXPECT_TRUE(hostile.waitClosed());
  EXPECT_EQ(hostileLists, 5);
  const QStringList refusals =
    log.texts(Torvik::Trace::ERROR).filter(QStringLiteral("ServerDocumentHandler::receiveData # Caught exception"));
  ASSERT_EQ(refusals.size(), 1) << refusals.join('\n').toStdString();
  EXPECT_TRUE(refusals.first().contains(QStringLiteral("Too many document lists per second")));
  EXPECT_TRUE(polite.isOpen());
  EXPECT_GE(wellBehavedVisit(running.port(), 10000), 0);
}
