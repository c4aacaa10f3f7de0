// Gestra/touch/InputDevice.hpp - the machine's touch and pen digitizers, their ids and the device mapping file.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace Gestra
{
  /// A rectangle of whole units given by its edges; width = right - left.
  struct DeviceRect
  {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = -1;
    int32_t bottom = -1;

    int32_t width() const { return right - left; }
    int32_t height() const { return bottom - top; }
    bool operator==(const DeviceRect&) const = default;
  };

  /// One digitizer of the machine.
  struct InputDevice
  {
    /// Display orientation in degrees: 0, 90, 180 or 270.
    int32_t rotation = 0;
    /// The platform's raw device name, or the virtual name when that is unusable.
    QString rawName;
    /// Every digitizer id the device answers to, in ascending order.
    std::set<QString> ids;
    QString name;
    /// "direct pen digitizer", "indirect pen digitizer", "touchpad digitizer"
    /// or "touch digitizer".
    QString type;
    QString monitor;
    QString hid;
    DeviceRect deviceRect;
    DeviceRect displayRect;
    uint32_t maxActiveContacts = 0;
    uint64_t handle = 0;

    /// The ids joined by ", " in ascending order.
    QString configIds() const;
  };

  /// What the platform tells of one device, before ids are given.
  struct InputDeviceRecord
  {
    uint64_t handle = 0;
    /// The raw device name as the platform gives it; nothing when it has none.
    std::optional<QString> rawName;
    QString name;
    QString type = QStringLiteral("touch digitizer");
    int32_t rotation = 0;
    QString monitor;
    QString hid = QStringLiteral("Unknown");
    DeviceRect deviceRect;
    DeviceRect displayRect;
    uint32_t maxActiveContacts = 0;
  };

  /// The platform layer that lists digitizers. Called with the native touch
  /// source's mutex held or during its initialisation.
  class InputDeviceProvider
  {
  public:
    virtual ~InputDeviceProvider() = default;
    /// The current devices, in the platform's order.
    virtual std::vector<InputDeviceRecord> devices() = 0;
    /// The raw device name of a handle, or nothing.
    virtual std::optional<QString> rawDeviceName(uint64_t handle) = 0;
  };

  /// The provider the device functions use: the evdev one on Linux until
  /// another is set. Setting null restores the platform's own.
  void setInputDeviceProvider(std::shared_ptr<InputDeviceProvider> provider);
  std::shared_ptr<InputDeviceProvider> inputDeviceProvider();

  /// The current devices with their ids, virtual names and mapped ids.
  std::vector<InputDevice> allInputDevices();
  /// The raw device name of a handle, or nothing (empty names and names
  /// holding a NUL character count as none; trailing NULs are removed).
  std::optional<QString> rawDeviceName(uint64_t handle);
  /// The canonical digitizer id of a raw device name or of a configured id.
  QString cleanDigitizerId(QString text);
  /// The first device of a fresh list that answers to the id.
  std::optional<InputDevice> findDevice(const QString& id);
  /// The first device of a fresh list with that handle.
  std::optional<InputDevice> findDevice(uint64_t handle);

  /// The device mapping file: the user's data folder for "Gestra" and
  /// "/device-mapping.json".
  QString deviceMapFilePath();
  /// Reads the device mapping file into the table of extra ids per handle;
  /// a missing file leaves the table as it was.
  void parseDeviceMapping();
  /// The most bytes of the device mapping file that are read.
  constexpr int64_t maxDeviceMapFileSize = 1 << 20;
}
