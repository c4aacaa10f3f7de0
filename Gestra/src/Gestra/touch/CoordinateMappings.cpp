/*
 * Turns the "map" entries of a configuration section into projective transforms and applies them
 * to points. For each entry, init pairs the corners of an input rectangle with those of an output
 * rectangle, shifted by the rotation in quarter turns, and solves for the matrix. map then uses
 * the stored entries in order, so init has to run first for any point to change.
 */
#include <Gestra/touch/CoordinateMappings.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>

#include <cmath>

namespace Gestra
{
  int quarterTurns(int rotation)
  {
    // Wrapping comes first so that negative angles work: -90 becomes 270 and gives 3. The result
    // can be 4, as 350 / 90 rounds up, and rotatedOutputCorners treats that like 0.
    const float r = float(rotation);
    const float wrapped = r - 360.0f * std::floor(r / 360.0f);
    return int(std::round(wrapped / 90.0f));
  }

  std::array<Geomi::Vector2T<float>, 4> rotatedOutputCorners(Geomi::Vector2T<float> offset, Geomi::Vector2T<float> size,
                                                             int q)
  {
    // The corners run around the rectangle in the same order as the source corners in init; the
    // pairing relies on it.
    const std::array<Geomi::Vector2T<float>, 4> out = {Geomi::Vector2T<float>(offset.x, offset.y),
                                                       Geomi::Vector2T<float>(offset.x, offset.y + size.y),
                                                       Geomi::Vector2T<float>(offset.x + size.x, offset.y + size.y),
                                                       Geomi::Vector2T<float>(offset.x + size.x, offset.y)};
    std::array<Geomi::Vector2T<float>, 4> paired;
    // The added 4 keeps the index from going negative. With q = 1, corner 0 takes index (-1 + 4) %
    // 4 = 3, so the input's offset corner lands on (offset.x + size.x, offset.y).
    for (int i = 0; i < 4; ++i)
      paired[size_t(i)] = out[size_t(((i - q) % 4 + 4) % 4)];
    return paired;
  }

  void CoordinateMappings::init(const Torvik::ChunkT<Torvik::Variant>& section)
  {
    const auto range = section.chunks().equal_range(QStringLiteral("map"));
    for (auto it = range.first; it != range.second; ++it)
    {
      const Torvik::ChunkT<Torvik::Variant>& map = it->second;
      static const char* const keys[] = {"input-offset", "input-size", "output-offset", "output-size"};
      float values[4][2] = {};
      bool complete = true;
      for (int k = 0; k < 4; ++k)
      {
        // Each of the four keys must yield two numbers; otherwise this entry alone is skipped.
        if (map.get(QString::fromLatin1(keys[k])).getFloats(values[k], 2) != 2)
        {
          Torvik::Trace::error("CoordinateMappings # Failed to parse mandatory parameter '%s'", keys[k]);
          complete = false;
          break;
        }
      }
      if (!complete)
        continue;

      const int rotation = map.get(QStringLiteral("output-rotation")).getInt(0);
      const int q = quarterTurns(rotation);
      if (rotation % 90 != 0)
        Torvik::Trace::warning("CoordinateMappings # Rounded rotation from %d to %d", rotation, q * 90);

      const float ix = values[0][0], iy = values[0][1], iw = values[1][0], ih = values[1][1];
      const std::array<Geomi::Vector2T<float>, 4> source = {
        Geomi::Vector2T<float>(ix, iy), Geomi::Vector2T<float>(ix, iy + ih), Geomi::Vector2T<float>(ix + iw, iy + ih),
        Geomi::Vector2T<float>(ix + iw, iy)};
      const auto target = rotatedOutputCorners(Geomi::Vector2T<float>(values[2][0], values[2][1]),
                                               Geomi::Vector2T<float>(values[3][0], values[3][1]), q);
      bool ok = false;
      // Corners that allow no transform, reported through ok, cost only this entry.
      const Geomi::Matrix3T<float> transform = Geomi::Matrix3T<float>::mapCorrespondingPoints(source, target, &ok);
      if (!ok)
      {
        Torvik::Trace::error("CoordinateMappings # Failed to parse mapping");
        continue;
      }
      m_mappings.push_back(Mapping{Geomi::RectT<float>(ix, iy, ix + iw, iy + ih), transform});
    }
  }

  Geomi::Vector2T<float> CoordinateMappings::map(Geomi::Vector2T<float> point) const
  {
    // Where input rectangles overlap, the entry stored first wins.
    for (const Mapping& mapping : m_mappings)
    {
      if (mapping.input.contains(point))
        return mapping.transform.mapProjective(point);
    }
    // A point outside every input rectangle passes through unchanged.
    return point;
  }
}
