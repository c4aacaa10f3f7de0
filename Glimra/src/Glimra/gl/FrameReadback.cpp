// Glimra/gl/FrameReadback.cpp - frame read-back through a ring of three
// pixel-pack buffers.
#include <Glimra/gl/FrameReadback.hpp>

#include <QOpenGLFunctions_4_1_Core>

#include <array>

namespace Glimra
{
  // Reads frames back through a private frame buffer and a ring of three pixel-pack buffers, so
  // that the CPU maps a copy begun two captures ago instead of waiting for the newest. A capture
  // blits the caller's read frame buffer into the private texture, starts a read from there into
  // one buffer and maps the oldest. The ring position comes from `captures`, which `release` sets
  // back to 0. At most one buffer is mapped at a time, and `mapped` holds its index or -1.
  class FrameReadback::D
  {
  public:
    explicit D(QOpenGLFunctions_4_1_Core& gl) : gl(gl) {}

    QOpenGLFunctions_4_1_Core& gl;
    std::array<GLuint, 3> buffers{};
    std::array<uint32_t, 3> frameIds{};
    GLuint frameBuffer = 0;
    GLuint texture = 0;
    int width = 0;
    int height = 0;
    uint64_t captures = 0;
    int mapped = -1;
    /// The objects for this size could not be made; kept until `release` or a size change.
    bool failed = false;

    void unmap()
    {
      if (mapped < 0)
        return;
      // This leaves the buffer bound for packing; capture and release put the caller's binding
      // back.
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffers[size_t(mapped)]);
      gl.glUnmapBuffer(GL_PIXEL_PACK_BUFFER);
      mapped = -1;
    }

    bool allocate()
    {
      // Four bytes per pixel, widened before multiplying so that a large frame does not overflow
      // int: 1920 x 1080 needs 8294400 bytes.
      const GLsizeiptr bytes = GLsizeiptr(width) * GLsizeiptr(height) * 4;
      gl.glGenBuffers(3, buffers.data());
      for (GLuint buffer : buffers)
      {
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
        gl.glBufferData(GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
      }
      GLint previousTexture = 0;
      gl.glGetIntegerv(GL_TEXTURE_BINDING_2D, &previousTexture);
      gl.glGenTextures(1, &texture);
      gl.glBindTexture(GL_TEXTURE_2D, texture);
      gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
      gl.glBindTexture(GL_TEXTURE_2D, GLuint(previousTexture));

      GLint previousDraw = 0;
      gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDraw);
      gl.glGenFramebuffers(1, &frameBuffer);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, frameBuffer);
      gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
      // The status has to be read while the new frame buffer is still bound for drawing, before
      // the caller's is put back.
      const GLenum status = gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
      gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(previousDraw));
      const GLenum error = gl.glGetError();
      return status == GL_FRAMEBUFFER_COMPLETE && error == GL_NO_ERROR;
    }
  };

  FrameReadback::FrameReadback(QOpenGLFunctions_4_1_Core& gl) : m_d(std::make_unique<D>(gl)) {}

  FrameReadback::~FrameReadback() = default;

  std::expected<std::optional<FrameReadback::Frame>, QString> FrameReadback::capture(int width, int height,
                                                                                     unsigned frameId)
  {
    // This returns before any GL call, so a bad size leaves the ring and the last mapped frame
    // untouched.
    if (width <= 0 || height <= 0)
      return std::unexpected(QString("FrameReadback: invalid size %1x%2").arg(width).arg(height));
    auto& gl = m_d->gl;
    // Errors left by earlier code must not be taken for ours. A lost context
    // repeats its error for ever, so the loop is bounded.
    for (int i = 0; i < 64 && gl.glGetError() != GL_NO_ERROR; ++i)
    {
    }
    GLint previousPack = 0;
    GLint previousAlignment = 4;
    gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &previousPack);
    gl.glGetIntegerv(GL_PACK_ALIGNMENT, &previousAlignment);
    auto restore = [&] {
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(previousPack));
      gl.glPixelStorei(GL_PACK_ALIGNMENT, previousAlignment);
    };

    if (m_d->buffers[0] == 0 || width != m_d->width || height != m_d->height)
    {
      // The old objects go before the new size is stored, and the count restarts, so a frame of
      // the old size is never handed out as one of the new.
      release();
      m_d->width = width;
      m_d->height = height;
      m_d->failed = !m_d->allocate();
    }
    if (m_d->failed)
    {
      restore();
      return std::unexpected(QString("FrameReadback: failed to allocate %1x%2 pixel buffers").arg(width).arg(height));
    }
    // The mapped buffer is the very one written next: after three captures buffer 0 is mapped, and
    // the fourth writes 3 % 3 = 0. GL rejects a read into a mapped buffer, so the unmap must come
    // first.
    m_d->unmap();

    GLint previousRead = 0;
    GLint previousDraw = 0;
    gl.glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
    gl.glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDraw);
    // Only the draw binding changes before the blit, because the blit still takes its source from
    // the caller's read frame buffer.
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_d->frameBuffer);
    gl.glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, m_d->frameBuffer);
    const size_t written = size_t(m_d->captures % 3);
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, m_d->buffers[written]);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // With a pack buffer bound, the null pointer is an offset of 0 into it, and the call need not
    // wait for the pixels.
    gl.glReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
    m_d->frameIds[written] = frameId;
    ++m_d->captures;
    gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previousRead));
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(previousDraw));

    std::optional<Frame> frame;
    // The third capture is the first to give a frame: it writes buffer 2, the count becomes 3, and
    // 3 % 3 = 0 picks the buffer and the id of the first capture.
    if (m_d->captures > 2)
    {
      // The buffer after the one just written was written two captures ago.
      const size_t ready = size_t(m_d->captures % 3);
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, m_d->buffers[ready]);
      const GLsizeiptr bytes = GLsizeiptr(width) * GLsizeiptr(height) * 4;
      void* data = gl.glMapBufferRange(GL_PIXEL_PACK_BUFFER, 0, bytes, GL_MAP_READ_BIT);
      if (!data)
      {
        const GLenum error = gl.glGetError();
        restore();
        return std::unexpected(QString("FrameReadback: glMapBufferRange failed (GL error %1)").arg(error));
      }
      // Recorded before the last error check, so even if that check fails the next capture or
      // release unmaps the buffer.
      m_d->mapped = int(ready);
      frame = Frame{static_cast<const uint8_t*>(data), width, height, width * 4, m_d->frameIds[ready]};
    }
    const GLenum error = gl.glGetError();
    restore();
    if (error != GL_NO_ERROR)
      return std::unexpected(QString("FrameReadback: GL error 0x%1 during read-back").arg(error, 0, 16));
    return frame;
  }

  void FrameReadback::release()
  {
    auto& gl = m_d->gl;
    if (m_d->mapped >= 0)
    {
      // The binding is saved only when a buffer is mapped, as unmap is the one step here that
      // changes it.
      GLint previousPack = 0;
      gl.glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &previousPack);
      m_d->unmap();
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(previousPack));
    }
    if (m_d->buffers[0] != 0)
      gl.glDeleteBuffers(3, m_d->buffers.data());
    m_d->buffers = {};
    if (m_d->frameBuffer != 0)
      gl.glDeleteFramebuffers(1, &m_d->frameBuffer);
    m_d->frameBuffer = 0;
    if (m_d->texture != 0)
      gl.glDeleteTextures(1, &m_d->texture);
    m_d->texture = 0;
    m_d->captures = 0;
    m_d->failed = false;
  }
}
