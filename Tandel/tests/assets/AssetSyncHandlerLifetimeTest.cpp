// AssetSyncHandlerLifetimeTest.cpp - a writer that an asset-stream handler
// started may finish on its background thread after the handler is gone
// (its connection closed during a download); its completion must then leave
// the handler's executor alone, which may be gone too.
#include "support/AssetStoreTestSupport.hpp"

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/assets/AssetSyncHandler.hpp>
#include <Tandel/messages/EngineMessagesAsset.hpp>

#include <Async/Executor.hpp>
#include <TestSupport/WaitUntil.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/executors/Task.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

using namespace Tandel;
using namespace TandelTest;

// Names of their own: the test sources share unity units.
namespace AssetSyncHandlerLifetimeTest
{
  /// Counts and keeps what is added; runs nothing.
  class CountingExecutor : public Async::Executor
  {
  public:
    void add(Async::Function<void()> task) override
    {
      std::lock_guard lock(m_mutex);
      m_tasks.push_back(std::move(task));
      ++added;
    }

    std::atomic<int> added{0};

  private:
    std::mutex m_mutex;
    std::vector<Async::Function<void()>> m_tasks;
  };

  /// Occupies one worker of the background pool until released.
  class HoldingTask : public Torvik::Task
  {
  public:
    void doTask() override
    {
      started.release();
      release.acquire();
      setFinished();
    }

    std::binary_semaphore started{0};
    std::binary_semaphore release{0};
  };

  TEST(AssetSyncHandlerLifetime, WriterFinishingAfterItsHandlerLeavesTheExecutorAlone)
  {
    AssetStoreFixture f;
    const Content content(QByteArray(3000, 'q') + "tail");
    const auto item =
      f.store->createOrFindItem({}, content.publicHash, uint64_t(content.bytes.size()), QStringLiteral("held.bin"));
    ASSERT_TRUE(item);
    auto executor = std::make_shared<CountingExecutor>();
    auto handler = AssetSyncHandler::create(nullptr, nullptr, f.store, executor, nullptr, 30200, 0);

    // Every worker of the pool is held, so the writer cannot start before
    // the handler is gone.
    const auto pool = Torvik::BGThread::instance();
    std::vector<std::shared_ptr<HoldingTask>> holders;
    for (int i = 0; i < pool->threads(); ++i)
    {
      holders.push_back(std::make_shared<HoldingTask>());
      pool->addTask(holders.back());
      holders.back()->started.acquire();
    }

    MessageAssetDataChunk chunk;
    chunk.publicHash = content.publicHash;
    chunk.offset = 0;
    chunk.data = content.bytes;
    handler->processChunk(chunk);
    handler.reset();
    const int addedBefore = executor->added;

    for (const auto& holder : holders)
      holder->release.release();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return item->verified.load() && item->writer.expired(); }));
    EXPECT_EQ(item->receivedSize.load(), uint64_t(content.bytes.size()));
    EXPECT_EQ(executor->added, addedBefore);
  }
} // namespace AssetSyncHandlerLifetimeTest
