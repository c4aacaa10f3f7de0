// Gestra/touch/PenMarkerResults.hpp - pens reported as markers.
//
// Type name "PenTracker". Markers live in their own allocations, so sample
// marker lists never dangle when markers are added.
#pragma once

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include <memory>
#include <vector>

namespace Gestra
{
  class Pen;

  class PenMarkerResults : public CVResults
  {
  public:
    static constexpr const char* typeName = "PenTracker";

    struct PenMarker : MarkerData
    {
      static constexpr const char* markerName = "PenMarker";
      /// The marker name and the basic record.
      virtual void write(Torvik::BinaryData* out) const;
      /// Reads what `write` writes; false on another name or a missing value.
      virtual bool read(Torvik::BinaryData* in);
    };

    PenMarkerResults();
    PenMarkerResults(const PenMarkerResults& other);
    PenMarkerResults& operator=(const PenMarkerResults& other);
    ~PenMarkerResults() override;

    // CVResults
    void clearResults() override;
    bool removeMarker(ObjectId id) override;
    void copyResults(CVResults* other, int idOffset) override;
    void write(Torvik::BinaryData* out) const override;
    bool read(Torvik::BinaryData* in) override;
    bool canReadAndWrite() const override { return true; }
    MarkerData* marker(int index) override { return m_markers[static_cast<size_t>(index)].get(); }
    size_t markerCount() const override { return m_markers.size(); }

    std::vector<std::unique_ptr<PenMarker>>& markers() { return m_markers; }
    /// The first marker with that id, or a new default one with these
    /// results as origin.
    PenMarker& findOrCreate(ObjectId id);

    /// A pen marker of the pen's id, sample count and location with the pen
    /// code, no origin.
    static PenMarker penToPenMarker(const Pen& pen);

  private:
    std::vector<std::unique_ptr<PenMarker>> m_markers;
  };
} // namespace Gestra
