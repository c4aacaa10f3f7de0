// Gestra/touch/RawInputEvdev.hpp - the Linux raw input path: evdev slots and pen tools turned into events.
#pragma once

#include <Gestra/touch/Screen.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace Gestra
{
  /// One kernel input event, as evdev delivers it and evemu writes it.
  struct EvdevEvent
  {
    double time = 0.0;
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
  };

  /// The axes of one event node that the reader uses.
  struct EvdevAxes
  {
    struct Range
    {
      int32_t minimum = 0;
      int32_t maximum = 0;
      bool present = false;
    };
    Range x, y, mtX, mtY, pressure;
    /// Slots of the multi-touch protocol (0 without one).
    int slotCount = 0;
    bool penTool = false;
    bool touchButton = false;
  };

  /// Reads the event lines ("E: sec.usec type code value", type and code
  /// in hexadecimal) of a text in evemu's form; other lines and comments
  /// are skipped. False, with the line, for an event line that does not read.
  bool parseEvemuEvents(const QByteArray& text, std::vector<EvdevEvent>* events, QString* error);
  /// Reads the absolute axes ("A: code min max fuzz flat res") of such a
  /// text; the slot axis gives the slot count.
  EvdevAxes parseEvemuAxes(const QByteArray& text);

  /// The state of one event node: multi-touch slots (protocol B) become
  /// touch events with the tracking id as contact id, the pen and rubber
  /// tools become pen events; a frame ends at each SYN_REPORT. Positions are
  /// normalised to the axes' ranges; every event has source 1. After
  /// SYN_DROPPED events are skipped up to the next SYN_REPORT.
  class EvdevTouchState
  {
  public:
    /// Most slots followed per device; the kernel's own limit is lower.
    static constexpr int maxSlots = 256;

    EvdevTouchState(Screen::NativeTouchHandler& handler, uint64_t device, const EvdevAxes& axes);

    void feed(const EvdevEvent& event);
    /// Ends the contacts that are down (the device went away).
    void removed(double time);

  private:
    struct Slot
    {
      int32_t trackingId = -1;
      int32_t pendingId = -1;
      bool idChanged = false;
      bool down = false;
      int32_t x = 0;
      int32_t y = 0;
      bool moved = false;
      float downX = 0.0f;
      float downY = 0.0f;
      float lastX = 0.0f;
      float lastY = 0.0f;
    };
    void endFrame(double time);
    void sendTouch(int32_t type, int32_t id, float x, float y, double time);
    float normalise(int32_t value, const EvdevAxes::Range& range) const;

    Screen::NativeTouchHandler& m_handler;
    uint64_t m_device;
    EvdevAxes m_axes;
    std::vector<Slot> m_slots;
    int m_slot = 0;
    bool m_dropping = false;
    // Single-touch contact of a device without slots.
    bool m_touch = false;
    bool m_singleDown = false;
    int32_t m_singleX = 0, m_singleY = 0;
    // Pen state.
    bool m_penTool = false;
    bool m_rubberTool = false;
    bool m_barrel = false;
    bool m_penDown = false;
    int32_t m_penX = 0, m_penY = 0, m_pressure = 0;
  };
}
