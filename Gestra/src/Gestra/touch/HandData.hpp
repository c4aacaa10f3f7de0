// Gestra/touch/HandData.hpp - a hand of a sample and the positions of its fingers.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

#include <Geomi/RectT.hpp>

#include <cstddef>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  class SampleData;
  struct FingerData;

  struct HandData : TrackedData
  {
    /// The most fingers a hand has.
    static constexpr int maxFingers = 5;

    HandData() : TrackedData(TYPE_HAND) {}

    /// Adds `indexOffset` to every finger position below `fingerCount` that
    /// is not negative, and `idOffset` to the id.
    void idModify(ObjectId idOffset, int indexOffset);
    /// The finger at position `fingerIndices[i]` of the owner's finger list.
    /// Throws std::out_of_range for an `i` past the array or a position
    /// outside that list.
    const FingerData& finger(size_t i) const;
    /// The rectangle of the fingers' locations; both corners at (0, 0) for a
    /// hand without fingers.
    Geomi::RectT<float> bounds() const;

    /// Writes the hand record.
    void write(Torvik::BinaryData* out) const;
    /// Reads the encoded fields; false for a finger count outside 0 to 5 or
    /// when the last value read failed (finger positions are read while the
    /// reads succeed).
    bool load(Torvik::BinaryData* in);

    /// Number of used entries of `fingerIndices`.
    int32_t fingerCount = 0;
    /// Positions (not ids) of the hand's fingers in the owner's finger list;
    /// entries from `fingerCount` on are -1 until set.
    int32_t fingerIndices[maxFingers] = {-1, -1, -1, -1, -1};
    /// The sample whose finger list `fingerIndices` refers to.
    const SampleData* owner = nullptr;
  };
} // namespace Gestra
