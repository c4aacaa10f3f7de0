// Gestra/touch/CircleMarkerResults.hpp - circle markers.
//
// Type name "CircleTracker". Markers live in their own allocations.
#pragma once

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include <memory>
#include <vector>

namespace Gestra
{
  class CircleMarkerResults : public CVResults
  {
  public:
    static constexpr const char* typeName = "CircleTracker";

    struct CircleMarker : MarkerData
    {
      static constexpr const char* markerName = "CircleMarker";
      /// The marker name and the basic record.
      virtual void write(Torvik::BinaryData* out) const;
      /// Reads what `write` writes; false on another name or a missing value.
      virtual bool read(Torvik::BinaryData* in);
    };

    CircleMarkerResults();
    CircleMarkerResults(const CircleMarkerResults& other);
    CircleMarkerResults& operator=(const CircleMarkerResults& other);
    ~CircleMarkerResults() override;

    // CVResults
    void clearResults() override;
    bool removeMarker(ObjectId id) override;
    void copyResults(CVResults* other, int idOffset) override;
    void write(Torvik::BinaryData* out) const override;
    bool read(Torvik::BinaryData* in) override;
    bool canReadAndWrite() const override { return true; }
    MarkerData* marker(int index) override { return m_markers[static_cast<size_t>(index)].get(); }
    size_t markerCount() const override { return m_markers.size(); }

    std::vector<std::unique_ptr<CircleMarker>>& markers() { return m_markers; }

  private:
    std::vector<std::unique_ptr<CircleMarker>> m_markers;
  };
} // namespace Gestra
