// Torvik/memory/HeapTrimmer.hpp - gives the heap's free memory back to the
// system after a wave of releases.
//
// The C library keeps what a process frees for its next allocations: after a
// thousand connections closed, their buffers stay in the process's resident
// memory until the heap's top happens to shrink, which for a heap shared by
// long-lived objects is rarely. malloc_trim hands the free pages of every
// arena back, but walks them all under their locks, so it runs on a thread
// of its own, once a wave of releases is over (no release for `quiet`, or
// `longest` after the first one of the wave), and no more often than every
// `spacing`. The thread starts at the first release and waits without a
// timer while nothing was released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace Torvik
{
  class HeapTrimmer
  {
  public:
    struct Timing
    {
      /// A wave is over when nothing was released for this long.
      std::chrono::milliseconds quiet{2000};
      /// ... or this long after its first release, whatever comes after.
      std::chrono::milliseconds longest{10000};
      /// The least time from one trim to the next.
      std::chrono::milliseconds spacing{10000};
    };

    HeapTrimmer();
    explicit HeapTrimmer(Timing timing);
    /// Waits for a trim that runs (its thread is stopped, a pending wave
    /// left untrimmed).
    ~HeapTrimmer();

    HeapTrimmer(const HeapTrimmer&) = delete;
    HeapTrimmer& operator=(const HeapTrimmer&) = delete;

    /// The process's trimmer (the default timing until setTiming).
    static HeapTrimmer& instance();

    /// Any thread: something sizeable was freed (a connection closed); a
    /// trim follows once the wave is over. Costs a lock and a notification.
    void noteReleased();
    /// Any thread: the timing of the waves from now on.
    void setTiming(Timing timing);
    /// The trims run so far.
    [[nodiscard]] uint64_t trims() const;

  private:
    class D;
    std::unique_ptr<D> d;
  };
}
