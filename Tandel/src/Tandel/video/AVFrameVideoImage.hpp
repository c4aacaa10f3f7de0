// Tandel/video/AVFrameVideoImage.hpp - a video image whose planes are those of a decoded codec frame.
#pragma once

#include <Torvik/media/VideoImage.hpp>

#include <memory>

struct AVFrame;
struct AVFormatContext;

namespace Tandel
{
  /// A Torvik::VideoImage over the buffers of one decoded frame. The image
  /// owns the frame: copies share it, and the last copy to go frees it. The
  /// format context, when given, is kept alive as long as the image.
  /// Made with std::make_shared of this type, so a shared pointer to the base
  /// destroys it as this type.
  class AVFrameVideoImage : public Torvik::VideoImage
  {
  public:
    /// Takes ownership of `frame`. Planar 4:2:2 frames give the 4:2:2 format
    /// with chroma line sizes doubled; every other frame gives 4:2:0.
    AVFrameVideoImage(AVFrame* frame, std::shared_ptr<AVFormatContext> formatContext);
    virtual ~AVFrameVideoImage();

    AVFrameVideoImage(const AVFrameVideoImage&) = default;
    AVFrameVideoImage& operator=(const AVFrameVideoImage&) = default;

    /// The frame whose buffers the planes use.
    AVFrame* raw() const { return m_frame.get(); }

  private:
    std::shared_ptr<AVFrame> m_frame;
    std::shared_ptr<AVFormatContext> m_formatContext;
  };
} // namespace Tandel
