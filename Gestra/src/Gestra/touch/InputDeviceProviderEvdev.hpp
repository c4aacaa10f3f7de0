// Gestra/touch/InputDeviceProviderEvdev.hpp - the Linux layer of the device list: evdev nodes found through udev.
#pragma once

#include <Gestra/touch/InputDevice.hpp>

#include <utility>

namespace Gestra
{
  /// Lists the event nodes of direct input devices (touch screens and pen
  /// tablets on a display) that have touch or pen axes. A device's handle is
  /// its node's device number; its raw name is the udev path of the device
  /// ("ID_PATH", else the device path); its device rectangle comes from the
  /// multi-touch position axes (else the single-touch ones), its contact count
  /// from the slot axis; its display rectangle is the one given, else the Qt
  /// primary screen's geometry when a GUI application runs.
  class InputDeviceProviderEvdev : public InputDeviceProvider
  {
  public:
    explicit InputDeviceProviderEvdev(std::optional<DeviceRect> displayRect = std::nullopt);
    std::vector<InputDeviceRecord> devices() override;
    std::optional<QString> rawDeviceName(uint64_t handle) override;

    /// The device record of one opened event node, or nothing when the node
    /// is not a direct touch or pen device. Used for nodes found through udev
    /// and by the tests on their virtual devices.
    static std::optional<InputDeviceRecord> describeNode(int fd, const QString& rawName, const DeviceRect& displayRect);

    /// The event nodes ("/dev/input/eventN") udev knows, each with its raw
    /// name ("ID_PATH", else the device path of its input device).
    static std::vector<std::pair<QString, QString>> eventNodes();

  private:
    DeviceRect displayRect() const;
    std::optional<DeviceRect> m_displayRect;
  };
}
