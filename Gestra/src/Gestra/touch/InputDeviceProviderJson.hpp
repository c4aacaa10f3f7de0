// Gestra/touch/InputDeviceProviderJson.hpp - digitizers described by a JSON file, for tests and tools.
#pragma once

#include <Gestra/touch/InputDevice.hpp>

namespace Gestra
{
  /// Lists the devices of a JSON file, read anew on every call:
  /// {"devices": [{"handle": "0000000000010041", "rawName": "...", "name": "...",
  ///   "type": "touch digitizer", "rotation": 0, "monitor": "...", "hid": "...",
  ///   "deviceRect": [l, t, r, b], "displayRect": [l, t, r, b],
  ///   "maxActiveContacts": 10}]}
  /// A missing "rawName" means the device has none. The file is bounded like
  /// the device mapping file.
  class InputDeviceProviderJson : public InputDeviceProvider
  {
  public:
    explicit InputDeviceProviderJson(const QString& path);
    std::vector<InputDeviceRecord> devices() override;
    std::optional<QString> rawDeviceName(uint64_t handle) override;

  private:
    QString m_path;
  };
}
