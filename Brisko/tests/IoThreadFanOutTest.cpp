// Fan-out from the receivers' thread to connections on I/O threads while
// the readers acknowledge what they get: the bytes each reader receives,
// for messages queued one at a time and in held runs, for a reader that
// joins midway and beside a reader that stops reading.
#include "BriskoTestSupport.hpp"
#include "IoThreadTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TransportManagerTCP.hpp>

#include <QtCore/QCoreApplication>
#include <QtNetwork/QTcpSocket>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace Brisko;
using BriskoTest::numbered;
using BriskoTest::RecordingReceiver;
using TestSupport::waitUntil;

namespace
{
  /// A reading client on this thread and its master on an I/O thread; the
  /// client's transport acknowledges every frame, as a real client's does.
  struct FanOutReader
  {
    std::unique_ptr<RecordingReceiver> atClient = std::make_unique<RecordingReceiver>();
    std::shared_ptr<TransportManagerTCP> client;
    std::shared_ptr<TransportManagerTCP> master;
    /// The number of the first message queued for it.
    int first = 0;

    bool connect(BriskoTest::IoServer& server, TransportReceiver& atMasters, int firstMessage)
    {
      first = firstMessage;
      client = std::make_shared<TransportManagerTCP>("fan-reader", false);
      client->setAllReceivers(atClient.get());
      client->init(server.url());
      master = server.accept(&atMasters, "fan-master");
      return master && waitUntil([&] {
               return client->state() == TransportManager::STATE_CONNECTED &&
                      master->state() == TransportManager::STATE_CONNECTED;
             });
    }

    ~FanOutReader()
    {
      if (client)
        client->setAllReceivers(nullptr);
      if (master)
        master->setAllReceivers(nullptr);
    }
  };

  /// Ends this thread's pass, so that the rounds it collected for the I/O
  /// threads leave, and lets the clients read and acknowledge meanwhile.
  void endPass() { QCoreApplication::processEvents(QEventLoop::AllEvents); }
}

// Every reader gets every message once, whole and in the order queued,
// whether the messages were fanned out one pass each (each I/O thread then
// also takes the rounds that arrive while it runs, before it reads the
// acknowledgements) or held in runs (RoundsHold); a reader that joins
// midway gets every message from the first queued for it on. A reader that
// stops reading is closed at its output bound and delays nobody else.
TEST(IoThreadFanOut, EveryReaderGetsItsMessagesWholeAndInOrder)
{
  TestSupport::LogCapture log;
  BriskoTest::IoServer server;
  constexpr int readers = 40;
  constexpr int singles = 240;
  constexpr int runs = 24;
  constexpr int runLength = 10;
  constexpr int messages = singles + runs * runLength;
  constexpr int joinAt = singles / 2;
  constexpr int size = 4000;
  constexpr int64_t stoppedBound = 256 * 1024;

  RecordingReceiver atMasters;
  std::vector<std::unique_ptr<FanOutReader>> fan;
  for (int i = 0; i < readers; ++i)
  {
    fan.push_back(std::make_unique<FanOutReader>());
    ASSERT_TRUE(fan.back()->connect(server, atMasters, 0)) << i;
  }

  // The stopped reader speaks the protocol text, then reads nothing more.
  QTcpSocket stopped;
  ASSERT_TRUE(BriskoTest::connectStoppedReader(stopped, server.listener.serverPort()));
  RecordingReceiver atStoppedMaster;
  auto stoppedMaster = server.accept(&atStoppedMaster, "fan-stopped");
  ASSERT_TRUE(stoppedMaster);
  ASSERT_TRUE(waitUntil([&] { return stoppedMaster->state() == TransportManager::STATE_CONNECTED; }));
  stoppedMaster->setUnsentOutputLimit(stoppedBound);

  auto queue = [&](int m) {
    for (const auto& reader : fan)
      ASSERT_TRUE(reader->master->addDataToWriteStream(3, numbered(m, size))) << m;
    // Refused once the connection failed at its bound.
    stoppedMaster->addDataToWriteStream(3, numbered(m, size));
  };
  for (int m = 0; m < singles; ++m)
  {
    if (m == joinAt)
    {
      fan.push_back(std::make_unique<FanOutReader>());
      ASSERT_TRUE(fan.back()->connect(server, atMasters, joinAt));
    }
    queue(m);
    endPass();
  }
  for (int r = 0; r < runs; ++r)
  {
    {
      const TransportManagerQIODevice::RoundsHold hold;
      for (int k = 0; k < runLength; ++k)
        queue(singles + r * runLength + k);
    }
    endPass();
  }

  // The transport may join messages queued together in one delivery: what
  // counts is each reader's bytes, which are its messages back to back.
  auto expected = [&](const FanOutReader& reader) {
    return BriskoTest::series(messages - reader.first, size, reader.first);
  };
  ASSERT_TRUE(waitUntil(
    [&] {
      for (const auto& reader : fan)
        if (reader->atClient->bytesOn(3).size() < expected(*reader).size())
          return false;
      return true;
    },
    30000))
    << log.texts().join(QLatin1Char('\n')).toStdString();
  for (size_t i = 0; i < fan.size(); ++i)
  {
    SCOPED_TRACE(i);
    const FanOutReader& reader = *fan[i];
    const QByteArray got = reader.atClient->bytesOn(3);
    const QByteArray want = expected(reader);
    ASSERT_EQ(got.size(), want.size());
    // The first message that differs, by its number, rather than megabytes.
    for (int m = 0; m < messages - reader.first; ++m)
      ASSERT_EQ(got.mid(m * size, size), numbered(reader.first + m, size)) << "message " << reader.first + m;
    for (const RecordingReceiver::Delivery& delivery : reader.atClient->deliveries())
      EXPECT_EQ(delivery.stream, 3);
    EXPECT_EQ(reader.master->state(), TransportManager::STATE_CONNECTED);
  }
  EXPECT_EQ(fan.back()->first, joinAt);

  ASSERT_TRUE(waitUntil([&] { return stoppedMaster->state() == TransportManager::STATE_FAILED; }));
  EXPECT_TRUE(stoppedMaster->protocolFailure());
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, QStringLiteral("bytes of output not taken by the peer, more than "
                                                                "the limit of %1: closing the connection to")
                                                   .arg(stoppedBound)));
  stoppedMaster->setAllReceivers(nullptr);
  TransportManager::clearConnectionFailure("127.0.0.1");
}
