// The in-process pair: delivery across threads, batching, closing and limits.
#include "BriskoTestSupport.hpp"
#include <TestSupport/LogCapture.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/TransportManagerThreadToThread.hpp>

#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace Brisko;
using BriskoTest::RecordingReceiver;
using TestSupport::LogCapture;
using TestSupport::waitUntil;

namespace
{
  // Throws on every delivery; the exception text turns up again in the log line that
  // ThrowingReceiverClosesThePair expects.
  class ThreadThrowingReceiver : public TransportReceiver
  {
  public:
    void receiveData(int, const QByteArray&) override { throw std::runtime_error("pair receiver broke"); }
  };
}

TEST(ThreadToThreadTest, BeforeLinking)
{
  LogCapture log;
  auto end = TransportManagerThreadToThread::create("lonely");
  EXPECT_EQ(end->state(), TransportManager::STATE_IDLE);
  // Without a peer a write is refused and logged as an error, and the space reads -1 rather than
  // 0, so an unlinked end can be told from a full one.
  EXPECT_FALSE(end->addDataToWriteStream(0, "x"));
  EXPECT_EQ(end->spaceInWriteStream(0), -1);
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR)
                .contains("TransportManagerThreadToThread::addDataToWriteStream # lonely Null peer"));
  EXPECT_EQ(end->peerAddress(), QByteArray("local-thread"));
  end->setPeerAddress("10.0.0.1");
  EXPECT_EQ(end->peerAddress(), QByteArray("10.0.0.1"));
}

// Two ends on two threads exchange messages on all sixteen streams.
TEST(ThreadToThreadTest, AcrossThreadsAllStreams)
{
  // The listener may outlive the test body: a queued close holds the end.
  auto events = std::make_shared<std::vector<QString>>();
  RecordingReceiver atServer, atClient;
  auto server = TransportManagerThreadToThread::create("pair-server");
  auto client = TransportManagerThreadToThread::create("pair-client");
  server->setAllReceivers(&atServer);
  client->setAllReceivers(&atClient);
  server->eventAddListener("state-changed", [events]() { events->push_back("state-changed"); });
  // One call links both ends at once: both states are checked before any event loop has run, and
  // the server has raised its event exactly once.
  server->setPeer(client);
  EXPECT_EQ(server->state(), TransportManager::STATE_CONNECTED);
  EXPECT_EQ(client->state(), TransportManager::STATE_CONNECTED);
  EXPECT_EQ(events->size(), 1u);

  QThread worker;
  worker.start();
  // Qt lets an object be moved only from the thread it lives in, so this happens here, while the
  // server still belongs to the test thread.
  server->moveToThread(&worker);
  for (int s = 0; s < 16; ++s)
  {
    client->addDataToWriteStream(s, "to-server-" + QByteArray::number(s));
  }
  // Each stream gets a single write, so nothing can be merged and sixteen streams give sixteen
  // deliveries.
  ASSERT_TRUE(waitUntil([&] { return atServer.bytesOn(15).size() > 0 && atServer.count() >= 16; }));
  // The server end answers from its own thread.
  QMetaObject::invokeMethod(server.get(), [&]() {
    for (int s = 0; s < 16; ++s)
      server->addDataToWriteStream(s, "to-client-" + QByteArray::number(s));
  });
  ASSERT_TRUE(waitUntil([&] { return atClient.count() >= 16; }));
  for (int s = 0; s < 16; ++s)
  {
    EXPECT_EQ(atServer.bytesOn(s), "to-server-" + QByteArray::number(s));
    EXPECT_EQ(atClient.bytesOn(s), "to-client-" + QByteArray::number(s));
  }
  // The server now lives on the worker, so only the worker can push it back. The blocking call
  // makes sure the move is over before the worker's event loop quits; otherwise events queued for
  // the server would have no loop to run them.
  QMetaObject::invokeMethod(
    server.get(), [&]() { server->moveToThread(QCoreApplication::instance()->thread()); },
    Qt::BlockingQueuedConnection);
  worker.quit();
  worker.wait();
  // The receivers are locals of this test, while a queued close can keep an end alive longer, so
  // the ends must let go of them first.
  server->setAllReceivers(nullptr);
  client->setAllReceivers(nullptr);
}

// Messages written from another thread before the receiving thread runs
// arrive in one delivery, concatenated in order; waiting bytes reduce the space.
TEST(ThreadToThreadTest, BatchingAndSpace)
{
  auto a = TransportManagerThreadToThread::create("batch-a");
  auto b = TransportManagerThreadToThread::create("batch-b");
  RecordingReceiver atB;
  b->setAllReceivers(&atB);
  a->setPeer(b);
  std::thread writer([&]() {
    a->addDataToWriteStream(3, "one,");
    a->addDataToWriteStream(3, "two,");
    a->addDataToWriteStream(3, "three");
  });
  writer.join();
  // The writer has finished, but b belongs to this thread and its event loop has not run since, so
  // all three writes are still waiting.
  EXPECT_EQ(atB.count(), 0u);
  ASSERT_TRUE(waitUntil([&] { return atB.count() == 1; }));
  EXPECT_EQ(atB.deliveries()[0].bytes, QByteArray("one,two,three"));

  // Stream 2 loses its receiver, so what arrives there is dropped with a warning.
  b->setReceiver(2, nullptr);
  a->addDataToWriteStream(2, QByteArray(1500000, 's'));
  // The limit is 2000000 bytes per stream: with 1500000 waiting, 500000 remain.
  EXPECT_EQ(a->spaceInWriteStream(2), 500000);
  LogCapture log;
  // Dropped bytes also free their space, so the writer is not blocked for good by a stream that
  // nobody receives.
  ASSERT_TRUE(waitUntil([&] { return a->spaceInWriteStream(2) == 2000000; }));
  EXPECT_TRUE(log.texts(Torvik::Trace::WARNING)
                .contains("TransportManagerThreadToThread::D::peerWroteNewData # batch-b No receiver for stream 2"));
  b->setAllReceivers(nullptr);
}

// Closing one end closes the other asynchronously; later writes fail quietly.
TEST(ThreadToThreadTest, Closing)
{
  auto a = TransportManagerThreadToThread::create("close-a");
  auto b = TransportManagerThreadToThread::create("close-b");
  a->setPeer(b);
  a->closeConnection();
  EXPECT_EQ(a->state(), TransportManager::STATE_CLOSED);
  // The close reaches b through the event loop, which has not run yet.
  EXPECT_EQ(b->state(), TransportManager::STATE_CONNECTED);
  ASSERT_TRUE(waitUntil([&] { return b->state() == TransportManager::STATE_CLOSED; }));
  // Closing an end that is already closed is allowed.
  a->closeConnection();
  LogCapture log;
  // Unlike a write before linking, which logs an error, a write after the close only returns
  // false.
  EXPECT_FALSE(a->addDataToWriteStream(0, "late"));
  EXPECT_FALSE(b->addDataToWriteStream(0, "late"));
  EXPECT_TRUE(log.texts(Torvik::Trace::ERROR).isEmpty());
  EXPECT_EQ(a->errorString(), QStringLiteral("Connection closed"));
}

// A receiver that throws closes the pair with an ERROR instead of ending the process.
TEST(ThreadToThreadTest, ThrowingReceiverClosesThePair)
{
  LogCapture log;
  auto a = TransportManagerThreadToThread::create("throw-a");
  auto b = TransportManagerThreadToThread::create("throw-b");
  ThreadThrowingReceiver thrower;
  b->setReceiver(1, &thrower);
  a->setPeer(b);
  a->addDataToWriteStream(1, "boom");
  // The exception is raised at b, so waiting for a shows that the close also travels back to the
  // writing end.
  ASSERT_TRUE(waitUntil([&] { return a->state() == TransportManager::STATE_CLOSED; }));
  EXPECT_EQ(b->state(), TransportManager::STATE_CLOSED);
  EXPECT_TRUE(log.contains(Torvik::Trace::ERROR, "throw-b Exception! pair receiver broke (stream 1)"));
  // The thrower is declared after the ends and is destroyed before them, so b must not keep its
  // pointer.
  b->setReceiver(1, nullptr);
}
