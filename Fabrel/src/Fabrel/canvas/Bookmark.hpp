// Fabrel/canvas/Bookmark.hpp - one bookmark of a canvas: an address with a title.
#pragma once

#include <Fabrel/items/CanvasElement.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  /// "tessary_bookmark", a child of a bookmark container.
  class Bookmark : public CanvasElement
  {
  public:
    Bookmark();
    ~Bookmark() override;

    /// False, copying nothing, when `source` is not a bookmark; otherwise
    /// "url", "title" and "order" where the source holds them on its user
    /// layer, and true.
    bool copyValues(const CanvasElement& source) override;

    Attrix::AttributeT<QString> url;
    /// Also the element's `uiTitle` when not empty.
    Attrix::AttributeT<QString> title;
    /// Sort key within the container.
    Attrix::AttributeT<float> order;
  };
} // namespace Fabrel
