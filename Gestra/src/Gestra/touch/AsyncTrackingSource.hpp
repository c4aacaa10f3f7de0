// Gestra/touch/AsyncTrackingSource.hpp - a source that builds whole samples on its
// own thread and hands each to the SampleConsumer it was given.
#pragma once

#include <Gestra/touch/TrackingSource.hpp>

namespace Gestra
{
  class AsyncTrackingSource : public TrackingSource
  {};
} // namespace Gestra
