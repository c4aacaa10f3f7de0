// Gestra/TrackedData.cpp - operations on the finger, hand and marker records.
#include <Gestra/touch/FingerData.hpp>
#include <Gestra/touch/HandData.hpp>
#include <Gestra/touch/MarkerData.hpp>
#include <Gestra/touch/PenData.hpp>
#include <Gestra/touch/SampleData.hpp>

#include <Torvik/formats/BinaryData.hpp>

#include <cmath>
#include <stdexcept>
#include <string>

namespace Gestra
{
  // Does the work behind the plain tracked records: shifts ids, follows a hand's slots to the
  // fingers of its owning sample, and moves, stores and clears markers. A hand holds positions in
  // `owner->fingers`, not the fingers themselves, so `finger` and `bounds` depend on that owner.
  // Finger and hand ids must be shifted by the same offset, or a finger's `handId` no longer names
  // its hand.
  void FingerData::idModify(ObjectId d)
  {
    id += d;
    handId += d;
  }

  // Negative entries mark slots without a finger and are left alone, since an offset could turn
  // them into valid positions: -1 + 5 would name finger 4.
  void HandData::idModify(ObjectId idOffset, int indexOffset)
  {
    for (int i = 0; i < fingerCount && i < maxFingers; ++i)
      if (fingerIndices[i] >= 0)
        fingerIndices[i] += indexOffset;
    id += idOffset;
  }

  const FingerData& HandData::finger(size_t i) const
  {
    if (i >= static_cast<size_t>(maxFingers))
      throw std::out_of_range("HandData::finger: no finger slot " + std::to_string(i));
    if (!owner)
      throw std::out_of_range("HandData::finger: the hand belongs to no sample");
    // A negative position converts to a huge one, which `at` refuses.
    return owner->fingers.at(static_cast<size_t>(fingerIndices[i]));
  }

  Geomi::RectT<float> HandData::bounds() const
  {
    if (fingerCount <= 0)
      return Geomi::RectT<float>(0.0f, 0.0f, 0.0f, 0.0f);
    const Geomi::Vector2T<float> first = finger(0).location;
    Geomi::RectT<float> rect(first, first);
    for (int i = 1; i < fingerCount; ++i)
      rect.expand(finger(static_cast<size_t>(i)).location);
    return rect;
  }

  PenData PenData::fromPenMarker(const MarkerData& marker)
  {
    PenData pen;
    pen.id = marker.id;
    pen.location = marker.location;
    pen.initLocation = marker.initLocation;
    pen.sampleCount = marker.sampleCount;
    return pen;
  }

  MarkerData::~MarkerData() = default;

  void MarkerData::transform(const Geomi::Matrix3T<float>& m)
  {
    location = m.mapProjective(location);
    initLocation = m.mapProjective(initLocation);
    const float c = std::cos(m_rotation);
    const float s = std::sin(m_rotation);
    // The marker's direction (c, s) goes through the upper left 2x2 part, so a translation does
    // not turn it. For a quarter turn and a rotation of pi, atan2(-1, 0) gives -pi/2; the floor is
    // -1, so one turn is added and 3pi/2 is stored.
    const float a = std::atan2(m(1, 0) * c + m(1, 1) * s, m(0, 0) * c + m(0, 1) * s);
    constexpr float twoPi = 6.2831855f;
    m_rotation = a - twoPi * std::floor(a / twoPi);
  }

  void MarkerData::writeBasicMarkerData(Torvik::BinaryData* out) const
  {
    out->writeVector2Float32(location);
    out->writeInt64(static_cast<int64_t>(m_code));
    out->writeInt64(id);
    out->writeInt32(sampleCount);
    out->writeFloat32(m_rotation);
  }

  // Must read in the order in which `writeBasicMarkerData` writes. Reading goes on after a
  // failure, so false can leave the marker partly changed; `all` gathers the results because each
  // read reports into the same `ok`.
  bool MarkerData::readBasicMarkerData(Torvik::BinaryData* in)
  {
    bool ok = true;
    bool all = true;
    location = in->readVector2Float32(&ok);
    all = all && ok;
    m_code = static_cast<uint64_t>(in->readInt64(&ok));
    all = all && ok;
    id = static_cast<ObjectId>(in->readInt64(&ok));
    all = all && ok;
    sampleCount = in->readInt32(&ok);
    all = all && ok;
    m_rotation = in->readFloat32(&ok);
    return all && ok;
  }

  // The bit tells a depth of 0 from no depth. `set` clears both, so the depth has to be given
  // after it.
  void MarkerData::setDepth(float depth)
  {
    m_depth = depth;
    m_extraFeatures |= 1u << EXTRA_FEATURE_DEPTH;
  }

  void MarkerData::set(const CVResults* origin, const Geomi::Vector2T<float>& center, float rotation, uint64_t code,
                       ObjectId markerId, int32_t markerSampleCount)
  {
    m_origin = origin;
    location = center;
    m_rotation = rotation;
    m_code = code;
    id = markerId;
    sampleCount = markerSampleCount;
    m_depth = 0.0f;
    m_extraFeatures = 0;
  }

  void MarkerData::reset()
  {
    location = Geomi::Vector2T<float>(0.0f, 0.0f);
    initLocation = Geomi::Vector2T<float>(0.0f, 0.0f);
    m_rotation = 0.0f;
    m_depth = 0.0f;
    m_code = 0;
    sampleCount = 0;
    id = 0;
    m_extraFeatures = 0;
    m_origin = nullptr;
  }
} // namespace Gestra
