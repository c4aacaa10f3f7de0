// Glimra/gl/FrameReadback.hpp - reads frames of the bound read frame buffer
// back to the CPU without stalling: each capture starts an asynchronous
// copy into one of three pixel-pack buffers and maps the one written two
// captures earlier.
#pragma once

#include <QString>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

class QOpenGLFunctions_4_1_Core;

namespace Glimra
{
  class FrameReadback
  {
  public:
    /// Pixels in B, G, R, A byte order, rows from the bottom of the frame up.
    struct Frame
    {
      /// Valid until the next `capture` or `release`.
      const uint8_t* data = nullptr;
      int32_t width = 0;
      int32_t height = 0;
      /// Bytes per row: width x 4.
      int32_t stride = 0;
      /// The id given to the capture that produced these pixels.
      uint32_t frameId = 0;
    };

    /// Makes no GL objects yet.
    explicit FrameReadback(QOpenGLFunctions_4_1_Core& gl);
    /// Makes no GL call: call `release` first, with the context current.
    ~FrameReadback();
    FrameReadback(const FrameReadback&) = delete;
    FrameReadback& operator=(const FrameReadback&) = delete;

    /// Copies the current read frame buffer's rectangle (0, 0, width, height)
    /// and hands back the frame captured two calls earlier; nothing during
    /// the first two captures after a start or a size change.
    std::expected<std::optional<Frame>, QString> capture(int width, int height, unsigned frameId);
    /// Unmaps and deletes the GL objects and starts counting again.
    void release();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
