// HashWatchSupport.hpp - watching every bcrypt hash of the process while a
// test runs: how many ran, how many ran off the password executor's
// threads, and (until released) how many wait at their start at once.
#pragma once

#include <Tandel/base/BCrypt.hpp>
#include <Tandel/base/PasswordExecutor.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace TandelTest
{
  /// What the hash observer saw; hashes wait at their start until released.
  struct HashWatch
  {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> waiting{0};
    std::atomic<int> mostWaiting{0};
    std::atomic<int> total{0};
    std::atomic<int> elsewhere{0};

    /// Lets the waiting hashes and every later one through.
    void release()
    {
      {
        std::lock_guard lock(mutex);
        open = true;
      }
      opened.notify_all();
    }
  };

  inline std::atomic<HashWatch*> s_hashWatch{nullptr};

  inline void watchHash()
  {
    HashWatch* watch = s_hashWatch.load();
    if (!watch)
      return;
    ++watch->total;
    if (!Tandel::PasswordExecutor::isPasswordThread())
      ++watch->elsewhere;
    const int now = ++watch->waiting;
    int most = watch->mostWaiting.load();
    while (now > most && !watch->mostWaiting.compare_exchange_weak(most, now))
    {
    }
    std::unique_lock lock(watch->mutex);
    watch->opened.wait(lock, [watch] { return watch->open; });
    --watch->waiting;
  }

  /// Watches every hash of the process while it lives; hashes wait at their
  /// start until `watch.release()` unless `holdHashes` is false.
  class WatchedHashes
  {
  public:
    explicit WatchedHashes(bool holdHashes = true)
    {
      if (!holdHashes)
        watch.release();
      s_hashWatch.store(&watch);
      Tandel::BCrypt::setHashObserverForTest(&watchHash);
    }
    ~WatchedHashes()
    {
      watch.release();
      Tandel::BCrypt::setHashObserverForTest(nullptr);
      s_hashWatch.store(nullptr);
    }
    WatchedHashes(const WatchedHashes&) = delete;
    WatchedHashes& operator=(const WatchedHashes&) = delete;

    HashWatch watch;
  };
} // namespace TandelTest
