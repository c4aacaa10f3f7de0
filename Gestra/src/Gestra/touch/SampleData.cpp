// Gestra/SampleData.cpp - the sample container, its lookups and id remapping.
#include <Gestra/touch/SampleData.hpp>

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/IdRemapper.hpp>
#include <Gestra/touch/MarkerData.hpp>

namespace Gestra
{
  namespace
  {
    // Linear search in list order, so the first of several records with equal ids wins. The
    // pointer refers into the vector and is invalid once that reallocates.
    template <typename Record>
    Record* sampleFindById(std::vector<Record>& records, ObjectId id)
    {
      for (Record& record : records)
        if (record.id == id)
          return &record;
      return nullptr;
    }

    template <typename Record>
    const Record* sampleFindById(const std::vector<Record>& records, ObjectId id)
    {
      for (const Record& record : records)
        if (record.id == id)
          return &record;
      return nullptr;
    }
  } // namespace

  SampleData::SampleData(SampleData&& other) noexcept
    : hands(std::move(other.hands)),
      fingers(std::move(other.fingers)),
      pens(std::move(other.pens)),
      markers(std::move(other.markers)),
      index(other.index),
      cvResults(std::move(other.cvResults)),
      dt(other.dt)
  {
    // The moved records still name the old sample as their owner, so they are pointed here. The
    // marker pointers need no such step: moving the map keeps the results objects, and the markers
    // in them, where they are.
    adoptHands();
  }

  SampleData& SampleData::operator=(SampleData&& other) noexcept
  {
    // Without this test a self-assignment would move each list onto itself and could lose its
    // contents.
    if (this == &other)
      return *this;
    hands = std::move(other.hands);
    fingers = std::move(other.fingers);
    pens = std::move(other.pens);
    markers = std::move(other.markers);
    index = other.index;
    cvResults = std::move(other.cvResults);
    dt = other.dt;
    adoptHands();
    return *this;
  }

  SampleData::~SampleData() = default;

  void SampleData::adoptHands()
  {
    for (HandData& hand : hands)
      hand.owner = this;
  }

  void SampleData::clear(int64_t newIndex)
  {
    hands.clear();
    fingers.clear();
    pens.clear();
    // The pointers go before the results that hold the markers, so the list never refers to
    // released ones.
    markers.clear();
    cvResults.clear();
    index = newIndex;
    dt = 0.0f;
  }

  FingerData* SampleData::findFinger(ObjectId id) { return sampleFindById(fingers, id); }
  const FingerData* SampleData::findFinger(ObjectId id) const { return sampleFindById(fingers, id); }
  HandData* SampleData::findHand(ObjectId id) { return sampleFindById(hands, id); }
  const HandData* SampleData::findHand(ObjectId id) const { return sampleFindById(hands, id); }
  PenData* SampleData::findPen(ObjectId id) { return sampleFindById(pens, id); }
  const PenData* SampleData::findPen(ObjectId id) const { return sampleFindById(pens, id); }

  MarkerData* SampleData::findMarker(ObjectId id) const
  {
    for (MarkerData* marker : markers)
      if (marker->id == id)
        return marker;
    return nullptr;
  }

  std::shared_ptr<CVResults> SampleData::findCVResults(const QByteArray& type) const
  {
    // Uses find because operator[] would insert an empty entry for an unknown type. A type stored
    // with an empty pointer gives the same answer as a missing one.
    const auto it = cvResults.find(type);
    return it == cvResults.end() ? std::shared_ptr<CVResults>() : it->second;
  }

  void SampleData::fillMarkerData()
  {
    // The entries stay valid only while the results keep their markers, so this has to run again
    // after markers are added or removed. Two results with 2 and 3 markers give 5 entries, the
    // first 2 from the name that sorts first.
    markers.clear();
    for (const auto& [name, results] : cvResults)
    {
      if (!results)
        continue;
      const size_t count = results->markerCount();
      for (size_t i = 0; i < count; ++i)
        markers.push_back(results->marker(static_cast<int>(i)));
    }
  }

  void SampleData::remap(IdRemapper& remapper)
  {
    // A hand refers to its fingers by position, not by id, so those references need no change.
    for (HandData& hand : hands)
      hand.id = remapper.getMapping(TYPE_HAND, hand.id);
    // A finger without a hand looks up the key (hand, -1) too: its hand id
    // then names no hand of the sample.
    for (FingerData& finger : fingers)
    {
      finger.id = remapper.getMapping(TYPE_FINGER, finger.id);
      // The hand id is looked up under the same type as the hands above, so a finger and its hand
      // get their new id from the same key.
      finger.handId = remapper.getMapping(TYPE_HAND, finger.handId);
    }
    for (PenData& pen : pens)
      pen.id = remapper.getMapping(TYPE_PEN, pen.id);
    // Markers are reached through the flat list only, so it has to be filled before this call or
    // their ids stay as they were.
    for (MarkerData* marker : markers)
      marker->id = remapper.getMapping(TYPE_MARKER, marker->id);
  }
} // namespace Gestra
