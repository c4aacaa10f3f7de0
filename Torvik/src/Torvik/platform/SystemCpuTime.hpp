// Torvik/platform/SystemCpuTime.hpp - the machine's processor load between two moments.
#pragma once

#include <memory>

namespace Torvik
{
  /// Measures the share of processor time that was not idle since the
  /// construction or the last `reset`, over all processors together (from
  /// the "cpu" line of <proc root>/stat, DeviceUtils::procRoot). One thread at
  /// a time uses an object.
  class SystemCpuTime
  {
  public:
    /// Takes the first sample.
    SystemCpuTime();
    ~SystemCpuTime();
    SystemCpuTime(const SystemCpuTime&) = delete;
    SystemCpuTime& operator=(const SystemCpuTime&) = delete;

    /// 1 - idle / total over the time since the stored sample, in 0..1; 0
    /// when no time has passed.
    double cpuLoad() const;
    /// Stores a new sample.
    void reset();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
