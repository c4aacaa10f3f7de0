// Torvik/platform/CycleRecord.hpp - processor cycles charged to the stages of a loop.
#pragma once

#include <cstdint>
#include <vector>

namespace Torvik
{
  /// A small profiling aid: `getTicks` marks the start of a measured run and
  /// each `getNewTime(slot)` charges the cycles since the previous mark to
  /// that stage's slot. `finalReport` logs each slot's share of the total.
  /// Takes no lock: one record is used by one thread at a time.
  class CycleRecord
  {
  public:
    explicit CycleRecord(unsigned slotCount = 50);

    /// Marks now.
    void getTicks() { m_lastTicks = now(); }
    /// Adds the cycles since the last mark to `slot` (below `size`, not
    /// checked) and marks now.
    void getNewTime(unsigned slot)
    {
      const uint64_t t = now();
      m_cycles[slot] += static_cast<double>(t - m_lastTicks);
      m_lastTicks = t;
    }

    /// The sum of all slots; when it is not zero each slot is divided by it.
    double normalize();
    /// Normalises and logs "CPU cycles  <slot>   <percent>" per slot.
    void finalReport();
    /// Sets every slot to 0; the slot count stays.
    void reset();
    uint64_t size() const { return m_cycles.size(); }
    /// The slot's value (cycles, or a share after `normalize`).
    double cycles(unsigned slot) const { return m_cycles[slot]; }

    /// The processor's time-stamp counter (a monotonic nanosecond clock
    /// where the processor has none).
    static uint64_t now();

  private:
    uint64_t m_lastTicks = 0;
    std::vector<double> m_cycles;
  };
}
