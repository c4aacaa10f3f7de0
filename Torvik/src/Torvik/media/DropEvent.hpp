// Torvik/media/DropEvent.hpp - a drop of URLs at a location, and the process-wide
// listeners that are offered each drop.
#pragma once

#include <QtCore/QList>
#include <QtCore/QUrl>

#include <memory>
#include <optional>

class QDropEvent;

namespace Geomi
{
  template <typename T>
  class Vector2T;
}

namespace Torvik
{
  class DropListener;

  class DropEvent
  {
  public:
    /// A drop of `urls` without a Qt event.
    DropEvent(const QList<QUrl>& urls, const Geomi::Vector2T<float>& location);
    /// The URLs of the event's MIME data (none when it has none), the given
    /// location and a copy of the event.
    DropEvent(const QDropEvent& event, const Geomi::Vector2T<float>& location);
    ~DropEvent();
    DropEvent(const DropEvent&) = delete;
    DropEvent& operator=(const DropEvent&) = delete;

    bool hasUrls() const;
    QList<QUrl> urls() const;
    Geomi::Vector2T<float> location() const;
    /// A copy of the kept Qt event; empty for a drop made from URLs.
    std::optional<QDropEvent> qDropEvent() const;

    /// Adds a listener to the registry; one that is there already stays once.
    static void addDropListener(DropListener* listener);
    /// Removes a listener; one that is not there changes nothing.
    static void removeDropListener(DropListener* listener);
    /// Offers the event to the registered listeners, one after another on
    /// this thread, until one takes it. True when one did.
    ///
    /// Listeners may add or remove listeners (also destroy themselves) from
    /// inside their dropEvent: such changes take effect when the delivery
    /// ends, and a listener removed meanwhile is not asked any more. Other
    /// threads that change the registry wait until the delivery ends.
    static bool deliverDropToListeners(const DropEvent& event);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
