// Glimra/gl/OffscreenSurface.hpp - a render surface without a window, for
// rendering that is never shown.
#pragma once

#include <Glimra/gl/RenderSurface.hpp>

#include <memory>

class QOffscreenSurface;

namespace Glimra
{
  class OffscreenSurface : public RenderSurface
  {
  public:
    /// Makes and creates the surface (on the default screen) and the context;
    /// runs on the GUI thread.
    OffscreenSurface(Geomi::SizeT<int> size, const QSurfaceFormat& format);
    /// Ends the process when called off the GUI thread or while another
    /// thread still owns the context: both break the caller's contract.
    ~OffscreenSurface() override;
    OffscreenSurface(const OffscreenSurface&) = delete;
    OffscreenSurface& operator=(const OffscreenSurface&) = delete;

    bool createOpenGLContext() override;
    QOpenGLContext* context() const override;
    bool makeCurrent() override;
    void doneCurrent() override;
    /// Nothing to show.
    void present() override;
    /// Always true.
    bool isRenderable() const override;
    /// The size given at construction.
    Geomi::SizeT<int> surfaceSize() const override;
    /// Always 1.
    float surfaceDevicePixelRatio() const override;
    /// The format given at construction (not the context's actual one).
    QSurfaceFormat surfaceFormat() const override;
    void setOpenGLThreadAffinity(QThread* thread) override;

  private:
    Geomi::SizeT<int> m_size;
    QSurfaceFormat m_format;
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_context;
  };
}
