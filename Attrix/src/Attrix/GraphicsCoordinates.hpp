// Attrix/GraphicsCoordinates.hpp - the node that converts between graphics
// coordinates and desktop coordinates for the display configuration.
#pragma once

#include <Attrix/Node.hpp>

#include <Geomi/RectT.hpp>
#include <Geomi/Vector2T.hpp>

#include <cstdint>

namespace Attrix
{
  class GraphicsCoordinates : public Node
  {
  public:
    struct DesktopPoint
    {
      /// -1 when the point is on no screen.
      int32_t screen = -1;
      Geomi::Vector2T<float> point;
      bool valid = false;
    };

    struct GraphicsPoint
    {
      Geomi::Vector2T<float> point;
      bool valid = false;
    };

    /// Declares the out event "graphics-bounds-changed".
    GraphicsCoordinates(Node* host, const QByteArray& name);
    ~GraphicsCoordinates() override;

    virtual Geomi::RectT<float> graphicsBounds() const = 0;
    virtual DesktopPoint graphicsToDesktop(Geomi::Vector2T<float> point) const = 0;
    virtual GraphicsPoint desktopToGraphics(Geomi::Vector2T<float> point, int screen) const = 0;
  };
}
