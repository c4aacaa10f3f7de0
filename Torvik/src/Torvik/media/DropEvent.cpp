// Torvik/media/DropEvent.cpp - drops and the drop-listener registry.
#include <Torvik/media/DropEvent.hpp>
#include <Torvik/media/DropListener.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtCore/QMimeData>
#include <QtGui/QDropEvent>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

namespace Torvik
{
  namespace
  {
    /// The process-wide set of listeners. Delivery holds the mutex for the
    /// whole walk; changes that the listeners themselves make meanwhile (on
    /// the delivering thread, which holds the mutex already) are kept aside
    /// and applied when the walk ends.
    struct Registry
    {
      Mutex mutex;
      std::unordered_set<DropListener*> listeners;
      /// The thread that walks the listeners now; written under the mutex,
      /// read without it only to see whether it is the calling thread.
      std::atomic<std::thread::id> deliverer{};
      std::vector<DropListener*> pendingAdds;
      std::unordered_set<DropListener*> pendingRemovals;

      bool calledFromDelivery() const { return deliverer.load() == std::this_thread::get_id(); }
    };

    Registry& registry()
    {
      static Registry* r = new Registry; // never destroyed: listeners may outlive static destruction
      return *r;
    }

    // Made when the library is loaded, before any listener can register.
    [[maybe_unused]] Registry& s_registryAtLoad = registry();
  }

  class DropEvent::D
  {
  public:
    QList<QUrl> urls;
    Geomi::Vector2T<float> location;
    std::unique_ptr<QDropEvent> event;
  };

  DropListener::~DropListener() { DropEvent::removeDropListener(this); }

  DropEvent::DropEvent(const QList<QUrl>& urls, const Geomi::Vector2T<float>& location) : m_d(std::make_unique<D>())
  {
    m_d->urls = urls;
    m_d->location = location;
  }

  DropEvent::DropEvent(const QDropEvent& event, const Geomi::Vector2T<float>& location) : m_d(std::make_unique<D>())
  {
    if (event.mimeData() && event.mimeData()->hasUrls())
      m_d->urls = event.mimeData()->urls();
    m_d->location = location;
    m_d->event = std::make_unique<QDropEvent>(event);
  }

  DropEvent::~DropEvent() = default;

  bool DropEvent::hasUrls() const { return !m_d->urls.isEmpty(); }
  QList<QUrl> DropEvent::urls() const { return m_d->urls; }
  Geomi::Vector2T<float> DropEvent::location() const { return m_d->location; }

  std::optional<QDropEvent> DropEvent::qDropEvent() const
  {
    if (!m_d->event)
      return std::nullopt;
    return QDropEvent(*m_d->event);
  }

  void DropEvent::addDropListener(DropListener* listener)
  {
    if (!listener)
      return;
    Registry& r = registry();
    if (r.calledFromDelivery())
    {
      r.pendingRemovals.erase(listener);
      r.pendingAdds.push_back(listener);
      return;
    }
    Guard guard(r.mutex);
    r.listeners.insert(listener);
  }

  void DropEvent::removeDropListener(DropListener* listener)
  {
    if (!listener)
      return;
    Registry& r = registry();
    if (r.calledFromDelivery())
    {
      r.pendingAdds.erase(std::remove(r.pendingAdds.begin(), r.pendingAdds.end(), listener), r.pendingAdds.end());
      r.pendingRemovals.insert(listener);
      return;
    }
    Guard guard(r.mutex);
    r.listeners.erase(listener);
  }

  bool DropEvent::deliverDropToListeners(const DropEvent& event)
  {
    Registry& r = registry();
    // A listener that delivers a drop itself gets the walk of the listeners
    // as they are, without waiting on the mutex it already holds.
    if (r.calledFromDelivery())
    {
      const std::vector<DropListener*> nested(r.listeners.begin(), r.listeners.end());
      for (DropListener* listener : nested)
        if (!r.pendingRemovals.count(listener) && listener->dropEvent(event))
          return true;
      return false;
    }

    Guard guard(r.mutex);
    r.deliverer = std::this_thread::get_id();
    const std::vector<DropListener*> snapshot(r.listeners.begin(), r.listeners.end());
    bool taken = false;
    for (DropListener* listener : snapshot)
    {
      if (r.pendingRemovals.count(listener))
        continue;
      if (listener->dropEvent(event))
      {
        taken = true;
        break;
      }
    }
    r.deliverer = std::thread::id();
    for (DropListener* listener : r.pendingRemovals)
      r.listeners.erase(listener);
    for (DropListener* listener : r.pendingAdds)
      r.listeners.insert(listener);
    r.pendingRemovals.clear();
    r.pendingAdds.clear();
    return taken;
  }
}
