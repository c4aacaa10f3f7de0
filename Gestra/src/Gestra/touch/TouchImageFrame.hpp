// Gestra/touch/TouchImageFrame.hpp - one camera image as the network bridge carries it.
#pragma once

#include <Geomi/Matrix3T.hpp>

#include <cstdint>
#include <vector>

namespace Gestra
{
  struct TouchImageFrame
  {
    /// Number of the camera image, chosen by the image provider; -1: no image.
    int64_t index = -1;
    /// Pixels per row.
    int32_t width = 0;
    /// Rows.
    int32_t height = 0;
    /// The image's transformation as the image provider sets it; on the wire
    /// its nine elements row by row.
    Geomi::Matrix3T<float> transform;
    /// One byte per pixel, width x height bytes.
    std::vector<uint8_t> pixels;
  };
} // namespace Gestra
