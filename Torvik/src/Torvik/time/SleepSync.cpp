// Torvik/time/SleepSync.cpp - pacing of a loop to a fixed period.
#include <Torvik/time/SleepSync.hpp>

#include <Torvik/time/Sleep.hpp>
#include <Torvik/time/SleepPrivate.hpp>

namespace Torvik
{
  SleepSync::SleepSync() : m_referenceNs(SleepPrimitives::monotonicNs()) {}

  void SleepSync::resetTiming() { m_referenceNs = SleepPrimitives::monotonicNs(); }

  void SleepSync::sleepSynchroUs(int32_t microseconds)
  {
    const int64_t targetNs = m_referenceNs + (int64_t)microseconds * 1000;
    const int64_t nowNs = SleepPrimitives::monotonicNs();
    // Rounded up to whole microseconds: cut down, the period would come up
    // to a microsecond short.
    if (targetNs > nowNs)
      Sleep::sleepUs((uint64_t)((targetNs - nowNs + 999) / 1000));
    m_referenceNs = SleepPrimitives::monotonicNs();
  }
}
