/*
 * Runs malloc_trim on one background thread, started on demand, after releases have calmed down.
 * noteReleased stamps the times and sets the pending flag under the mutex, then wakes the loop in
 * run, which works out a due time from those stamps, sleeps until it, trims and counts. The mutex
 * guards what the two sides share, except the trim counter, which is atomic.
 */
#include <Torvik/memory/HeapTrimmer.hpp>

#include <Torvik/sync/ThreadNames.hpp>

#include <QtCore/QByteArray>

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Torvik
{
  class HeapTrimmer::D
  {
  public:
    using Clock = std::chrono::steady_clock;

    explicit D(Timing t) : timing(t) {}

    void run()
    {
      ThreadNames::setCurrent(QByteArrayLiteral("HeapTrimmer"));
      pthread_setname_np(pthread_self(), "HeapTrimmer");
      std::unique_lock<std::mutex> lock(mutex);
      for (;;)
      {
        changed.wait(lock, [this] { return stopping || pending; });
        if (stopping)
          return;
        // The wave is over after `quiet` without a release, or `longest`
        // after its first one; and a trim waits `spacing` after the last.
        const Clock::time_point due =
          std::max(std::min(lastRelease + timing.quiet, firstRelease + timing.longest), lastTrim + timing.spacing);
        // With the default timing, releases at 0 s and 9 s give min(11, 10) = 10 s; had the last
        // trim ended at 5 s, due would be 15 s.
        if (Clock::now() < due)
        {
          // Whatever ends this wait leads back to the top, so a later release, a new timing or a
          // stop is taken into account.
          changed.wait_until(lock, due);
          continue;
        }
        // Cleared before unlocking, so that a release noted during the trim starts a new wave
        // instead of being lost.
        pending = false;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        lastTrim = Clock::now();
        trims.fetch_add(1, std::memory_order_release);
      }
    }

    Timing timing;
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool pending = false;
    bool stopping = false;
    Clock::time_point firstRelease;
    Clock::time_point lastRelease;
    Clock::time_point lastTrim;
    std::atomic<uint64_t> trims{0};
    std::thread thread;
  };

  HeapTrimmer::HeapTrimmer() : HeapTrimmer(Timing{}) {}

  HeapTrimmer::HeapTrimmer(Timing timing) : d(std::make_unique<D>(timing)) {}

  HeapTrimmer::~HeapTrimmer()
  {
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      d->stopping = true;
    }
    d->changed.notify_all();
    if (d->thread.joinable())
      d->thread.join();
  }

  HeapTrimmer& HeapTrimmer::instance()
  {
    // Never destroyed: releases may be noted by threads that outlive the
    // static objects' teardown.
    static HeapTrimmer* trimmer = new HeapTrimmer;
    return *trimmer;
  }

  void HeapTrimmer::noteReleased()
  {
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      const D::Clock::time_point now = D::Clock::now();
      if (!d->pending)
        d->firstRelease = now;
      d->lastRelease = now;
      d->pending = true;
      // Checked under the mutex, so concurrent first releases start one thread; run then blocks
      // until this lock is released.
      if (!d->thread.joinable() && !d->stopping)
        d->thread = std::thread([this] { d->run(); });
    }
    d->changed.notify_all();
  }

  void HeapTrimmer::setTiming(Timing timing)
  {
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      d->timing = timing;
    }
    d->changed.notify_all();
  }

  uint64_t HeapTrimmer::trims() const { return d->trims.load(std::memory_order_acquire); }
}
