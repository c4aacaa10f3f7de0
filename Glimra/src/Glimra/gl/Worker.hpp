// Glimra/gl/Worker.hpp - the GL worker thread of a render driver.
//
// The worker runs what is queued on the driver's worker executor (texture
// uploads, the upload pool's trim, the driver's last clean-up) on a context
// of its own that shares objects with the render context. It is made on the
// GUI thread with the driver (its off-screen surface must be made there) and
// started by the driver's initGl once the shared context exists.
#pragma once

#include <Torvik/thread/Thread.hpp>

#include <atomic>
#include <memory>

class QOffscreenSurface;
class QOpenGLContext;
class QScreen;
class QSurfaceFormat;

namespace Async
{
  class ManualExecutor;
}

namespace Glimra
{
  class Worker : public Torvik::Thread
  {
  public:
    /// Named "GL worker #<threadIndex>"; the surface is made at once, the
    /// context (not made yet) is moved to the worker's thread.
    Worker(unsigned threadIndex, QScreen* screen, const QSurfaceFormat& format, Async::ManualExecutor& executor);
    /// Stops the thread (clears the running flag, wakes it and joins it),
    /// then destroys the context and the surface.
    ~Worker() override;

    QOffscreenSurface& surface() const { return *m_surface; }
    QOpenGLContext& context() const { return *m_context; }

    /// Makes the loop end after the functions it is running now; called from
    /// the worker's own last function, so nothing queued after it runs.
    void stopAfterThisBatch() { m_running = false; }

    void childLoop() override;

  private:
    std::unique_ptr<QOffscreenSurface> m_surface;
    std::unique_ptr<QOpenGLContext> m_context;
    Async::ManualExecutor* m_executor;
    std::atomic<bool> m_running{true};
  };
}
