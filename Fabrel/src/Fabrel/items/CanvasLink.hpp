// Fabrel/items/CanvasLink.hpp - an item that links to another canvas.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

class QString;

namespace Fabrel
{
  class CanvasLink : public CanvasItem
  {
  public:
    /// Flags 0; "title" empty; "size" 225 x 331 on the user layer.
    CanvasLink();
    ~CanvasLink() override;

    Attrix::AttributeT<QString>& title();
    const Attrix::AttributeT<QString>& title() const;

    bool copyValues(const CanvasElement& source) override;
    /// "Link to canvas".
    QString uiTitleDefault() const override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
