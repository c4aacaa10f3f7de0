// Glimra/gl/Window.cpp - the on-screen render surface.
#include <Glimra/gl/NativeContext.hpp>
#include <Glimra/gl/Window.hpp>
#include <Glimra/gl/WindowEventHook.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/media/PenEvent.hpp>

#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtGui/QOpenGLContext>
#include <QtGui/QTabletEvent>
#include <QtGui/QTouchEvent>

#include <algorithm>
#include <stdexcept>

namespace Glimra
{
  // Joins a QWindow to an OpenGL context of its own and passes the window's events to an attached
  // WindowEventHook. The context object exists from construction, but createOpenGLContext() has to
  // run before it can be made current; it adopts a native context if one was set and otherwise
  // creates one. Qt calls event() first, and QWindow::event then leads to the typed handlers,
  // which forward to the hook or do nothing without one. The window and its hook point at each
  // other, and setEventHook() keeps both ends in step.
  Window::Window(QScreen* screen) : QWindow(screen), m_context(std::make_unique<QOpenGLContext>())
  {
    setSurfaceType(QSurface::OpenGLSurface);
    m_context->setScreen(screen);
  }

  Window::~Window()
  {
    // Clears the hook's back pointer, so a hook that outlives the window gets null from window().
    setEventHook(nullptr);
    m_context.reset();
  }

  bool Window::createOpenGLContext()
  {
    m_context->setFormat(format());
    if (!m_nativeContext)
      return m_context->create();
    if (adoptNativeContext(*m_context, m_nativeContext, reinterpret_cast<void*>(m_nativeWindow)))
      return true;
    Torvik::Trace::error("Window::createOpenGLContext # failed to adopt native OpenGL context %p, falling back to "
                         "default context creation (GPU affinity is lost)",
                         m_nativeContext);
    // Clearing the handle lets create() make a context of its own. With the native fields reset,
    // hasNativeOpenGLContext() answers false from here on.
    m_context->setNativeHandle(QVariant());
    m_nativeContext = nullptr;
    m_nativeWindow = 0;
    return m_context->create();
  }

  QOpenGLContext* Window::context() const { return m_context.get(); }

  bool Window::makeCurrent()
  {
    const bool current = m_context->makeCurrent(this);
    if (!current)
      Torvik::Trace::error("Window::makeCurrent # failed to make OpenGL context current (context is valid: %d)",
                           m_context->isValid() ? 1 : 0);
    return current;
  }

  void Window::doneCurrent() { m_context->doneCurrent(); }

  // Goes through the virtual swapBuffers(), so an override of that applies here too.
  void Window::present() { swapBuffers(); }

  void Window::swapBuffers() { m_context->swapBuffers(this); }

  bool Window::isRenderable() const
  {
    return isExposed() && !(windowStates() & Qt::WindowMinimized) && visibility() != QWindow::Minimized;
  }

  Geomi::SizeT<int> Window::surfaceSize() const { return Geomi::SizeT<int>(width(), height()); }

  float Window::surfaceDevicePixelRatio() const { return float(devicePixelRatio()); }

  QSurfaceFormat Window::surfaceFormat() const { return format(); }

  void Window::setOpenGLThreadAffinity(QThread* thread)
  {
    // A context must not be current when it changes threads, and Qt lets only the thread an object
    // lives in push it to another. Call this from the context's present thread.
    doneCurrent();
    m_context->moveToThread(thread);
  }

  void Window::setNativeOpenGLContext(void* context)
  {
    m_nativeContext = context;
    m_nativeWindow = context ? winId() : 0;
  }

  bool Window::hasNativeOpenGLContext() const { return m_nativeContext != nullptr; }

  void Window::setEventHook(WindowEventHook* hook)
  {
    // The old hook is detached before the new one is attached, so setting the same hook again
    // leaves it attached.
    if (m_eventHook)
      m_eventHook->m_window = nullptr;
    m_eventHook = hook;
    if (m_eventHook)
      m_eventHook->m_window = this;
  }

  WindowEventHook* Window::eventHook() const { return m_eventHook; }

  void Window::setKeyboardFocusOnClick(bool enabled) { m_keyboardFocusOnClick = enabled; }

  void Window::setFrame(quint64 frame) { m_frame = frame; }

  quint64 Window::frame() const { return m_frame; }

  void Window::setIgnoreWindowStateChanges(quint64 frames)
  {
    // At frame 10 a request for 5 frames gives 15, so changes are ignored in frames 10 to 14. A
    // request for 2 at frame 11 gives 13, and max keeps 15.
    m_ignoreStateChangesUntil = std::max(m_ignoreStateChangesUntil, m_frame + frames);
  }

  bool Window::ignoreWindowStateChanges() const { return m_frame < m_ignoreStateChangesUntil; }

  Window::QWindowLock Window::lock() { return QWindowLock(*this, Torvik::Guard(m_lock)); }

  std::optional<Window::QWindowLock> Window::tryLock()
  {
    if (!m_lock.tryLock())
      return std::nullopt;
    // The mutex is already held after tryLock(), so the guard adopts it instead of locking again.
    return QWindowLock(*this, Torvik::Guard(m_lock, Torvik::Guard::AdoptLock{}));
  }

  bool Window::event(QEvent* event)
  {
    switch (event->type())
    {
    case QEvent::Close:
      emit closed();
      break;
    case QEvent::DragEnter:
      // Qt sends no drop after a drag enter that was refused, so it is accepted even without a
      // hook.
      event->accept();
      break;
    case QEvent::Drop:
      if (m_eventHook)
        m_eventHook->dropEvent(static_cast<QDropEvent*>(event));
      break;
    default:
      break;
    }
    // A true answer ends the handling: QWindow::event is not called and the typed handlers below
    // do not run for this event. closed() and the hook's dropEvent() have already been called by
    // then.
    if (m_eventHook && m_eventHook->event(event))
      return true;
    return QWindow::event(event);
  }

  void Window::exposeEvent(QExposeEvent* event)
  {
    if (m_eventHook)
      m_eventHook->exposeEvent(event);
  }

  void Window::focusInEvent(QFocusEvent* event)
  {
    if (m_eventHook)
      m_eventHook->focusInEvent(event);
  }

  void Window::focusOutEvent(QFocusEvent* event)
  {
    if (m_eventHook)
      m_eventHook->focusOutEvent(event);
  }

  void Window::hideEvent(QHideEvent* event)
  {
    if (m_eventHook)
      m_eventHook->hideEvent(event);
  }

  void Window::keyPressEvent(QKeyEvent* event)
  {
    if (m_eventHook)
      m_eventHook->keyPressEvent(event);
  }

  void Window::keyReleaseEvent(QKeyEvent* event)
  {
    if (m_eventHook)
      m_eventHook->keyReleaseEvent(event);
  }

  void Window::mouseDoubleClickEvent(QMouseEvent* event)
  {
    if (m_eventHook)
      m_eventHook->mouseDoubleClickEvent(event);
  }

  void Window::mouseMoveEvent(QMouseEvent* event)
  {
    if (m_eventHook)
      m_eventHook->mouseMoveEvent(event);
  }

  void Window::mousePressEvent(QMouseEvent* event)
  {
    // Activation is requested before forwarding, and the press still reaches the hook, so the
    // click that activates the window also acts in it.
    if (m_keyboardFocusOnClick && !isActive())
      requestActivate();
    if (m_eventHook)
      m_eventHook->mousePressEvent(event);
  }

  void Window::mouseReleaseEvent(QMouseEvent* event)
  {
    if (m_eventHook)
      m_eventHook->mouseReleaseEvent(event);
  }

  void Window::moveEvent(QMoveEvent* event)
  {
    if (m_eventHook)
      m_eventHook->moveEvent(event);
  }

  bool Window::nativeEvent(const QByteArray& eventType, void* message, long* result)
  {
    // The other platform's pointer messages are not sent here; every native
    // event is the hook's.
    return m_eventHook && m_eventHook->nativeEvent(eventType, message, result);
  }

  void Window::resizeEvent(QResizeEvent* event)
  {
    if (m_eventHook)
      m_eventHook->resizeEvent(event);
  }

  void Window::showEvent(QShowEvent* event)
  {
    if (m_eventHook)
      m_eventHook->showEvent(event);
  }

  void Window::tabletEvent(QTabletEvent* event)
  {
    if (!m_eventHook)
      return;
    // Qt does not support exceptions leaving an event handler, so the one from the PenEvent
    // conversion is caught here.
    try
    {
      m_eventHook->tabletEvent(Torvik::PenEvent(*event));
    }
    catch (const std::runtime_error& error)
    {
      // A tablet event of another kind (proximity) has no pen record.
      Torvik::Trace::debug("Window::tabletEvent # %s", error.what());
    }
  }

  void Window::touchEvent(QTouchEvent* event)
  {
    if (!m_eventHook)
      return;
    for (const QTouchEvent::TouchPoint& point : event->touchPoints())
    {
      WindowTouchPoint touch;
      touch.id = point.id();
      switch (point.state())
      {
      case Qt::TouchPointPressed:
        touch.state = WindowTouchPoint::STATE_DOWN;
        break;
      case Qt::TouchPointReleased:
        touch.state = WindowTouchPoint::STATE_UP;
        break;
      // Points that are held still also end up here, so the hook hears of them as moved whenever
      // another point changes.
      default:
        touch.state = WindowTouchPoint::STATE_MOVED;
        break;
      }
      touch.x = float(point.screenPos().x());
      touch.y = float(point.screenPos().y());
      m_eventHook->touchEvent(touch);
    }
  }

  void Window::wheelEvent(QWheelEvent* event)
  {
    if (m_eventHook)
      m_eventHook->wheelEvent(event);
  }
}
