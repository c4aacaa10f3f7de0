// Glimra/gl/Window.hpp - the on-screen render surface: a QWindow with its own
// OpenGL context that forwards its input to an application's hook.
//
// Linux layer: pen and touch input arrive as Qt tablet and touch events and
// are forwarded as such; native events (xcb) all go to the hook. A native
// context to adopt is a GLXContext with its X window.
#pragma once

#include <Glimra/gl/RenderSurface.hpp>

#include <Torvik/sync/Guard.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtGui/QWindow>

#include <cstdint>
#include <memory>
#include <optional>

class QOpenGLContext;

namespace Glimra
{
  class WindowEventHook;

  class Window : public QWindow, public RenderSurface
  {
    Q_OBJECT
    Q_INTERFACES(Glimra::RenderSurface)

  public:
    /// Holds the window's mutex until destroyed.
    class QWindowLock
    {
    public:
      QWindowLock(Window& window, Torvik::Guard guard) : m_window(&window), m_guard(std::move(guard)) {}
      QWindowLock(QWindowLock&&) noexcept = default;
      QWindowLock& operator=(QWindowLock&&) noexcept = default;
      Window& window() const { return *m_window; }

    private:
      Window* m_window;
      Torvik::Guard m_guard;
    };

    /// An OpenGL surface on `screen` with a context (not created yet).
    explicit Window(QScreen* screen);
    /// Deletes the context: its owner thread must have released it or handed
    /// it back before.
    ~Window() override;

    bool createOpenGLContext() override;
    QOpenGLContext* context() const override;
    bool makeCurrent() override;
    void doneCurrent() override;
    /// swapBuffers().
    void present() override;
    /// Exposed, and neither minimised in state nor in visibility.
    bool isRenderable() const override;
    Geomi::SizeT<int> surfaceSize() const override;
    float surfaceDevicePixelRatio() const override;
    QSurfaceFormat surfaceFormat() const override;
    void setOpenGLThreadAffinity(QThread* thread) override;

    virtual void swapBuffers();

    /// A context to adopt instead of making one (a GLXContext made for the
    /// window's GPU); set before createOpenGLContext.
    void setNativeOpenGLContext(void* context);
    bool hasNativeOpenGLContext() const;

    /// The hook is not owned; null removes it.
    virtual void setEventHook(WindowEventHook* hook);
    WindowEventHook* eventHook() const;

    /// A press on an inactive window asks for activation first.
    void setKeyboardFocusOnClick(bool enabled);

    /// The application's frame counter for this window.
    void setFrame(quint64 frame);
    quint64 frame() const;
    /// Window-state changes within the next `frames` frames are the
    /// application's own; never shortens an earlier request.
    void setIgnoreWindowStateChanges(quint64 frames);
    /// True until the frame counter reaches the last requested frame (a new
    /// window: frame 1).
    bool ignoreWindowStateChanges() const;

    /// For the application's threads that use the window concurrently.
    QWindowLock lock();
    std::optional<QWindowLock> tryLock();

    QObject* asQObject() { return this; }

  signals:
    /// A close event reached the window.
    void closed();

  protected:
    bool event(QEvent* event) override;
    void exposeEvent(QExposeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void tabletEvent(QTabletEvent* event) override;
    void touchEvent(QTouchEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    std::unique_ptr<QOpenGLContext> m_context;
    WindowEventHook* m_eventHook = nullptr;
    bool m_keyboardFocusOnClick = false;
    quint64 m_frame = 0;
    quint64 m_ignoreStateChangesUntil = 1;
    Torvik::Mutex m_lock{true};
    void* m_nativeContext = nullptr;
    WId m_nativeWindow = 0;
  };
}
