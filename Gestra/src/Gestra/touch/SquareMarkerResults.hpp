// Gestra/touch/SquareMarkerResults.hpp - square markers with their four corners.
//
// Type name "SquareMarkerTracker". Every marker lives in its own allocation,
// so the pointers a sample's marker list holds stay valid however many
// markers are added or removed beside them.
#pragma once

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include <array>
#include <memory>
#include <vector>

namespace Gestra
{
  struct PenData;

  class SquareMarkerResults : public CVResults
  {
  public:
    static constexpr const char* typeName = "SquareMarkerTracker";
    /// The check value that opens a square payload.
    static constexpr int32_t checkValue = 0x74ABC8;
    /// Bytes of one marker in a payload: basic record, four corners, valid flag.
    static constexpr uint32_t markerBytes = MarkerData::basicRecordBytes + 4 * 12 + 8;

    struct SquareMarker : MarkerData
    {
      /// Maps the marker and its corners projectively.
      void transform(const Geomi::Matrix3T<float>& m) override;
      /// Basic record, the four corners and a valid flag of 1.
      void write(Torvik::BinaryData* out) const;
      /// Reads what `write` writes; false when a value is missing.
      bool read(Torvik::BinaryData* in);
      void setCorners(const std::array<Geomi::Vector2T<float>, 4>& points) { corners = points; }

      std::array<Geomi::Vector2T<float>, 4> corners{};
      /// The valid flag of the last read (written always as 1, not used).
      int32_t valid = 1;
    };

    SquareMarkerResults();
    SquareMarkerResults(const SquareMarkerResults& other);
    SquareMarkerResults& operator=(const SquareMarkerResults& other);
    ~SquareMarkerResults() override;

    // CVResults
    void clearResults() override;
    bool removeMarker(ObjectId id) override;
    void copyResults(CVResults* other, int idOffset) override;
    void write(Torvik::BinaryData* out) const override;
    bool read(Torvik::BinaryData* in) override;
    bool canReadAndWrite() const override { return true; }
    MarkerData* marker(int index) override { return m_markers[static_cast<size_t>(index)].get(); }
    size_t markerCount() const override { return m_markers.size(); }

    /// The markers in insertion order.
    std::vector<std::unique_ptr<SquareMarker>>& markers() { return m_markers; }
    /// The first marker with that id, or a new default one (origin these
    /// results, id 0 for the caller to set).
    SquareMarker& findOrCreate(ObjectId id);
    /// The square payload with `pens` appended as square markers.
    void writeWithPens(Torvik::BinaryData* out, const std::vector<PenData>& pens) const;

    /// A square marker standing for a pen: its id, sample count and location,
    /// the pen code, all four corners at the location.
    static SquareMarker penToSquareMarker(const PenData& pen);

  private:
    std::vector<std::unique_ptr<SquareMarker>> m_markers;
  };
} // namespace Gestra
