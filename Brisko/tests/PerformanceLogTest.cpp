// The performance log file of a transport and the status logger's rates.
#include "BriskoTestSupport.hpp"
#include <TestSupport/WaitUntil.hpp>

#include <Brisko/PerformanceLogWriter.hpp>
#include <Brisko/TransportManagerQIODevice.hpp>
#include <Brisko/TransportManagerThreadToThread.hpp>
#include <Brisko/TransportStatusLogger.hpp>
#include <Torvik/executors/BGThread.hpp>

#include <Async/ScopeGuard.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

using namespace Brisko;
using BriskoTest::PipeDevice;
using TestSupport::waitUntil;

TEST(PerformanceLogTest, RateTexts)
{
  struct Row
  {
    double rate;
    QByteArray text;
  };
  const Row rows[] = {
    {500, "500 B/s"},
    {1500, "1.46 kB/s"},
    {102400, "100.0 kB/s"},
    {5 * 1048576.0, "5.00 MB/s"},
    {20 * 1048576.0, "20.0 MB/s"},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.text.constData());
    EXPECT_EQ(TransportStatusLogger::formatRate(row.rate), row.text);
  }
}

// A sample of a connected transport counts and sets the next one; a logger
// whose transport went (forgetTransport) reads nothing and sets nothing.
TEST(PerformanceLogTest, StatusSamplesAndAForgottenTransport)
{
  auto server = TransportManagerThreadToThread::create("logged-server");
  auto client = TransportManagerThreadToThread::create("logged-client");
  server->setPeer(client);
  ASSERT_EQ(server->state(), TransportManager::STATE_CONNECTED);
  TransportStatusLogger logger(server.get(), "logged");
  EXPECT_TRUE(logger.isScheduled());
  EXPECT_EQ(logger.sampleCount(), 0);
  EXPECT_TRUE(logger.lastSendRate().isEmpty());
  logger.logStatus();
  EXPECT_EQ(logger.sampleCount(), 1);
  EXPECT_EQ(logger.lastSendRate(), QByteArray("0 B/s"));
  EXPECT_TRUE(logger.isScheduled());
  logger.forgetTransport();
  logger.logStatus();
  EXPECT_EQ(logger.sampleCount(), 1);
}

// A logger moved to another thread is paused on the way and, resumed there,
// takes its first sample from that thread's timers, then is destroyed there.
TEST(PerformanceLogTest, StatusLoggerSamplesOnTheThreadItMovedTo)
{
  auto server = TransportManagerThreadToThread::create("moved-server");
  auto client = TransportManagerThreadToThread::create("moved-client");
  server->setPeer(client);
  // Made before the worker starts: its first lock there follows its making.
  std::mutex handOver;
  QThread worker;
  worker.start();
  auto logger = std::make_unique<TransportStatusLogger>(server.get(), "moved");
  logger->moveToThreadPaused(&worker);
  EXPECT_FALSE(logger->isScheduled());
  ASSERT_EQ(logger->thread(), &worker);
  // Everything the test asks of the logger from here on runs on its thread.
  // The hand-over goes through Qt's event queue, which the thread checker
  // does not see into: a mutex passed in each direction and a promise back
  // order the two threads' steps for it as they are ordered anyway.
  auto onWorker = [&](auto function) {
    std::promise<void> done;
    {
      const std::lock_guard lock(handOver);
    }
    QMetaObject::invokeMethod(
      logger.get(),
      [&] {
        {
          const std::lock_guard lock(handOver);
        }
        function();
        done.set_value();
      },
      Qt::QueuedConnection);
    done.get_future().wait();
  };
  std::atomic<bool> scheduled{false};
  onWorker([&] {
    logger->resume();
    scheduled = logger->isScheduled();
  });
  EXPECT_TRUE(scheduled.load());
  // The first sample of a logger falls due five seconds after it started.
  std::atomic<int> samples{0};
  EXPECT_TRUE(waitUntil(
    [&] {
      onWorker([&] { samples = logger->sampleCount(); });
      return samples.load() == 1;
    },
    30000));
  onWorker([&] { logger.reset(); });
  worker.quit();
  worker.wait();
}

// Rows beyond the waiting limit are dropped; the first row's delta is 1.
TEST(PerformanceLogTest, WaitingRowsAreBounded)
{
  QTemporaryDir dir;
  const QString previous = QDir::currentPath();
  QDir::setCurrent(dir.path());
  auto restore = Async::makeGuard([previous] { QDir::setCurrent(previous); });
  PerformanceLogWriter writer("bounded", QStringList());
  auto first = std::make_shared<PerformanceLogRow>();
  writer.addRow(first);
  EXPECT_EQ(first->deltaSeconds, 1.0f);
  for (int i = 0; i < 1005; ++i)
    writer.addRow(std::make_shared<PerformanceLogRow>());
  EXPECT_EQ(writer.waitingRows(), 1001);
}

// A connected transport logs its streams in index order into
// Logs/performance-log-...-transport-qio-007.csv, one row per second.
TEST(PerformanceLogTest, TransportWritesItsLog)
{
  QTemporaryDir dir;
  const QString previous = QDir::currentPath();
  QDir::setCurrent(dir.path());
  auto restore = Async::makeGuard([previous] { QDir::setCurrent(previous); });
  auto scheduler = Torvik::BGThread::instance();
  scheduler->run(1);

  auto [a, b] = PipeDevice::createPair();
  std::unique_ptr<PipeDevice> rawOwner(b);
  auto t = std::make_shared<TransportManagerQIODevice>("logged", true);
  t->setDevice(a);
  b->write(QByteArray("brisko-protocol-offer:1.0.0") + '\0');
  ASSERT_TRUE(waitUntil([&] { return t->state() == TransportManager::STATE_CONNECTED; }));
  QMap<int, QByteArray> streams;
  streams[2] = "sync";
  streams[0] = "handshake";
  t->startPerformanceLogging(7, streams);
  t->startPerformanceLogging(8, QMap<int, QByteArray>());

  QString path;
  QByteArray text;
  ASSERT_TRUE(waitUntil(
    [&] {
      const QStringList files = QDir(dir.path() + "/Logs").entryList(QDir::Files);
      if (files.size() != 1)
        return false;
      path = dir.path() + "/Logs/" + files[0];
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return false;
      text = file.readAll();
      return text.count('\n') >= 2;
    },
    30000));
  EXPECT_TRUE(path.endsWith("-transport-qio-007.csv")) << path.toStdString();
  EXPECT_TRUE(QFileInfo(path).fileName().startsWith("performance-log-"));
  const QList<QByteArray> lines = text.split('\n');
  EXPECT_EQ(lines[0], QByteArray("secondsUtc,deltaSeconds,"
                                 "handshake-round-trip-min,handshake-roundtrip-median,handshake-round-trip-max,"
                                 "handshake-packets-sent,handshake-bytes-sent,handshake-packets-received,"
                                 "handshake-bytes-received,"
                                 "sync-round-trip-min,sync-roundtrip-median,sync-round-trip-max,"
                                 "sync-packets-sent,sync-bytes-sent,sync-packets-received,sync-bytes-received"));
  EXPECT_EQ(lines[1].split(',').size(), 16);
  EXPECT_EQ(lines[1].split(',')[1], QByteArray("1"));
  t.reset();
  scheduler->shutdown();
}
