// Tandel/video/VideoDecoder.hpp - turns one VP8 packet into one video image.
#pragma once

#include <QtCore/QByteArray>

#include <memory>

struct AVCodecContext;
struct AVFrame;

namespace Torvik
{
  class VideoImage;
}

namespace Tandel
{
  /// A VP8 decoder for live streams: one packet in, one image out. Used by one
  /// thread at a time; it never throws. A decoder whose codec could not be
  /// found or opened answers every call with an empty pointer.
  class VideoDecoder
  {
  public:
    /// Largest side and largest pixel count a key frame may announce.
    static constexpr int maxKeyFrameSide = 8192;
    static constexpr long long maxKeyFramePixels = 7680LL * 4320LL;

    /// `codecName` names the FFmpeg decoder; streams always use "libvpx".
    explicit VideoDecoder(const char* codecName = "libvpx");
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    /// The image of this one packet (an AVFrameVideoImage sharing the
    /// decoder's buffers), empty when the packet gave no frame. An empty
    /// packet is refused without reaching the codec, which would take it as
    /// the end of the stream and refuse every later packet. A key frame is
    /// refused before decoding when its header is short, lacks the start
    /// code or announces a size above the limits.
    std::shared_ptr<Torvik::VideoImage> decode(const QByteArray& packet);

    /// Whether the codec context exists (found and allocated).
    bool hasContext() const { return m_context != nullptr; }

  private:
    AVFrame* m_frame = nullptr;
    AVCodecContext* m_context = nullptr;
  };
} // namespace Tandel
