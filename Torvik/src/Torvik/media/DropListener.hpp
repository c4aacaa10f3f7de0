// Torvik/media/DropListener.hpp - a receiver of drops offered by DropEvent.
#pragma once

namespace Torvik
{
  class DropEvent;

  /// Offered each delivered drop once registered with
  /// DropEvent::addDropListener. Constructing a listener does not register
  /// it; destroying it unregisters it.
  class DropListener
  {
  public:
    virtual ~DropListener();
    /// True when this listener has taken the drop; later listeners are then
    /// not asked.
    virtual bool dropEvent(const DropEvent& event) = 0;
  };
}
