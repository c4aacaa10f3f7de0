// Gestra/touch/MarkerData.hpp - a marker of a sample, the base of the marker kinds.
//
// Markers belong to the detection results that found them (CVResults); a
// sample lists pointers to them.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

#include <Geomi/Matrix3T.hpp>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  class CVResults;

  struct MarkerData : TrackedData
  {
    /// Bit indexes into `extraFeatures`.
    enum ExtraFeature
    {
      EXTRA_FEATURE_DEPTH = 1,
    };

    MarkerData() : TrackedData(TYPE_MARKER, 0) {}
    MarkerData(const MarkerData&) = default;
    MarkerData& operator=(const MarkerData&) = default;
    virtual ~MarkerData();

    /// Maps the centre and the first location by `m` and turns the rotation
    /// with it, keeping it in [0, 2π). Marker kinds map their own points too.
    virtual void transform(const Geomi::Matrix3T<float>& m);

    /// The code of a marker that stands for a pen.
    static constexpr uint64_t penCode = 0xFFFFFFFFFFD00D1Eull;
    /// Bytes of the basic record: location, code, id, sample count, rotation
    /// as tagged values.
    static constexpr uint32_t basicRecordBytes = 52;

    /// Writes the basic record: location, code, id, sample count, rotation.
    void writeBasicMarkerData(Torvik::BinaryData* out) const;
    /// Reads the basic record; false when a value is missing or of a kind
    /// that does not convert (it then reads as 0).
    bool readBasicMarkerData(Torvik::BinaryData* in);

    uint64_t code() const { return m_code; }
    float rotation() const { return m_rotation; }
    float depth() const { return m_depth; }
    uint32_t extraFeatures() const { return m_extraFeatures; }
    Geomi::Vector2T<float> centerLocation() const { return location; }
    const CVResults* origin() const { return m_origin; }
    bool hasExtraFeature(ExtraFeature feature) const { return (m_extraFeatures >> feature) & 1u; }

    void setCode(uint64_t code) { m_code = code; }
    void setRotation(float rotation) { m_rotation = rotation; }
    void setCenterLocation(const Geomi::Vector2T<float>& center) { location = center; }
    void setOrigin(const CVResults* origin) { m_origin = origin; }
    /// Stores the depth and sets the depth feature bit.
    void setDepth(float depth);
    /// Stores these six; depth and extra features become 0.
    void set(const CVResults* origin, const Geomi::Vector2T<float>& center, float rotation, uint64_t code, ObjectId id,
             int32_t sampleCount);
    /// Location, first location, rotation, depth, code, sample count, id and
    /// extra features become 0 and the origin null; the rest stays.
    void reset();

  private:
    uint64_t m_code = 0;
    /// Orientation in radians.
    float m_rotation = 0.0f;
    /// Meaningful only with the depth feature bit.
    float m_depth = 0.0f;
    uint32_t m_extraFeatures = 0;
    const CVResults* m_origin = nullptr;
  };
} // namespace Gestra
