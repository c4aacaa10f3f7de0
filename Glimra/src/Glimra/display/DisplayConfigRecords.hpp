// Glimra/display/DisplayConfigRecords.hpp - our own copies of the records
// of the Windows display-configuration calls (paths, modes and the device
// queries), laid out as those calls expect them, and the table of the three
// calls. The platform table answers "not supported" where the calls do not
// exist; tests put tables of their own in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Glimra::DisplayConfigRecords
{
  // The constants and records from here on are passed to the system calls as they are, so their
  // values, field order and widths must not change.
  inline constexpr uint32_t QDC_ALL_PATHS = 0x1;
  inline constexpr uint32_t DISPLAYCONFIG_PATH_ACTIVE = 0x1;
  inline constexpr uint32_t DISPLAYCONFIG_TARGET_IN_USE = 0x1;
  inline constexpr uint32_t DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE = 1;
  inline constexpr uint32_t DISPLAYCONFIG_MODE_INFO_TYPE_TARGET = 2;
  // Each of these request types belongs to one record below that starts with a
  // DISPLAYCONFIG_DEVICE_INFO_HEADER; type and record have to be paired correctly, because the
  // answer is written into the record behind the header.
  inline constexpr uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME = 1;
  inline constexpr uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME = 2;
  inline constexpr uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE = 3;
  inline constexpr uint32_t DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME = 4;
  /// The mode index of a path half that has no mode.
  inline constexpr uint32_t DISPLAYCONFIG_PATH_MODE_IDX_INVALID = 0xffffffffu;
  /// What the platform table answers where the calls do not exist.
  inline constexpr int32_t ERROR_NOT_SUPPORTED = 50;

  // Identifies an adapter only as a pair; both halves have to match.
  struct LUID
  {
    uint32_t LowPart = 0;
    int32_t HighPart = 0;
  };

  struct DISPLAYCONFIG_RATIONAL
  {
    uint32_t Numerator = 0;
    uint32_t Denominator = 0;
  };

  struct DISPLAYCONFIG_2DREGION
  {
    uint32_t cx = 0;
    uint32_t cy = 0;
  };

  struct DISPLAYCONFIG_PATH_SOURCE_INFO
  {
    LUID adapterId;
    uint32_t id = 0;
    // Index into the mode array returned by the same query. It must be checked against the mode
    // count, which also rejects DISPLAYCONFIG_PATH_MODE_IDX_INVALID.
    uint32_t modeInfoIdx = 0;
    uint32_t statusFlags = 0;
  };

  struct DISPLAYCONFIG_PATH_TARGET_INFO
  {
    LUID adapterId;
    uint32_t id = 0;
    uint32_t modeInfoIdx = 0;
    uint32_t outputTechnology = 0;
    uint32_t rotation = 0;
    uint32_t scaling = 0;
    DISPLAYCONFIG_RATIONAL refreshRate;
    uint32_t scanLineOrdering = 0;
    // A four-byte truth value, zero meaning false; a C++ bool here would change the record's
    // layout.
    int32_t targetAvailable = 0;
    uint32_t statusFlags = 0;
  };

  struct DISPLAYCONFIG_PATH_INFO
  {
    DISPLAYCONFIG_PATH_SOURCE_INFO sourceInfo;
    DISPLAYCONFIG_PATH_TARGET_INFO targetInfo;
    uint32_t flags = 0;
  };

  struct DISPLAYCONFIG_VIDEO_SIGNAL_INFO
  {
    uint64_t pixelRate = 0;
    DISPLAYCONFIG_RATIONAL hSyncFreq;
    DISPLAYCONFIG_RATIONAL vSyncFreq;
    DISPLAYCONFIG_2DREGION activeSize;
    DISPLAYCONFIG_2DREGION totalSize;
    uint32_t videoStandard = 0;
    uint32_t scanLineOrdering = 0;
  };

  // Signed, because screens left of or above the primary one have negative desktop coordinates.
  struct POINTL
  {
    int32_t x = 0;
    int32_t y = 0;
  };

  struct DISPLAYCONFIG_SOURCE_MODE
  {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0;
    POINTL position;
  };

  struct DISPLAYCONFIG_TARGET_MODE
  {
    DISPLAYCONFIG_VIDEO_SIGNAL_INFO targetVideoSignalInfo;
  };

  // One entry of the mode array, describing either a source or a target. infoType tells which
  // union member is meaningful, so test it before reading either.
  struct DISPLAYCONFIG_MODE_INFO
  {
    uint32_t infoType = 0;
    uint32_t id = 0;
    LUID adapterId;
    union
    {
      DISPLAYCONFIG_TARGET_MODE targetMode;
      DISPLAYCONFIG_SOURCE_MODE sourceMode;
    };
    // The union members have default initialisers, so the compiler cannot provide a default
    // constructor by itself. Starting targetMode, the larger member (48 bytes against 20), zeroes
    // the whole union.
    DISPLAYCONFIG_MODE_INFO() : targetMode() {}
  };

  // Must stay the first member of every request record: the call receives only a pointer to this
  // header and relies on size to know how much room follows it.
  struct DISPLAYCONFIG_DEVICE_INFO_HEADER
  {
    uint32_t type = 0;
    uint32_t size = 0;
    LUID adapterId;
    uint32_t id = 0;
  };

  struct DISPLAYCONFIG_ADAPTER_NAME
  {
    DISPLAYCONFIG_DEVICE_INFO_HEADER header;
    // char16_t is used because these fields hold 16-bit units, while wchar_t is 32 bits wide on
    // many other systems.
    char16_t adapterDevicePath[128] = {};
  };

  struct DISPLAYCONFIG_SOURCE_DEVICE_NAME
  {
    DISPLAYCONFIG_DEVICE_INFO_HEADER header;
    char16_t viewGdiDeviceName[32] = {};
  };

  struct DISPLAYCONFIG_TARGET_DEVICE_NAME
  {
    DISPLAYCONFIG_DEVICE_INFO_HEADER header;
    uint32_t flags = 0;
    uint32_t outputTechnology = 0;
    uint16_t edidManufactureId = 0;
    uint16_t edidProductCodeId = 0;
    uint32_t connectorInstance = 0;
    char16_t monitorFriendlyDeviceName[64] = {};
    char16_t monitorDevicePath[128] = {};
  };

  struct DISPLAYCONFIG_TARGET_PREFERRED_MODE
  {
    DISPLAYCONFIG_DEVICE_INFO_HEADER header;
    uint32_t width = 0;
    uint32_t height = 0;
    DISPLAYCONFIG_TARGET_MODE targetMode;
  };

  // These sizes catch an accidental layout change at compile time.
  // DISPLAYCONFIG_TARGET_PREFERRED_MODE, for example, is 20 + 8 bytes, 4 bytes of padding that
  // align the 64-bit pixelRate, then 48, giving 80.
  static_assert(sizeof(LUID) == 8);
  static_assert(sizeof(DISPLAYCONFIG_PATH_SOURCE_INFO) == 20);
  static_assert(sizeof(DISPLAYCONFIG_PATH_TARGET_INFO) == 48);
  static_assert(sizeof(DISPLAYCONFIG_PATH_INFO) == 72);
  static_assert(sizeof(DISPLAYCONFIG_VIDEO_SIGNAL_INFO) == 48);
  static_assert(sizeof(DISPLAYCONFIG_MODE_INFO) == 64);
  static_assert(sizeof(DISPLAYCONFIG_DEVICE_INFO_HEADER) == 20);
  static_assert(sizeof(DISPLAYCONFIG_ADAPTER_NAME) == 276);
  static_assert(sizeof(DISPLAYCONFIG_SOURCE_DEVICE_NAME) == 84);
  static_assert(sizeof(DISPLAYCONFIG_TARGET_DEVICE_NAME) == 420);
  static_assert(sizeof(DISPLAYCONFIG_TARGET_PREFERRED_MODE) == 80);

  /// The three display-configuration calls; 0 is success.
  struct Api
  {
    // Writes the numbers of entries to allocate for a query with the same flags. As with the other
    // two members, the function object may be empty, so test it before calling.
    std::function<int32_t(uint32_t flags, uint32_t* pathCount, uint32_t* modeCount)> GetDisplayConfigBufferSizes;
    // Both counts work in two directions: they carry the room in the arrays in, and the number of
    // entries filled out.
    std::function<int32_t(uint32_t flags, uint32_t* pathCount, DISPLAYCONFIG_PATH_INFO* paths, uint32_t* modeCount,
                          DISPLAYCONFIG_MODE_INFO* modes, void* topologyId)>
      QueryDisplayConfig;
    std::function<int32_t(DISPLAYCONFIG_DEVICE_INFO_HEADER* request)> DisplayConfigGetDeviceInfo;
  };

  /// The table of this platform (see DisplayConfigApiPosix.cpp).
  const Api& platformApi();
} // namespace Glimra::DisplayConfigRecords
