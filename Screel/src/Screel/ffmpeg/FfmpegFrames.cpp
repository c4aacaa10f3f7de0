/*
 * Manages the lifetime of FFmpeg frames and describes their planes. A holder allocates its AVFrame
 * on demand, carries picture data together with a share of the demuxer, and gives both up when it
 * is destroyed or assigned over. When a queued picture dies, its holder is stripped of data and
 * demuxer and moved into the shared pool, so the allocated frame can be used again. Separately,
 * applyPlaneLayout turns a pixel format descriptor into a format family, a plane count and plane
 * sizes.
 */
#include <Screel/ffmpeg/FfmpegFramesPrivate.hpp>

#include <Torvik/sync/Guard.hpp>

#include <atomic>

extern "C"
{
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace Screel
{
  namespace detail
  {
    // Counts successful frame allocations. Relaxed order is enough, as no other data is published
    // through it.
    std::atomic<uint64_t> s_frameHoldersCreated{0};
  }

  // The source is left with a null frame, so its destructor cannot free the frame that now belongs
  // here.
  AVFrameWrapper::AVFrameWrapper(AVFrameWrapper&& other) noexcept
    : frame(other.frame), referenced(other.referenced), formatContext(std::move(other.formatContext))
  {
    other.frame = nullptr;
    other.referenced = false;
  }

  AVFrameWrapper& AVFrameWrapper::operator=(AVFrameWrapper&& other) noexcept
  {
    if (this == &other)
      return *this;
    // The old frame goes before formatContext is replaced, because its data may still need the old
    // demuxer.
    if (frame)
    {
      if (referenced)
        av_frame_unref(frame);
      av_frame_free(&frame);
    }
    frame = other.frame;
    referenced = other.referenced;
    formatContext = std::move(other.formatContext);
    other.frame = nullptr;
    other.referenced = false;
    return *this;
  }

  AVFrameWrapper::~AVFrameWrapper()
  {
    if (frame)
    {
      if (referenced)
        av_frame_unref(frame);
      av_frame_free(&frame);
    }
    referenced = false;
    formatContext.reset();
  }

  AVFrame* AVFrameWrapper::ensureFrame()
  {
    if (!frame)
    {
      frame = av_frame_alloc();
      if (frame)
        detail::s_frameHoldersCreated.fetch_add(1, std::memory_order_relaxed);
    }
    return frame;
  }

  void AVFrameWrapper::unreference()
  {
    if (frame && referenced)
      av_frame_unref(frame);
    referenced = false;
  }

  VideoFrameFfmpeg::~VideoFrameFfmpeg()
  {
    // Pool entries must own an allocated frame, so a holder without one is left to its own
    // destructor.
    if (!holder.frame)
      return;
    holder.unreference();
    // A pooled holder has no data that needs the demuxer: letting go of it
    // here frees the input (and the capture device it claims) as soon as
    // the last picture is gone, not only when the pool is emptied.
    holder.formatContext.reset();
    // If the pool is already gone, nothing is pushed and the holder's destructor frees the frame.
    if (auto shared = pool.lock())
    {
      Torvik::Guard guard(shared->mutex);
      shared->frames.push_back(std::move(holder));
    }
  }

  void applyPlaneLayout(VideoFrame& frame, const AVPixFmtDescriptor* descriptor, int width, int height)
  {
    // Clear all four slots first, so a reused frame keeps no sizes or pointers from an earlier
    // layout, even on the early returns.
    for (int i = 0; i < 4; ++i)
    {
      frame.planeSize[i] = {0, 0};
      frame.lineSize[i] = 0;
      frame.data[i] = nullptr;
    }
    frame.format = VideoFrame::FORMAT_UNKNOWN;
    frame.planes = 0;
    if (!descriptor)
      return;
    const int components = descriptor->nb_components;
    bool chroma12 = false;
    // Interleaved chroma in a plane of its own; a packed format (every
    // component in plane 0, such as rgb24 or yuyv422) is not NV12.
    if (components == 3 && (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) &&
        descriptor->comp[1].plane == descriptor->comp[2].plane)
    {
      // Chosen for any chroma subsampling: the descriptor's shifts set the size of plane 1 below.
      frame.format = VideoFrame::FORMAT_YUV_NV12;
      frame.planes = 2;
    }
    else
    {
      const bool rgb = descriptor->flags & AV_PIX_FMT_FLAG_RGB;
      frame.planes = (descriptor->flags & AV_PIX_FMT_FLAG_PLANAR) ? components : 1;
      switch (components)
      {
      case 1:
        frame.format = VideoFrame::FORMAT_GRAY;
        break;
      case 2:
        frame.format = VideoFrame::FORMAT_GRAY_ALPHA;
        break;
      case 3:
        frame.format = rgb ? VideoFrame::FORMAT_RGB : VideoFrame::FORMAT_YUV;
        // Planes 1 and 2 may be subsampled only for YUV; RGB planes and the alpha plane 3 keep the
        // full size.
        chroma12 = !rgb;
        break;
      case 4:
        frame.format = rgb ? VideoFrame::FORMAT_RGBA : VideoFrame::FORMAT_YUVA;
        chroma12 = !rgb;
        break;
      default:
        frame.format = VideoFrame::FORMAT_UNKNOWN;
        frame.planes = 0;
        return;
      }
    }
    // Negating around the shift rounds up, so odd sizes keep their last chroma column: width 1921
    // with shift 1 gives 961, where a plain shift gives 960.
    const int cw = -((-width) >> descriptor->log2_chroma_w);
    const int ch = -((-height) >> descriptor->log2_chroma_h);
    for (int i = 0; i < frame.planes && i < 4; ++i)
    {
      const bool chroma = frame.format == VideoFrame::FORMAT_YUV_NV12 ? i == 1 : (chroma12 && (i == 1 || i == 2));
      frame.planeSize[i] = chroma ? VideoFrame::IntPair{cw, ch} : VideoFrame::IntPair{width, height};
    }
  }
}
