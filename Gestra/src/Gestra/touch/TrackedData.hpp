// Gestra/touch/TrackedData.hpp - the common first part of every tracked object.
//
// Fingers, hands, pens and markers of a sample are plain records that begin
// with this part; the views of TrackedObject.hpp read them through a pointer
// to it.
#pragma once

#include <Torvik/base/FlagsT.hpp>

#include <Geomi/Vector2T.hpp>

#include <cstdint>
#include <limits>

namespace Gestra
{
  /// The kind of a tracked object; the values are those of the sample stream.
  enum TrackedObjectType : int32_t
  {
    TYPE_FINGER = 1,
    TYPE_HAND = 2,
    TYPE_PEN = 4,
    TYPE_MARKER = 8,
  };

  /// Bits that the creator of a synthesized object gives it; samples store
  /// and copy them without reading single bits.
  enum VirtualFlag : unsigned
  {
  };

  /// Object ids are 32-bit signed values, unique among the objects of one sample.
  using ObjectId = int32_t;

  struct TrackedData
  {
    explicit TrackedData(TrackedObjectType objectType, ObjectId objectId = -1) : id(objectId), type(objectType) {}

    /// The object was synthesized, not sensed.
    bool isVirtual = false;
    Torvik::FlagsT<VirtualFlag, unsigned> virtualFlags;
    ObjectId id = -1;
    /// Finger tip, palm centre, pen tip or marker centre.
    Geomi::Vector2T<float> location{0.0f, 0.0f};
    /// Where the object was first seen.
    Geomi::Vector2T<float> initLocation{0.0f, 0.0f};
    /// Samples in which the source has tracked the object.
    int32_t sampleCount = 0;
    TrackedObjectType type;
    /// Location minus the location in the previous sample.
    Geomi::Vector2T<float> motion{0.0f, 0.0f};
    /// Motion divided by the sample's frame time.
    Geomi::Vector2T<float> velocity{0.0f, 0.0f};
    /// Quality reported by the source; NaN when the source gives none.
    float trackingQuality = std::numeric_limits<float>::quiet_NaN();
  };
} // namespace Gestra
