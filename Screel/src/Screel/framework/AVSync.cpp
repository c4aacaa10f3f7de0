/*
 * A media clock that maps wall time to media time and can be read without a lock. Its state is a
 * base time, the media position at that time, a rate, a play mode and a generation. Readers copy
 * these fields through a sequence counter and retry if a write got in between. Writers take
 * m_writers, change a snapshot and publish it whole; changes of mode or rate first move the
 * position up to now, so media time does not jump.
 */
#include <Screel/framework/AVSync.hpp>

#include <cmath>
#include <limits>

namespace Screel
{
  namespace
  {
    /// Seconds of media time between `from` and `to` at `rate` (the factor
    /// left out at exactly 1.0, so a clock at normal speed adds no rounding).
    double advance(Torvik::TimeStamp from, Torvik::TimeStamp to, double rate)
    {
      const double seconds = (to - from).secondsD();
      return rate == 1.0 ? seconds : seconds * rate;
    }
  }

  // At position 10 and rate 2, a time 3 seconds after baseTime gives 16. A NaN position gives NaN
  // in every mode.
  double AVSync::Snapshot::mediaTime(Torvik::TimeStamp ts) const
  {
    if (playMode == PAUSE)
      return position;
    return position + advance(baseTime, ts, rate);
  }

  // The position is NaN, meaning unknown, until a rebase or set supplies one.
  AVSync::AVSync() : m_position(std::numeric_limits<double>::quiet_NaN()) {}

  AVSync::Snapshot AVSync::snapshot() const
  {
    Snapshot s;
    for (;;)
    {
      const uint32_t before = m_sequence.load(std::memory_order_acquire);
      // An odd count means a write is in progress, so the fields may be mixed.
      if (before & 1u)
        continue;
      s.baseTime = m_baseTime.load(std::memory_order_relaxed);
      s.position = m_position.load(std::memory_order_relaxed);
      s.generation = m_generation.load(std::memory_order_relaxed);
      s.playMode = PlayMode(m_playMode.load(std::memory_order_relaxed));
      s.rate = m_rate.load(std::memory_order_relaxed);
      // Keeps the field loads before the second read of the count; otherwise a torn copy could
      // pass the check.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (m_sequence.load(std::memory_order_relaxed) == before)
        return s;
    }
  }

  // The caller must hold m_writers, because the count is read and stored in separate steps. A
  // write takes it from 6 to 7 and then to 8.
  void AVSync::publish(const Snapshot& value)
  {
    // Odd while the stores are under way; readers that saw an odd or a
    // changed count read again.
    const uint32_t sequence = m_sequence.load(std::memory_order_relaxed);
    m_sequence.store(sequence + 1, std::memory_order_relaxed);
    // A reader that sees one of the new fields must also see the odd count, and so retries.
    std::atomic_thread_fence(std::memory_order_release);
    m_baseTime.store(value.baseTime.value(), std::memory_order_relaxed);
    m_position.store(value.position, std::memory_order_relaxed);
    m_generation.store(value.generation, std::memory_order_relaxed);
    m_playMode.store(value.playMode, std::memory_order_relaxed);
    m_rate.store(value.rate, std::memory_order_relaxed);
    m_sequence.store(sequence + 2, std::memory_order_release);
  }

  void AVSync::update(const std::function<void(Snapshot&)>& change)
  {
    // Held from read to publish, so two concurrent changes cannot overwrite each other.
    std::lock_guard lock(m_writers);
    Snapshot s = snapshot();
    change(s);
    publish(s);
  }

  void AVSync::set(const Snapshot& value)
  {
    std::lock_guard lock(m_writers);
    publish(value);
  }

  std::pair<double, int> AVSync::currentTime(Torvik::TimeStamp ts) const
  {
    // Time and generation come from one snapshot, so they belong together.
    const Snapshot s = snapshot();
    return {s.mediaTime(ts), s.generation};
  }

  void AVSync::setPlayMode(PlayMode mode)
  {
    // Skips the lock when nothing changes; the mode is checked again under the lock.
    if (playMode() == mode)
      return;
    setPlayMode(mode, Torvik::TimeStamp::currentTime());
  }

  void AVSync::setPlayMode(PlayMode mode, Torvik::TimeStamp now)
  {
    update([&](Snapshot& s) {
      if (s.playMode == mode)
        return;
      // Paused time must not count, so the elapsed part is added only when leaving a running mode.
      // The base moves in either case.
      if (s.playMode != PAUSE)
        s.position += advance(s.baseTime, now, s.rate);
      s.baseTime = now;
      s.playMode = mode;
    });
  }

  void AVSync::rebase(Torvik::TimeStamp ts, double frameTime, int frameGeneration)
  {
    update([&](Snapshot& s) {
      s.baseTime = ts;
      s.position = frameTime;
      // The generation does not go back: with the clock at 5, a frame of generation 4 leaves it at
      // 5.
      s.generation = std::max(s.generation, frameGeneration);
    });
  }

  void AVSync::changeRate(double rate, Torvik::TimeStamp now)
  {
    update([&](Snapshot& s) {
      // Must come first, as it needs the old base and rate. At position 16, a change to rate 0.5
      // reads 17 two seconds later.
      s.position = s.mediaTime(now);
      s.baseTime = now;
      s.rate = rate;
    });
  }

  void AVSync::startGeneration(int generation)
  {
    update([&](Snapshot& s) {
      s.generation = generation;
      // The old position means nothing in the new generation, so time reads NaN until the next
      // rebase or set.
      s.position = std::numeric_limits<double>::quiet_NaN();
    });
  }
}
