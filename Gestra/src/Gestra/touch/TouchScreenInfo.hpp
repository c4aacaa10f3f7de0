// Gestra/touch/TouchScreenInfo.hpp - the physical description of a display.
#pragma once

namespace Gestra
{
  /// Dots per inch and physical size in millimetres; {0, -1, -1} when nothing is known.
  struct TouchScreenInfo
  {
    float dotsPerInch = 0.0f;
    float physicalWidth = -1.0f;
    float physicalHeight = -1.0f;
  };
} // namespace Gestra
