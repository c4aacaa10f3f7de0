// Fabrel/canvas/TransientRoot.hpp - the transient root of a canvas replica: the
// never stored tree of connected clients and their views.
#pragma once

#include <Tandel/elements/Element.hpp>

#include <memory>
#include <vector>

namespace Attrix
{
  template <typename... Args>
  class Event;
}

namespace Fabrel
{
  class Connection;
  class View;

  /// Type name "node" in the canvas factory, element flags 0, no attributes.
  /// Its children that are connections describe one connected client each.
  /// Used on the replica's thread only.
  class TransientRoot : public Tandel::Element
  {
  public:
    TransientRoot();
    ~TransientRoot() override;

    /// A view was added to a connection below this root, or one of its
    /// watched attributes changed.
    Attrix::Event<View*>& onViewChanged();
    /// A view was removed from a connection below this root, or its
    /// connection was removed from this root.
    Attrix::Event<View*>& onViewRemoved();
    /// "user-name", "installation-name" or "user-id" of a connection below
    /// this root changed.
    Attrix::Event<Connection*>& onConnectionChanged();
    /// A connection was removed from this root (after its views' removals).
    Attrix::Event<Connection*>& onConnectionRemoved();

    /// Every view of every connection: the children in child order, and for
    /// each connection its views in child order.
    [[nodiscard]] std::vector<View*> views() const;

  protected:
    void attributeRemoved(Attrix::Attribute* attribute) override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
