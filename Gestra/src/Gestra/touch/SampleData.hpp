// Gestra/touch/SampleData.hpp - everything tracked at one moment.
//
// A sample holds its fingers, hands and pens, and its markers through the
// detection results of each kind (by type name) plus one flat list of
// pointers to all of them. Invariants: every hand's `owner` is the sample
// that holds it, and its finger positions below `fingerCount` are positions
// in that sample's `fingers`; after `fillMarkerData`, `markers` lists the
// markers of every results object in map order. No locks: a sample is
// filled by one thread and then handed over.
#pragma once

#include <Gestra/touch/FingerData.hpp>
#include <Gestra/touch/HandData.hpp>
#include <Gestra/touch/PenData.hpp>

#include <Geomi/Matrix3T.hpp>

#include <QtCore/QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace Torvik
{
  class BinaryData;
}

namespace Gestra
{
  class CVResults;
  class IdRemapper;
  class Sample;
  struct MarkerData;

  class SampleData
  {
  public:
    SampleData() = default;
    SampleData(const SampleData&) = delete;
    SampleData& operator=(const SampleData&) = delete;
    /// Takes over the lists and the results; the hands' owner becomes this sample.
    SampleData(SampleData&& other) noexcept;
    SampleData& operator=(SampleData&& other) noexcept;
    ~SampleData();

    /// Empties the lists and the results, sets `index` and `dt` 0.
    void clear(int64_t newIndex);
    void reset() { clear(0); }

    /// The first record with that id, or null; markers are searched through `markers`.
    FingerData* findFinger(ObjectId id);
    const FingerData* findFinger(ObjectId id) const;
    HandData* findHand(ObjectId id);
    const HandData* findHand(ObjectId id) const;
    PenData* findPen(ObjectId id);
    const PenData* findPen(ObjectId id) const;
    MarkerData* findMarker(ObjectId id) const;
    /// The results stored under exactly `type`, or empty.
    std::shared_ptr<CVResults> findCVResults(const QByteArray& type) const;
    /// Rebuilds `markers` from every results object in map order.
    void fillMarkerData();

    /// Appends the sample stream of format `version` (header version 1 below
    /// 2, else 2; pens as square markers at 0, as a "PenTracker" section at
    /// 1, as pen records from 2 on, with their flags from 3 on; none below 0).
    void write(Torvik::BinaryData* out, int version) const;
    /// Reads one sample stream from the read position. `previous` (may be
    /// null) gives the first locations of hands, pens and markers seen
    /// before. False (logged, except for another magic) on a malformed
    /// stream; the sample then holds what was read and is to be discarded.
    bool load(Torvik::BinaryData* in, const SampleData* previous);
    /// Makes this sample a copy of `source` by writing and reading it, then
    /// copies what the stream does not carry; false for a null source or a
    /// failed read.
    bool clone(const Sample& source);

    /// Replaces every id by its local id: hands, then fingers (id and hand
    /// id, also a hand id of -1), then pens, then markers.
    void remap(IdRemapper& remapper);

    /// Appends copies of every object of `other`: hands with their finger
    /// positions moved past this sample's fingers, fingers, pens, and (when
    /// `other` lists markers) copies of its markers into results of the same
    /// type name, created by the factory where this sample has none.
    /// `index`, `dt` and `markers` stay; call `fillMarkerData` after the last merge.
    void merge(const SampleData& other);
    /// Sets motion and velocity of every object against `previous`: objects
    /// are matched by id; a finger without a match keeps its motion, other
    /// objects get (0, 0).
    void update(const SampleData& previous);
    /// Maps every location by `m` (projectively), a finger's tip direction
    /// and motion with it, and every marker by its own `transform`.
    void transform(const Geomi::Matrix3T<float>& m);
    /// Removes the objects with these ids (a hand with its fingers, and hands
    /// left without fingers) and returns how many matched: an id erases at
    /// most one object, matched against hands, fingers, pens, then markers.
    int eraseObjects(const std::set<ObjectId>& ids);

    std::vector<HandData> hands;
    /// All fingers, with and without a hand.
    std::vector<FingerData> fingers;
    std::vector<PenData> pens;
    /// All markers of all results, not owned.
    std::vector<MarkerData*> markers;
    /// The sample number.
    int64_t index = -1;
    /// Detection results by type name, in byte-wise order of the names.
    std::map<QByteArray, std::shared_ptr<CVResults>> cvResults;
    /// Frame time in seconds.
    float dt = 0.0f;

  private:
    void adoptHands();
  };
} // namespace Gestra
