// Glimra/display/ScreenInfo.hpp - one detected physical display: its name,
// the GPU and output that drive it, its desktop rectangle and rotation.
#pragma once

#include <QtCore/QString>

#include <cstdint>

namespace Glimra
{
  struct ScreenInfo
  {
    struct Geometry
    {
      int32_t left = 0;
      int32_t top = 0;
      /// left + width and top + height (exclusive).
      int32_t right = -1;
      int32_t bottom = -1;
      bool operator==(const Geometry&) const = default;
    };

    QString name;
    QString gpu;
    QString gpuName;
    QString connection;
    int32_t keyIndex = 0;
    Geometry geometry;
    int32_t number = -1;
    /// Thousandths of a degree: 0, 90000, 180000 or 270000.
    int32_t rotation = 0;

    bool operator==(const ScreenInfo&) const = default;
  };
} // namespace Glimra
