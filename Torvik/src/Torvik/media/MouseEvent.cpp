// Torvik/media/MouseEvent.cpp - mouse event values and their text form.
#include <Torvik/media/MouseEvent.hpp>

#include <Geomi/Vector2T.hpp>

#include <QtCore/QString>
#include <QtGui/QMouseEvent>
#include <QtGui/QWheelEvent>

namespace Torvik
{
  class MouseEvent::D
  {
  public:
    QEvent::Type type = QEvent::None;
    Geomi::Vector2T<float> location{0.0f, 0.0f};
    Geomi::Vector2T<float> widgetLocation{0.0f, 0.0f};
    Qt::MouseButton button = Qt::NoButton;
    Qt::MouseButtons buttons;
    Qt::KeyboardModifiers modifiers;
    /// The wheel's vertical angle delta; 0 for other events.
    int32_t delta = 0;
    bool synthesized = false;
  };

  MouseEvent::MouseEvent(const QMouseEvent& event) : m_d(std::make_unique<D>())
  {
    m_d->type = event.type();
    m_d->location =
      Geomi::Vector2T<float>(static_cast<float>(event.localPos().x()), static_cast<float>(event.localPos().y()));
    m_d->button = event.button();
    m_d->buttons = event.buttons();
    m_d->modifiers = event.modifiers();
    m_d->synthesized = event.source() != Qt::MouseEventNotSynthesized;
  }

  MouseEvent::MouseEvent(const QWheelEvent& event) : m_d(std::make_unique<D>())
  {
    m_d->type = event.type();
    m_d->location =
      Geomi::Vector2T<float>(static_cast<float>(event.position().x()), static_cast<float>(event.position().y()));
    m_d->button = Qt::NoButton;
    m_d->buttons = event.buttons();
    m_d->modifiers = event.modifiers();
    m_d->delta = event.angleDelta().y();
    m_d->synthesized = event.source() != Qt::MouseEventNotSynthesized;
  }

  MouseEvent::MouseEvent(QEvent::Type type, const Geomi::Vector2T<float>& location, Qt::MouseButton button,
                         Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers, bool synthesized)
    : m_d(std::make_unique<D>())
  {
    m_d->type = type;
    m_d->location = location;
    m_d->button = button;
    m_d->buttons = buttons;
    m_d->modifiers = modifiers;
    m_d->synthesized = synthesized;
  }

  MouseEvent::~MouseEvent() = default;

  MouseEvent::MouseEvent(const MouseEvent& other) : m_d(std::make_unique<D>(*other.m_d)) {}

  MouseEvent& MouseEvent::operator=(const MouseEvent& other)
  {
    if (this != &other)
      m_d = std::make_unique<D>(*other.m_d);
    return *this;
  }

  MouseEvent::MouseEvent(MouseEvent&& other) noexcept = default;
  MouseEvent& MouseEvent::operator=(MouseEvent&& other) noexcept = default;

  QEvent::Type MouseEvent::type() const { return m_d->type; }
  Geomi::Vector2T<float> MouseEvent::location() const { return m_d->location; }
  Geomi::Vector2T<float> MouseEvent::widgetLocation() const { return m_d->widgetLocation; }
  Qt::MouseButton MouseEvent::button() const { return m_d->button; }
  Qt::MouseButtons MouseEvent::buttons() const { return m_d->buttons; }
  Qt::KeyboardModifiers MouseEvent::modifiers() const { return m_d->modifiers; }
  int MouseEvent::delta() const { return m_d->delta; }
  bool MouseEvent::isSynthesized() const { return m_d->synthesized; }

  void MouseEvent::setType(QEvent::Type type) { m_d->type = type; }
  void MouseEvent::setLocation(const Geomi::Vector2T<float>& location) { m_d->location = location; }
  void MouseEvent::setWidgetLocation(const Geomi::Vector2T<float>& location) { m_d->widgetLocation = location; }
  void MouseEvent::setSynthesized(bool synthesized) { m_d->synthesized = synthesized; }

  QString MouseEvent::toString() const
  {
    QString text;
    switch (m_d->type)
    {
    case QEvent::MouseButtonPress:
      text = QStringLiteral("MouseButtonPress");
      break;
    case QEvent::MouseButtonRelease:
      text = QStringLiteral("MouseButtonRelease");
      break;
    case QEvent::MouseButtonDblClick:
      text = QStringLiteral("MouseButtonDblClick");
      break;
    case QEvent::MouseMove:
      text = QStringLiteral("MouseMove");
      break;
    case QEvent::Wheel:
      text = QStringLiteral("Wheel");
      break;
    default:
      text = QStringLiteral("Unknown event [%1]").arg(static_cast<int>(m_d->type));
      break;
    }
    text += QStringLiteral(" location: [%1, %2]")
              .arg(static_cast<double>(m_d->location.x), 0, 'g', -1)
              .arg(static_cast<double>(m_d->location.y), 0, 'g', -1);
    text += QStringLiteral(", button: %1").arg(static_cast<uint>(m_d->button), 0, 16);
    text += QStringLiteral(", buttons: %1").arg(static_cast<uint>(m_d->buttons), 0, 16);
    text += QStringLiteral(", modifiers: %1").arg(static_cast<uint>(m_d->modifiers), 0, 16);
    text += QStringLiteral(", delta: %1").arg(m_d->delta);
    return text;
  }
}
