// Glimra/gl/WindowEventHook.cpp - the do-nothing defaults of a window's hook.
#include <Glimra/gl/WindowEventHook.hpp>

namespace Glimra
{
  // Supplies empty bodies for a window's event callbacks, so that an application overrides just
  // the ones it needs and Window can call each of them on an attached hook.
  WindowEventHook::~WindowEventHook() = default;

  void WindowEventHook::exposeEvent(QExposeEvent*) {}
  void WindowEventHook::focusInEvent(QFocusEvent*) {}
  void WindowEventHook::focusOutEvent(QFocusEvent*) {}
  void WindowEventHook::hideEvent(QHideEvent*) {}
  void WindowEventHook::keyPressEvent(QKeyEvent*) {}
  void WindowEventHook::keyReleaseEvent(QKeyEvent*) {}
  void WindowEventHook::mouseDoubleClickEvent(QMouseEvent*) {}
  void WindowEventHook::mouseMoveEvent(QMouseEvent*) {}
  void WindowEventHook::mousePressEvent(QMouseEvent*) {}
  void WindowEventHook::mouseReleaseEvent(QMouseEvent*) {}
  void WindowEventHook::moveEvent(QMoveEvent*) {}

  // Window::nativeEvent returns this answer to Qt, so false leaves the message to Qt.
  bool WindowEventHook::nativeEvent(const QByteArray&, void*, long*) { return false; }

  void WindowEventHook::resizeEvent(QResizeEvent*) {}
  void WindowEventHook::showEvent(QShowEvent*) {}
  void WindowEventHook::tabletEvent(const Torvik::PenEvent&) {}
  void WindowEventHook::touchEvent(const WindowTouchPoint&) {}
  void WindowEventHook::wheelEvent(QWheelEvent*) {}
  void WindowEventHook::dropEvent(QDropEvent*) {}

  // False lets Window::event go on to QWindow::event, which calls the typed handlers.
  bool WindowEventHook::event(QEvent*) { return false; }
}
