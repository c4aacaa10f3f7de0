// Torvik/net/DirectSocketNotifier.hpp - a socket notifier that an epoll
// dispatcher calls directly.
//
// Under Torvik::EpollEventDispatcher a ready descriptor calls the handler
// straight from the dispatcher's pass, without the event and the signal a
// QSocketNotifier goes through (for a thread with a thousand connections
// that is most of what a small read costs besides the read itself). Under
// any other dispatcher it is a plain QSocketNotifier: connect to
// activated() as well, and exactly one of the two runs per readiness.
#pragma once

#include <QtCore/QSocketNotifier>

#include <functional>
#include <utility>

namespace Torvik
{
  class DirectSocketNotifier : public QSocketNotifier
  {
  public:
    DirectSocketNotifier(qintptr socket, Type type, std::function<void()> handler, QObject* parent = nullptr)
      : QSocketNotifier(socket, type, parent), m_handler(std::move(handler))
    {
      // The base class registered itself while it was not yet one of
      // these, so the dispatcher took it for a plain notifier: once more.
      if (isEnabled())
      {
        setEnabled(false);
        setEnabled(true);
      }
    }

    /// Called by the epoll dispatcher while the notifier is enabled. The
    /// handler may delete the notifier: it runs from a copy (keep it small,
    /// a pointer or two, so that the copy allocates nothing).
    void runHandler()
    {
      const std::function<void()> handler = m_handler;
      handler();
    }

  private:
    std::function<void()> m_handler;
  };
}
