// GLTestSupport.cpp - GL contexts for the tests.
#include "gl/GLTestSupport.hpp"

#include <Glimra/gl/RenderDriverGL.hpp>

#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

namespace GlimraGLTest
{
  // Sets up GL contexts and drivers for tests, reads pixels back and pumps queues while a test
  // waits. A Driver makes its Context current before initGl, and again before releasing the driver
  // object. The context stays current after construction, so tests can issue GL calls at once.
  QSurfaceFormat coreFormat()
  {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(4, 1);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setDepthBufferSize(24);
    format.setStencilBufferSize(8);
    return format;
  }

  Context::Context(const QSurfaceFormat& format)
    : m_surface(std::make_unique<QOffscreenSurface>()), m_context(std::make_unique<QOpenGLContext>())
  {
    m_surface->setFormat(format);
    m_surface->create();
    m_context->setFormat(format);
    // The context is created only if the surface is valid; a failure of either shows only in
    // isValid().
    m_valid = m_surface->isValid() && m_context->create();
  }

  Context::~Context()
  {
    // Another context may be current on this thread by now; that one is left current.
    if (QOpenGLContext::currentContext() == m_context.get())
      m_context->doneCurrent();
    m_context.reset();
    m_surface.reset();
  }

  bool Context::makeCurrent() { return m_context->makeCurrent(m_surface.get()); }

  void Context::doneCurrent() { m_context->doneCurrent(); }

  QOpenGLFunctions_4_1_Core& Context::gl()
  {
    auto* functions = m_context->versionFunctions<QOpenGLFunctions_4_1_Core>();
    functions->initializeOpenGLFunctions();
    return *functions;
  }

  QOpenGLFunctions_4_5_Core* Context::gl45()
  {
    auto* functions = m_context->versionFunctions<QOpenGLFunctions_4_5_Core>();
    // Null also when the functions exist but fail to initialise.
    if (functions && !functions->initializeOpenGLFunctions())
      return nullptr;
    return functions;
  }

  Driver::Driver(unsigned threadIndex, bool initGl)
  {
    m_driver = std::static_pointer_cast<Glimra::RenderDriverGL>(
      Glimra::RenderDriver::createInstance(m_gfx, threadIndex, QGuiApplication::primaryScreen(), coreFormat()));
    m_context.makeCurrent();
    if (initGl)
      m_driver->initGl(m_context.gl(), m_context.gl45());
  }

  Driver::~Driver() { destroy(); }

  void Driver::destroy()
  {
    // The destructor calls this too, so after an explicit destroy() the second call does nothing.
    if (m_driver)
    {
      m_context.makeCurrent();
      m_driver.reset();
    }
  }

  std::array<uint8_t, 4> readPixel(QOpenGLFunctions_4_1_Core& gl, int x, int y)
  {
    std::array<uint8_t, 4> pixel = {};
    // This pack alignment stays set on the context after the read.
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    return pixel;
  }

  bool processUntil(const std::function<bool()>& condition)
  {
    QElapsedTimer timer;
    timer.start();
    while (!condition())
    {
      // Checked only between rounds, after the condition: at 20000 ms exactly one more round runs,
      // and a slow handler can overrun the limit.
      if (timer.elapsed() > 20000)
        return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      Temvo::mainThread()->run(0.005, 0.005);
      QThread::yieldCurrentThread();
    }
    return true;
  }
}
