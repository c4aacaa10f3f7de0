// Gestra/touch/Marker.hpp - a view of a marker.
#pragma once

#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/TrackedObject.hpp>

#include <QtCore/QByteArray>

namespace Gestra
{
  class Marker : public TrackedObject
  {
  public:
    Marker() = default;
    explicit Marker(const MarkerData* data) : TrackedObject(data) {}
    /// A null view unless `data` is the TrackedData part of a marker.
    explicit Marker(const TrackedData* data) : TrackedObject(ofType<MarkerData>(data, TYPE_MARKER)) {}

    const MarkerData* data() const { return static_cast<const MarkerData*>(m_data); }
    Geomi::Vector2T<float> centerLocation() const { return location(); }
    uint64_t code() const { return data()->code(); }
    float rotation() const { return data()->rotation(); }
    /// The type name of the results that hold the marker; empty without them.
    QByteArray type() const;
  };
} // namespace Gestra
