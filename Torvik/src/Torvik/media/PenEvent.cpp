// Torvik/media/PenEvent.cpp - pen records from Qt tablet events.
#include <Torvik/media/PenEvent.hpp>

#include <QtGui/QTabletEvent>

#include <stdexcept>

namespace Torvik
{
  PenEvent::PenEvent(const QTabletEvent& event)
  {
    switch (event.type())
    {
    case QEvent::TabletPress:
      type = TYPE_DOWN;
      break;
    case QEvent::TabletRelease:
      type = TYPE_UP;
      break;
    case QEvent::TabletMove:
      type = TYPE_UPDATE;
      break;
    default:
      throw std::runtime_error("PenEvent::PenEvent: Unknown event type");
    }
    location =
      Geomi::Vector2T<float>(static_cast<float>(event.globalPosF().x()), static_cast<float>(event.globalPosF().y()));
    pressure = static_cast<float>(event.pressure());
  }
}
