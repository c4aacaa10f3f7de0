// Gestra/touch/FingerData.hpp - a finger of a sample.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  struct FingerData : TrackedData
  {
    FingerData() : TrackedData(TYPE_FINGER) {}

    /// Adds `d` to the id and to the hand id (also when that is -1).
    void idModify(ObjectId d);

    /// Writes the finger record; `position` is the finger's place in its
    /// sample's list.
    void write(Torvik::BinaryData* out, int position) const;
    /// Reads the encoded fields; the outcome of the last value read.
    bool load(Torvik::BinaryData* in);

    /// Tip location as the device reported it.
    Geomi::Vector2T<float> rawLocation{0.0f, 0.0f};
    /// Direction in which the finger points.
    Geomi::Vector2T<float> tipDirection{0.0f, 0.0f};
    /// The hand the finger belongs to; -1 for none.
    ObjectId handId = -1;
  };
} // namespace Gestra
