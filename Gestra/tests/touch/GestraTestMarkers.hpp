// GestraTestMarkers.hpp - a small detection-results class for the sample
// tests: it owns its markers at stable addresses and copies them as the
// results contract says. Registered under "TestMarkers".
#pragma once

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include <memory>
#include <vector>

namespace GestraTest
{
  class TestMarkers : public Gestra::CVResults
  {
  public:
    static constexpr const char* typeName = "TestMarkers";

    TestMarkers() : CVResults(typeName) {}

    /// Adds a marker with that id and centre.
    Gestra::MarkerData& add(Gestra::ObjectId id, float x, float y, float rotation = 0.0f)
    {
      auto marker = std::make_unique<Gestra::MarkerData>();
      marker->set(this, Geomi::Vector2T<float>(x, y), rotation, static_cast<uint64_t>(id) + 100, id, 1);
      m_markers.push_back(std::move(marker));
      return *m_markers.back();
    }

    void clearResults() override { m_markers.clear(); }
    bool removeMarker(Gestra::ObjectId id) override
    {
      for (auto it = m_markers.begin(); it != m_markers.end(); ++it)
        if ((*it)->id == id)
        {
          m_markers.erase(it);
          return true;
        }
      return false;
    }
    void copyResults(CVResults* other, int idOffset) override
    {
      auto* from = static_cast<TestMarkers*>(other);
      for (const auto& marker : from->m_markers)
      {
        auto copy = std::make_unique<Gestra::MarkerData>(*marker);
        copy->id += idOffset;
        copy->setOrigin(this);
        m_markers.push_back(std::move(copy));
      }
    }
    Gestra::MarkerData* marker(int index) override { return m_markers.at(static_cast<size_t>(index)).get(); }
    size_t markerCount() const override { return m_markers.size(); }

  private:
    std::vector<std::unique_ptr<Gestra::MarkerData>> m_markers;
  };
} // namespace GestraTest
