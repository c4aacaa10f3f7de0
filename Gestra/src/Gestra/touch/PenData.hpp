// Gestra/touch/PenData.hpp - a pen of a sample.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

#include <Torvik/media/PenEvent.hpp>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  struct MarkerData;

  struct PenData : TrackedData
  {
    PenData() : TrackedData(TYPE_PEN) {}

    /// A default pen with the id, location, first location and sample count
    /// of a pen marker.
    static PenData fromPenMarker(const MarkerData& marker);

    /// Writes the pen record: record version 3 with flags, raw location and
    /// pressure when `version` is 3 or more, else record version 1 without.
    void write(Torvik::BinaryData* out, int version) const;
    /// Reads the encoded fields; the outcome of the last value read.
    bool load(Torvik::BinaryData* in);

    /// Location as the device reported it.
    Geomi::Vector2T<float> rawLocation{0.0f, 0.0f};
    /// Pen flags; FLAG_PRESSURE_VALID and FLAG_RAW_LOCATION have a meaning
    /// here, every other bit passes through untouched.
    Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned> flags;
    float pressure = 0.0f;
    /// The input device that produced the pen.
    uint64_t sourceDevice = 0;
  };
} // namespace Gestra
