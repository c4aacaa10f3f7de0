// Fabrel/canvas/ColorPresetDefaults.cpp - the configured and effective colour presets.
#include <Fabrel/canvas/ColorPresetDefaults.hpp>

#include <Fabrel/canvas/ColorPresetDefaultsPrivate.hpp>
#include <Fabrel/canvas/SharedCanvas.hpp>

namespace Fabrel
{
  namespace
  {
    // Written once by the registration, before the engine opens canvases;
    // read-only from then on.
    ColorPresetDefaults& configured()
    {
      static ColorPresetDefaults defaults;
      return defaults;
    }
  } // namespace

  const ColorPresetDefaults& configuredColorPresetDefaults() { return configured(); }

  ColorPresetDefaults effectiveColorPresetDefaults()
  {
    ColorPresetDefaults result = configured();
    if (result.annotationPresets.empty())
      result.annotationPresets = SharedCanvas::annotationPresetsDefaults();
    if (result.noteBackgroundPresets.empty())
      result.noteBackgroundPresets = SharedCanvas::noteBackgroundPresetsDefaults();
    return result;
  }

  void ColorPresetDefaultsPrivate::setConfigured(const ColorPresetDefaults& defaults)
  {
    ColorPresetDefaults& target = configured();
    if (&defaults == &target)
      return;
    target.annotationPresets = defaults.annotationPresets;
    target.noteBackgroundPresets = defaults.noteBackgroundPresets;
  }
} // namespace Fabrel
