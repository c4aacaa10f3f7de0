// Screel/ffmpeg/FfmpegFramesPrivate.hpp - not API: the holders of FFmpeg frames,
// their pool and the queued frame type.
#pragma once

#include <Screel/framework/VideoFrame.hpp>

#include <Torvik/sync/Mutex.hpp>

#include <memory>
#include <vector>

struct AVFormatContext;
struct AVFrame;
struct AVPixFmtDescriptor;

namespace Screel
{
  /// One FFmpeg frame kept for reuse; moved, never copied.
  class AVFrameWrapper
  {
  public:
    AVFrameWrapper() = default;
    AVFrameWrapper(AVFrameWrapper&& other) noexcept;
    AVFrameWrapper& operator=(AVFrameWrapper&& other) noexcept;
    AVFrameWrapper(const AVFrameWrapper&) = delete;
    AVFrameWrapper& operator=(const AVFrameWrapper&) = delete;
    ~AVFrameWrapper();

    /// The frame, allocated on first use (null when FFmpeg is out of memory).
    AVFrame* ensureFrame();
    /// Drops the data reference, keeping the frame.
    void unreference();

    AVFrame* frame = nullptr;
    bool referenced = false;
    /// Keeps the demuxer (and its device claim) alive while the data may be in use.
    std::shared_ptr<AVFormatContext> formatContext;
  };

  /// The pool of holders with allocated, unreferenced frames.
  struct DeallocatedFrames
  {
    Torvik::Mutex mutex{false};
    std::vector<AVFrameWrapper> frames;
  };

  /// A queued picture; returns its holder to the pool when destroyed.
  class VideoFrameFfmpeg : public VideoFrame
  {
  public:
    ~VideoFrameFfmpeg() override;

    std::weak_ptr<DeallocatedFrames> pool;
    AVFrameWrapper holder;
  };

  /// Format and plane sizes of a picture from its pixel format descriptor
  /// (pointers and line sizes stay null and 0).
  void applyPlaneLayout(VideoFrame& frame, const AVPixFmtDescriptor* descriptor, int width, int height);
}
