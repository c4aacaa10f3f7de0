// Gestra/Sample.cpp - the handle to a sample and its views.
#include <Gestra/touch/Sample.hpp>

#include <Gestra/touch/SampleData.hpp>

namespace Gestra
{
  namespace
  {
    // The view keeps the address of a record inside the sample's vector, so it stays usable only
    // until that vector grows, is cleared or is destroyed.
    template <typename View, typename Record>
    View sampleViewAt(const std::vector<Record>& records, int i)
    {
      // The test runs on the signed value, because a negative i cast to size_t would become a huge
      // position.
      if (i < 0 || i >= static_cast<int>(records.size()))
        return View();
      return View(&records[static_cast<size_t>(i)]);
    }
  } // namespace

  void Sample::destroy()
  {
    delete m_data;
    // Only this handle becomes null; copies of it still hold the freed address and must not be
    // used afterwards.
    m_data = nullptr;
  }

  // Sample number 4294967301 (2^32 + 5) gives 5, and -1 stays -1.
  int Sample::index() const { return static_cast<int>(static_cast<uint32_t>(m_data->index)); }
  float Sample::dt() const { return m_data->dt; }
  int Sample::fingerCount() const { return static_cast<int>(m_data->fingers.size()); }
  int Sample::handCount() const { return static_cast<int>(m_data->hands.size()); }
  int Sample::penCount() const { return static_cast<int>(m_data->pens.size()); }
  int Sample::markerCount() const { return static_cast<int>(m_data->markers.size()); }

  Finger Sample::finger(int i) const { return sampleViewAt<Finger>(m_data->fingers, i); }
  Hand Sample::hand(int i) const { return sampleViewAt<Hand>(m_data->hands, i); }
  Pen Sample::pen(int i) const { return sampleViewAt<Pen>(m_data->pens, i); }

  Marker Sample::marker(int i) const
  {
    if (i < 0 || i >= markerCount())
      return Marker();
    // The list already holds pointers, so the entry itself is passed on, where the other kinds
    // need its address.
    return Marker(m_data->markers[static_cast<size_t>(i)]);
  }

  Finger Sample::findFinger(ObjectId id) const { return Finger(m_data->findFinger(id)); }
  Hand Sample::findHand(ObjectId id) const { return Hand(m_data->findHand(id)); }
  Pen Sample::findPen(ObjectId id) const { return Pen(m_data->findPen(id)); }
  Marker Sample::findMarker(ObjectId id) const { return Marker(m_data->findMarker(id)); }

  int Sample::trackedObjectCount() const { return fingerCount() + handCount() + penCount() + markerCount(); }

  TrackedObject Sample::trackedObject(int i) const
  {
    if (i < 0)
      return TrackedObject();
    if (i < fingerCount())
      return finger(i);
    // Each count is subtracted only once i has reached it, so i never turns negative. With 3
    // fingers, 1 hand and 2 pens, i = 5 becomes 2, then 1, and selects the second pen; i = 6 ends
    // as marker 0.
    i -= fingerCount();
    if (i < handCount())
      return hand(i);
    i -= handCount();
    if (i < penCount())
      return pen(i);
    i -= penCount();
    return marker(i);
  }

  TrackedObject Sample::findTrackedObject(ObjectId id) const
  {
    if (const Finger found = findFinger(id))
      return found;
    if (const Hand found = findHand(id))
      return found;
    if (const Pen found = findPen(id))
      return found;
    return findMarker(id);
  }

  int Sample::eraseObjects(const std::set<ObjectId>& ids) { return m_data->eraseObjects(ids); }

  void Sample::transform(const Geomi::Matrix3T<float>& m) { m_data->transform(m); }

  Sample Sample::combine(const std::vector<Sample>& samples, int index)
  {
    auto* combined = new SampleData();
    for (const Sample& sample : samples)
      if (sample.data())
        combined->merge(*sample.data());
    // Merging leaves the flat marker list alone, so it is built once here, after the last merge;
    // without this the new sample would report no markers.
    combined->fillMarkerData();
    combined->index = index;
    return Sample(combined);
  }
} // namespace Gestra
