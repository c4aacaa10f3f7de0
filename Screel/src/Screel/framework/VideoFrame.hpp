// Screel/framework/VideoFrame.hpp - a decoded picture, and one that owns its pixels.
#pragma once

#include <cstdint>
#include <vector>

namespace Screel
{
  /// A decoded picture as the player receives it. The planes point into
  /// memory that the concrete frame keeps alive.
  class VideoFrame
  {
  public:
    enum Format
    {
      FORMAT_UNKNOWN = 0,
      FORMAT_GRAY = 1,
      FORMAT_GRAY_ALPHA = 2,
      FORMAT_RGB = 3,
      /// Four interleaved 8-bit channels in one plane.
      FORMAT_RGBA = 4,
      /// Three planes.
      FORMAT_YUV = 5,
      FORMAT_YUVA = 6,
      /// A luma plane and an interleaved chroma plane.
      FORMAT_YUV_NV12 = 7,
      /// An NV12 picture that stays in GPU memory.
      FORMAT_CUDA = 8,
    };

    struct IntPair
    {
      int width = 0;
      int height = 0;
      bool operator==(const IntPair&) const = default;
    };

    virtual ~VideoFrame();

    /// Media time in seconds.
    double time = 0.0;
    /// Seek generation of the clock when the frame was decoded.
    int generation = 0;
    IntPair size;
    IntPair planeSize[4];
    int lineSize[4] = {0, 0, 0, 0};
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int format = FORMAT_UNKNOWN;
    int planes = 0;
    /// Frame number within its decoder; -1 when not numbered.
    int index = -1;
    /// GPU context of a FORMAT_CUDA frame, else null.
    void* cudaContext = nullptr;
  };

  /// A frame that owns its pixels; `data` points into `bytes`.
  class Frame : public VideoFrame
  {
  public:
    ~Frame() override;
    std::vector<uint8_t> bytes;
  };
}
