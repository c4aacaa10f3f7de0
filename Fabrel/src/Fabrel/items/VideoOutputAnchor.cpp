// Fabrel/items/VideoOutputAnchor.cpp - video output markers.
#include <Fabrel/items/VideoOutputAnchor.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Geomi/SizeT.hpp>

namespace Fabrel
{
  VideoOutputAnchor::VideoOutputAnchor() : CanvasItem(0), title(this, "title", QString())
  {
    size().setValue(Geomi::SizeT<float>(900.0f, 600.0f), Attrix::Attribute::USER);
  }

  VideoOutputAnchor::~VideoOutputAnchor() = default;

  QString VideoOutputAnchor::uiTitleDefault() const { return QStringLiteral("Video output"); }
} // namespace Fabrel
