// Gestra/touch/Pen.hpp - a view of a pen.
#pragma once

#include <Gestra/touch/PenData.hpp>
#include <Gestra/touch/TrackedObject.hpp>

namespace Gestra
{
  class Pen : public TrackedObject
  {
  public:
    Pen() = default;
    explicit Pen(const PenData* data) : TrackedObject(data) {}
    /// A null view unless `data` is a pen.
    explicit Pen(const TrackedData* data) : TrackedObject(ofType<PenData>(data, TYPE_PEN)) {}

    const PenData* data() const { return static_cast<const PenData*>(m_data); }
    Geomi::Vector2T<float> rawLocation() const { return data()->rawLocation; }
    Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned> flags() const { return data()->flags; }
    float pressure() const { return data()->pressure; }
    uint64_t sourceDevice() const { return data()->sourceDevice; }
  };
} // namespace Gestra
