// Fabrel/canvas/View.hpp - one view of a canvas that a connected client shows.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  class Connection;

  /// "tessary_view", a child of a connection. Changes of "workspace-name",
  /// "presenting", "location", "size" and "scale" are announced by the
  /// transient root above its connection.
  class View : public CanvasItem
  {
  public:
    View();
    /// Leaves its host first, so the connection's removal event sees a
    /// whole view.
    ~View() override;

    /// The host as a connection; null when there is none or it is not one.
    [[nodiscard]] Connection* connection() const;

    /// Name of the view this view follows.
    Attrix::AttributeT<QString> followedViewName;
    /// Name of the client workspace that shows the view.
    Attrix::AttributeT<QString> workspaceName;
    /// Presentation state, as the display clients define it.
    Attrix::AttributeT<QString> presenting;
  };
} // namespace Fabrel
