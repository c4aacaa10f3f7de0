// Glimra/gl/RenderSurface.hpp - what a render thread draws into: an OpenGL
// context with its surface, made current, presented and measured.
#pragma once

#include <Geomi/SizeT.hpp>

#include <QtCore/QObject>
#include <QtGui/QSurfaceFormat>

class QOpenGLContext;
class QThread;

namespace Glimra
{
  class RenderSurface
  {
  public:
    virtual ~RenderSurface();

    virtual bool createOpenGLContext() = 0;
    virtual QOpenGLContext* context() const = 0;
    /// Makes the context current on the calling thread for this surface.
    virtual bool makeCurrent() = 0;
    virtual void doneCurrent() = 0;
    /// Shows the finished frame.
    virtual void present() = 0;
    /// Whether drawing now is worth doing.
    virtual bool isRenderable() const = 0;
    /// In device-independent pixels.
    virtual Geomi::SizeT<int> surfaceSize() const = 0;
    virtual float surfaceDevicePixelRatio() const = 0;
    virtual QSurfaceFormat surfaceFormat() const = 0;
    /// Releases the context from the calling thread (which must own it) and
    /// hands it to `thread`: a context is made current only on its own
    /// thread.
    virtual void setOpenGLThreadAffinity(QThread* thread) = 0;
  };
}

Q_DECLARE_INTERFACE(Glimra::RenderSurface, "RenderSurface")
