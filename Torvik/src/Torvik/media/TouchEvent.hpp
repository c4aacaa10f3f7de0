// Torvik/media/TouchEvent.hpp - a touch contact beginning, moving or ending as a record.
#pragma once

#include <Geomi/Vector2T.hpp>

#include <cstdint>

namespace Torvik
{
  /// A touch contact beginning, moving or ending, as a record copied by value.
  struct TouchEvent
  {
    enum Type
    {
      TOUCH_BEGIN = 0,
      TOUCH_UPDATE = 1,
      TOUCH_END = 2,
    };

    /// The contact id.
    int32_t id = 0;
    int32_t type = TOUCH_BEGIN;
    /// 1 when the raw input handler made the event.
    int32_t source = 0;
    /// Desktop coordinates from the window system; not a number in events
    /// of the raw input handler.
    Geomi::Vector2T<float> location{0.0f, 0.0f};
    /// The digitizer's own position (0..1 from the raw input handler).
    Geomi::Vector2T<float> rawLocation{0.0f, 0.0f};
    /// The input device the event came from.
    uint64_t device = 0;
    /// The time of the event in seconds on a monotonic clock; 0 when unknown.
    double time = 0.0;
  };
}
