// Gestra/touch/SamplingTrackingSource.hpp - a source that adds its objects to a
// sample somebody else builds.
#pragma once

#include <Gestra/touch/TrackingSource.hpp>

namespace Gestra
{
  class SampleData;

  class SamplingTrackingSource : public TrackingSource
  {
  public:
    /// Adds the current fingers, hands, pens and markers to `sample`; called
    /// with the caller's lock held.
    virtual void createSample(SampleData& sample) = 0;
  };
} // namespace Gestra
