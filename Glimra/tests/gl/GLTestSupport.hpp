// GLTestSupport.hpp - GL contexts for the tests: a 4.1 core context on an
// off-screen surface of the private X server, made current on the calling
// thread, and pixel read-back.
#pragma once

#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions_4_1_Core>
#include <QtGui/QOpenGLFunctions_4_5_Core>
#include <QtGui/QSurfaceFormat>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Glimra
{
  // The application's driver object; the drivers never use it.
  class GfxDriver
  {};
  class RenderDriverGL;
}

namespace GlimraGLTest
{
  /// A 4.1 core profile request with depth and stencil.
  QSurfaceFormat coreFormat();

  /// A context and an off-screen surface; made on the GUI thread.
  class Context
  {
  public:
    explicit Context(const QSurfaceFormat& format = coreFormat());
    ~Context();

    bool isValid() const { return m_valid; }
    bool makeCurrent();
    void doneCurrent();
    QOpenGLContext& context() { return *m_context; }
    QOffscreenSurface& surface() { return *m_surface; }
    QOpenGLFunctions_4_1_Core& gl();
    /// Null when the context offers no 4.5 functions.
    QOpenGLFunctions_4_5_Core* gl45();

  private:
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_context;
    bool m_valid = false;
  };

  /// A context made current on the calling thread and a GL driver on it,
  /// set up as a render thread does (initGl, not initialize).
  class Driver
  {
  public:
    explicit Driver(unsigned threadIndex = 0, bool initGl = true);
    ~Driver();

    Context& context() { return m_context; }
    Glimra::RenderDriverGL& driver() { return *m_driver; }
    QOpenGLFunctions_4_1_Core& gl() { return m_context.gl(); }
    /// Destroys the driver now (with the context current).
    void destroy();

  private:
    Context m_context;
    Glimra::GfxDriver m_gfx;
    std::shared_ptr<Glimra::RenderDriverGL> m_driver;
  };

  /// The RGBA bytes of one pixel of the bound read frame buffer.
  std::array<uint8_t, 4> readPixel(QOpenGLFunctions_4_1_Core& gl, int x, int y);

  /// Runs the GUI thread's queues (Qt events and the main-thread executor)
  /// until `condition` holds or 20 s pass.
  bool processUntil(const std::function<bool()>& condition);
}
