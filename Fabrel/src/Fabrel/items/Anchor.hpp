// Fabrel/items/Anchor.hpp - a named place on a canvas with a fixed numeric id.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <cstdint>

namespace Fabrel
{
  class Anchor : public CanvasItem
  {
  public:
    /// "anchor-name" empty; "anchor-id" 0 on the default layer and a new
    /// process-unique id on the user layer.
    Anchor();
    ~Anchor() override;

    Attrix::AttributeT<QString>& anchorName();
    const Attrix::AttributeT<QString>& anchorName() const;
    Attrix::AttributeT<int64_t>& anchorId();
    const Attrix::AttributeT<int64_t>& anchorId() const;

    /// The name with white space simplified, else "New anchor".
    QString uiTitle() const override;
    /// "New anchor".
    QString uiTitleDefault() const override;

  private:
    struct D;
    const std::unique_ptr<D> m_d;
  };
} // namespace Fabrel
