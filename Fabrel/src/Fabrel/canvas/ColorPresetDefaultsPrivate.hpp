// Fabrel/canvas/ColorPresetDefaultsPrivate.hpp - not API: the one writer of the
// configured colour preset lists (the server operator registration).
#pragma once

#include <Fabrel/canvas/ColorPresetDefaults.hpp>

namespace Fabrel::ColorPresetDefaultsPrivate
{
  /// Copies both lists of `defaults` into the configured lists (nothing when
  /// `defaults` is that very object). Called once, before any reader.
  void setConfigured(const ColorPresetDefaults& defaults);
} // namespace Fabrel::ColorPresetDefaultsPrivate
