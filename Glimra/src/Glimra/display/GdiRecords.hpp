// Glimra/display/GdiRecords.hpp - our own copies of the two desktop display
// queries' records (the ANSI mode record of 156 bytes and the display
// device record of 424 bytes) and a table of the two calls. The platform
// table answers that the calls failed; tests put tables of their own in
// its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Glimra::GdiRecords
{
  inline constexpr uint32_t ENUM_CURRENT_SETTINGS = 0xffffffffu;

  struct DEVMODEA
  {
    char dmDeviceName[32] = {};
    uint16_t dmSpecVersion = 0;
    uint16_t dmDriverVersion = 0;
    uint16_t dmSize = 0;
    uint16_t dmDriverExtra = 0;
    uint32_t dmFields = 0;
    int32_t dmPositionX = 0;
    int32_t dmPositionY = 0;
    uint32_t dmDisplayOrientation = 0;
    uint32_t dmDisplayFixedOutput = 0;
    int16_t printerWords[5] = {};
    char dmFormName[32] = {};
    uint16_t dmLogPixels = 0;
    uint32_t dmBitsPerPel = 0;
    uint32_t dmPelsWidth = 0;
    uint32_t dmPelsHeight = 0;
    uint32_t dmDisplayFlags = 0;
    uint32_t dmDisplayFrequency = 0;
    uint32_t colourAndPanningWords[8] = {};
  };

  struct DISPLAY_DEVICEA
  {
    uint32_t cb = 0;
    char DeviceName[32] = {};
    char DeviceString[128] = {};
    uint32_t StateFlags = 0;
    char DeviceID[128] = {};
    char DeviceKey[128] = {};
  };

  static_assert(sizeof(DEVMODEA) == 156);
  static_assert(sizeof(DISPLAY_DEVICEA) == 424);

  /// Non-zero results are success, as the calls answer.
  struct Api
  {
    std::function<int(const char* deviceName, uint32_t modeNumber, DEVMODEA* mode, uint32_t flags)>
      EnumDisplaySettingsExA;
    std::function<int(const char* device, uint32_t index, DISPLAY_DEVICEA* record, uint32_t flags)> EnumDisplayDevicesA;
  };

  /// The table in use: the platform's (see GdiApiPosix.cpp) unless
  /// another was put in place.
  std::shared_ptr<const Api> current();
  /// Puts `api` in place; null: the platform's again.
  void setCurrent(std::shared_ptr<const Api> api);
} // namespace Glimra::GdiRecords
