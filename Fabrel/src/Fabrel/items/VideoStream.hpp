// Fabrel/items/VideoStream.hpp - live video items of a canvas: the common base and
// its three kinds (IP stream, screen share, auxiliary PC).
#pragma once

#include <Fabrel/items/CanvasItem.hpp>

#include <Attrix/AttributeT.hpp>

#include <QtCore/QString>

namespace Fabrel
{
  /// Not registered itself; its kinds are. A new stream is 800 x 450 on the
  /// default layer.
  class VideoStream : public CanvasItem
  {
  public:
    VideoStream();
    ~VideoStream() override;

    /// False for a source that is not a stream of any kind; otherwise the
    /// item part and the four stream values the source holds on its user
    /// layer, so values copy between kinds. Returns the item part's result.
    bool copyValues(const CanvasElement& source) override;
    /// "Video stream".
    QString uiTitleDefault() const override;

    Attrix::AttributeT<QString> hostSite;
    Attrix::AttributeT<QString> source;
    Attrix::AttributeT<QString> floatingHostView;
    Attrix::AttributeT<QString> title;
  };

  /// "tessary_video_ip_stream".
  class IPVideoStream : public VideoStream
  {
  public:
    IPVideoStream();
    ~IPVideoStream() override;
    /// "IP video stream".
    QString uiTitleDefault() const override;
  };

  /// "tessary_video_screen_share_stream".
  class ScreenShareStream : public VideoStream
  {
  public:
    ScreenShareStream();
    ~ScreenShareStream() override;
    /// "Screen share".
    QString uiTitleDefault() const override;

    /// Never copied.
    Attrix::AttributeT<bool> remoteTouchEnabled;
  };

  /// "tessary_video_aux_pc_stream".
  class AuxPcStream : public VideoStream
  {
  public:
    AuxPcStream();
    ~AuxPcStream() override;
    /// "Aux PC".
    QString uiTitleDefault() const override;

    /// Never copied.
    Attrix::AttributeT<bool> remoteTouchEnabled;
  };
} // namespace Fabrel
