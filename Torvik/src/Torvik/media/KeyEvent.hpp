// Torvik/media/KeyEvent.hpp - a key press or release kept beyond Qt's event.
#pragma once

#include <Torvik/media/VirtualKeyCode.hpp>

#include <QtCore/QEvent>
#include <QtCore/QString>

#include <memory>

class QKeyEvent;

namespace Torvik
{
  /// A key event that owns a deep copy of its Qt event, so it can be kept
  /// and passed around. It can be moved (the moved-from event holds nothing
  /// and may only be destroyed or assigned to) but not copied.
  class KeyEvent
  {
  public:
    /// Where the event came from; stored and returned, never interpreted.
    enum Source
    {
      SOURCE_UNKNOWN = 0,
      SOURCE_KEYBOARD = 1,
      SOURCE_VIRTUAL_KEYBOARD = 2,
      SOURCE_REMOTE = 3,
    };

    /// Copies type, key, modifiers, native scan code, native virtual key,
    /// native modifiers, text, auto-repeat and repeat count.
    KeyEvent(const QKeyEvent& event, Source source);
    /// A new event with a repeat count of 1.
    KeyEvent(int key, QEvent::Type type, Qt::KeyboardModifiers modifiers, const QString& text, Source source,
             bool autoRepeat);
    virtual ~KeyEvent();
    KeyEvent(KeyEvent&& other) noexcept;
    KeyEvent& operator=(KeyEvent&& other) noexcept;
    KeyEvent(const KeyEvent&) = delete;
    KeyEvent& operator=(const KeyEvent&) = delete;

    /// A key press without modifiers or text.
    static KeyEvent createKeyPress(int key, Source source, bool autoRepeat);
    /// A key release without modifiers, text or auto-repeat.
    static KeyEvent createKeyRelease(int key, Source source);

    int key() const;
    QEvent::Type type() const;
    Qt::KeyboardModifiers modifiers() const;
    QString text() const;
    bool isAutoRepeat() const;
    Source source() const;
    const QKeyEvent& qKeyEvent() const;
    VirtualKeyCode virtualKeyCode() const;

    /// The virtual-key code of a Qt key; VK_NONE for a key without one.
    static VirtualKeyCode convertToVirtualKeyCode(int qtKey);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
