// Pdf/PDFImagePool.cpp - the buffers of rendered page images, kept for the
// next page of the same size.
#include <Pdf/PDFImagePool.hpp>

#include <Torvik/executors/Task.hpp>
#include <Torvik/log/Trace.hpp>

#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace Pdf::detail
{
  using Clock = std::chrono::steady_clock;

  namespace
  {
    struct IdleBuffer
    {
      std::unique_ptr<unsigned char[]> bytes;
      size_t size = 0;
      Clock::time_point since;
    };
  }

  /// What an image's cleanup call needs to bring its buffer back.
  struct PageImagePool::Lease
  {
    PageImagePool* pool;
    std::unique_ptr<unsigned char[]> bytes;
    size_t size;
  };

  class PageImagePool::D
  {
  public:
    mutable std::mutex mutex;
    // Guarded by `mutex`: oldest first.
    std::deque<IdleBuffer> idle;
    size_t idleBytes = 0;
    uint64_t reused = 0;
    uint64_t made = 0;
    // Only the process-wide pool, which is never destroyed, schedules its
    // own release of idle buffers on the background scheduler; other pools
    // release them on their next use or at their end.
    bool schedulesRelease = false;
    bool releaseScheduled = false;

    /// Takes out the buffers idle since before `limit` (oldest first).
    void takeExpired(Clock::time_point limit, std::vector<IdleBuffer>& out)
    {
      while (!idle.empty() && idle.front().since <= limit)
      {
        idleBytes -= idle.front().size;
        out.push_back(std::move(idle.front()));
        idle.pop_front();
      }
    }
  };

  PageImagePool& PageImagePool::instance()
  {
    static PageImagePool* const pool = [] {
      auto* made = new PageImagePool();
      made->m_d->schedulesRelease = true;
      return made;
    }();
    return *pool;
  }

  PageImagePool::PageImagePool() : m_d(std::make_unique<D>()) {}

  PageImagePool::~PageImagePool() = default;

  QImage PageImagePool::take(int width, int height, QImage::Format format)
  {
    if (width <= 0 || height <= 0)
      return QImage();
    const size_t size = size_t(width) * size_t(height) * 4;
    auto lease = std::make_unique<Lease>(Lease{this, nullptr, size});
    std::vector<IdleBuffer> expired;
    {
      std::lock_guard lock(m_d->mutex);
      m_d->takeExpired(Clock::now() - idleTime, expired);
      // The newest buffer of the size: the one most likely still in cache.
      for (auto it = m_d->idle.rbegin(); it != m_d->idle.rend(); ++it)
      {
        if (it->size != size)
          continue;
        lease->bytes = std::move(it->bytes);
        m_d->idleBytes -= size;
        m_d->idle.erase(std::next(it).base());
        ++m_d->reused;
        break;
      }
    }
    expired.clear();
    if (!lease->bytes)
    {
      lease->bytes.reset(new (std::nothrow) unsigned char[size]);
      if (!lease->bytes)
      {
        Torvik::Trace::error("PageImagePool::take # No memory for a page image of %d x %d pixels", width, height);
        return QImage();
      }
      std::lock_guard lock(m_d->mutex);
      ++m_d->made;
    }
    unsigned char* data = lease->bytes.get();
    QImage image(data, width, height, width * 4, format, &PageImagePool::giveBack, lease.get());
    if (image.isNull())
      return QImage();
    // From here on the image's last copy gives the buffer back.
    lease.release();
    return image;
  }

  void PageImagePool::giveBack(void* info)
  {
    std::unique_ptr<Lease> lease(static_cast<Lease*>(info));
    lease->pool->keep(std::move(lease->bytes), lease->size);
  }

  void PageImagePool::keep(std::unique_ptr<unsigned char[]> bytes, size_t size)
  {
    std::vector<IdleBuffer> dropped;
    bool scheduleRelease = false;
    {
      std::lock_guard lock(m_d->mutex);
      m_d->takeExpired(Clock::now() - idleTime, dropped);
      if (size <= idleBudget)
      {
        m_d->idle.push_back(IdleBuffer{std::move(bytes), size, Clock::now()});
        m_d->idleBytes += size;
      }
      while (m_d->idleBytes > idleBudget)
      {
        m_d->idleBytes -= m_d->idle.front().size;
        dropped.push_back(std::move(m_d->idle.front()));
        m_d->idle.pop_front();
      }
      if (m_d->schedulesRelease && !m_d->releaseScheduled && !m_d->idle.empty())
      {
        m_d->releaseScheduled = true;
        scheduleRelease = true;
      }
    }
    // Freed outside the lock; so is a buffer too large to keep.
    dropped.clear();
    bytes.reset();
    if (scheduleRelease)
      releaseLater();
  }

  void PageImagePool::releaseLater()
  {
    // A second more than the idle time, so that the newest buffer of a burst
    // has expired when the release runs; what is still younger waits for the
    // next round.
    Torvik::SingleShotTask::run(double(idleTime.count() + 1), [this] {
      releaseIdle();
      bool again = false;
      {
        std::lock_guard lock(m_d->mutex);
        again = !m_d->idle.empty();
        m_d->releaseScheduled = again;
      }
      if (again)
        releaseLater();
    });
  }

  void PageImagePool::releaseIdle(bool all)
  {
    std::vector<IdleBuffer> expired;
    std::lock_guard lock(m_d->mutex);
    m_d->takeExpired(all ? Clock::time_point::max() : Clock::now() - idleTime, expired);
    // `expired` is destroyed after the lock is released (declared before it).
  }

  size_t PageImagePool::idleBuffers() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->idle.size();
  }

  size_t PageImagePool::idleBytes() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->idleBytes;
  }

  uint64_t PageImagePool::reusedCount() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->reused;
  }

  uint64_t PageImagePool::newCount() const
  {
    std::lock_guard lock(m_d->mutex);
    return m_d->made;
  }
}
