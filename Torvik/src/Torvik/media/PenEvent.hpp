// Torvik/media/PenEvent.hpp - a pen (tablet) press, move or release as a record.
#pragma once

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
      TYPE_PRESS = 1,
      TYPE_RELEASE = 2,
      TYPE_MOVE = 3,
    };

    PenEvent() = default;
    /// Throws std::runtime_error "PenEvent::PenEvent: Unknown event type" for
    /// a tablet event other than press, release and move.
    explicit PenEvent(const QTabletEvent& event);

    /// The pen position in screen coordinates.
    Geomi::Vector2T<float> location{0.0f, 0.0f};
    /// A further position that a calibrating consumer maps instead of the
    /// location when it has one.
    Geomi::Vector2T<float> secondLocation{0.0f, 0.0f};
    int32_t type = 0;
    /// The pen's buttons held down.
    int32_t buttons = 0;
    /// 1 for the tip of a pen; consumers compare it with 1.
    int32_t kind = 0;
    /// With the source handle, identifies the pen contact.
    int32_t penId = 0;
    float pressure = 0.0f;
    /// The barrel rotation in degrees.
    float rotation = 0.0f;
    /// The serial number of the pen.
    uint64_t serial = 0;
    /// The input device the event came from.
    uint64_t sourceHandle = 0;
    /// The time of the event in seconds.
    double time = 0.0;
  };
}
