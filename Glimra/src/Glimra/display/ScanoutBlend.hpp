// Glimra/display/ScanoutBlend.hpp - seam-blend maps applied by the display
// hardware: finds the GPU display behind each blended area of a layout and
// hands the area's maps to the driver, which multiplies every scanned-out
// pixel by the intensity and adds the offset. Operations may run on any
// thread; the maps handed to the driver are kept in a process-wide
// registry until their display is cleared.
#pragma once

#include <Glimra/display/SeamBlend.hpp>

#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

namespace Glimra
{
  class MultiHead;
}

namespace Glimra::ScanoutBlend
{
  struct OutputRect
  {
    uint32_t displayId = 0;
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
  };

  struct AreaOutputBinding
  {
    size_t window = 0;
    size_t area = 0;
    uint32_t displayId = 0;
  };

  /// The number of displays pushed or cleared.
  std::expected<int, QString> applyConfiguration(const MultiHead& layout);
  std::expected<std::vector<OutputRect>, QString> enumerateOutputs();
  std::vector<AreaOutputBinding> matchAreasToOutputs(const MultiHead& layout, const std::vector<OutputRect>& outputs);
  /// The maps must hold width · height intensities and no offsets or as
  /// many offsets as intensities.
  std::expected<bool, QString> pushIntensity(unsigned int displayId, const SeamBlend::AreaMaps& maps);
  std::expected<bool, QString> clearIntensity(unsigned int displayId);
  std::expected<bool, QString> intensityState(unsigned int displayId);
} // namespace Glimra::ScanoutBlend
