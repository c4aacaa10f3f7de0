// Torvik/media/FrameRate.hpp - the frame rates that video sources offer.
#pragma once

namespace Torvik
{
  enum FrameRate
  {
    FPS_0 = 0,
    FPS_5 = 1,
    FPS_10 = 2,
    FPS_15 = 3,
    FPS_30 = 4,
    FPS_60 = 5,
    FPS_120 = 6,
  };

  /// Frames per second of the rate; 0 for a value outside the enumeration.
  float asFloat(FrameRate rate);
  /// The rate nearest to `fps`; a tie keeps the lower rate, and a value that
  /// is not a number gives FPS_0.
  FrameRate closestFrameRate(float fps);
}
