// Glimra/display/NvApi.hpp - the GPU driver interface calls that scan-out
// blending and screen detection make, as a table of our own over our own
// copies of the records (each record's first word is its version word: the
// size in the low 16 bits, the version number in the high 16 bits). The
// platform table answers that the interface is missing; tests put tables of
// their own in its place.
#pragma once

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace Glimra::NvApi
{
  using Status = int32_t;
  inline constexpr Status NVAPI_OK = 0;
  /// The status of the platform table where the driver interface is missing.
  inline constexpr Status NVAPI_LIBRARY_NOT_FOUND = -2;
  /// The largest number of physical GPUs and of displays in a grid.
  inline constexpr int NVAPI_MAX_PHYSICAL_GPUS = 64;
  inline constexpr int NV_MOSAIC_MAX_DISPLAYS = 64;
  /// A short string: 64 characters with the terminating zero.
  using ShortString = char[64];
  using DisplayHandle = void*;
  using PhysicalGpuHandle = void*;

  constexpr uint32_t versionWord(uint32_t size, uint32_t version) { return size | (version << 16); }

  struct NV_RECT
  {
    int32_t sX = 0;
    int32_t sY = 0;
    int32_t sWidth = 0;
    int32_t sHeight = 0;
  };

  struct NV_MOSAIC_GRID_DISPLAY
  {
    uint32_t displayId = 0;
    uint32_t words[5] = {};
  };

  struct NV_MOSAIC_GRID_TOPO
  {
    uint32_t version = 0;
    uint32_t rows = 0;
    uint32_t columns = 0;
    uint32_t displayCount = 0;
    uint32_t flags = 0;
    NV_MOSAIC_GRID_DISPLAY displays[NV_MOSAIC_MAX_DISPLAYS];
    /// The grid's display settings, not read here.
    uint32_t settings[69] = {};
  };

  struct NV_SCANOUT_INFORMATION
  {
    uint32_t version = 0;
    NV_RECT sourceDesktopRect;
    NV_RECT sourceViewportRect;
    NV_RECT targetViewportRect;
    /// Target size, clone importance and rotation, not read here.
    uint32_t words[4] = {};
  };

  struct NV_SCANOUT_INTENSITY_DATA
  {
    uint32_t version = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    float* blendingTexture = nullptr;
    float* offsetTexture = nullptr;
    uint32_t offsetTexChannels = 0;
  };

  struct NV_SCANOUT_INTENSITY_STATE_DATA
  {
    uint32_t version = 0;
    uint32_t bEnabled = 0;
  };

  static_assert(sizeof(NV_MOSAIC_GRID_TOPO) == 1832);
  static_assert(sizeof(NV_SCANOUT_INFORMATION) == 68);
  static_assert(sizeof(NV_SCANOUT_INTENSITY_DATA) == 40);
  static_assert(sizeof(NV_SCANOUT_INTENSITY_STATE_DATA) == 8);
  inline constexpr uint32_t NV_MOSAIC_GRID_TOPO_VER2 = versionWord(sizeof(NV_MOSAIC_GRID_TOPO), 2);
  inline constexpr uint32_t NV_SCANOUT_INFORMATION_VER1 = versionWord(sizeof(NV_SCANOUT_INFORMATION), 1);
  inline constexpr uint32_t NV_SCANOUT_INTENSITY_DATA_VER2 = versionWord(sizeof(NV_SCANOUT_INTENSITY_DATA), 2);
  inline constexpr uint32_t NV_SCANOUT_INTENSITY_STATE_VER1 = versionWord(sizeof(NV_SCANOUT_INTENSITY_STATE_DATA), 1);
  static_assert(NV_MOSAIC_GRID_TOPO_VER2 == 0x20728 && NV_SCANOUT_INFORMATION_VER1 == 0x10044);
  static_assert(NV_SCANOUT_INTENSITY_DATA_VER2 == 0x20028 && NV_SCANOUT_INTENSITY_STATE_VER1 == 0x10008);

  /// The driver calls, named as the driver publishes them. An empty entry
  /// counts as a call that answers NVAPI_LIBRARY_NOT_FOUND.
  struct Table
  {
    std::function<Status()> NvAPI_Initialize;
    std::function<Status()> NvAPI_Unload;
    std::function<Status(Status status, ShortString& text)> NvAPI_GetErrorMessage;
    std::function<Status(NV_MOSAIC_GRID_TOPO* grids, uint32_t* count)> NvAPI_Mosaic_EnumDisplayGrids;
    std::function<Status(uint32_t index, DisplayHandle* handle)> NvAPI_EnumNvidiaDisplayHandle;
    std::function<Status(PhysicalGpuHandle* gpus, uint32_t* count)> NvAPI_EnumPhysicalGPUs;
    std::function<Status(DisplayHandle display, PhysicalGpuHandle* gpus, uint32_t* count)>
      NvAPI_GetPhysicalGPUsFromDisplay;
    std::function<Status(DisplayHandle display, uint32_t* outputId)> NvAPI_GetAssociatedDisplayOutputId;
    std::function<Status(DisplayHandle display, ShortString& gdiName)> NvAPI_GetAssociatedNvidiaDisplayName;
    std::function<Status(PhysicalGpuHandle gpu, ShortString& name)> NvAPI_GPU_GetFullName;
    std::function<Status(PhysicalGpuHandle gpu, uint32_t outputId, uint32_t* displayId)>
      NvAPI_SYS_GetDisplayIdFromGpuAndOutputId;
    std::function<Status(uint32_t displayId, NV_SCANOUT_INFORMATION* info)> NvAPI_GPU_GetScanoutConfigurationEx;
    std::function<Status(uint32_t displayId, NV_SCANOUT_INTENSITY_DATA* data, int* sticky)>
      NvAPI_GPU_SetScanoutIntensity;
    std::function<Status(uint32_t displayId, NV_SCANOUT_INTENSITY_STATE_DATA* state)>
      NvAPI_GPU_GetScanoutIntensityState;
  };

  /// The table of this platform (see NvApiPosix.cpp).
  std::shared_ptr<const Table> platformTable();
  /// The table in use: the platform's unless another was put in place.
  std::shared_ptr<const Table> current();
  /// Puts `table` in place (null: the platform's again); its
  /// initialisation status is asked afresh on the next use.
  void setCurrent(std::shared_ptr<const Table> table);
  /// The status of NvAPI_Initialize of the table in use, asked once per
  /// table under a one-time guard; `table` receives that same table.
  Status initializeStatus(std::shared_ptr<const Table>* table = nullptr);
  /// Calls an entry, or answers NVAPI_LIBRARY_NOT_FOUND for an empty one.
  template <typename F, typename... Args>
  Status call(const F& f, Args&&... args)
  {
    return f ? f(std::forward<Args>(args)...) : NVAPI_LIBRARY_NOT_FOUND;
  }
  /// "%1 failed: %2 (%3)": the call's name, the driver's text for the
  /// status and the status.
  QString errorText(const Table& table, const char* name, Status status);
} // namespace Glimra::NvApi
