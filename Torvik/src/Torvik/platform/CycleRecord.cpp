// Torvik/platform/CycleRecord.cpp - cycle accumulation and the final report.
#include <Torvik/platform/CycleRecord.hpp>

#include <Torvik/log/Trace.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <time.h>
#endif

namespace Torvik
{
  CycleRecord::CycleRecord(unsigned slotCount) : m_cycles(slotCount, 0.0) {}

  uint64_t CycleRecord::now()
  {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
#endif
  }

  double CycleRecord::normalize()
  {
    double sum = 0.0;
    for (double c : m_cycles)
      sum += c;
    // A NaN sum compares unequal to zero and divides too.
    if (sum != 0.0)
      for (double& c : m_cycles)
        c /= sum;
    return sum;
  }

  void CycleRecord::finalReport()
  {
    normalize();
    for (size_t i = 0; i < m_cycles.size(); ++i)
      Trace::info("CPU cycles  %u   %.2lf", static_cast<unsigned>(i), m_cycles[i] * 100.0);
  }

  void CycleRecord::reset()
  {
    for (double& c : m_cycles)
      c = 0.0;
  }
}
