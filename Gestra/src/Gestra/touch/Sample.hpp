// Gestra/touch/Sample.hpp - a light handle to a SampleData.
//
// A Sample holds one pointer and never frees on its own: copies share the
// data, and `destroy` frees it. On a null Sample only `isNull`, `data` and
// `destroy` may be called.
#pragma once

#include <Gestra/touch/Finger.hpp>
#include <Gestra/touch/Hand.hpp>
#include <Gestra/touch/Marker.hpp>
#include <Gestra/touch/Pen.hpp>
#include <Gestra/touch/TrackedObject.hpp>

#include <Geomi/Matrix3T.hpp>

#include <cstdio>
#include <set>
#include <vector>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  class SampleData;

  class Sample
  {
  public:
    Sample() = default;
    explicit Sample(SampleData* data) : m_data(data) {}

    SampleData* data() { return m_data; }
    const SampleData* data() const { return m_data; }
    bool isNull() const { return m_data == nullptr; }
    /// Deletes the data (if any) and makes the handle null.
    void destroy();

    /// The low 32 bits of the sample number.
    int index() const;
    float dt() const;
    int fingerCount() const;
    int handCount() const;
    int penCount() const;
    int markerCount() const;
    /// Views of the i-th entry; null views when i is not below the count.
    Finger finger(int i) const;
    Hand hand(int i) const;
    Pen pen(int i) const;
    Marker marker(int i) const;
    /// Views of the first entry with that id, or null views.
    Finger findFinger(ObjectId id) const;
    Hand findHand(ObjectId id) const;
    Pen findPen(ObjectId id) const;
    Marker findMarker(ObjectId id) const;
    int trackedObjectCount() const;
    /// Fingers first, then hands, pens and markers; a null view past the end.
    TrackedObject trackedObject(int i) const;
    /// The first object with that id among fingers, hands, pens, then markers.
    TrackedObject findTrackedObject(ObjectId id) const;

    /// Appends the sample stream (SampleData::write).
    void write(Torvik::BinaryData* out, int version) const;
    /// Prints the text dump; "SAMPLE is NULL" for a null sample.
    void write(FILE* out) const;
    /// Points this handle at a new copy of `source`'s data (the data it
    /// pointed at is not freed); on failure the handle stays and false.
    bool clone(const Sample& source);

    int eraseObjects(const std::set<ObjectId>& ids);
    void transform(const Geomi::Matrix3T<float>& m);
    /// A new sample of all given samples merged in order, numbered `index`;
    /// the caller frees it with `destroy`.
    static Sample combine(const std::vector<Sample>& samples, int index);

  private:
    SampleData* m_data = nullptr;
  };
} // namespace Gestra
