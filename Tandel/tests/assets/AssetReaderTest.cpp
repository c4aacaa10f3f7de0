// AssetReaderTest.cpp - the sending end of the asset stream against a
// transport whose queue and write-space events the test sets: requests go
// out most urgent first (equal priorities in the order they came), and each
// round sends what the last write-space figure and the queued bytes leave.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/AssetReader.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>
#include <Tandel/messages/MessageReader.hpp>
#include <Tandel/messages/MessageTypes.hpp>

#include <Brisko/TransportManager.hpp>
#include <Brisko/TransportStatistics.hpp>

#include <Wendrel/BundleCore.hpp>

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace Tandel;
using namespace TandelTest;

namespace
{
  /// Records what is queued on each stream; reports `waiting` bytes queued
  /// on the asset stream and raises write-space events when told to.
  class FakeTransport : public Brisko::TransportManager
  {
  public:
    struct Chunk
    {
      QByteArray publicHash;
      uint64_t offset;
      int size;
    };

    std::atomic<int> waiting{1 << 30};

    void raiseWriteSpace(int bytes) { emitSendBacklog(bytes); }

    std::vector<Chunk> chunks() const
    {
      std::lock_guard lock(m_mutex);
      return m_chunks;
    }

    int64_t chunkBytes() const
    {
      int64_t total = 0;
      for (const Chunk& chunk : chunks())
        total += chunk.size;
      return total;
    }

    bool adoptTransport(std::shared_ptr<TransportManager>, const QByteArray&) override { return false; }
    int bytesInWriteStream(int stream) const override { return stream == 9 ? waiting.load() : 0; }
    int spaceInWriteStream(int) override { return 0; }
    bool addDataToWriteStream(int stream, const QByteArray& data) override
    {
      if (stream != 9)
        return false;
      const Wendrel::BundleCore bundle(data);
      MessageReader reader(bundle, nullptr, 0);
      if (reader.readMessageType() != MESSAGE_ASSET_DATA_CHUNK)
        return true;
      MessageAssetDataChunk chunk;
      chunk.read(reader);
      std::lock_guard lock(m_mutex);
      m_chunks.push_back({chunk.publicHash, chunk.offset, int(chunk.data.size())});
      return true;
    }
    bool writePendingData() override { return true; }
    void setReceiver(int, Brisko::TransportReceiver*) override {}
    Brisko::TransportReceiver* receiver(int) override { return nullptr; }
    Torvik::TimeStamp currentPeerTime() const override { return Torvik::TimeStamp(); }
    void getPacketRoundTripHistogram(int, RoundTripHistogram&) override {}
    const Brisko::TransportStatistics& getTansportStatistics() override { return m_statistics; }
    void closeConnection() override {}

  private:
    mutable std::mutex m_mutex;
    std::vector<Chunk> m_chunks;
    Brisko::TransportStatistics m_statistics;
  };

  class AssetReaderTest : public ::testing::Test
  {
  protected:
    AssetReaderTest()
    {
      ensureBackgroundWorkers();
      transport = std::make_shared<FakeTransport>();
      reader = AssetReader::create(transport);
    }

    /// An item over a file of `size` bytes in the temporary folder.
    AssetStorage::ItemPtr item(char tag, int size)
    {
      auto made = std::make_shared<AssetStorage::Item>();
      made->publicHash = QByteArray(32, tag);
      made->size = uint64_t(size);
      made->filePath = dir.filePath(QString(QLatin1Char(tag)));
      QFile file(made->filePath);
      EXPECT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray(size, tag));
      made->receivedSize = uint64_t(size);
      made->verified = true;
      return made;
    }

    /// Waits until the reader's task has gone back to sleep (it sleeps for
    /// a year when nothing wakes it).
    bool waitAsleep()
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < deadline)
      {
        if (reader->secondsUntilScheduled() > 1.0e6)
          return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return false;
    }

    /// Waits until the recorded chunks carry at least `bytes`.
    bool waitBytes(int64_t bytes)
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (transport->chunkBytes() < bytes && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return transport->chunkBytes() >= bytes;
    }

    QTemporaryDir dir;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<AssetReader> reader;
  };
} // namespace

// Queued while the stream is full, three requests leave in priority order
// once a write-space event finds room: the higher priority first, two equal
// ones in the order they were asked for, each whole before the next.
TEST_F(AssetReaderTest, MostUrgentFirstEqualInOrder)
{
  auto low = reader->addRequest(item('l', 5000), 0, 1.0f);
  auto firstHigh = reader->addRequest(item('a', 6000), 0, 5.0f);
  auto secondHigh = reader->addRequest(item('b', 7000), 0, 5.0f);
  ASSERT_TRUE(waitAsleep());
  EXPECT_TRUE(transport->chunks().empty());

  transport->waiting = 0;
  transport->raiseWriteSpace(131072);
  ASSERT_TRUE(waitBytes(18000));
  ASSERT_TRUE(waitAsleep());
  const auto chunks = transport->chunks();
  ASSERT_EQ(chunks.size(), 3u);
  const char expected[] = {'a', 'b', 'l'};
  const int sizes[] = {6000, 7000, 5000};
  for (size_t i = 0; i < 3; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].publicHash, QByteArray(32, expected[i]));
    EXPECT_EQ(chunks[i].offset, 0u);
    EXPECT_EQ(chunks[i].size, sizes[i]);
  }
  for (auto* future : {&low, &firstHigh, &secondHigh})
  {
    future->wait(std::chrono::seconds(30));
    ASSERT_TRUE(future->isReady());
    EXPECT_FALSE(future->hasException());
  }
}

// One round per write-space event that finds the stream below the figure:
// its chunk holds one and a half times the figure less what waits in the
// stream, from the offset reached; the chunk's hash uses up the rest, so the
// round ends. An event that finds the stream at its figure sends nothing.
TEST_F(AssetReaderTest, RoundBudgetFollowsTheWriteSpaceEvent)
{
  struct Row
  {
    const char* name;
    int writeSpace;
    int waiting;
    /// Data bytes of the round's one chunk; 0 for none.
    int expected;
  };
  const Row rows[] = {
    {"empty stream", 16384, 0, 24576},
    {"half full", 16384, 8192, 16384},
    {"full", 16384, 16384, 0},
    {"over full", 16384, 20000, 0},
    {"larger figure", 65536, 1000, 98304 - 1000},
  };
  constexpr int fileSize = 1 << 20;
  auto request = reader->addRequest(item('r', fileSize), 0, 0.0f);
  ASSERT_TRUE(waitAsleep());
  uint64_t offset = 0;
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.name);
    const int64_t before = transport->chunkBytes();
    const size_t count = transport->chunks().size();
    transport->waiting = row.waiting;
    transport->raiseWriteSpace(row.writeSpace);
    if (row.expected > 0)
    {
      ASSERT_TRUE(waitBytes(before + 1));
    }
    // A stream at its figure wakes nothing; any other round ends asleep.
    ASSERT_TRUE(waitAsleep());
    const auto chunks = transport->chunks();
    if (row.expected == 0)
    {
      EXPECT_EQ(chunks.size(), count);
      continue;
    }
    ASSERT_EQ(chunks.size(), count + 1);
    EXPECT_EQ(chunks.back().offset, offset);
    EXPECT_EQ(chunks.back().size, row.expected);
    offset += uint64_t(row.expected);
  }
  EXPECT_FALSE(request.isReady());
  EXPECT_EQ(reader->collectStats().bytesLeft, uint64_t(fileSize) - offset);
}

// The reader hears the write-space event only while it has requests queued
// (the transport raises it after every write round), and a request starts
// from the transport's latest figure, though the reader heard none of it.
TEST_F(AssetReaderTest, ListensToWriteSpaceOnlyWhileRequestsAreQueued)
{
  transport->waiting = 1000;
  transport->raiseWriteSpace(65536);
  EXPECT_EQ(transport->onWriteSpace.listenerCount(), 0);

  auto request = reader->addRequest(item('q', 1 << 20), 0, 0.0f);
  EXPECT_EQ(transport->onWriteSpace.listenerCount(), 1);
  ASSERT_TRUE(waitBytes(1));
  ASSERT_TRUE(waitAsleep());
  auto chunks = transport->chunks();
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].size, 98304 - 1000);

  reader->cancelRequest(QByteArray(32, 'q'), QStringLiteral("stopped"));
  request.wait(std::chrono::seconds(30));
  ASSERT_TRUE(request.isReady());
  EXPECT_TRUE(request.hasException());
  EXPECT_EQ(transport->onWriteSpace.listenerCount(), 0);

  // A later request listens again, and an event wakes its next round.
  auto again = reader->addRequest(item('s', 200000), 0, 0.0f);
  EXPECT_EQ(transport->onWriteSpace.listenerCount(), 1);
  ASSERT_TRUE(waitBytes(98304 - 1000 + 1));
  ASSERT_TRUE(waitAsleep());
  const int64_t before = transport->chunkBytes();
  transport->waiting = 0;
  transport->raiseWriteSpace(200000);
  again.wait(std::chrono::seconds(30));
  ASSERT_TRUE(again.isReady());
  EXPECT_FALSE(again.hasException());
  EXPECT_EQ(transport->chunkBytes(), 98304 - 1000 + 200000);
  EXPECT_GT(transport->chunkBytes(), before);
  // The task leaves the queue just after the request's last chunk has
  // completed its future.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (transport->onWriteSpace.listenerCount() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(transport->onWriteSpace.listenerCount(), 0);
}
