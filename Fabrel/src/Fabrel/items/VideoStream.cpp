// Fabrel/items/VideoStream.cpp - live video items.
#include <Fabrel/items/VideoStream.hpp>

#include <Fabrel/items/CopyRules.hpp>

#include <Attrix/AttributeTuple.hpp>
#include <Geomi/SizeT.hpp>

namespace Fabrel
{
  VideoStream::VideoStream()
    : CanvasItem(0),
      hostSite(this, "host-site", QString()),
      source(this, "source", QString()),
      floatingHostView(this, "floating-host-view", QString()),
      title(this, "title", QString())
  {
    size().setValue(Geomi::SizeT<float>(800.0f, 450.0f), Attrix::Attribute::DEFAULT);
  }

  VideoStream::~VideoStream() = default;

  bool VideoStream::copyValues(const CanvasElement& element)
  {
    const auto* other = dynamic_cast<const VideoStream*>(&element);
    if (!other)
      return false;
    const bool result = CanvasItem::copyValues(element);
    CopyRules::copyUserValue(hostSite, other->hostSite);
    CopyRules::copyUserValue(source, other->source);
    CopyRules::copyUserValue(floatingHostView, other->floatingHostView);
    CopyRules::copyUserValue(title, other->title);
    return result;
  }

  QString VideoStream::uiTitleDefault() const { return QStringLiteral("Video stream"); }

  IPVideoStream::IPVideoStream() = default;
  IPVideoStream::~IPVideoStream() = default;

  QString IPVideoStream::uiTitleDefault() const { return QStringLiteral("IP video stream"); }

  ScreenShareStream::ScreenShareStream() : remoteTouchEnabled(this, "remote-touch-enabled", false) {}
  ScreenShareStream::~ScreenShareStream() = default;

  QString ScreenShareStream::uiTitleDefault() const { return QStringLiteral("Screen share"); }

  AuxPcStream::AuxPcStream() : remoteTouchEnabled(this, "remote-touch-enabled", false) {}
  AuxPcStream::~AuxPcStream() = default;

  QString AuxPcStream::uiTitleDefault() const { return QStringLiteral("Aux PC"); }
} // namespace Fabrel
