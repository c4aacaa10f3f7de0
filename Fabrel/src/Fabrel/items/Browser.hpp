// Fabrel/items/Browser.hpp - a web page placed on a canvas.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>
#include <Geomi/Vector2T.hpp>
#include <Wendrel/AttributeValueTypes.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  /// "tessary_browser": the page it shows, the page's title, transparent
  /// mode and the main frame's scroll offset. The data model only stores
  /// and copies these values.
  class Browser : public CanvasItem
  {
  public:
    Browser();
    ~Browser() override;

    /// False, copying nothing, when `source` is not a browser; otherwise
    /// the item part, then the four browser values the source holds on its
    /// user layer. Returns the item part's result.
    bool copyValues(const CanvasElement& source) override;
    /// "Web browser".
    QString uiTitleDefault() const override;

    Attrix::AttributeT<QString> source;
    Attrix::AttributeT<QString> title;
    Attrix::AttributeT<bool> transparentMode;
    Attrix::AttributeT<Geomi::Vector2T<float>> mainFrameScrollOffset;
  };
} // namespace Fabrel
