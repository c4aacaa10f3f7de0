/*
 * Turns HID reports, already split into data index and value pairs, into touch and pen events for
 * the handler. A device must first be described, which builds tables that lead from a data index
 * to its usage, link collection and logical range. Each report then fills one contact per link
 * collection, and comparing its touch state with the device's alive maps decides between a begin,
 * an update and an end. Those maps and the count of contacts still to come last from report to
 * report, so the reports of a device must be processed in order. Removing a device ends what is
 * still alive and forgets its tables.
 */
#include <Gestra/touch/RawInputHid.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/media/PenEvent.hpp>
#include <Torvik/media/TouchEvent.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Gestra
{
  namespace
  {
    constexpr uint16_t rihPageGeneric = 0x01;
    constexpr uint16_t rihPageDigitizer = 0x0D;

    // Maps the logical range to 0 to 1: with limits 0 and 4095, a value of 1024 gives about 0.25.
    // Working in double keeps the subtraction of 32-bit limits from overflowing. Values outside
    // the limits are not clamped.
    float rihNormalise(uint32_t value, int32_t logicalMin, int32_t logicalMax)
    {
      return float((double(value) - double(logicalMin)) / (double(logicalMax) - double(logicalMin)));
    }

    bool rihIsPenUsage(uint16_t usage) { return usage == 0x20 || usage == 0x02 || usage == 0x03; }

    const char* rihTouchTypeName(int32_t type)
    {
      switch (type)
      {
      case Torvik::TouchEvent::TOUCH_BEGIN:
        return "TOUCH_BEGIN";
      case Torvik::TouchEvent::TOUCH_UPDATE:
        return "TOUCH_UPDATE";
      default:
        return "TOUCH_END";
      }
    }

    const char* rihPenTypeName(int32_t type)
    {
      switch (type)
      {
      case Torvik::PenEvent::TYPE_DOWN:
        return "TYPE_DOWN";
      case Torvik::PenEvent::TYPE_UP:
        return "TYPE_UP";
      case Torvik::PenEvent::TYPE_UPDATE:
        return "TYPE_UPDATE";
      default:
        return "TYPE_NONE";
      }
    }
  }

  // NaN marks a coordinate the report has not given, which 0 could not do because it is a valid
  // edge position. processHidReport tests for it before it lets a contact count as down.
  RawInputHid::Contact::Contact()
    : x(std::numeric_limits<float>::quiet_NaN()), y(std::numeric_limits<float>::quiet_NaN())
  {
  }

  RawInputHid::RawInputHid(Screen::NativeTouchHandler& handler) : m_handler(handler) {}

  RawInputHid::HidInfo* RawInputHid::findInfo(uint64_t device)
  {
    auto it = m_devices.find(device);
    return it == m_devices.end() ? nullptr : &it->second;
  }

  // A device that is already known keeps its first tables and its alive contacts, and the new
  // description is ignored. Null means the device was refused, in which case nothing is stored.
  RawInputHid::HidInfo* RawInputHid::describe(uint64_t device, const HidDescription& description)
  {
    if (HidInfo* known = findInfo(device))
      return known;
    HidInfo info;
    info.hDevice = device;
    info.linkNodes = description.linkNodes;
    const size_t nodeCount = info.linkNodes.size();
    info.xCaps.resize(nodeCount);
    info.yCaps.resize(nodeCount);
    // Value and button capabilities both name a link collection and a data
    // index: a device-given collection outside the link nodes would address
    // no contact slot (the device is refused), and a range fills no slot.
    bool refused = false;
    // Null has two meanings here, so callers test refused first and then skip the range. The
    // pointer is good only until the next call, because growing the table may move its entries.
    const auto slotFor = [&](const auto& caps) -> Caps* {
      if (caps.linkCollection >= nodeCount)
      {
        Torvik::Trace::error("RawInputHandler # Invalid link collection node index %d", int(caps.linkCollection));
        refused = true;
        return nullptr;
      }
      if (caps.isRange)
        return nullptr;
      if (info.capsByDataIndex.size() <= caps.dataIndex)
        info.capsByDataIndex.resize(size_t(caps.dataIndex) + 1);
      return &info.capsByDataIndex[caps.dataIndex];
    };
    for (const HidValueCaps& caps : description.valueCaps)
    {
      Caps* entry = slotFor(caps);
      if (refused)
        return nullptr;
      if (!entry)
        continue;
      *entry = Caps{caps.usagePage, caps.usage, caps.linkCollection, caps.logicalMin, caps.logicalMax};
      // The limits are also kept per collection, for the second position lookup in
      // processHidReport, which finds a value without going through capsByDataIndex.
      if (caps.usagePage == rihPageGeneric && caps.usage == 0x30)
        info.xCaps[caps.linkCollection] = *entry;
      else if (caps.usagePage == rihPageGeneric && caps.usage == 0x31)
        info.yCaps[caps.linkCollection] = *entry;
      // Ranges never get this far, so usageValue compares single usages only.
      info.valueCaps.push_back(caps);
    }
    for (const HidButtonCaps& caps : description.buttonCaps)
    {
      Caps* entry = slotFor(caps);
      if (refused)
        return nullptr;
      if (!entry)
        continue;
      // Sets the usage and collection but leaves the logical limits as they are, since the button
      // capability's limits are not used.
      entry->usagePage = caps.usagePage;
      entry->usage = caps.usage;
      entry->linkCollection = caps.linkCollection;
    }
    // The link usage decides whether a collection is a finger or a pen, so a node without one
    // takes what fillLinkUsage finds starting from its next sibling. A sibling index of 0 counts
    // as none.
    for (HidLinkCollectionNode& node : info.linkNodes)
    {
      if (node.linkUsage == 0 && node.nextSibling != 0)
        node.linkUsage = fillLinkUsage(info.linkNodes, node.nextSibling);
    }
    // The pointer leads into m_devices and must not be used after handleDeviceRemoval has erased
    // the entry.
    return &m_devices.insert_or_assign(device, std::move(info)).first->second;
  }

  // Searches by usage through valueCaps instead of by data index. This still finds a value whose
  // entry in capsByDataIndex was overwritten by a later capability with the same data index. Gives
  // nullopt if the report carries no such value.
  std::optional<uint32_t> RawInputHid::usageValue(const HidInfo& info, const std::vector<HidDatum>& data, uint16_t page,
                                                  uint16_t linkCollection, uint16_t usage)
  {
    for (const HidValueCaps& caps : info.valueCaps)
    {
      if (caps.usagePage != page || caps.usage != usage || caps.linkCollection != linkCollection)
        continue;
      for (const HidDatum& datum : data)
      {
        if (datum.dataIndex == caps.dataIndex)
          return datum.value;
      }
    }
    return std::nullopt;
  }

  // Works in passes: find ids and kinds, fill in the values, settle how many contacts count, then
  // send events. False comes back only from the first pass, before an event is sent or an alive
  // map changed.
  bool RawInputHid::processHidReport(HidInfo& info, double time, const std::vector<HidDatum>& data)
  {
    const int nodeCount = int(info.linkNodes.size());
    // One fresh contact per link collection, with the collection's index as its position; nothing
    // of the previous report's contacts remains.
    m_linkCollectionToContactCache.assign(size_t(nodeCount), Contact());
    int64_t contactCount = -1;
    bool hasContactIds = false;

    for (const HidDatum& datum : data)
    {
      // Checking every datum here lets the later pass index capsByDataIndex without a test.
      // Clearing the remaining count keeps a following report with count 0 from continuing the
      // abandoned series.
      if (datum.dataIndex >= info.capsByDataIndex.size())
      {
        Torvik::Trace::error("RawInputHandler # Failed to parse raw HID data, data index %u >= caps size: %lu",
                             unsigned(datum.dataIndex), static_cast<unsigned long>(info.capsByDataIndex.size()));
        info.remainingContactCount = 0;
        return false;
      }
      const Caps& caps = info.capsByDataIndex[datum.dataIndex];
      if (caps.usagePage != rihPageDigitizer)
        continue;
      if (caps.usage == 0x54)
        contactCount = datum.value;
      else if (caps.usage == 0x51)
      {
        const uint16_t linkUsage = info.linkNodes[caps.linkCollection].linkUsage;
        Contact& contact = m_linkCollectionToContactCache[caps.linkCollection];
        if (linkUsage == 0x22)
          contact.kind = TYPE_FINGER;
        else if (rihIsPenUsage(linkUsage))
          contact.kind = TYPE_PEN;
        else
          continue;
        // Reached for finger and pen collections only; others keep kind 0 and are passed over
        // below.
        contact.id = int32_t(datum.value);
        hasContactIds = true;
      }
    }
    if (contactCount < 0 && nodeCount >= 3)
    {
      if (const std::optional<uint32_t> count = usageValue(info, data, rihPageDigitizer, 0, 0x54))
        contactCount = *count;
    }
    // With two nodes there is just one collection below the top one, so a device that sends no
    // contact id can have one contact at most, and the fixed id 1 is enough.
    if (!hasContactIds && nodeCount == 2)
    {
      const uint16_t linkUsage = info.linkNodes[1].linkUsage;
      Contact& contact = m_linkCollectionToContactCache[1];
      if (linkUsage == 0x22 || rihIsPenUsage(linkUsage))
      {
        contact.kind = linkUsage == 0x22 ? TYPE_FINGER : TYPE_PEN;
        contact.id = 1;
      }
    }

    // Needs a pass of its own because a position may stand before the contact id in the data, and
    // the kind has to be known by then.
    for (const HidDatum& datum : data)
    {
      const Caps& caps = info.capsByDataIndex[datum.dataIndex];
      Contact& contact = m_linkCollectionToContactCache[caps.linkCollection];
      if (m_verbose)
        contact.description << QStringLiteral("%2: %1").arg(datum.value).arg(usageString(caps.usagePage, caps.usage));
      if (contact.kind == 0)
        continue;
      const float normalised = rihNormalise(datum.value, caps.logicalMin, caps.logicalMax);
      if (caps.usagePage == rihPageGeneric)
      {
        if (caps.usage == 0x30)
          contact.x = normalised;
        else if (caps.usage == 0x31)
          contact.y = normalised;
      }
      else if (caps.usagePage == rihPageDigitizer)
      {
        switch (caps.usage)
        {
        // Flag 0x01 tells that a pressure was reported and is set even when it is 0, while the
        // other flags here need a nonzero value.
        case 0x30:
          contact.pressure = normalised;
          contact.flags |= 0x01;
          break;
        case 0x3C:
          if (datum.value)
            contact.flags |= 0x40;
          break;
        case 0x42:
          contact.tipSwitch = datum.value != 0;
          break;
        case 0x44:
          if (datum.value)
            contact.flags |= 0x20;
          break;
        case 0x45:
          contact.eraser = datum.value != 0;
          if (datum.value)
            contact.flags |= 0x80;
          break;
        default:
          break;
        }
      }
    }

    // More contacts than fit one report are spread over several: the first gives the total, the
    // next ones give 0 and go on with the remainder. With 3 nodes, so 2 contacts per report, and a
    // total of 5, the remainder is 3, then 1, and the third report has n = 1. Without a count n is
    // -1, and all collections are looked at.
    int64_t n = contactCount == 0 ? info.remainingContactCount : contactCount;
    const int64_t perReport = std::max(0, nodeCount - 1);
    if (n > perReport)
      info.remainingContactCount = int32_t(std::min<int64_t>(n - perReport, std::numeric_limits<int32_t>::max()));
    else
    {
      // Drops collections beyond the last contact that counts, as they may hold leftover values.
      // The extra one is the top collection at index 0: n = 1 keeps indices 0 and 1.
      if (n > 0)
        m_linkCollectionToContactCache.resize(size_t(n) + 1);
      info.remainingContactCount = 0;
    }
    if (m_verbose)
    {
      Torvik::Trace::trace("RawInput", Torvik::Trace::DEBUG,
                           "hDevice: %p, remainingContactCount: %d, alive pens: %d, alive touches: %d, "
                           "m_linkCollectionToContactCache size: %d",
                           reinterpret_cast<void*>(uintptr_t(info.hDevice)), info.remainingContactCount,
                           int(info.alivePens.size()), int(info.aliveTouches.size()),
                           int(m_linkCollectionToContactCache.size()));
    }

    for (size_t i = 0; i < m_linkCollectionToContactCache.size(); ++i)
    {
      Contact& contact = m_linkCollectionToContactCache[i];
      if (contact.kind == 0)
        continue;
      const bool touches = contact.tipSwitch || contact.eraser;
      if (touches)
      {
        // A touching contact without a usable position gets a second lookup by usage, scaled with
        // the limits stored for its collection.
        if (!std::isfinite(contact.x))
        {
          if (const auto v = usageValue(info, data, rihPageGeneric, uint16_t(i), 0x30))
            contact.x = rihNormalise(*v, info.xCaps[i].logicalMin, info.xCaps[i].logicalMax);
        }
        if (!std::isfinite(contact.y))
        {
          if (const auto v = usageValue(info, data, rihPageGeneric, uint16_t(i), 0x31))
            contact.y = rihNormalise(*v, info.yCaps[i].logicalMin, info.yCaps[i].logicalMax);
        }
      }
      // Without both coordinates a contact does not count as down, so it cannot begin, and one
      // that was alive ends.
      const bool down = touches && std::isfinite(contact.x) && std::isfinite(contact.y);
      const bool pen = contact.kind == TYPE_PEN;
      // Pens and fingers have separate maps, so a pen and a finger with the same id do not disturb
      // each other.
      auto& alive = pen ? info.alivePens : info.aliveTouches;
      // The cast is undone on removal: an id of 0xFFFFFFFF is -1 in the event and 4294967295 as
      // key.
      const uint32_t key = uint32_t(contact.id);
      const bool before = alive.count(key) != 0;
      int32_t type = -1;
      if (down && !before)
      {
        alive[key] = Geomi::Vector2T<float>(contact.x, contact.y);
        type = pen ? int32_t(Torvik::PenEvent::TYPE_DOWN) : int32_t(Torvik::TouchEvent::TOUCH_BEGIN);
      }
      else if (down)
        type = pen ? int32_t(Torvik::PenEvent::TYPE_UPDATE) : int32_t(Torvik::TouchEvent::TOUCH_UPDATE);
      else if (before)
      {
        alive.erase(key);
        type = pen ? int32_t(Torvik::PenEvent::TYPE_UP) : int32_t(Torvik::TouchEvent::TOUCH_END);
      }
      // Neither down now nor before, such as a pen that hovers: no event is sent.
      if (type < 0)
        continue;
      if (m_verbose)
      {
        const HidLinkCollectionNode& node = info.linkNodes[i];
        Torvik::Trace::trace("RawInput", Torvik::Trace::DEBUG, "%s %s: %s",
                             pen ? rihPenTypeName(type) : rihTouchTypeName(type),
                             qPrintable(usageString(node.linkUsagePage, node.linkUsage)),
                             qPrintable(contact.description.join(QStringLiteral(", "))));
      }
      // Only the normalised rawLocation is known here, so location goes out as NaN.
      const float nan = std::numeric_limits<float>::quiet_NaN();
      if (pen)
      {
        Torvik::PenEvent event;
        event.location = Geomi::Vector2T<float>(nan, nan);
        event.rawLocation = Geomi::Vector2T<float>(contact.x, contact.y);
        event.type = type;
        event.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(unsigned(contact.flags));
        event.source = 1;
        event.id = contact.id;
        event.pressure = contact.pressure;
        event.device = info.hDevice;
        event.time = time;
        m_handler.penEvent(event);
      }
      else
      {
        Torvik::TouchEvent event;
        event.id = contact.id;
        event.type = type;
        event.source = 1;
        event.location = Geomi::Vector2T<float>(nan, nan);
        event.rawLocation = Geomi::Vector2T<float>(contact.x, contact.y);
        event.device = info.hDevice;
        event.time = time;
        m_handler.touchEvent(event);
      }
    }
    return true;
  }

  // Sends an end for each contact still alive, pens first, so that the handler is not left with
  // open contacts. An unknown device is ignored.
  void RawInputHid::handleDeviceRemoval(uint64_t device, double time)
  {
    auto it = m_devices.find(device);
    if (it == m_devices.end())
      return;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const auto& [id, position] : it->second.alivePens)
    {
      Torvik::PenEvent event;
      event.location = Geomi::Vector2T<float>(nan, nan);
      event.rawLocation = position;
      event.type = Torvik::PenEvent::TYPE_UP;
      // Reports do not set bit 0x10 in processHidReport, so it tells this end apart from a pen
      // that was lifted.
      event.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(0x10u);
      event.source = 1;
      event.id = int32_t(id);
      event.device = device;
      event.time = time;
      m_handler.penEvent(event);
    }
    for (const auto& [id, position] : it->second.aliveTouches)
    {
      Torvik::TouchEvent event;
      event.id = int32_t(id);
      event.type = Torvik::TouchEvent::TOUCH_END;
      event.source = 1;
      event.location = Geomi::Vector2T<float>(nan, nan);
      event.rawLocation = position;
      event.device = device;
      event.time = time;
      m_handler.touchEvent(event);
    }
    // Comes last because the loops above read ids and positions from this entry. For the same
    // reason the handler must not remove the device from within its calls.
    m_devices.erase(it);
  }
}
