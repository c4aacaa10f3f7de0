// TestSupport/PeakResident.hpp - the peak resident size of the test process,
// for tests that bound what a hostile input makes it allocate.
#pragma once

#include <cstdint>

namespace TestSupport
{
  /// The peak resident size of this process since the last reset, in bytes
  /// (0 where the kernel does not say).
  uint64_t peakResidentBytes();
  /// Starts a new peak resident size from the current one.
  void resetPeakResident();
}
