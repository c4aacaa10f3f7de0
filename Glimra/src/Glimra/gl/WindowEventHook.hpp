// Glimra/gl/WindowEventHook.hpp - what an application implements to receive a
// render window's input and window events.
//
// Every operation does nothing (or answers false) unless overridden. The hook
// runs on the GUI thread.
#pragma once

#include <cstdint>

class QByteArray;
class QDropEvent;
class QEvent;
class QExposeEvent;
class QFocusEvent;
class QHideEvent;
class QKeyEvent;
class QMouseEvent;
class QMoveEvent;
class QResizeEvent;
class QShowEvent;
class QWheelEvent;

namespace Torvik
{
  struct PenEvent;
}

namespace Glimra
{
  class Window;

  /// One touch point as the hook receives it.
  struct WindowTouchPoint
  {
    enum State
    {
      STATE_DOWN = 0,
      STATE_MOVED = 1,
      STATE_UP = 2,
    };

    int32_t id = 0;
    int32_t state = STATE_MOVED;
    /// Unused; always 0.
    int32_t reserved = 0;
    /// Screen position.
    float x = 0.0f;
    float y = 0.0f;
    /// The device's own position; -1 when unknown.
    float rawX = -1.0f;
    float rawY = -1.0f;
    uint64_t device = 0;
    /// Seconds; 0 when unknown.
    double time = 0.0;
  };

  class WindowEventHook
  {
  public:
    virtual ~WindowEventHook();

    virtual void exposeEvent(QExposeEvent* event);
    virtual void focusInEvent(QFocusEvent* event);
    virtual void focusOutEvent(QFocusEvent* event);
    virtual void hideEvent(QHideEvent* event);
    virtual void keyPressEvent(QKeyEvent* event);
    virtual void keyReleaseEvent(QKeyEvent* event);
    virtual void mouseDoubleClickEvent(QMouseEvent* event);
    virtual void mouseMoveEvent(QMouseEvent* event);
    virtual void mousePressEvent(QMouseEvent* event);
    virtual void mouseReleaseEvent(QMouseEvent* event);
    virtual void moveEvent(QMoveEvent* event);
    /// Native messages the window does not consume itself; true: handled.
    virtual bool nativeEvent(const QByteArray& eventType, void* message, long* result);
    virtual void resizeEvent(QResizeEvent* event);
    virtual void showEvent(QShowEvent* event);
    virtual void tabletEvent(const Torvik::PenEvent& event);
    /// Once per touch point.
    virtual void touchEvent(const WindowTouchPoint& point);
    virtual void wheelEvent(QWheelEvent* event);
    virtual void dropEvent(QDropEvent* event);
    /// Every event the window gets, first; true: handled.
    virtual bool event(QEvent* event);

    /// The window the hook is attached to, or null.
    Window* window() const { return m_window; }

  private:
    friend class Window;
    Window* m_window = nullptr;
  };
}
