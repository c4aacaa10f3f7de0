// Torvik/media/KeyEvent.cpp - the kept key event and the key-code table.
#include <Torvik/media/KeyEvent.hpp>

#include <QtGui/QKeyEvent>

namespace Torvik
{
  class KeyEvent::D
  {
  public:
    D(const QKeyEvent& e, Source s)
      : event(e.type(), e.key(), e.modifiers(), e.nativeScanCode(), e.nativeVirtualKey(), e.nativeModifiers(), e.text(),
              e.isAutoRepeat(), static_cast<ushort>(e.count())),
        source(s)
    {
    }
    D(int key, QEvent::Type type, Qt::KeyboardModifiers modifiers, const QString& text, Source s, bool autoRepeat)
      : event(type, key, modifiers, text, autoRepeat, 1), source(s)
    {
    }

    QKeyEvent event;
    Source source;
  };

  KeyEvent::KeyEvent(const QKeyEvent& event, Source source) : m_d(std::make_unique<D>(event, source)) {}

  KeyEvent::KeyEvent(int key, QEvent::Type type, Qt::KeyboardModifiers modifiers, const QString& text, Source source,
                     bool autoRepeat)
    : m_d(std::make_unique<D>(key, type, modifiers, text, source, autoRepeat))
  {
  }

  KeyEvent::~KeyEvent() = default;
  KeyEvent::KeyEvent(KeyEvent&& other) noexcept = default;
  KeyEvent& KeyEvent::operator=(KeyEvent&& other) noexcept = default;

  KeyEvent KeyEvent::createKeyPress(int key, Source source, bool autoRepeat)
  {
    return KeyEvent(key, QEvent::KeyPress, Qt::NoModifier, QString(), source, autoRepeat);
  }

  KeyEvent KeyEvent::createKeyRelease(int key, Source source)
  {
    return KeyEvent(key, QEvent::KeyRelease, Qt::NoModifier, QString(), source, false);
  }

  int KeyEvent::key() const { return m_d->event.key(); }
  QEvent::Type KeyEvent::type() const { return m_d->event.type(); }
  Qt::KeyboardModifiers KeyEvent::modifiers() const { return m_d->event.modifiers(); }
  QString KeyEvent::text() const { return m_d->event.text(); }
  bool KeyEvent::isAutoRepeat() const { return m_d->event.isAutoRepeat(); }
  KeyEvent::Source KeyEvent::source() const { return m_d->source; }
  const QKeyEvent& KeyEvent::qKeyEvent() const { return m_d->event; }
  VirtualKeyCode KeyEvent::virtualKeyCode() const { return convertToVirtualKeyCode(key()); }

  VirtualKeyCode KeyEvent::convertToVirtualKeyCode(int qtKey)
  {
    if ((qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) || (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z))
      return static_cast<VirtualKeyCode>(qtKey);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
      return static_cast<VirtualKeyCode>(VK_F1 + (qtKey - Qt::Key_F1));
    switch (qtKey)
    {
    case Qt::Key_Space:
      return VK_SPACE;
    // The punctuation keys map to the numeric keypad's codes.
    case Qt::Key_Asterisk:
      return VK_MULTIPLY;
    case Qt::Key_Plus:
      return VK_ADD;
    case Qt::Key_Comma:
      return VK_SEPARATOR;
    case Qt::Key_Minus:
      return VK_SUBTRACT;
    case Qt::Key_Period:
      return VK_DECIMAL;
    case Qt::Key_Slash:
      return VK_DIVIDE;
    case Qt::Key_Escape:
      return VK_ESCAPE;
    // Back-tab is Shift+Tab: the key itself is the tab key (0x0A is a
    // reserved value that no receiver understands).
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return VK_TAB;
    case Qt::Key_Backspace:
      return VK_BACK;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return VK_RETURN;
    case Qt::Key_Insert:
      return VK_INSERT;
    case Qt::Key_Delete:
      return VK_DELETE;
    case Qt::Key_Pause:
      return VK_PAUSE;
    // Qt's Print is the print-screen key, whose code is VK_SNAPSHOT; VK_PRINT
    // is the rarely found dedicated print key.
    case Qt::Key_Print:
      return VK_SNAPSHOT;
    case Qt::Key_Clear:
      return VK_CLEAR;
    case Qt::Key_Home:
      return VK_HOME;
    case Qt::Key_End:
      return VK_END;
    case Qt::Key_Left:
      return VK_LEFT;
    case Qt::Key_Up:
      return VK_UP;
    case Qt::Key_Right:
      return VK_RIGHT;
    case Qt::Key_Down:
      return VK_DOWN;
    case Qt::Key_Shift:
      return VK_SHIFT;
    case Qt::Key_Control:
      return VK_CONTROL;
    case Qt::Key_NumLock:
      return VK_NUMLOCK;
    // Qt's Menu is the context-menu key (VK_APPS); VK_MENU would be Alt.
    case Qt::Key_Menu:
      return VK_APPS;
    case Qt::Key_Help:
      return VK_HELP;
    default:
      return VK_NONE;
    }
  }
}
