/*
 * Collects touch and pen events per contact and turns them into fingers, hands and pens each time
 * a sample is created. Events update the contact maps, with locations mapped by the device's
 * configuration, and createSample() reads, smooths and prunes the same maps. One mutex guards
 * configurations, mappings and contacts, because a raw input handler may deliver events from its
 * own thread. The list of screens has a separate mutex and is rebuilt whenever Qt reports a screen
 * change.
 */
#include <Gestra/touch/NativeTouchSource.hpp>

#include <Gestra/touch/InputDevice.hpp>
#include <Gestra/touch/ObjectIdFactory.hpp>
#include <Gestra/touch/RawInputHandler.hpp>
#include <Gestra/touch/SampleData.hpp>

#include <Attrix/GraphicsCoordinates.hpp>
#include <Torvik/formats/ChunkT.hpp>
#include <Torvik/formats/Variant.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <algorithm>
#include <array>
#include <limits>
#include <set>

namespace Gestra
{
  NativeTouchSource::NativeTouchSource()
  {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    {
      connect(app, &QGuiApplication::screenAdded, this, &NativeTouchSource::syncScreens);
      connect(app, &QGuiApplication::screenRemoved, this, &NativeTouchSource::syncScreens);
    }
    // The first list is built here, as the signals report later changes only.
    syncScreens();
  }

  NativeTouchSource::~NativeTouchSource()
  {
    // The handler's thread calls into this source: it ends first.
    m_rawInputHandler.reset();
  }

  // Returns true whatever is found: a configured digitizer that is not present only causes a
  // warning.
  bool NativeTouchSource::init(const Torvik::ChunkT<Torvik::ChunkT<Torvik::Variant>>& config,
                               Attrix::GraphicsCoordinates* coordinates)
  {
    // The platform check of the native path: every supported Linux has the
    // evdev interface, so it passes.
    parseDeviceMapping();
    // Kept as a plain pointer, so the object must outlive its use by events and screen queries.
    // Null leaves locations in desktop coordinates.
    m_coordinates = coordinates;

    const std::vector<InputDevice> devices = allInputDevices();
    Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "Initializing NativeTouchSource, found %d devices",
                         int(devices.size()));
    for (const InputDevice& d : devices)
    {
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "Input device '%s' [%s]", qPrintable(d.configIds()),
                           qPrintable(d.rawName));
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  type: %s", qPrintable(d.type));
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  name: %s", qPrintable(d.name));
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  max active contacts: %d", int(d.maxActiveContacts));
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  rotation: %d", d.rotation);
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  device rect: %dx%d @%d,%d", d.deviceRect.width(),
                           d.deviceRect.height(), d.deviceRect.left, d.deviceRect.top);
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  display rect: %dx%d @%d,%d", d.displayRect.width(),
                           d.displayRect.height(), d.displayRect.left, d.displayRect.top);
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  monitor: %s", qPrintable(d.monitor));
      Torvik::Trace::trace("NativeTouch", Torvik::Trace::DEBUG, "  hid: %s", qPrintable(d.hid));
    }

    bool wantRawInput = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (auto it = config.begin(); it != config.end(); ++it)
      {
        if (it->first != QLatin1String("NativeTouch"))
          continue;
        const Torvik::ChunkT<Torvik::Variant>& section = it->second;
        const QString id = cleanDigitizerId(section.get(QStringLiteral("digitizer-id")).getString());
        const int raw = section.get(QStringLiteral("raw-input")).getInt(0);
        // A section that names a digitizer adds a configuration of its own; one without an id sets
        // the defaults, the location mappings and the stuck-contact limit for the whole source.
        if (!id.isEmpty())
        {
          m_configs.addSection(section);
          if (!findDevice(id))
            Torvik::Trace::warning("NativeTouch # Failed to find digitizer '%s'", qPrintable(id));
        }
        else
        {
          const float strength = std::clamp(section.get(QStringLiteral("filter-strength")).getFloat(0.0f), 0.0f, 1.0f);
          m_configs.setDefaults(strength, raw != 0);
          m_mappings.init(section);
          // The current value is the fallback, so a section without this key leaves the limit as
          // it was.
          m_verificationFrameCount =
            section.get(QStringLiteral("touch-verification-frame-count")).getInt(m_verificationFrameCount);
        }
        // One section asking for raw input is enough to start the handler; touchEvent() and
        // penEvent() then choose between the sources for each configured device.
        wantRawInput = wantRawInput || raw != 0;
      }
    }
    if (wantRawInput)
    {
      // The old handler must be gone before the new one is built; assignment alone would construct
      // the new one while the old still runs. This happens after m_mutex is released, since the
      // handler's thread calls into this source and the event methods take that lock.
      m_rawInputHandler.reset();
      m_rawInputHandler = std::make_unique<RawInputHandler>(*this);
    }
    return true;
  }

  // A low-pass step from the filtered point `f` towards the new point `p`. The time constant grows
  // with the strength `s`, and a longer `dt` gives the new point more weight. With s = 1 and dt =
  // 0.01, tau is 0.04 and w is 0.04 / 0.05 = 0.8, so the result is 0.8 f + 0.2 p.
  Geomi::Vector2T<float> NativeTouchSource::filter(float s, float dt, Geomi::Vector2T<float> f,
                                                   Geomi::Vector2T<float> p)
  {
    const float tau = 0.04f * s;
    // Without strength the point passes unsmoothed; this also avoids dividing 0 by 0 when dt is 0.
    if (tau <= 1.1920929e-7f)
      return p;
    const float w = tau / (tau + dt);
    return Geomi::Vector2T<float>(w * f.x + (1 - w) * p.x, w * f.y + (1 - w) * p.y);
  }

  Geomi::Vector2T<float> NativeTouchSource::eventLocation(const NativeTouchConfig* config, Geomi::Vector2T<float> raw,
                                                          Geomi::Vector2T<float> location) const
  {
    // A configured device has its raw location mapped by its own transform; otherwise the location
    // delivered with the event is used. The mappings work on that result, and the conversion to
    // graphics coordinates has to come last, as it expects desktop coordinates.
    Geomi::Vector2T<float> point = config ? config->transform.mapProjective(raw) : location;
    point = m_mappings.map(point);
    if (m_coordinates)
      point = m_coordinates->desktopToGraphics(point, -1).point;
    return point;
  }

  void NativeTouchSource::touchEvent(const Torvik::TouchEvent& event)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    NativeTouchConfig* config = m_configs.nativeTouchConfig(event.device);
    // A configured device is heard through one source only, raw (1) or not, so that a contact
    // delivered by both is not handled twice. Devices without a configuration are accepted from
    // either.
    if (config && config->rawInput != (event.source == 1))
      return;
    // Contact ids are paired with the device, so equal ids on two devices stay separate contacts.
    const ContactId key{event.device, event.id};
    auto it = m_touchContacts.find(key);
    if (it == m_touchContacts.end())
    {
      // An update cannot open a contact. This keeps one that was dropped as stuck from coming back
      // through late updates.
      if (event.type == Torvik::TouchEvent::TOUCH_UPDATE)
        return;
      it = m_touchContacts.insert(key, Touch());
    }
    Touch& touch = it.value();
    // Must be read before the event is overwritten, as the filter step below needs the time
    // between the two events.
    const double previousTime = touch.event.time;
    touch.event = event;
    // Remembers at which sample the contact was last heard of; passContacts() measures silence
    // from here.
    touch.lastEventSample = touch.sampleCount;
    touch.location = eventLocation(config, event.rawLocation, event.location);
    touch.filterStrength = config ? config->filterStrength : m_configs.filterStrength();
    // An id of -1 marks a new contact. Two consecutive ids are reserved at once: if the first is
    // 40, the hand gets 40 and the finger 41. All locations start at the same point, so smoothing
    // does not drag the contact in from the origin.
    if (touch.handId == -1)
    {
      const ObjectId first = ObjectIdFactory::instance().generateId(2);
      touch.handId = first;
      touch.fingerId = first + 1;
      touch.initLocation = touch.previousLocation = touch.filteredLocation = touch.location;
    }
    else if (previousTime != 0.0)
    {
      touch.filteredLocation =
        filter(touch.filterStrength, float(event.time - previousTime), touch.filteredLocation, touch.location);
    }
  }

  // Follows the same steps as touchEvent(), with a single id per contact and no previous location,
  // since pen records are given no motion.
  void NativeTouchSource::penEvent(const Torvik::PenEvent& event)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    NativeTouchConfig* config = m_configs.nativeTouchConfig(event.device);
    if (config && config->rawInput != (event.source == 1))
      return;
    const ContactId key{event.device, event.id};
    auto it = m_penContacts.find(key);
    if (it == m_penContacts.end())
    {
      if (event.type == Torvik::PenEvent::TYPE_UPDATE)
        return;
      it = m_penContacts.insert(key, Pen());
    }
    Pen& pen = it.value();
    const double previousTime = pen.event.time;
    pen.event = event;
    pen.lastEventSample = pen.sampleCount;
    pen.location = eventLocation(config, event.rawLocation, event.location);
    pen.filterStrength = config ? config->filterStrength : m_configs.filterStrength();
    if (pen.penId == -1)
    {
      pen.penId = ObjectIdFactory::instance().generateId(1);
      pen.initLocation = pen.filteredLocation = pen.location;
    }
    else if (previousTime != 0.0)
    {
      pen.filteredLocation =
        filter(pen.filterStrength, float(event.time - previousTime), pen.filteredLocation, pen.location);
    }
  }

  namespace
  {
    /// One sample's pass over the contacts of one kind (fingers or pens):
    /// a contact that ended after more than one sample goes at once; the
    /// others are smoothed where their event carried no time of its own, a
    /// contact without events for longer than `verificationFrames` samples
    /// is dropped as stuck (logged with `kind` and `idOf`), and the rest are
    /// handed to `take`, after which each counts one sample more and an
    /// ended one goes.
    template <typename Contacts, typename IsEnded, typename IdOf, typename Take>
    void passContacts(Contacts& contacts, float dt, int32_t verificationFrames, const char* kind, IsEnded isEnded,
                      IdOf idOf, Take take)
    {
      for (auto it = contacts.begin(); it != contacts.end();)
      {
        auto& contact = it.value();
        const bool ended = isEnded(contact);
        // A contact that began and ended between two samples still has count 0, so it is reported
        // once before it goes. With count 1 it is also reported a last time; from 2 on, its end
        // removes it without another report.
        if (contact.sampleCount > 1 && ended)
        {
          it = contacts.erase(it);
          continue;
        }
        if (contact.event.time == 0.0)
          contact.filteredLocation =
            NativeTouchSource::filter(contact.filterStrength, dt, contact.filteredLocation, contact.location);
        // With a limit of 10 and the last event at count 5, the contact is dropped when its count
        // reaches 16. A limit of 0 or less turns the check off, so a resting contact that sends no
        // events is kept.
        if (verificationFrames > 0 && contact.sampleCount > verificationFrames + contact.lastEventSample)
        {
          Torvik::Trace::warning("NativeTouchSource # removing stuck %s %ld", kind, long(idOf(contact)));
          it = contacts.erase(it);
          continue;
        }
        take(contact);
        // Counted after the hand-over, so the first sample of a contact reports a sample count of
        // 0.
        ++contact.sampleCount;
        if (ended)
          it = contacts.erase(it);
        else
          ++it;
      }
    }
  } // namespace

  // Appends to the sample's lists and advances the contacts, so each call counts as one step for
  // smoothing, motion and the stuck check. The lock is held throughout, and events wait until the
  // sample is complete.
  void NativeTouchSource::createSample(SampleData& sample)
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    passContacts(
      m_touchContacts, sample.dt, m_verificationFrameCount, "finger",
      [](const Touch& touch) { return touch.event.type == Torvik::TouchEvent::TOUCH_END; },
      [](const Touch& touch) { return touch.fingerId; },
      [&](Touch& touch) {
        FingerData finger;
        finger.id = touch.fingerId;
        finger.location = touch.filteredLocation;
        finger.initLocation = touch.initLocation;
        finger.sampleCount = touch.sampleCount;
        // Motion runs from the location reported in the previous sample, or from the first
        // location for a new contact. The previous location is therefore moved on only at the end
        // of this step.
        finger.motion = touch.filteredLocation - touch.previousLocation;
        // NaN stands for no quality value; it compares unequal even to itself, so test it with
        // isnan.
        finger.trackingQuality = nan;
        finger.rawLocation = touch.filteredLocation;
        finger.handId = touch.handId;
        sample.fingers.push_back(finger);
        // Each finger gets a hand of its own, because nothing here tells which fingers belong
        // together.
        HandData hand;
        hand.id = touch.handId;
        hand.location = touch.filteredLocation;
        hand.initLocation = touch.initLocation;
        hand.sampleCount = touch.sampleCount;
        hand.trackingQuality = nan;
        hand.fingerCount = 1;
        // The hand refers to its finger by index, so the finger has to be appended first. An index
        // also stays valid when the vector grows and moves its elements.
        hand.fingerIndices[0] = int32_t(sample.fingers.size() - 1);
        // The hand points back to this very sample object, which ties the pointer to the sample's
        // address and lifetime.
        hand.owner = &sample;
        sample.hands.push_back(hand);
        touch.previousLocation = touch.filteredLocation;
      });
    passContacts(
      m_penContacts, sample.dt, m_verificationFrameCount, "pen",
      [](const Pen& pen) { return pen.event.type == Torvik::PenEvent::TYPE_UP; },
      [](const Pen& pen) { return pen.penId; },
      [&](Pen& pen) {
        PenData record;
        record.id = pen.penId;
        record.location = pen.filteredLocation;
        record.initLocation = pen.initLocation;
        record.sampleCount = pen.sampleCount;
        record.trackingQuality = nan;
        // The raw location flag is cleared because the record carries the mapped and smoothed
        // location; the other flags pass unchanged.
        record.flags = Torvik::FlagsT<Torvik::PenEvent::Flag, unsigned>(pen.event.flags.value() &
                                                                        ~unsigned(Torvik::PenEvent::FLAG_RAW_LOCATION));
        record.pressure = pen.event.pressure;
        record.sourceDevice = pen.event.device;
        sample.pens.push_back(record);
      });
  }

  Geomi::RectT<float> NativeTouchSource::trackingArea() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Geomi::RectT<float> area;
    for (const NativeTouchConfig& config : m_configs.configs())
    {
      std::array<Geomi::Vector2T<float>, 4> corners;
      // The corners must be in the space the transform takes as input: the unit square for raw
      // input, the device rectangle otherwise.
      if (config.rawInput)
        corners = {Geomi::Vector2T<float>(0, 0), Geomi::Vector2T<float>(0, 1), Geomi::Vector2T<float>(1, 0),
                   Geomi::Vector2T<float>(1, 1)};
      else
      {
        const DeviceRect& r = config.deviceRect;
        corners = {Geomi::Vector2T<float>(float(r.left), float(r.top)),
                   Geomi::Vector2T<float>(float(r.left), float(r.bottom)),
                   Geomi::Vector2T<float>(float(r.right), float(r.top)),
                   Geomi::Vector2T<float>(float(r.right), float(r.bottom))};
      }
      // All four corners are mapped, because a projective transform can turn or skew the
      // rectangle, and two opposite corners would then not show its extent.
      for (const auto& corner : corners)
      {
        const Geomi::Vector2T<float> p = config.transform.mapProjective(corner);
        if (area.isEmpty())
          area = Geomi::RectT<float>(p, p);
        else
        {
          area.low = Geomi::Vector2T<float>(std::min(area.low.x, p.x), std::min(area.low.y, p.y));
          area.high = Geomi::Vector2T<float>(std::max(area.high.x, p.x), std::max(area.high.y, p.y));
        }
      }
    }
    return area;
  }

  TouchScreenInfo NativeTouchSource::screenInfo(const Geomi::Vector2T<float>& location) const
  {
    int screen = -1;
    Geomi::Vector2T<float> point = location;
    if (m_coordinates)
    {
      // Screen geometries are kept in desktop coordinates, so a graphics location is converted
      // back before the search.
      const Attrix::GraphicsCoordinates::DesktopPoint desktop = m_coordinates->graphicsToDesktop(location);
      screen = desktop.screen;
      point = desktop.point;
    }
    std::lock_guard<std::mutex> lock(m_screensMutex);
    for (const TouchScreen& s : m_screens)
    {
      // Negative numbers count as group 0 on both sides: without coordinates, screen is -1 and
      // matches the screens of group 0, but not those of group 1.
      if (s.geometry.contains(point) && std::max(s.group, 0) == std::max(screen, 0))
        return TouchScreenInfo{s.dotsPerInch, s.physicalWidth, s.physicalHeight};
    }
    // A location outside all screens gets a default-constructed info.
    return TouchScreenInfo{};
  }

  // Returns a copy made under the lock, so callers can walk it while syncScreens() replaces the
  // list.
  std::vector<NativeTouchSource::TouchScreen> NativeTouchSource::screens() const
  {
    std::lock_guard<std::mutex> lock(m_screensMutex);
    return m_screens;
  }

  void NativeTouchSource::syncScreens()
  {
    std::vector<TouchScreen> screens;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    {
      std::set<QScreen*> seen;
      int group = -1;
      for (QScreen* screen : QGuiApplication::screens())
      {
        // This runs again on every screen change, so old connections are dropped first; otherwise
        // each run would add another set and one change would trigger several rebuilds.
        disconnect(screen, nullptr, this, nullptr);
        connect(screen, &QScreen::physicalDotsPerInchChanged, this, &NativeTouchSource::syncScreens);
        connect(screen, &QScreen::physicalSizeChanged, this, &NativeTouchSource::syncScreens);
        connect(screen, &QScreen::geometryChanged, this, &NativeTouchSource::syncScreens);
        // Screens of one virtual desktop share a group number. With A and B as siblings and C
        // apart, listed in that order, A opens group 0 and marks B as seen, B stays in group 0,
        // and C opens group 1.
        if (!seen.count(screen))
        {
          seen.insert(screen);
          for (QScreen* sibling : screen->virtualSiblings())
            seen.insert(sibling);
          ++group;
        }
        const QRect g = screen->geometry();
        TouchScreen entry;
        entry.dotsPerInch = float(screen->physicalDotsPerInch());
        entry.physicalWidth = float(screen->physicalSize().width());
        entry.physicalHeight = float(screen->physicalSize().height());
        entry.geometry = Geomi::RectT<float>(float(g.left()), float(g.top()), float(g.left() + g.width()),
                                             float(g.top() + g.height()));
        entry.group = group;
        screens.push_back(entry);
      }
    }
    // The list is built without the lock and only moved in under it, so readers see either the old
    // or the new list, not a partial one. Without a GUI application it becomes empty.
    std::lock_guard<std::mutex> lock(m_screensMutex);
    m_screens = std::move(screens);
  }
}
