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
    /// A handler as a plain function and its argument: the dispatcher keeps
    /// both beside the descriptor and calls them without reading the
    /// notifier (with a thousand sockets, each notifier is a cache miss).
    using Function = void (*)(void* context);

    DirectSocketNotifier(qintptr socket, Type type, Function function, void* context, QObject* parent = nullptr)
      : QSocketNotifier(socket, type, parent), m_function(function), m_context(context)
    {
      reregister();
    }

    DirectSocketNotifier(qintptr socket, Type type, std::function<void()> handler, QObject* parent = nullptr)
      : QSocketNotifier(socket, type, parent), m_function(&runStored), m_context(this), m_handler(std::move(handler))
    {
      reregister();
    }

    /// What the dispatcher calls while the notifier is enabled. The call may
    /// delete the notifier: the dispatcher copies both first.
    [[nodiscard]] Function function() const { return m_function; }
    [[nodiscard]] void* context() const { return m_context; }

    /// Calls the handler. It may delete the notifier.
    void runHandler() { m_function(m_context); }

    /// Whether an epoll dispatcher reads this (read) notifier's socket ahead
    /// of the other ready ones (EpollEventDispatcher::processEvents says how
    /// often and how many); kept here, so that it outlives the notifier's
    /// disabling and a move to another thread. The notifier's thread only.
    [[nodiscard]] bool readsFirst() const { return m_readFirst; }
    void setReadFirst(bool first)
    {
      if (m_readFirst == first)
        return;
      m_readFirst = first;
      reregister();
    }

  private:
    void reregister()
    {
      // The base class registered itself while it was not yet one of
      // these, so the dispatcher took it for a plain notifier: once more
      // (and again when what the dispatcher copies from it changes).
      if (isEnabled())
      {
        setEnabled(false);
        setEnabled(true);
      }
    }

    /// A std::function handler, run from a copy: the handler may delete the
    /// notifier (keep it small, a pointer or two, so that the copy
    /// allocates nothing).
    static void runStored(void* context)
    {
      const std::function<void()> handler = static_cast<DirectSocketNotifier*>(context)->m_handler;
      handler();
    }

    Function m_function;
    void* m_context;
    std::function<void()> m_handler;
    bool m_readFirst = false;
  };
}
