// Tandel/video/AVFrameVideoImage.cpp - a video image whose planes are those of a decoded codec frame.
#include <Tandel/video/AVFrameVideoImage.hpp>

#include <Tandel/video/CodecLibrary.hpp>

namespace Tandel
{
  namespace
  {
    // A frame exists only where the library was loaded.
    void freeVideoImageFrame(AVFrame* frame)
    {
      if (frame)
        CodecLibrary::functions()->frameFree(&frame);
    }
  } // namespace

  AVFrameVideoImage::AVFrameVideoImage(AVFrame* frame, std::shared_ptr<AVFormatContext> formatContext)
    : m_frame(frame, &freeVideoImageFrame), m_formatContext(std::move(formatContext))
  {
    if (!frame)
      return;
    const bool yuv422 = frame->format == AV_PIX_FMT_YUV422P || frame->format == AV_PIX_FMT_YUVJ422P;
    if (yuv422)
      setFormatYUV422P();
    else
      setFormatYUV420P();
    m_width = frame->width;
    m_height = frame->height;
    const int chromaFactor = yuv422 ? 2 : 1;
    m_planes[0].m_data = frame->data[0];
    m_planes[0].m_lineSize = frame->linesize[0];
    m_planes[1].m_data = frame->data[1];
    m_planes[1].m_lineSize = frame->linesize[1] * chromaFactor;
    m_planes[2].m_data = frame->data[2];
    m_planes[2].m_lineSize = frame->linesize[2] * chromaFactor;
  }

  AVFrameVideoImage::~AVFrameVideoImage() = default;
} // namespace Tandel
