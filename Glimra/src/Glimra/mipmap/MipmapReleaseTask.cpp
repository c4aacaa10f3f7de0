// Glimra/mipmap/MipmapReleaseTask.cpp - the walk over the Mipmaps and the freeing
// of expired levels.
#include <Glimra/mipmap/MipmapReleaseTask.hpp>

#include <Glimra/memory/MemoryManager.hpp>
#include <Glimra/mipmap/MipmapPrivate.hpp>
#include <Glimra/render/RenderManager.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/sync/Guard.hpp>

#include <algorithm>
#include <vector>

namespace Glimra
{
  namespace
  {
    constexpr float ReleasePriority = 1500.0f;

    std::weak_ptr<MipmapReleaseTask> s_task;
    bool s_started = false;

    struct Candidate
    {
      int stamp;
      std::shared_ptr<Mipmap> mipmap;
      int level;
      /// The place in the walk, which orders levels of equal stamps.
      size_t order = 0;
    };
  }

  MipmapReleaseTask::MipmapReleaseTask() : Torvik::Task(ReleasePriority), m_memoryManager(MemoryManager::instance()) {}

  MipmapReleaseTask::~MipmapReleaseTask() = default;

  void MipmapReleaseTask::ensureStarted()
  {
    Torvik::Guard guard(Torvik::s_onceMutex);
    if (s_started)
      return;
    s_started = true;
    auto task = std::make_shared<MipmapReleaseTask>();
    task->scheduleFromNowSecs(10.0);
    MipmapReleaseTask* raw = task.get();
    task->m_memoryManager->eventAddListener("out-of-memory", raw, [raw] {
      // Only the first event of a pressure period asks for a run.
      if (!raw->m_pressure.exchange(true))
        requestRun(0.0);
    });
    s_task = task;
    Torvik::BGThread::instance()->addTask(task);
  }

  std::shared_ptr<MipmapReleaseTask> MipmapReleaseTask::instance() { return s_task.lock(); }

  void MipmapReleaseTask::requestRun(double seconds)
  {
    std::shared_ptr<MipmapReleaseTask> task = s_task.lock();
    if (!task || !task->m_pressure.load())
      return;
    if (seconds <= 0.0)
      task->m_runRequested.store(true);
    if (task->secondsUntilScheduled() <= seconds)
      return;
    task->scheduleFromNowSecs(seconds);
    if (Torvik::BGThread* host = task->Torvik::Task::host())
      host->reschedule(task);
  }

  void MipmapReleaseTask::doTask()
  {
    m_runRequested.store(false);
    const uint64_t wanted = m_memoryManager->overallocatedBytes();
    if (wanted == 0)
    {
      m_pressure.store(false);
      scheduleFromNowSecs(60.0);
      return;
    }

    std::vector<Candidate> candidates;
    MipmapRegistry& registry = mipmapRegistry();
    const int t = RenderManager::lastFrameTime();
    // Seconds until the next level in use expires.
    double wait = 10.0;
    std::vector<std::pair<QByteArray, bool>> keys;
    {
      Torvik::Guard guard(registry.mutex);
      for (const auto& entry : registry.entries)
        keys.push_back(entry.first);
    }
    // The registry lock is taken once per entry, so fetches and acquires on
    // other threads wait at most for one Mipmap.
    for (const auto& key : keys)
    {
      std::shared_ptr<Mipmap> mipmap;
      {
        Torvik::Guard guard(registry.mutex);
        auto it = registry.entries.find(key);
        if (it == registry.entries.end())
          continue;
        mipmap = it->second.lock();
        if (!mipmap)
        {
          registry.entries.erase(it);
          continue;
        }
      }
      Mipmap::D& d = *mipmap->m_d;
      const int state = d.state.state();
      if (state != Attrix::STATE_HEADER_READY && state != Attrix::STATE_READY)
        continue;
      const int expiration = d.expiration.load();
      const int count = d.levelCount.load();
      // The coarsest level always stays.
      for (int level = 0; level + 1 < count; ++level)
      {
        const int e = d.levels[size_t(level)]->status.load(std::memory_order_acquire);
        if (e < 2)
          continue;
        if (t + 3 >= expiration + e)
          candidates.push_back({e, mipmap, level, candidates.size()});
        else
          wait = std::min(wait, double(expiration + e - t - 3) / 10.0);
      }
    }
    // Oldest stamps first, in walk order among equals (std::stable_sort's
    // temporary buffer is flagged as deprecated by clang).
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.stamp != b.stamp ? a.stamp < b.stamp : a.order < b.order;
    });

    uint64_t freed = 0;
    for (const Candidate& candidate : candidates)
    {
      MipmapLevel& level = *candidate.mipmap->m_d->levels[size_t(candidate.level)];
      if (!level.tryTake())
      {
        wait = 0.0;
        continue;
      }
      int expected = candidate.stamp;
      // A level used since the walk has a new stamp and stays.
      if (!level.status.compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
      {
        level.give();
        continue;
      }
      level.texture.reset();
      if (level.compressed)
      {
        freed += uint64_t(level.compressed->datasize()) + 32;
        level.compressed.reset();
      }
      if (level.image)
      {
        freed += uint64_t(level.image->height()) * uint64_t(level.image->width()) *
                   uint64_t(level.image->pixelFormat().bytesPerPixel()) +
                 80;
        level.image.reset();
      }
      level.status.store(0, std::memory_order_release);
      level.give();
      if (freed >= wanted)
        break;
    }

    if (freed >= wanted)
    {
      m_pressure.store(false);
      scheduleFromNowSecs(60.0);
    }
    else
    {
      scheduleFromNowSecs(std::max(0.5, wait));
    }
    if (m_runRequested.load())
      scheduleFromNowSecs(0.0);
  }
}
