// Gestra/touch/TrackingSource.hpp - a producer of touch samples.
#pragma once

#include <Gestra/touch/TouchScreenInfo.hpp>

#include <Geomi/Matrix3T.hpp>
#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

namespace Torvik
{
  class Variant;
  template <typename T>
  class ChunkT;
} // namespace Torvik

namespace Gestra
{
  class TrackingSource
  {
  public:
    virtual ~TrackingSource();
    /// The rectangle of input coordinates the source covers.
    virtual Geomi::RectT<float> trackingArea() const = 0;
    /// Called on the application thread before queued samples are taken.
    virtual void update();
    /// Switches the source's input on or off.
    virtual void setActive(bool active);
    /// The display under `location`: by default 40.053 dots per inch and
    /// 1217.59 x 684.89 mm wherever asked.
    virtual TouchScreenInfo screenInfo(const Geomi::Vector2T<float>& location) const;

    /// The input transform of a source's configuration chunk: the nine
    /// numbers of "input-transform" when it holds nine, else translation
    /// ("input-translate", two numbers) times rotation ("input-rotate",
    /// degrees) times scale ("input-scale", one or two numbers).
    static Geomi::Matrix3T<float> parseInputTransform(const Torvik::ChunkT<Torvik::Variant>& chunk);
  };
} // namespace Gestra
