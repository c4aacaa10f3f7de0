// Fabrel/items/Browser.cpp - browser items.
#include <Fabrel/items/Browser.hpp>

#include <Fabrel/items/CopyRules.hpp>

namespace Fabrel
{
  // Gives a canvas item four named attributes for a web page and copies them from one browser to
  // another, after the values of the item base.
  Browser::Browser()
    : CanvasItem(0),
      source(this, "source", QString()),
      title(this, "title", QString()),
      transparentMode(this, "transparent-mode", false),
      mainFrameScrollOffset(this, "main-frame-scroll-offset", Geomi::Vector2T<float>(0.0f, 0.0f))
  {
  }

  Browser::~Browser() = default;

  bool Browser::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const Browser*>(&element);
    if (!other)
      return false;
    const bool result = CanvasItem::copyValues(element);
    // The base result is kept, not tested, so these four are copied whatever it says. An attribute
    // added to the class needs its own line here.
    CopyRules::copyUserValue(source, other->source);
    CopyRules::copyUserValue(title, other->title);
    CopyRules::copyUserValue(transparentMode, other->transparentMode);
    CopyRules::copyUserValue(mainFrameScrollOffset, other->mainFrameScrollOffset);
    return result;
  }

  QString Browser::uiTitleDefault() const { return QStringLiteral("Web browser"); }
} // namespace Fabrel
