// Glimra/gl/OffscreenSurface.cpp - the render surface without a window.
#include <Glimra/gl/OffscreenSurface.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QThread>
#include <QtGui/QOffscreenSurface>
#include <QtGui/QOpenGLContext>

namespace Glimra
{
  // Only the surface is created here; the context stays an empty QOpenGLContext until
  // createOpenGLContext.
  OffscreenSurface::OffscreenSurface(Geomi::SizeT<int> size, const QSurfaceFormat& format)
    : m_size(size),
      m_format(format),
      m_surface(std::make_unique<QOffscreenSurface>()),
      m_context(std::make_unique<QOpenGLContext>())
  {
    m_surface->setFormat(format);
    m_surface->create();
  }

  OffscreenSurface::~OffscreenSurface()
  {
    if (QThread::currentThread() != m_surface->thread())
      Torvik::Trace::fatal("OffscreenSurface::~OffscreenSurface # must be destroyed on the thread that created it "
                           "(the GUI thread); called from a different thread instead");
    if (m_context->thread() != m_surface->thread())
      Torvik::Trace::fatal("OffscreenSurface::~OffscreenSurface # context is still owned by another thread; that "
                           "thread must call setOpenGLThreadAffinity to hand the context back to this (the GUI) "
                           "thread before the surface is destroyed");
    // The context is released and destroyed before the surface, because it may still be current on
    // that surface.
    m_context->doneCurrent();
    m_context.reset();
    m_surface.reset();
  }

  bool OffscreenSurface::createOpenGLContext()
  {
    if (!m_surface->isValid())
      return false;
    // A format set on a QOpenGLContext takes effect at the next create(), so it has to come first.
    m_context->setFormat(m_format);
    return m_context->create();
  }

  QOpenGLContext* OffscreenSurface::context() const { return m_context.get(); }

  bool OffscreenSurface::makeCurrent() { return m_context->makeCurrent(m_surface.get()); }

  void OffscreenSurface::doneCurrent() { m_context->doneCurrent(); }

  void OffscreenSurface::present() {}

  bool OffscreenSurface::isRenderable() const { return true; }

  Geomi::SizeT<int> OffscreenSurface::surfaceSize() const { return m_size; }

  float OffscreenSurface::surfaceDevicePixelRatio() const { return 1.0f; }

  QSurfaceFormat OffscreenSurface::surfaceFormat() const { return m_format; }

  // Must run on the thread that owns the context at that moment: Qt lets an object be pushed to
  // another thread but not pulled from one, and a context must not be current while it moves.
  // After the call, only the new thread can make it current; handing it back before destruction
  // takes the same call from there.
  void OffscreenSurface::setOpenGLThreadAffinity(QThread* thread)
  {
    doneCurrent();
    m_context->moveToThread(thread);
  }
}
