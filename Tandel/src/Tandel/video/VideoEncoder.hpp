// Tandel/video/VideoEncoder.hpp - turns one planar YUV 4:2:0 image into one VP8 packet.
#pragma once

#include <QtCore/QByteArray>

#include <cstdint>
#include <memory>

struct AVCodecContext;

namespace Torvik
{
  class VideoImage;
}

namespace Tandel
{
  /// A VP8 encoder tuned for live streams: one frame in, one packet out at
  /// once, key frames every `gopSize` frames. Used by one thread at a time;
  /// it never throws. An encoder whose codec could not be found or opened
  /// answers every call with an empty packet.
  class VideoEncoder
  {
  public:
    /// `codecName` names the FFmpeg encoder; streams always use "libvpx".
    VideoEncoder(int width, int height, uint32_t gopSize, const char* codecName = "libvpx");
    ~VideoEncoder();
    VideoEncoder(const VideoEncoder&) = delete;
    VideoEncoder& operator=(const VideoEncoder&) = delete;

    /// The packet of this one frame; empty when none was produced. The image
    /// must hold three planes laid out as YUV 4:2:0 at the encoder's size: an
    /// image of another size, or without its three planes, is refused.
    /// The pixels are not copied; the image is kept alive while the codec
    /// refers to it.
    QByteArray encode(const std::shared_ptr<Torvik::VideoImage>& image);

    int width() const { return m_width; }
    int height() const { return m_height; }
    /// Whether the codec context exists (found and allocated).
    bool hasContext() const { return m_context != nullptr; }

  private:
    int32_t m_width = 0;
    int32_t m_height = 0;
    AVCodecContext* m_context = nullptr;
  };
} // namespace Tandel
