// Gestra/touch/TouchImageProvider.hpp - the application's hook that supplies camera
// images to the network bridge.
#pragma once

#include <cstdint>

namespace Gestra
{
  struct TouchImageFrame;

  class TouchImageProvider
  {
  public:
    virtual ~TouchImageProvider();
    /// Fills `frame` with the newest image when it is newer than
    /// `previousIndex` and returns true; `maxSize` is the largest image side
    /// in pixels the client accepts.
    virtual bool provideImage(int64_t previousIndex, int maxSize, TouchImageFrame& frame) = 0;
  };
} // namespace Gestra
