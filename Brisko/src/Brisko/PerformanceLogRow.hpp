// Brisko/PerformanceLogRow.hpp - one row of a transport's performance log.
#pragma once

#include <QtCore/QVector>

#include <cstdint>

namespace Brisko
{
  struct PerformanceLogRow
  {
    /// Whole seconds since 1970 UTC.
    int64_t seconds = 0;
    /// Seconds since the previous row handed to the same writer.
    float deltaSeconds = 0.0f;
    /// Seven values per logged stream.
    QVector<float> values;
  };
}
