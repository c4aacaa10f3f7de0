// Gestra/touch/Hand.hpp - a view of a hand and its fingers.
#pragma once

#include <Gestra/touch/Finger.hpp>
#include <Gestra/touch/HandData.hpp>
#include <Gestra/touch/TrackedObject.hpp>

#include <Geomi/Matrix3T.hpp>
#include <Geomi/RectT.hpp>

#include <cstdio>

namespace Gestra
{
  class Hand : public TrackedObject
  {
  public:
    Hand() = default;
    explicit Hand(const HandData* data) : TrackedObject(data) {}
    /// A null view unless `data` is a hand.
    explicit Hand(const TrackedData* data) : TrackedObject(ofType<HandData>(data, TYPE_HAND)) {}

    const HandData* data() const { return static_cast<const HandData*>(m_data); }
    Geomi::Vector2T<float> palmCenter() const { return location(); }
    int fingerCount() const { return data()->fingerCount; }
    /// The hand's i-th finger in the owner's list; throws std::out_of_range
    /// for a position outside it.
    Finger finger(int i) const;
    /// The first of the hand's fingers with that id, or a null view.
    Finger findFinger(ObjectId id) const;
    /// Sums over the fingers divided by the finger count: (NaN, NaN) for a
    /// hand without fingers.
    Geomi::Vector2T<float> averageFingerLocation() const;
    Geomi::Vector2T<float> averageFingerInitLocation() const;
    Geomi::Vector2T<float> averageFingerMotion() const;
    /// The fingers' rectangle; both corners at (0, 0) without fingers.
    Geomi::RectT<float> bounds() const;
    /// The rectangle of the finger locations mapped by the affine part of
    /// `m`; without fingers the point rectangle of the mapped palm centre.
    Geomi::RectT<float> bounds(const Geomi::Matrix3T<float>& m) const;
    /// Prints the hand line and, indented by two blanks, its finger lines.
    void write(FILE* out) const;
  };
} // namespace Gestra
