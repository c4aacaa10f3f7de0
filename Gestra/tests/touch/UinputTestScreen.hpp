// UinputTestScreen.hpp - a virtual two-finger touch screen over /dev/uinput for the tests that need one.
#pragma once

#include <QtCore/QString>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

/// A direct touch screen with two slots, X 0..4095 and Y 0..2047, or the
/// reason there is none (tests skip with it).
struct UinputTestScreen
{
  // Both handles belong to this struct, which is why it cannot be copied, and destroy() releases
  // them. A null uinput means there is no device to write to. After a failed creation dev can
  // still be set while uinput is null.
  libevdev* dev = nullptr;
  libevdev_uinput* uinput = nullptr;
  QString reason;

  UinputTestScreen()
  {
    // This descriptor only tests access, so that a refusal leaves a readable errno in reason; the
    // device itself is opened later by libevdev.
    const int probe = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (probe < 0)
    {
      reason = QStringLiteral("/dev/uinput cannot be opened: %1").arg(QString::fromLocal8Bit(strerror(errno)));
      return;
    }
    ::close(probe);
    dev = libevdev_new();
    libevdev_set_name(dev, "gestra test touch screen");
    libevdev_set_id_vendor(dev, 0x1234);
    libevdev_set_id_product(dev, 0x5678);
    libevdev_enable_property(dev, INPUT_PROP_DIRECT);
    libevdev_enable_event_code(dev, EV_KEY, BTN_TOUCH, nullptr);
    // The fields are value, minimum, maximum, fuzz, flat and resolution. A slot maximum of 1
    // therefore gives slots 0 and 1.
    input_absinfo slot{0, 0, 1, 0, 0, 0};
    input_absinfo x{0, 0, 4095, 0, 0, 10};
    input_absinfo y{0, 0, 2047, 0, 0, 10};
    input_absinfo tracking{0, 0, 65535, 0, 0, 0};
    libevdev_enable_event_code(dev, EV_ABS, ABS_X, &x);
    libevdev_enable_event_code(dev, EV_ABS, ABS_Y, &y);
    libevdev_enable_event_code(dev, EV_ABS, ABS_MT_SLOT, &slot);
    libevdev_enable_event_code(dev, EV_ABS, ABS_MT_POSITION_X, &x);
    libevdev_enable_event_code(dev, EV_ABS, ABS_MT_POSITION_Y, &y);
    libevdev_enable_event_code(dev, EV_ABS, ABS_MT_TRACKING_ID, &tracking);
    // The managed mode lets libevdev open and close its own descriptor. The error comes back as a
    // negative errno, hence strerror(-rc).
    const int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
    if (rc < 0)
    {
      uinput = nullptr;
      reason = QStringLiteral("uinput device not created: %1").arg(QString::fromLocal8Bit(strerror(-rc)));
    }
  }
  ~UinputTestScreen() { destroy(); }
  UinputTestScreen(const UinputTestScreen&) = delete;
  UinputTestScreen& operator=(const UinputTestScreen&) = delete;

  // Empty when no device was created or its node could not be found.
  QString node() const
  {
    const char* path = uinput ? libevdev_uinput_get_devnode(uinput) : nullptr;
    return path ? QString::fromLocal8Bit(path) : QString();
  }
  // Sends one event and does nothing without a device. Readers see a frame as complete only after
  // the caller also writes EV_SYN with SYN_REPORT.
  void write(unsigned type, unsigned code, int value)
  {
    if (uinput)
      libevdev_uinput_write_event(uinput, type, code, value);
  }
  // Clearing both pointers makes a second call harmless, so a test may unplug the screen early and
  // the destructor can still run.
  void destroy()
  {
    if (uinput)
      libevdev_uinput_destroy(uinput);
    uinput = nullptr;
    if (dev)
      libevdev_free(dev);
    dev = nullptr;
  }
};
