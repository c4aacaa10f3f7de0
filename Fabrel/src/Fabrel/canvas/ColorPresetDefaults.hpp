// Fabrel/canvas/ColorPresetDefaults.hpp - the server-wide colour preset lists that
// canvases are given: as configured, and completed with the built-in lists.
#pragma once

#include <Torvik/formats/ColorPMA.hpp>

#include <vector>

namespace Fabrel
{
  /// Two colour lists; an empty list means that nothing is configured.
  struct ColorPresetDefaults
  {
    /// Colours offered for annotations (pens).
    std::vector<Torvik::ColorPMA> annotationPresets;
    /// Colours offered for note backgrounds.
    std::vector<Torvik::ColorPMA> noteBackgroundPresets;
  };

  /// The lists the server was configured with; both empty until the server
  /// operators are registered. Set once, read without a lock afterwards.
  const ColorPresetDefaults& configuredColorPresetDefaults();
  /// The configured lists, each empty one replaced by the canvas's built-in
  /// list; never an empty list.
  ColorPresetDefaults effectiveColorPresetDefaults();
} // namespace Fabrel
