// Gestra/CircleMarkerResults.cpp - circle markers and their payload.
#include <Gestra/touch/CircleMarkerResults.hpp>

#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/MarkerResultsPrivate.hpp>

#include <Torvik/formats/BinaryData.hpp>

namespace Gestra
{
  namespace
  {
    // Runs while the library loads, after which CVFactory's create("CircleTracker") returns an
    // empty CircleMarkerResults that the caller owns.
    const CVFactory<CVResults>::FactoryRegistrator circleResultsRegistration(CircleMarkerResults::typeName,
                                                                             [] { return new CircleMarkerResults(); });
  } // namespace

  void CircleMarkerResults::CircleMarker::write(Torvik::BinaryData* out) const
  {
    // The name goes first because read checks it before it takes the basic record; the two must
    // change together.
    out->writeString(markerName);
    writeBasicMarkerData(out);
  }

  bool CircleMarkerResults::CircleMarker::read(Torvik::BinaryData* in)
  {
    return MarkerResultsPrivate::readNamedMarker(in, *this, markerName, "CircleMarkerResults::CircleMarker::read");
  }

  CircleMarkerResults::CircleMarkerResults() : CVResults(typeName) {}

  // The markers sit in unique_ptrs and can't be shared, so the new object gets its own copies,
  // made with itself as their origin.
  CircleMarkerResults::CircleMarkerResults(const CircleMarkerResults& other)
    : CVResults(other), m_markers(MarkerResultsPrivate::copyMarkers(other.m_markers, this))
  {
  }

  CircleMarkerResults& CircleMarkerResults::operator=(const CircleMarkerResults& other)
  {
    // Without this test, self-assignment would replace each marker by a copy and leave pointers
    // obtained from marker() dangling.
    if (this != &other)
    {
      CVResults::operator=(other);
      m_markers = MarkerResultsPrivate::copyMarkers(other.m_markers, this);
    }
    return *this;
  }

  CircleMarkerResults::~CircleMarkerResults() = default;

  void CircleMarkerResults::clearResults() { m_markers.clear(); }

  bool CircleMarkerResults::removeMarker(ObjectId id) { return MarkerResultsPrivate::removeFirst(m_markers, id); }

  void CircleMarkerResults::copyResults(CVResults* other, int idOffset)
  {
    // The cast gives null for a null pointer or another results class, and nothing is copied then.
    // Copying from itself is refused too, as it would append to the vector being read.
    auto* same = dynamic_cast<CircleMarkerResults*>(other);
    if (!same || same == this)
      return;
    MarkerResultsPrivate::appendCopies(m_markers, same->m_markers, idOffset, this);
  }

  void CircleMarkerResults::write(Torvik::BinaryData* out) const
  {
    MarkerResultsPrivate::writeNamed(out, typeName, m_markers);
  }

  bool CircleMarkerResults::read(Torvik::BinaryData* in)
  {
    return MarkerResultsPrivate::readNamed(in, typeName, "CircleMarkerResults::read", m_markers, this);
  }
} // namespace Gestra
