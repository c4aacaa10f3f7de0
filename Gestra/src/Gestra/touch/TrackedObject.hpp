// Gestra/touch/TrackedObject.hpp - a view of one tracked object of a sample.
//
// A view holds one pointer to the object's TrackedData part and is copied by
// value; it stays valid while the sample is not changed. Field accessors of
// a null view are not guarded: test `isNull` first.
#pragma once

#include <Gestra/touch/TrackedData.hpp>

namespace Gestra
{
  class Finger;
  class Hand;
  class Pen;
  class Marker;

  class TrackedObject
  {
  public:
    TrackedObject() = default;
    explicit TrackedObject(const TrackedData* data) : m_data(data) {}

    bool isNull() const { return m_data == nullptr; }
    explicit operator bool() const { return m_data != nullptr; }
    /// Views compare by id, a null view counting as id -1.
    friend bool operator==(const TrackedObject& a, const TrackedObject& b) { return a.idOrNone() == b.idOrNone(); }
    friend bool operator<(const TrackedObject& a, const TrackedObject& b) { return a.idOrNone() < b.idOrNone(); }

    ObjectId id() const { return m_data->id; }
    TrackedObjectType type() const { return m_data->type; }
    bool isVirtual() const { return m_data->isVirtual; }
    Torvik::FlagsT<VirtualFlag, unsigned> virtualFlags() const { return m_data->virtualFlags; }
    Geomi::Vector2T<float> location() const { return m_data->location; }
    Geomi::Vector2T<float> initLocation() const { return m_data->initLocation; }
    Geomi::Vector2T<float> motion() const { return m_data->motion; }
    Geomi::Vector2T<float> velocity() const { return m_data->velocity; }
    int32_t sampleCount() const { return m_data->sampleCount; }
    float trackingQuality() const { return m_data->trackingQuality; }
    /// Location minus motion.
    Geomi::Vector2T<float> prevLocation() const { return m_data->location - m_data->motion; }

    /// A view of that kind when the type matches, else a null view.
    Finger asFinger() const;
    Hand asHand() const;
    Pen asPen() const;
    Marker asMarker() const;

    const TrackedData* trackedData() const { return m_data; }

  protected:
    /// The record as `T` when its type is `type`, else null.
    template <typename T>
    static const T* ofType(const TrackedData* data, TrackedObjectType type)
    {
      return data && data->type == type ? static_cast<const T*>(data) : nullptr;
    }

    const TrackedData* m_data = nullptr;

  private:
    ObjectId idOrNone() const { return m_data ? m_data->id : -1; }
  };
} // namespace Gestra
