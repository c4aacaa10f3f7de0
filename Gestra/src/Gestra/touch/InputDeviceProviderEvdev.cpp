/*
 * Enumerates the event nodes udev knows, opens each one and turns those that are direct touch or
 * pen devices into records. The static steps eventNodes() and describeNode() do the work, and
 * devices() joins them, opening and closing each descriptor around the call. The display rectangle
 * is worked out once per listing and copied into every record of it. Nothing is cached between
 * calls, so each listing reflects the devices present at that moment.
 */
#include <Gestra/touch/InputDeviceProviderEvdev.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <libevdev/libevdev.h>
#include <libudev.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Gestra
{
  std::shared_ptr<InputDeviceProvider> makePlatformInputDeviceProvider()
  {
    return std::make_shared<InputDeviceProviderEvdev>();
  }

  InputDeviceProviderEvdev::InputDeviceProviderEvdev(std::optional<DeviceRect> displayRect) : m_displayRect(displayRect)
  {
  }

  DeviceRect InputDeviceProviderEvdev::displayRect() const
  {
    if (m_displayRect)
      return *m_displayRect;
    // The cast gives null when no application object exists or it is a plain QCoreApplication; the
    // primary screen is asked for only with a GUI application.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    {
      if (QScreen* screen = QGuiApplication::primaryScreen())
      {
        const QRect g = screen->geometry();
        // Right and bottom are one past the last pixel, unlike QRect::right() and bottom(): a
        // screen 1920 wide at left 0 gives right 1920, not 1919.
        return DeviceRect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
      }
    }
    return DeviceRect{};
  }

  std::optional<InputDeviceRecord> InputDeviceProviderEvdev::describeNode(int fd, const QString& rawName,
                                                                          const DeviceRect& displayRect)
  {
    libevdev* dev = nullptr;
    // libevdev does not take over the descriptor; the caller still has to close it, and
    // libevdev_free() below releases only the libevdev state.
    if (libevdev_new_from_fd(fd, &dev) < 0)
      return std::nullopt;
    std::optional<InputDeviceRecord> result;
    const bool direct = libevdev_has_property(dev, INPUT_PROP_DIRECT);
    const bool multiTouch = libevdev_has_event_code(dev, EV_ABS, ABS_MT_POSITION_X) &&
                            libevdev_has_event_code(dev, EV_ABS, ABS_MT_POSITION_Y);
    const bool singleAxes = libevdev_has_event_code(dev, EV_ABS, ABS_X) && libevdev_has_event_code(dev, EV_ABS, ABS_Y);
    const bool pen = libevdev_has_event_code(dev, EV_KEY, BTN_TOOL_PEN);
    const bool touch = multiTouch || (singleAxes && libevdev_has_event_code(dev, EV_KEY, BTN_TOUCH));
    // The direct property keeps out touchpads, which can report the same multi-touch axes but do
    // not sit on a display. A pen counts only when it also has the plain X and Y axes, since its
    // rectangle is read from them.
    if (direct && (touch || (pen && singleAxes)))
    {
      InputDeviceRecord record;
      struct stat st = {};
      // The device number of the node serves as handle; if fstat fails, the record keeps its
      // default handle.
      if (fstat(fd, &st) == 0)
        record.handle = uint64_t(st.st_rdev);
      if (!rawName.isEmpty())
        record.rawName = rawName;
      record.name = QString::fromUtf8(libevdev_get_name(dev));
      record.type = multiTouch ? QStringLiteral("touch digitizer") : QStringLiteral("direct pen digitizer");
      const int xAxis = multiTouch ? ABS_MT_POSITION_X : ABS_X;
      const int yAxis = multiTouch ? ABS_MT_POSITION_Y : ABS_Y;
      const input_absinfo* x = libevdev_get_abs_info(dev, xAxis);
      const input_absinfo* y = libevdev_get_abs_info(dev, yAxis);
      if (x && y)
        record.deviceRect = DeviceRect{x->minimum, y->minimum, x->maximum, y->maximum};
      const input_absinfo* slotAxis = libevdev_get_abs_info(dev, ABS_MT_SLOT);
      // Slots count from 0, so a slot maximum of 9 means 10 contacts. A device without a slot
      // axis, or with a negative maximum, counts as one contact.
      record.maxActiveContacts = slotAxis && slotAxis->maximum >= 0 ? uint32_t(slotAxis->maximum + 1) : 1u;
      // The digitizer usage page (13) with the touch screen (4) or pen (2) usage.
      record.hid = QStringLiteral("HID: vendor/product: %1/%2, version: %3, usage page: %4, usage: %5")
                     .arg(libevdev_get_id_vendor(dev))
                     .arg(libevdev_get_id_product(dev))
                     .arg(libevdev_get_id_version(dev))
                     .arg(13)
                     .arg(multiTouch ? 4 : 2);
      record.displayRect = displayRect;
      result = record;
    }
    libevdev_free(dev);
    return result;
  }

  std::vector<std::pair<QString, QString>> InputDeviceProviderEvdev::eventNodes()
  {
    std::vector<std::pair<QString, QString>> nodes;
    udev* u = udev_new();
    if (!u)
    {
      Torvik::Trace::error("InputDeviceProviderEvdev::eventNodes # udev is not available");
      return nodes;
    }
    udev_enumerate* e = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(e, "input");
    udev_enumerate_scan_devices(e);
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
    {
      // Each device created here holds a reference that is dropped at the end of the pass. The
      // list entries belong to the enumeration, and so must not be used after it is released.
      udev_device* d = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
      if (!d)
        continue;
      const char* sysname = udev_device_get_sysname(d);
      const char* node = udev_device_get_devnode(d);
      // The input subsystem also lists parent devices without a node and other interfaces such as
      // mouse nodes; only the event nodes speak the evdev protocol that describeNode() needs.
      if (node && sysname && QByteArray(sysname).startsWith("event"))
      {
        QString raw;
        if (const char* idPath = udev_device_get_property_value(d, "ID_PATH"))
          raw = QString::fromUtf8(idPath);
        else if (udev_device* parent = udev_device_get_parent(d))
          raw = QString::fromUtf8(udev_device_get_devpath(parent));
        nodes.emplace_back(QString::fromUtf8(node), raw);
      }
      udev_device_unref(d);
    }
    udev_enumerate_unref(e);
    udev_unref(u);
    return nodes;
  }

  std::vector<InputDeviceRecord> InputDeviceProviderEvdev::devices()
  {
    std::vector<InputDeviceRecord> records;
    const DeviceRect display = displayRect();
    for (const auto& [node, raw] : eventNodes())
    {
      // Nodes that cannot be opened, for example for lack of permission, are left out silently.
      // The close-on-exec flag keeps the descriptor from leaking into programs started meanwhile.
      const int fd = ::open(node.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0)
        continue;
      if (std::optional<InputDeviceRecord> record = describeNode(fd, raw, display))
        records.push_back(std::move(*record));
      ::close(fd);
    }
    return records;
  }

  // Runs a full listing on each call, opening every event node again, and takes the first record
  // with that handle. An unknown handle gives no value.
  std::optional<QString> InputDeviceProviderEvdev::rawDeviceName(uint64_t handle)
  {
    for (const InputDeviceRecord& record : devices())
    {
      if (record.handle == handle)
        return record.rawName;
    }
    return std::nullopt;
  }
}
