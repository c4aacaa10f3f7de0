// HostilePeerTest.cpp - peers that send more than a client ever would: the
// server handles one connection's bundles in slices, so that another client
// still logs in and flushes meanwhile, holds a bounded number of flushes per
// connection, and keeps its memory bounded.
#include "support/ConnTestSupport.hpp"
#include "support/RawEngineClient.hpp"

#include <Tandel/base/Settings.hpp>
#include <Tandel/messages/MessageTypes.hpp>
#include <Tandel/server/TandelServer.hpp>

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
  // The requests handled before the bound are answered; the one beyond it
  // stops the connection with the reason.
  const auto answer = hostile.waitFor(MESSAGE_FLUSH_RESPONSE);
  ASSERT_TRUE(answer);
  EXPECT_GE(answer->number, 1u);
  EXPECT_LE(answer->number, 1024u);
  const auto notice = hostile.waitFor(MESSAGE_CONNECTION_SHUTDOWN);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->text,
            QStringLiteral("Problem in flush handler: ServerFlushHandler::receiveData # Too many flushes in flight"));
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
  ConnTest::RunningServer running(ConnTest::Storage::File,
                                  [](Settings& settings) {
                                    settings.setMaxQueuedInputBytes(256 * 1024);
                                    settings.setMaxFlushesInFlight(0);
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
