// Attrix/PowerEvents.hpp - one process-wide event for system suspend and
// resume.
#pragma once

#include <Attrix/Event.hpp>

namespace Attrix
{
  enum PowerEvent
  {
    /// The system announced a suspend; raised first.
    PrepareSuspend = 0,
    /// Raised right after PrepareSuspend.
    Suspend = 1,
    /// The system has resumed.
    Resume = 2,
  };

  /// The process-wide power event. The first call registers with the system
  /// (once per process, never retried); a failed registration is logged and
  /// the event is then never raised. The event is raised on the thread of the
  /// Qt application's event loop.
  Event<PowerEvent>& onPowerChange();
}
