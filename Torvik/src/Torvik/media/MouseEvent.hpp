// Torvik/media/MouseEvent.hpp - a mouse button, move or wheel event as a value.
#pragma once

#include <QtCore/QEvent>

#include <memory>

class QMouseEvent;
class QString;
class QWheelEvent;

namespace Geomi
{
  template <typename T>
  class Vector2T;
}

namespace Torvik
{
  /// A copyable mouse event: type, location, a second location kept for the
  /// caller, buttons, modifiers, wheel delta and whether the platform made
  /// it up from other input.
  class MouseEvent
  {
  public:
    explicit MouseEvent(const QMouseEvent& event);
    /// Button NoButton; the delta is the vertical angle delta.
    explicit MouseEvent(const QWheelEvent& event);
    MouseEvent(QEvent::Type type, const Geomi::Vector2T<float>& location, Qt::MouseButton button,
               Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers, bool synthesized);
    virtual ~MouseEvent();
    MouseEvent(const MouseEvent& other);
    MouseEvent& operator=(const MouseEvent& other);
    MouseEvent(MouseEvent&& other) noexcept;
    MouseEvent& operator=(MouseEvent&& other) noexcept;

    QEvent::Type type() const;
    Geomi::Vector2T<float> location() const;
    Geomi::Vector2T<float> widgetLocation() const;
    Qt::MouseButton button() const;
    Qt::MouseButtons buttons() const;
    Qt::KeyboardModifiers modifiers() const;
    int delta() const;
    bool isSynthesized() const;

    void setType(QEvent::Type type);
    void setLocation(const Geomi::Vector2T<float>& location);
    void setWidgetLocation(const Geomi::Vector2T<float>& location);
    void setSynthesized(bool synthesized);

    /// One line: the type's name, " location: [x, y]", the button, buttons
    /// and modifiers in hexadecimal and the delta.
    QString toString() const;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
