// Gestra/touch/MarkerResultsPrivate.hpp - not API: list operations shared by the
// marker results classes, which keep each marker in its own allocation.
#pragma once

#include <Gestra/touch/CVResults.hpp>
#include <Gestra/touch/MarkerData.hpp>

#include <Torvik/formats/BinaryData.hpp>
#include <Torvik/log/Trace.hpp>

#include <cstring>
#include <memory>
#include <vector>

namespace Gestra::MarkerResultsPrivate
{
  template <typename Marker>
  std::vector<std::unique_ptr<Marker>> copyMarkers(const std::vector<std::unique_ptr<Marker>>& from,
                                                   const CVResults* origin)
  {
    std::vector<std::unique_ptr<Marker>> copies;
    copies.reserve(from.size());
    for (const auto& marker : from)
    {
      copies.push_back(std::make_unique<Marker>(*marker));
      copies.back()->setOrigin(origin);
    }
    return copies;
  }

  /// Removes the first marker with that id, keeping the order of the rest.
  template <typename Marker>
  bool removeFirst(std::vector<std::unique_ptr<Marker>>& markers, ObjectId id)
  {
    for (auto it = markers.begin(); it != markers.end(); ++it)
      if ((*it)->id == id)
      {
        markers.erase(it);
        return true;
      }
    return false;
  }

  template <typename Marker>
  void appendCopies(std::vector<std::unique_ptr<Marker>>& markers, const std::vector<std::unique_ptr<Marker>>& from,
                    int idOffset, const CVResults* origin)
  {
    for (const auto& marker : from)
    {
      auto copy = std::make_unique<Marker>(*marker);
      copy->id += idOffset;
      copy->setOrigin(origin);
      markers.push_back(std::move(copy));
    }
  }

  /// The bytes left to read.
  inline uint32_t remainingBytes(const Torvik::BinaryData& in)
  {
    return in.pos() < in.total() ? in.total() - in.pos() : 0;
  }

  /// The payload of named markers: type name, count, then per marker its
  /// name and basic record.
  template <typename Marker>
  void writeNamed(Torvik::BinaryData* out, const char* typeName, const std::vector<std::unique_ptr<Marker>>& markers)
  {
    out->writeString(typeName);
    out->writeInt32(static_cast<int32_t>(markers.size()));
    for (const auto& marker : markers)
      marker->write(out);
  }

  /// Reads the marker name and the basic record of one named marker.
  inline bool readNamedMarker(Torvik::BinaryData* in, MarkerData& marker, const char* markerName, const char* who)
  {
    char name[32] = {};
    if (!in->readString(name, sizeof name) || std::strcmp(name, markerName) != 0)
    {
      Torvik::Trace::error("%s # Bad marker name \"%s\"", who, name);
      return false;
    }
    if (!marker.readBasicMarkerData(in))
    {
      Torvik::Trace::error("%s # Incomplete marker", who);
      return false;
    }
    return true;
  }

  /// Reads a named-marker payload into `markers`. The smallest marker (its
  /// name and basic record) bounds the count by the bytes that are there.
  template <typename Marker>
  bool readNamed(Torvik::BinaryData* in, const char* typeName, const char* who,
                 std::vector<std::unique_ptr<Marker>>& markers, const CVResults* origin)
  {
    char type[31] = {};
    if (!in->readString(type, sizeof type) || std::strcmp(type, typeName) != 0)
    {
      Torvik::Trace::error("%s # Bad type name \"%s\"", who, type);
      return false;
    }
    bool ok = false;
    const int32_t count = in->readInt32(&ok);
    constexpr uint32_t smallestMarker = 8 + MarkerData::basicRecordBytes;
    if (!ok || count < 0 || static_cast<uint64_t>(count) * smallestMarker > remainingBytes(*in))
    {
      Torvik::Trace::error("%s # Bad marker count %d", who, count);
      return false;
    }
    markers.clear();
    for (int32_t i = 0; i < count; ++i)
    {
      auto marker = std::make_unique<Marker>();
      if (!marker->read(in))
        return false;
      marker->setOrigin(origin);
      markers.push_back(std::move(marker));
    }
    return true;
  }
} // namespace Gestra::MarkerResultsPrivate
