/*
 * Declares the bounds event on construction; the conversions themselves are left to derived
 * classes.
 */
#include <Attrix/GraphicsCoordinates.hpp>

namespace Attrix
{
  GraphicsCoordinates::GraphicsCoordinates(Node* host, const QByteArray& name) : Node(host, name)
  {
    eventAddOut(QByteArrayLiteral("graphics-bounds-changed"));
  }

  GraphicsCoordinates::~GraphicsCoordinates() = default;
}
