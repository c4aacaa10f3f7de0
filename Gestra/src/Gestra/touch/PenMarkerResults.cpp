// Gestra/PenMarkerResults.cpp - pens reported as markers and their payload.
#include <Gestra/touch/PenMarkerResults.hpp>

#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/MarkerResultsPrivate.hpp>
#include <Gestra/touch/Pen.hpp>

#include <Torvik/formats/BinaryData.hpp>

namespace Gestra
{
  namespace
  {
    const CVFactory<CVResults>::FactoryRegistrator penResultsRegistration(PenMarkerResults::typeName,
                                                                          [] { return new PenMarkerResults(); });
  } // namespace

  void PenMarkerResults::PenMarker::write(Torvik::BinaryData* out) const
  {
    out->writeString(markerName);
    writeBasicMarkerData(out);
  }

  bool PenMarkerResults::PenMarker::read(Torvik::BinaryData* in)
  {
    return MarkerResultsPrivate::readNamedMarker(in, *this, markerName, "PenMarkerResults::PenMarker::read");
  }

  PenMarkerResults::PenMarkerResults() : CVResults(typeName) {}

  PenMarkerResults::PenMarkerResults(const PenMarkerResults& other)
    : CVResults(other), m_markers(MarkerResultsPrivate::copyMarkers(other.m_markers, this))
  {
  }

  PenMarkerResults& PenMarkerResults::operator=(const PenMarkerResults& other)
  {
    if (this != &other)
    {
      CVResults::operator=(other);
      m_markers = MarkerResultsPrivate::copyMarkers(other.m_markers, this);
    }
    return *this;
  }

  PenMarkerResults::~PenMarkerResults() = default;

  void PenMarkerResults::clearResults() { m_markers.clear(); }

  bool PenMarkerResults::removeMarker(ObjectId id) { return MarkerResultsPrivate::removeFirst(m_markers, id); }

  void PenMarkerResults::copyResults(CVResults* other, int idOffset)
  {
    auto* same = dynamic_cast<PenMarkerResults*>(other);
    if (!same || same == this)
      return;
    MarkerResultsPrivate::appendCopies(m_markers, same->m_markers, idOffset, this);
  }

  void PenMarkerResults::write(Torvik::BinaryData* out) const
  {
    MarkerResultsPrivate::writeNamed(out, typeName, m_markers);
  }

  bool PenMarkerResults::read(Torvik::BinaryData* in)
  {
    return MarkerResultsPrivate::readNamed(in, typeName, "PenMarkerResults::read", m_markers, this);
  }

  PenMarkerResults::PenMarker& PenMarkerResults::findOrCreate(ObjectId id)
  {
    for (const auto& marker : m_markers)
      if (marker->id == id)
        return *marker;
    auto marker = std::make_unique<PenMarker>();
    marker->setOrigin(this);
    m_markers.push_back(std::move(marker));
    return *m_markers.back();
  }

  PenMarkerResults::PenMarker PenMarkerResults::penToPenMarker(const Pen& pen)
  {
    PenMarker marker;
    marker.id = pen.id();
    marker.sampleCount = pen.sampleCount();
    marker.location = pen.location();
    marker.setCode(MarkerData::penCode);
    return marker;
  }
} // namespace Gestra
