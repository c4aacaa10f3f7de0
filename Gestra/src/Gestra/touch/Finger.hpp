// Gestra/touch/Finger.hpp - a view of a finger.
#pragma once

#include <Gestra/touch/FingerData.hpp>
#include <Gestra/touch/TrackedObject.hpp>

#include <cstdio>

namespace Gestra
{
  class Finger : public TrackedObject
  {
  public:
    Finger() = default;
    explicit Finger(const FingerData* data) : TrackedObject(data) {}
    /// A null view unless `data` is a finger.
    explicit Finger(const TrackedData* data) : TrackedObject(ofType<FingerData>(data, TYPE_FINGER)) {}

    const FingerData* data() const { return static_cast<const FingerData*>(m_data); }
    Geomi::Vector2T<float> tipLocation() const { return location(); }
    Geomi::Vector2T<float> initTipLocation() const { return initLocation(); }
    Geomi::Vector2T<float> prevTipLocation() const { return prevLocation(); }
    Geomi::Vector2T<float> tipMotion() const { return motion(); }
    Geomi::Vector2T<float> tipVelocity() const { return velocity(); }
    Geomi::Vector2T<float> rawLocation() const { return data()->rawLocation; }
    Geomi::Vector2T<float> tipDirection() const { return data()->tipDirection; }
    ObjectId handId() const { return data()->handId; }
    /// Prints the finger line.
    void write(FILE* out) const;
  };
} // namespace Gestra
