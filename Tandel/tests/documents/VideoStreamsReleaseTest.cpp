// VideoStreamsReleaseTest.cpp - where the objects of the live video streams
// are released: adapters, handlers and registries on the main thread only,
// also while an item's worker is busy, and an item's worker never by itself.
// Under the address and thread checkers these runs also show a use after
// free or a race on the way.
#include "support/AssetTestSupport.hpp"
#include "support/ServerTestSupport.hpp"
#include "support/TandelTestSupport.hpp"

#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/documents/ServerDocumentConnectionVideoStreams.hpp>
#include <Tandel/documents/ServerDocumentVideoStreams.hpp>
#include <Tandel/documents/ServerDocuments.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/video/VideoEncoder.hpp>

#include <TestSupport/WaitUntil.hpp>
#include <Torvik/media/VideoImage.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>

using Tandel::ServerDocumentConnectionVideoStreams;
using Tandel::ServerDocumentVideoStreams;
using TandelTest::LogCapture;

namespace
{
  const QString releaseOffMain = QStringLiteral("Destroyed off the main thread");

  QByteArray releaseKeyFrame(int width, int height)
  {
    auto image = std::shared_ptr<Torvik::VideoImage>(new Torvik::VideoImage, [](Torvik::VideoImage* frame) {
      // An image keeps its planes until told to free them.
      frame->freeMemory();
      delete frame;
    });
    image->allocateMemory(Torvik::FORMAT_YUV_420P, width, height);
    for (int plane = 0; plane < 3; ++plane)
    {
      const int rows = plane == 0 ? height : height / 2;
      const int bytes = plane == 0 ? width : width / 2;
      for (int row = 0; row < rows; ++row)
        for (int x = 0; x < bytes; ++x)
          image->m_planes[plane].line(row)[x] = uint8_t(plane == 0 ? (x * 7 + row * 3) & 0xff : 128);
    }
    Tandel::VideoEncoder encoder(width, height, 1);
    return encoder.encode(image);
  }

  int releaseThreadsNamed(const QByteArray& part)
  {
    int count = 0;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
      if (comm.open(QIODevice::ReadOnly) && comm.readAll().contains(part))
        ++count;
    }
    return count;
  }

  struct ReleaseFixture
  {
    std::shared_ptr<Tandel::MainThreadExecutor> executor = std::make_shared<Tandel::MainThreadExecutor>();
    std::shared_ptr<ServerDocumentVideoStreams> streams =
      std::make_shared<ServerDocumentVideoStreams>(nullptr, executor);
    std::shared_ptr<ServerDocumentConnectionVideoStreams> adapter()
    {
      return std::make_shared<ServerDocumentConnectionVideoStreams>(nullptr, streams);
    }
    bool runUntil(const std::function<bool()>& done)
    {
      return TestSupport::waitUntil([&] {
        executor->run();
        return done();
      });
    }
  };
} // namespace

// The document goes away while decode tasks are queued on two items'
// workers: the last reference to each item goes on its own worker, which is
// then released on the main thread; nothing waits for itself and nothing is
// released elsewhere.
TEST(VideoStreamsRelease, RegistryReleasedWithTasksQueuedOnTwoWorkers)
{
  LogCapture capture;
  const QByteArray frame = releaseKeyFrame(640, 480);
  {
    ReleaseFixture f;
    auto streamer = f.adapter();
    ASSERT_TRUE(streamer->processVideoStreamStart("rel-a", "a"));
    ASSERT_TRUE(streamer->processVideoStreamStart("rel-b", "b"));
    // A thread names itself once it runs.
    EXPECT_TRUE(f.runUntil(
      [] { return releaseThreadsNamed("rel-a video wor") == 1 && releaseThreadsNamed("rel-b video wor") == 1; }));
    for (int i = 0; i < ServerDocumentVideoStreams::maxPendingDecodes; ++i)
    {
      ASSERT_TRUE(streamer->processVideoStreamPacket("rel-a", frame, unsigned(i)));
      ASSERT_TRUE(streamer->processVideoStreamPacket("rel-b", frame, unsigned(i)));
    }
    std::weak_ptr<ServerDocumentVideoStreams> weakStreams = f.streams;
    streamer.reset();
    f.streams.reset();
    EXPECT_TRUE(weakStreams.expired());
    EXPECT_TRUE(
      f.runUntil([] { return releaseThreadsNamed("rel-a video wor") + releaseThreadsNamed("rel-b video wor") == 0; }));
  }
  EXPECT_FALSE(capture.contains(releaseOffMain));
  EXPECT_FALSE(capture.contains(QStringLiteral("wait on itself")));
}

// A receiver that goes while its requests are being served is skipped, and
// released on the main thread, however the worker's serving and the release
// meet.
TEST(VideoStreamsRelease, ReceiverReleasedWhileServed)
{
  LogCapture capture;
  const QByteArray frame = releaseKeyFrame(1280, 720);
  ReleaseFixture f;
  auto streamer = f.adapter();
  ASSERT_TRUE(streamer->processVideoStreamStart("rel-r", "r"));
  for (int round = 0; round < 4; ++round)
  {
    SCOPED_TRACE(round);
    auto receiver = f.adapter();
    for (unsigned id = 1; id <= 8; ++id)
      ASSERT_TRUE(receiver->processVideoStreamRequestFrame("rel-r", id));
    ASSERT_TRUE(streamer->processVideoStreamPacket("rel-r", frame, 1));
    // Released at a later point of the serving each round.
    ASSERT_TRUE(f.runUntil([&] { return f.streams->frameRequestCount("rel-r") < 8 - round; }));
    receiver.reset();
    ASSERT_TRUE(
      f.runUntil([&] { return f.streams->frameRequestCount("rel-r") == 0 && !f.streams->isFrameInProgress("rel-r"); }));
  }
  f.executor->drain();
  EXPECT_FALSE(capture.contains(releaseOffMain));
}

// A receiver leaves while the worker is busy: the clean-up task queued
// behind the work holds the adapter weakly, so the adapter goes at once on
// the main thread and the task still removes its entry.
TEST(VideoStreamsRelease, LeavingReceiverReleasedBeforeItsCleanUpRuns)
{
  LogCapture capture;
  const QByteArray frame = releaseKeyFrame(1280, 720);
  ReleaseFixture f;
  auto streamer = f.adapter();
  auto receiver = f.adapter();
  auto other = f.adapter();
  ASSERT_TRUE(streamer->processVideoStreamStart("rel-c", "c"));
  ASSERT_TRUE(receiver->processVideoStreamRequestFrame("rel-c", 1));
  ASSERT_TRUE(other->processVideoStreamRequestFrame("rel-c", 2));
  ASSERT_TRUE(streamer->processVideoStreamPacket("rel-c", frame, 1));
  ASSERT_TRUE(
    f.runUntil([&] { return f.streams->receiverCount("rel-c") == 2 && !f.streams->isFrameInProgress("rel-c"); }));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(streamer->processVideoStreamPacket("rel-c", frame, 3));
  std::weak_ptr<ServerDocumentConnectionVideoStreams> weak = receiver;
  f.streams->unsubscribe(receiver);
  receiver.reset();
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(f.runUntil([&] { return f.streams->receiverCount("rel-c") == 1; }));
  EXPECT_EQ(f.streams->streamingStateCount(), 1);
  EXPECT_FALSE(capture.contains(releaseOffMain));
}

// The registry and adapter of a server that runs on a thread of its own (a
// service, a benchmark) are made and destroyed on that thread: that is their
// main thread, and nothing is said.
TEST(VideoStreamsRelease, AdapterOfAServerThreadEndsThereQuietly)
{
  LogCapture capture;
  std::thread([] {
    auto executor = std::make_shared<Tandel::MainThreadExecutor>();
    auto streams = std::make_shared<ServerDocumentVideoStreams>(nullptr, executor);
    auto adapter = std::make_shared<ServerDocumentConnectionVideoStreams>(nullptr, streams);
    adapter->setDocumentWireId(78);
    streams.reset();
    adapter.reset();
  }).join();
  EXPECT_FALSE(capture.contains(releaseOffMain));
}

// The stored canvases of a PostgreSQL store are made by its loader on the
// database's thread and handed to the server: their registries belong to
// the server's thread, so a restart over a stored canvas and the stop after
// it say nothing.
TEST(VideoStreamsRelease, StoredCanvasesMadeByTheLoaderEndQuietly)
{
  LogCapture capture;
  {
    TandelTest::ServerFixture fixture(TandelTest::ServerStorage::Postgres);
    AssetTest::useAssetTypes(fixture);
    ASSERT_TRUE(fixture.start()) << capture.texts().join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(fixture.waitUntil([&] { return fixture.tandel().isReady(); }));
    AssetTest::storeDocument(fixture, "stored-canvas").reset();
    ASSERT_TRUE(fixture.restart());
    EXPECT_TRUE(fixture.tandel().documents()->findDocumentById("stored-canvas"));
  }
  EXPECT_FALSE(capture.contains(releaseOffMain));
}

// The destructors of adapters and registries say so when they run off the
// main thread, so that a release on a worker shows in every run.
TEST(VideoStreamsRelease, DestructorsCheckTheirThread)
{
  LogCapture capture;
  auto executor = std::make_shared<Tandel::MainThreadExecutor>();
  auto streams = std::make_shared<ServerDocumentVideoStreams>(nullptr, executor);
  auto adapter = std::make_shared<ServerDocumentConnectionVideoStreams>(nullptr, streams);
  adapter->setDocumentWireId(77);
  streams.reset();
  std::thread([adapter = std::move(adapter)]() mutable { adapter.reset(); }).join();
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("ServerDocumentConnectionVideoStreams::~"
                                                                    "ServerDocumentConnectionVideoStreams # 77 # "
                                                                    "Destroyed off the main thread")));
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("ServerDocumentVideoStreams::~"
                                                                    "ServerDocumentVideoStreams # Destroyed off the "
                                                                    "main thread")));
}

// Packets pushed faster than the worker decodes wait at most eight at a
// time; the rest are dropped with an ERROR line instead of queueing without
// bound.
TEST(VideoStreamsRelease, PushedPacketsWaitingForDecodingAreBounded)
{
  LogCapture capture;
  const QByteArray frame = releaseKeyFrame(1280, 720);
  ReleaseFixture f;
  auto streamer = f.adapter();
  ASSERT_TRUE(streamer->processVideoStreamStart("rel-p", "p"));
  int accepted = 0;
  for (int i = 0; i < 40; ++i)
    accepted += streamer->processVideoStreamPacket("rel-p", frame, unsigned(i)) ? 1 : 0;
  EXPECT_GE(accepted, ServerDocumentVideoStreams::maxPendingDecodes);
  EXPECT_LT(accepted, 40);
  EXPECT_TRUE(capture.contains(Torvik::Trace::ERROR, QStringLiteral("ServerDocumentVideoStreams::pushFrame # Too many "
                                                                    "frames waiting for decoding for node rel-p")));
  // Once the worker has caught up, packets are taken again.
  ASSERT_TRUE(f.runUntil([&] { return streamer->processVideoStreamPacket("rel-p", frame, 100); }));
  ASSERT_TRUE(f.runUntil([&] { return !f.streams->isFrameInProgress("rel-p"); }));
}
