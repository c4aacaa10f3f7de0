// Gestra/SquareMarkerResults.cpp - square markers and their payload.
#include <Gestra/touch/SquareMarkerResults.hpp>

#include <Gestra/touch/CVFactory.hpp>
#include <Gestra/touch/CVTracePrivate.hpp>
#include <Gestra/touch/MarkerResultsPrivate.hpp>
#include <Gestra/touch/PenData.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

namespace Gestra
{
  namespace
  {
    // Registered during static initialization, so that a reader that knows only the type name can
    // have empty results made for it.
    const CVFactory<CVResults>::FactoryRegistrator squareResultsRegistration(SquareMarkerResults::typeName,
                                                                             [] { return new SquareMarkerResults(); });
  } // namespace

  // Each corner is mapped by itself, so under a perspective matrix the square may become any
  // quadrilateral.
  void SquareMarkerResults::SquareMarker::transform(const Geomi::Matrix3T<float>& m)
  {
    MarkerData::transform(m);
    for (Geomi::Vector2T<float>& corner : corners)
      corner = m.mapProjective(corner);
  }

  // The order and number of values must match `read` and `markerBytes`: after the basic record,
  // four corners of 12 bytes and a flag of 8 make 56 bytes.
  void SquareMarkerResults::SquareMarker::write(Torvik::BinaryData* out) const
  {
    writeBasicMarkerData(out);
    for (const Geomi::Vector2T<float>& corner : corners)
      out->writeVector2Float32(corner);
    // The constant 1 is written, not `valid`, so a flag that was read is not passed on.
    out->writeInt32(1);
  }

  bool SquareMarkerResults::SquareMarker::read(Torvik::BinaryData* in)
  {
    bool all = readBasicMarkerData(in);
    // Each read overwrites `ok`, so it is folded into `all` after every corner; otherwise a later
    // good value would hide an earlier failure.
    bool ok = true;
    for (Geomi::Vector2T<float>& corner : corners)
    {
      corner = in->readVector2Float32(&ok);
      all = all && ok;
    }
    valid = in->readInt32(&ok);
    return all && ok;
  }

  SquareMarkerResults::SquareMarkerResults() : CVResults(typeName) {}

  // A marker names the results that hold it as its origin, so the copies are made for `this` and
  // not for `other`.
  SquareMarkerResults::SquareMarkerResults(const SquareMarkerResults& other)
    : CVResults(other), m_markers(MarkerResultsPrivate::copyMarkers(other.m_markers, this))
  {
  }

  SquareMarkerResults& SquareMarkerResults::operator=(const SquareMarkerResults& other)
  {
    if (this != &other)
    {
      CVResults::operator=(other);
      // The old markers are freed here, so pointers to them, such as those in a sample's marker
      // list, must not be used afterwards.
      m_markers = MarkerResultsPrivate::copyMarkers(other.m_markers, this);
    }
    return *this;
  }

  SquareMarkerResults::~SquareMarkerResults() = default;

  // Frees the markers themselves; pointers taken from `marker` or `findOrCreate` end with them.
  void SquareMarkerResults::clearResults() { m_markers.clear(); }

  bool SquareMarkerResults::removeMarker(ObjectId id) { return MarkerResultsPrivate::removeFirst(m_markers, id); }

  // Copies from `other` into these results and keeps the markers already here. Copying from itself
  // is refused, since it would append to the very list being copied.
  void SquareMarkerResults::copyResults(CVResults* other, int idOffset)
  {
    // Results are paired by type name; anything else under this name is not ours to copy.
    auto* squares = dynamic_cast<SquareMarkerResults*>(other);
    if (!squares || squares == this)
      return;
    MarkerResultsPrivate::appendCopies(m_markers, squares->m_markers, idOffset, this);
  }

  // The plain payload is the pen payload with no pens, so the format is laid down in one place.
  void SquareMarkerResults::write(Torvik::BinaryData* out) const { writeWithPens(out, {}); }

  // The pens are counted in the header but not added to `m_markers`. Three markers and two pens
  // give a count of 5, the pens last, and a reader can tell them only by their pen code.
  void SquareMarkerResults::writeWithPens(Torvik::BinaryData* out, const std::vector<PenData>& pens) const
  {
    out->writeInt32(checkValue);
    out->writeInt32(static_cast<int32_t>(m_markers.size() + pens.size()));
    for (const auto& marker : m_markers)
      marker->write(out);
    for (const PenData& pen : pens)
      penToSquareMarker(pen).write(out);
  }

  // A bad check value or count returns before anything changes, so the earlier markers stay. After
  // that, a marker that fails is left out and makes the result false, while the ones that were
  // read are kept.
  bool SquareMarkerResults::read(Torvik::BinaryData* in)
  {
    bool ok = false;
    const int32_t check = in->readInt32(&ok);
    if (!ok || check != checkValue)
    {
      Torvik::Trace::error("SquareMarkerResults::read # Bad check value %x", static_cast<unsigned>(check));
      return false;
    }
    // A count the remaining bytes cannot hold is refused before anything is made.
    const int32_t count = in->readInt32(&ok);
    // The product is taken in 64 bits, because a large count times `markerBytes` would wrap in 32
    // bits and could pass the test.
    if (!ok || count < 0 || static_cast<uint64_t>(count) * markerBytes > MarkerResultsPrivate::remainingBytes(*in))
    {
      Torvik::Trace::error("SquareMarkerResults::read # Bad marker count %d", count);
      return false;
    }
    m_markers.clear();
    const bool debug = CVTracePrivate::debugEnabled();
    bool result = true;
    for (int32_t i = 0; i < count; ++i)
    {
      auto marker = std::make_unique<SquareMarker>();
      const bool read = marker->read(in);
      if (debug)
        Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "SquareMarkerResults::SquareMarker::read # %d (valid %d)",
                             marker->valid, read ? 1 : 0);
      if (!read)
      {
        Torvik::Trace::error("SquareMarkerResults::read # Failed to read marker %d", i);
        result = false;
        // The loop goes on after a failure, so the stored list may be shorter than `count`.
        continue;
      }
      marker->setOrigin(this);
      m_markers.push_back(std::move(marker));
    }
    if (debug)
      Torvik::Trace::trace("CV", Torvik::Trace::DEBUG, "SquareMarkerResults::read # %d markers %d (%d, %u %u)", count,
                           static_cast<int>(m_markers.size()), result ? 1 : 0, in->pos(), in->total());
    return result;
  }

  // The search is linear and the first match wins. The id is not set on a new marker: until the
  // caller sets it, a second call with the same id appends another one.
  SquareMarkerResults::SquareMarker& SquareMarkerResults::findOrCreate(ObjectId id)
  {
    for (const auto& marker : m_markers)
      if (marker->id == id)
        return *marker;
    auto marker = std::make_unique<SquareMarker>();
    marker->setOrigin(this);
    m_markers.push_back(std::move(marker));
    return *m_markers.back();
  }

  // The result has no origin and a square of no area; `writeWithPens` uses it just long enough to
  // write it.
  SquareMarkerResults::SquareMarker SquareMarkerResults::penToSquareMarker(const PenData& pen)
  {
    SquareMarker marker;
    marker.id = pen.id;
    marker.sampleCount = pen.sampleCount;
    marker.location = pen.location;
    marker.setCode(MarkerData::penCode);
    marker.corners = {pen.location, pen.location, pen.location, pen.location};
    return marker;
  }
} // namespace Gestra
