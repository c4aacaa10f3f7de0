// Gestra/TrackingSource.cpp - the defaults of tracking sources and the input
// transform of a source's configuration.
#include <Gestra/touch/TrackingSource.hpp>

#include <Gestra/touch/SampleConsumer.hpp>
#include <Gestra/touch/SampleProvider.hpp>
#include <Gestra/touch/TouchImageProvider.hpp>

#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>

#include <bit>
#include <cmath>
#include <cstdint>

namespace Gestra
{
  // Supplies defaults, so that a source need only define its tracking area, and turns
  // configuration values into one input matrix. In `parseInputTransform` a full matrix wins; only
  // without one are translation, rotation and scale read and combined.
  TrackingSource::~TrackingSource() = default;

  void TrackingSource::update() {}

  void TrackingSource::setActive(bool) {}

  // The location is ignored. The three numbers agree with each other: 1217.59 mm / 25.4 x 40.053
  // gives about 1920 dots across.
  TouchScreenInfo TrackingSource::screenInfo(const Geomi::Vector2T<float>&) const
  {
    // A 55-inch 16:9 display, exactly as stored.
    return TouchScreenInfo{std::bit_cast<float>(uint32_t{0x42203646}), std::bit_cast<float>(uint32_t{0x449832E1}),
                           std::bit_cast<float>(uint32_t{0x442B38F6})};
  }

  Geomi::Matrix3T<float> TrackingSource::parseInputTransform(const Torvik::ChunkT<Torvik::Variant>& chunk)
  {
    float m[9] = {};
    if (chunk.get(QStringLiteral("input-transform")).getFloats(m, 9) == 9)
      return Geomi::Matrix3T<float>(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);

    // Any count but two puts both numbers back to zero, so half a translation is never applied.
    float translate[2] = {};
    if (chunk.get(QStringLiteral("input-translate")).getFloats(translate, 2) != 2)
      translate[0] = translate[1] = 0.0f;
    const float angle = chunk.get(QStringLiteral("input-rotate")).getFloat(0.0f) * 3.1415927f / 180.0f;
    float scale[2] = {1.0f, 1.0f};
    const int scales = chunk.get(QStringLiteral("input-scale")).getFloats(scale, 2);
    // One number scales both axes; a count of neither one nor two means no scaling.
    if (scales == 1)
      scale[1] = scale[0];
    else if (scales != 2)
      scale[0] = scale[1] = 1.0f;

    const Geomi::Matrix3T<float> t(1, 0, translate[0], 0, 1, translate[1], 0, 0, 1);
    const Geomi::Matrix3T<float> r(std::cos(angle), -std::sin(angle), 0, std::sin(angle), std::cos(angle), 0, 0, 0, 1);
    const Geomi::Matrix3T<float> s(scale[0], 0, 0, 0, scale[1], 0, 0, 0, 1);
    // The rightmost factor acts first: with scale 2, a 90 degree turn and translation (10, 0), the
    // point (1, 0) becomes (2, 0), then (0, 2), then (10, 2).
    return (t * r) * s;
  }

  SampleConsumer::~SampleConsumer() = default;

  SampleProvider::~SampleProvider() = default;

  Screen* SampleProvider::screen() { return nullptr; }

  TouchImageProvider::~TouchImageProvider() = default;
} // namespace Gestra
