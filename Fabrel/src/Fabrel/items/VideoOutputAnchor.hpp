// Fabrel/items/VideoOutputAnchor.hpp - the placed marker of a video output area.
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  /// "tessary_video_output_anchor". Its size 900 x 600 sits on the user
  /// layer from construction, so it is stored and copied like a user's
  /// value. Copies what the item part copies ("title" is not copied).
  class VideoOutputAnchor : public CanvasItem
  {
  public:
    VideoOutputAnchor();
    ~VideoOutputAnchor() override;
    /// "Video output".
    QString uiTitleDefault() const override;

    Attrix::AttributeT<QString> title;
  };
} // namespace Fabrel
