// Fabrel/canvas/Connection.hpp - one connected client of a canvas, in the canvas's
// transient tree.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

#include <vector>

namespace Fabrel
{
  class TransientRoot;
  class View;

  /// "tessary_connection", a child of the transient root; its children that
  /// are views are that client's views of the canvas.
  class Connection : public CanvasElement
  {
  public:
    Connection();
    /// Leaves its host first, so the host's removal events see a whole
    /// connection.
    ~Connection() override;

    /// The children that are views, in child order.
    [[nodiscard]] std::vector<View*> views() const;
    /// "user, installation" when both are set, the one that is set, else "<NA>".
    [[nodiscard]] QString longName() const;
    /// The user name, else the installation name, else "<NA>".
    [[nodiscard]] QString shortName() const;

    Attrix::AttributeT<QString> userName;
    Attrix::AttributeT<QString> installationName;
    Attrix::AttributeT<int> userId;

  protected:
    void attributeAdded(Attrix::Attribute* attribute) override;
    void attributeRemoved(Attrix::Attribute* attribute) override;

  private:
    /// The host as a transient root, or null.
    [[nodiscard]] TransientRoot* transientRoot() const;
  };
} // namespace Fabrel
