// Torvik/media/PenEvent.hpp - a pen (tablet) press, move or release as a record.
#pragma once

#include <Torvik/base/FlagsT.hpp>

#include <Geomi/Vector2T.hpp>

#include <cstdint>

class QTabletEvent;

namespace Torvik
{
  /// A plain record, copied by value. Made from a Qt tablet event it holds
  /// the screen location, the type and the pressure; every other field is 0
  /// and is filled by the input sources that know them.
  struct PenEvent
  {
    enum Type
    {
      TYPE_NONE = 0,
      TYPE_DOWN = 1,
      TYPE_UP = 2,
      TYPE_UPDATE = 3,
    };

    /// Bits of `flags`.
    enum Flag : unsigned
    {
      /// `pressure` holds a value.
      FLAG_PRESSURE_VALID = 0x01,
      /// `rawLocation` holds the device's own position.
      FLAG_RAW_LOCATION = 0x10,
      FLAG_BARREL_BUTTON = 0x20,
      FLAG_INVERTED = 0x40,
      FLAG_ERASER = 0x80,
    };

    PenEvent() = default;
    /// Throws std::runtime_error "PenEvent::PenEvent: Unknown event type" for
    /// a tablet event other than press, release and move.
    explicit PenEvent(const QTabletEvent& event);

    /// The pen position in screen coordinates.
    Geomi::Vector2T<float> location{0.0f, 0.0f};
    /// The device's own position, which a calibrating consumer maps instead
    /// of the location when FLAG_RAW_LOCATION is set.
    Geomi::Vector2T<float> rawLocation{0.0f, 0.0f};
    int32_t type = TYPE_NONE;
    FlagsT<Flag, unsigned> flags;
    /// 1 when the raw input handler made the event.
    int32_t source = 0;
    /// With the device, identifies the pen contact.
    int32_t id = 0;
    float pressure = 0.0f;
    /// Reserved: written 0 by the touch-tracking library, read by nobody.
    float rotation = 0.0f;
    /// Reserved: written 0 by the touch-tracking library, read by nobody.
    uint64_t serial = 0;
    /// The input device the event came from.
    uint64_t device = 0;
    /// The time of the event in seconds on a monotonic clock; 0 when unknown.
    double time = 0.0;
  };
}
