#include <Gestra/touch/RawInputEvdev.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <QtCore/QList>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <limits>

namespace Gestra
{
  bool parseEvemuEvents(const QByteArray& text, std::vector<EvdevEvent>* events, QString* error)
  {
    int lineNumber = 0;
    for (const QByteArray& rawLine : text.split('\n'))
    {
      ++lineNumber;
      QByteArray line = rawLine;
      const int comment = line.indexOf('#');
      if (comment >= 0)
        line.truncate(comment);
      line = line.simplified();
      if (!line.startsWith("E:"))
        continue;
      const QList<QByteArray> fields = line.mid(2).simplified().split(' ');
      bool okTime = false, okType = false, okCode = false, okValue = false;
      EvdevEvent event;
      if (fields.size() == 4)
      {
        event.time = fields[0].toDouble(&okTime);
        const uint type = fields[1].toUInt(&okType, 16);
        const uint code = fields[2].toUInt(&okCode, 16);
        event.value = fields[3].toInt(&okValue, 10);
        okType = okType && type <= 0xFFFF;
        okCode = okCode && code <= 0xFFFF;
        event.type = uint16_t(type);
        event.code = uint16_t(code);
      }
      if (!(okTime && okType && okCode && okValue))
      {
        if (error)
          *error = QStringLiteral("line %1: '%2' is not an event").arg(lineNumber).arg(QString::fromUtf8(rawLine));
        return false;
      }
      events->push_back(event);
    }
    return true;
  }

  EvdevAxes parseEvemuAxes(const QByteArray& text)
  {
    EvdevAxes axes;
    for (const QByteArray& rawLine : text.split('\n'))
    {
      const QByteArray line = rawLine.simplified();
      if (!line.startsWith("A:"))
        continue;
      const QList<QByteArray> f = line.mid(2).simplified().split(' ');
      if (f.size() < 3)
        continue;
      bool ok1 = false, ok2 = false, ok3 = false;
      const uint code = f[0].toUInt(&ok1, 16);
      EvdevAxes::Range range{f[1].toInt(&ok2), f[2].toInt(&ok3), true};
      if (!(ok1 && ok2 && ok3))
        continue;
      switch (code)
      {
      case ABS_X:
        axes.x = range;
        break;
      case ABS_Y:
        axes.y = range;
        break;
      case ABS_PRESSURE:
        axes.pressure = range;
        break;
      case ABS_MT_POSITION_X:
        axes.mtX = range;
        break;
      case ABS_MT_POSITION_Y:
        axes.mtY = range;
        break;
      case ABS_MT_SLOT:
        axes.slotCount = std::clamp(range.maximum + 1, 0, EvdevTouchState::maxSlots);
        break;
      default:
        break;
      }
    }
    return axes;
  }

  namespace
  {
    /// An axis whose maximum is not above its minimum holds no position: a
    /// value on it would normalise to an infinity or NaN. Such an axis is
    /// refused (it counts as absent), with a warning.
    void refuseEmptyRange(EvdevAxes::Range& range, const char* name, uint64_t device)
    {
      if (!range.present || range.maximum > range.minimum)
        return;
      Torvik::Trace::warning("EvdevTouchState::EvdevTouchState # device %llx: axis %s has an empty range (%d to %d) "
                             "and is not used",
                             static_cast<unsigned long long>(device), name, range.minimum, range.maximum);
      range.present = false;
    }
  } // namespace

  EvdevTouchState::EvdevTouchState(Screen::NativeTouchHandler& handler, uint64_t device, const EvdevAxes& axes)
    : m_handler(handler), m_device(device), m_axes(axes)
  {
    refuseEmptyRange(m_axes.mtX, "ABS_MT_POSITION_X", device);
    refuseEmptyRange(m_axes.mtY, "ABS_MT_POSITION_Y", device);
    refuseEmptyRange(m_axes.x, "ABS_X", device);
    refuseEmptyRange(m_axes.y, "ABS_Y", device);
    refuseEmptyRange(m_axes.pressure, "ABS_PRESSURE", device);
    // Without both contact axes the slots, and without both single axes the
    // single contact and the pen, have no position to report.
    if (!m_axes.mtX.present || !m_axes.mtY.present)
      m_axes.slotCount = 0;
    if (!m_axes.x.present || !m_axes.y.present)
    {
      m_axes.touchButton = false;
      m_axes.penTool = false;
    }
    m_slots.resize(size_t(std::clamp(m_axes.slotCount, 0, maxSlots)));
  }

  float EvdevTouchState::normalise(int32_t value, const EvdevAxes::Range& range) const
  {
    return float((double(value) - double(range.minimum)) / (double(range.maximum) - double(range.minimum)));
  }

  void EvdevTouchState::sendTouch(int32_t type, int32_t id, float x, float y, double time)
  {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Torvik::TouchEvent event;
    event.id = id;
    event.type = type;
    event.source = 1;
    event.location = Geomi::Vector2T<float>(nan, nan);
    event.rawLocation = Geomi::Vector2T<float>(x, y);
    event.device = m_device;
    event.time = time;
    m_handler.touchEvent(event);
  }

  void EvdevTouchState::feed(const EvdevEvent& event)
  {
    if (m_dropping)
    {
      if (event.type == EV_SYN && event.code == SYN_REPORT)
        m_dropping = false;
      return;
    }
    switch (event.type)
    {
    case EV_SYN:
      if (event.code == SYN_REPORT)
        endFrame(event.time);
      else if (event.code == SYN_DROPPED)
        m_dropping = true;
      break;
    case EV_KEY:
      switch (event.code)
      {
      case BTN_TOUCH:
        m_touch = event.value != 0;
        break;
      case BTN_TOOL_PEN:
        m_penTool = event.value != 0;
        break;
      case BTN_TOOL_RUBBER:
        m_rubberTool = event.value != 0;
        break;
      case BTN_STYLUS:
        m_barrel = event.value != 0;
        break;
      default:
        break;
      }
      break;
    case EV_ABS:
      switch (event.code)
      {
      case ABS_MT_SLOT:
        m_slot = event.value;
        break;
      case ABS_MT_TRACKING_ID:
      case ABS_MT_POSITION_X:
      case ABS_MT_POSITION_Y:
        // A slot outside the device's range has nowhere to go.
        if (m_slot >= 0 && size_t(m_slot) < m_slots.size())
        {
          Slot& slot = m_slots[size_t(m_slot)];
          if (event.code == ABS_MT_TRACKING_ID)
          {
            slot.pendingId = event.value;
            slot.idChanged = true;
          }
          else
          {
            (event.code == ABS_MT_POSITION_X ? slot.x : slot.y) = event.value;
            slot.moved = true;
          }
        }
        break;
      case ABS_X:
        m_penX = m_singleX = event.value;
        break;
      case ABS_Y:
        m_penY = m_singleY = event.value;
        break;
      case ABS_PRESSURE:
        m_pressure = event.value;
        break;
      default:
        break;
      }
      break;
    default:
      break;
    }
  }

  void EvdevTouchState::endFrame(double time)
  {
    for (Slot& slot : m_slots)
    {
      const float x = normalise(slot.x, m_axes.mtX);
      const float y = normalise(slot.y, m_axes.mtY);
      if (slot.idChanged)
      {
        // A slot whose tracking id changed ends its old contact first.
        if (slot.down)
          sendTouch(Torvik::TouchEvent::TOUCH_END, slot.trackingId, slot.lastX, slot.lastY, time);
        slot.down = false;
        slot.trackingId = slot.pendingId;
        if (slot.trackingId >= 0)
        {
          slot.down = true;
          slot.lastX = x;
          slot.lastY = y;
          sendTouch(Torvik::TouchEvent::TOUCH_BEGIN, slot.trackingId, x, y, time);
        }
      }
      else if (slot.down && slot.moved)
      {
        slot.lastX = x;
        slot.lastY = y;
        sendTouch(Torvik::TouchEvent::TOUCH_UPDATE, slot.trackingId, x, y, time);
      }
      slot.idChanged = false;
      slot.moved = false;
    }

    const bool penDevice = m_axes.penTool;
    if (m_slots.empty() && !penDevice && m_axes.touchButton)
    {
      const float x = normalise(m_singleX, m_axes.x);
      const float y = normalise(m_singleY, m_axes.y);
      if (m_touch)
        sendTouch(m_singleDown ? Torvik::TouchEvent::TOUCH_UPDATE : Torvik::TouchEvent::TOUCH_BEGIN, 1, x, y, time);
      else if (m_singleDown)
        sendTouch(Torvik::TouchEvent::TOUCH_END, 1, x, y, time);
      m_singleDown = m_touch;
    }

    if (penDevice)
    {
      const bool inRange = m_penTool || m_rubberTool;
      const bool down = inRange && m_touch;
      int32_t type = -1;
      if (down && !m_penDown)
        type = Torvik::PenEvent::TYPE_DOWN;
      else if (down)
        type = Torvik::PenEvent::TYPE_UPDATE;
      else if (m_penDown)
        type = Torvik::PenEvent::TYPE_UP;
      m_penDown = down;
      if (type >= 0)
      {
        unsigned flags = Torvik::PenEvent::FLAG_RAW_LOCATION;
        if (m_axes.pressure.present)
          flags |= Torvik::PenEvent::FLAG_PRESSURE_VALID;
        if (m_barrel)
          flags |= Torvik::PenEvent::FLAG_BARREL_BUTTON;
        if (m_rubberTool)
          flags |= Torvik::PenEvent::FLAG_INVERTED | (down ? Torvik::PenEvent::FLAG_ERASER : 0u);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        Torvik::PenEvent event;
        event.location = Geomi::Vector2T<float>(nan, nan);
        event.rawLocation = Geomi::Vector2T<float>(normalise(m_penX, m_axes.x), normalise(m_penY, m_axes.y));
        event.type = type;
        event.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(flags);
        event.source = 1;
        event.id = 1;
        event.pressure = m_axes.pressure.present && down ? normalise(m_pressure, m_axes.pressure) : 0.0f;
        event.device = m_device;
        event.time = time;
        m_handler.penEvent(event);
      }
    }
  }

  void EvdevTouchState::removed(double time)
  {
    for (Slot& slot : m_slots)
    {
      if (slot.down)
        sendTouch(Torvik::TouchEvent::TOUCH_END, slot.trackingId, slot.lastX, slot.lastY, time);
      slot = Slot();
    }
    if (m_singleDown)
      sendTouch(Torvik::TouchEvent::TOUCH_END, 1, normalise(m_singleX, m_axes.x), normalise(m_singleY, m_axes.y), time);
    m_singleDown = false;
    if (m_penDown)
    {
      const float nan = std::numeric_limits<float>::quiet_NaN();
      Torvik::PenEvent event;
      event.location = Geomi::Vector2T<float>(nan, nan);
      event.rawLocation = Geomi::Vector2T<float>(normalise(m_penX, m_axes.x), normalise(m_penY, m_axes.y));
      event.type = Torvik::PenEvent::TYPE_UP;
      event.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(unsigned(Torvik::PenEvent::FLAG_RAW_LOCATION));
      event.source = 1;
      event.id = 1;
      event.device = m_device;
      event.time = time;
      m_handler.penEvent(event);
    }
    m_penDown = false;
  }
}
