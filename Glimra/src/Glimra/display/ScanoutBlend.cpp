/*
 * Binds the blended areas of a layout to GPU displays by desktop position and gives the driver
 * each area's intensity and offset maps. applyConfiguration() generates the maps, enumerates the
 * outputs, matches areas to them and then pushes or clears per display. Each operation that
 * reaches the driver first obtains the table in use and stops with an error unless its
 * initialisation succeeded. The arrays passed to the driver live in a registry keyed by display id
 * and guarded by one mutex. Failures come back as text naming the driver call or the check that
 * failed.
 */
#include <Glimra/display/ScanoutBlend.hpp>

#include <Glimra/display/MultiHead.hpp>
#include <Glimra/display/NvApi.hpp>

#include <algorithm>
#include <map>
#include <mutex>

namespace Glimra::ScanoutBlend
{
  namespace
  {
    // Owns the memory behind the pointers given to the driver: three floats per pixel for
    // intensity, and either one per pixel or none for offsets.
    struct ScanoutEntry
    {
      std::vector<float> intensity;
      std::vector<float> offsets;
    };

    // The maps last handed to each display: the driver reads these arrays.
    std::mutex s_scanoutRegistryMutex;
    // A std::map keeps its entries in place when others are added or erased, so work on one
    // display does not move the arrays of another.
    std::map<uint32_t, ScanoutEntry>& scanoutRegistry()
    {
      static std::map<uint32_t, ScanoutEntry> registry;
      return registry;
    }

    using Table = NvApi::Table;

    // The table in use once its initialisation succeeded, else the
    // "NvAPI_Initialize" error.
    std::expected<std::shared_ptr<const Table>, QString> scanoutTable()
    {
      std::shared_ptr<const Table> table;
      const NvApi::Status status = NvApi::initializeStatus(&table);
      // The error text comes from the same table that gave the status, even if another table is
      // put in place meanwhile.
      if (status != NvApi::NVAPI_OK)
        return std::unexpected(NvApi::errorText(*table, "NvAPI_Initialize", status));
      return table;
    }

    // Gives the visible part of a display in desktop coordinates: the viewport's origin is
    // relative to the desktop rectangle. A desktop rectangle at x = 1920 with a viewport at x = 0
    // and width 1280 gives left 1920 and right 3200, so right and bottom lie just outside.
    std::expected<OutputRect, QString> scanoutRect(const Table& api, uint32_t displayId)
    {
      NvApi::NV_SCANOUT_INFORMATION info;
      info.version = NvApi::NV_SCANOUT_INFORMATION_VER1;
      const NvApi::Status status = NvApi::call(api.NvAPI_GPU_GetScanoutConfigurationEx, displayId, &info);
      if (status != NvApi::NVAPI_OK)
        return std::unexpected(NvApi::errorText(api, "NvAPI_GPU_GetScanoutConfigurationEx", status));
      OutputRect rect;
      rect.displayId = displayId;
      rect.left = info.sourceDesktopRect.sX + info.sourceViewportRect.sX;
      rect.top = info.sourceDesktopRect.sY + info.sourceViewportRect.sY;
      rect.right = rect.left + info.sourceViewportRect.sWidth;
      rect.bottom = rect.top + info.sourceViewportRect.sHeight;
      return rect;
    }
  } // namespace

  std::expected<int, QString> applyConfiguration(const MultiHead& layout)
  {
    const MultiHead::SeamBlendMode mode = layout.seamBlendMode();
    if (mode == MultiHead::SEAM_BLEND_OFF)
      return 0;
    const std::vector<SeamBlend::OutputMaps> maps = SeamBlend::generate(layout);
    // Without maps only SEAM_BLEND_ON has work left, because it also clears displays. Other modes
    // return before the driver is asked for anything.
    if (maps.empty() && mode != MultiHead::SEAM_BLEND_ON)
      return 0;
    const std::expected<std::vector<OutputRect>, QString> outputs = enumerateOutputs();
    if (!outputs)
      return std::unexpected(outputs.error());
    const std::vector<AreaOutputBinding> bindings = matchAreasToOutputs(layout, *outputs);
    // Returns a pointer into bindings, which must therefore stay unchanged while the result is in
    // use; null means that the area has no display.
    auto bindingOf = [&](size_t window, size_t area) -> const AreaOutputBinding* {
      for (const AreaOutputBinding& b : bindings)
        if (b.window == window && b.area == area)
          return &b;
      return nullptr;
    };
    // Every map needs its display before anything is written.
    for (const SeamBlend::OutputMaps& entry : maps)
      if (!bindingOf(entry.window, entry.area))
        return std::unexpected(
          QStringLiteral("Seam blend: no scan-out output matches window %1 area %2").arg(entry.window).arg(entry.area));
    int count = 0;
    for (const SeamBlend::OutputMaps& entry : maps)
    {
      // The check above guarantees a binding, so the pointer needs no test here. A failed push
      // ends the run at once, and displays already written keep their new maps.
      const std::expected<bool, QString> pushed =
        pushIntensity(bindingOf(entry.window, entry.area)->displayId, entry.maps);
      if (!pushed)
        return std::unexpected(pushed.error());
      ++count;
    }
    // In this mode matched areas without a seam are cleared, so that maps from an earlier
    // configuration do not remain on them. Two maps pushed and one seamless area cleared return 3.
    if (mode == MultiHead::SEAM_BLEND_ON)
    {
      for (const AreaOutputBinding& b : bindings)
      {
        if (layout.window(b.window).area(b.area).maxSeam() > 0.0f)
          continue;
        const std::expected<bool, QString> cleared = clearIntensity(b.displayId);
        if (!cleared)
          return std::unexpected(cleared.error());
        ++count;
      }
    }
    return count;
  }

  // Prefers the display grids and falls back to walking the display handles when the grid call
  // fails or reports none. Either way, one display whose scan-out rectangle cannot be read fails
  // the whole enumeration.
  std::expected<std::vector<OutputRect>, QString> enumerateOutputs()
  {
    const auto table = scanoutTable();
    if (!table)
      return std::unexpected(table.error());
    const Table& api = **table;
    std::vector<OutputRect> outputs;
    uint32_t gridCount = 0;
    // With a null array the call only reports how many grids there are, which sizes the array for
    // the second call.
    const NvApi::Status countStatus = NvApi::call(api.NvAPI_Mosaic_EnumDisplayGrids, nullptr, &gridCount);
    if (countStatus != NvApi::NVAPI_OK || gridCount == 0)
    {
      for (uint32_t i = 0;; ++i)
      {
        NvApi::DisplayHandle handle = nullptr;
        // The loop has no other end: the first index that does not answer OK is taken as the end
        // of the list.
        if (NvApi::call(api.NvAPI_EnumNvidiaDisplayHandle, i, &handle) != NvApi::NVAPI_OK)
          break;
        NvApi::PhysicalGpuHandle gpus[NvApi::NVAPI_MAX_PHYSICAL_GPUS] = {};
        uint32_t gpuCount = 0;
        uint32_t outputId = 0;
        uint32_t displayId = 0;
        // A handle that cannot be traced to a GPU, an output and a display id is skipped, and the
        // others are still listed.
        if (NvApi::call(api.NvAPI_GetPhysicalGPUsFromDisplay, handle, gpus, &gpuCount) != NvApi::NVAPI_OK ||
            gpuCount == 0)
          continue;
        if (NvApi::call(api.NvAPI_GetAssociatedDisplayOutputId, handle, &outputId) != NvApi::NVAPI_OK)
          continue;
        if (NvApi::call(api.NvAPI_SYS_GetDisplayIdFromGpuAndOutputId, gpus[0], outputId, &displayId) != NvApi::NVAPI_OK)
          continue;
        const std::expected<OutputRect, QString> rect = scanoutRect(api, displayId);
        if (!rect)
          return std::unexpected(rect.error());
        outputs.push_back(*rect);
      }
      return outputs;
    }
    std::vector<NvApi::NV_MOSAIC_GRID_TOPO> grids(gridCount);
    // The version word tells the driver the size and layout of a record, so every element needs it
    // before the call.
    for (NvApi::NV_MOSAIC_GRID_TOPO& grid : grids)
      grid.version = NvApi::NV_MOSAIC_GRID_TOPO_VER2;
    // A separate copy, because the call may overwrite it; gridCount keeps the true length of the
    // array for the clamp below.
    uint32_t reported = gridCount;
    const NvApi::Status status = NvApi::call(api.NvAPI_Mosaic_EnumDisplayGrids, grids.data(), &reported);
    if (status != NvApi::NVAPI_OK)
      return std::unexpected(NvApi::errorText(api, "NvAPI_Mosaic_EnumDisplayGrids", status));
    // Never read past the array or a grid's display list, whatever the
    // driver reports.
    reported = std::min(reported, gridCount);
    for (uint32_t g = 0; g < reported; ++g)
    {
      const uint32_t displays = std::min<uint32_t>(grids[g].displayCount, NvApi::NV_MOSAIC_MAX_DISPLAYS);
      for (uint32_t k = 0; k < displays; ++k)
      {
        const std::expected<OutputRect, QString> rect = scanoutRect(api, grids[g].displays[k].displayId);
        if (!rect)
          return std::unexpected(rect.error());
        outputs.push_back(*rect);
      }
    }
    return outputs;
  }

  // Matches by exact top-left corner; sizes are not compared. A window at (1920, 0) with an area
  // at (100, 0) needs an output at (2020, 0). The first match wins when outputs share a corner,
  // and an area without a match gets no binding, which the caller has to detect.
  std::vector<AreaOutputBinding> matchAreasToOutputs(const MultiHead& layout, const std::vector<OutputRect>& outputs)
  {
    std::vector<AreaOutputBinding> bindings;
    for (size_t i = 0; i < layout.windowCount(); ++i)
    {
      const MultiHead::Window& window = layout.window(i);
      for (size_t j = 0; j < window.areaCount(); ++j)
      {
        const Geomi::Vector2T<int> position = window.location() + window.area(j).location();
        for (const OutputRect& out : outputs)
        {
          if (out.left == position.x && out.top == position.y)
          {
            bindings.push_back(AreaOutputBinding{i, j, out.displayId});
            break;
          }
        }
      }
    }
    return bindings;
  }

  std::expected<bool, QString> pushIntensity(unsigned int displayId, const SeamBlend::AreaMaps& maps)
  {
    const auto table = scanoutTable();
    if (!table)
      return std::unexpected(table.error());
    // Multiplied in 64 bits, since two large int dimensions could overflow and a wrapped product
    // might pass the size check.
    const int64_t pixels = int64_t(maps.width) * int64_t(maps.height);
    // The driver reads width · height entries of each array it is given, so
    // a shorter (or longer) offset array is refused like the intensities.
    if (maps.width <= 0 || maps.height <= 0 || pixels != int64_t(maps.intensity.size()) ||
        (!maps.offsets.empty() && pixels != int64_t(maps.offsets.size())))
      return std::unexpected(QStringLiteral("pushIntensity: malformed maps for display %1").arg(displayId));
    const Table& api = **table;
    // Held across the driver call, so that another push or clear for this display cannot resize or
    // free the arrays while the call reads them.
    std::lock_guard lock(s_scanoutRegistryMutex);
    ScanoutEntry& entry = scanoutRegistry()[displayId];
    // The driver gets interleaved floats: pixel p fills 3p to 3p + 2, so pixel 2 occupies elements
    // 6, 7 and 8.
    entry.intensity.resize(size_t(pixels) * 3);
    for (size_t p = 0; p < size_t(pixels); ++p)
    {
      entry.intensity[3 * p] = maps.intensity[p].x;
      entry.intensity[3 * p + 1] = maps.intensity[p].y;
      entry.intensity[3 * p + 2] = maps.intensity[p].z;
    }
    // Copied so that the pointer given to the driver does not depend on the lifetime of the
    // caller's maps.
    entry.offsets = maps.offsets;
    NvApi::NV_SCANOUT_INTENSITY_DATA data;
    data.version = NvApi::NV_SCANOUT_INTENSITY_DATA_VER2;
    data.width = uint32_t(maps.width);
    data.height = uint32_t(maps.height);
    data.blendingTexture = entry.intensity.data();
    // Without offsets the driver gets a null pointer together with 0 channels; the two must change
    // together.
    data.offsetTexture = entry.offsets.empty() ? nullptr : entry.offsets.data();
    data.offsetTexChannels = entry.offsets.empty() ? 0 : 1;
    int sticky = 0;
    const NvApi::Status status = NvApi::call(api.NvAPI_GPU_SetScanoutIntensity, uint32_t(displayId), &data, &sticky);
    if (status != NvApi::NVAPI_OK)
      return std::unexpected(NvApi::errorText(api, "NvAPI_GPU_SetScanoutIntensity", status));
    return true;
  }

  std::expected<bool, QString> clearIntensity(unsigned int displayId)
  {
    const auto table = scanoutTable();
    if (!table)
      return std::unexpected(table.error());
    const Table& api = **table;
    // Clearing is the same driver call with the record's defaults: zero size and null textures.
    NvApi::NV_SCANOUT_INTENSITY_DATA data;
    data.version = NvApi::NV_SCANOUT_INTENSITY_DATA_VER2;
    int sticky = 0;
    const NvApi::Status status = NvApi::call(api.NvAPI_GPU_SetScanoutIntensity, uint32_t(displayId), &data, &sticky);
    if (status != NvApi::NVAPI_OK)
      return std::unexpected(NvApi::errorText(api, "NvAPI_GPU_SetScanoutIntensity(clear)", status));
    // The arrays are freed only after the driver has accepted the clear; on failure they stay, as
    // the driver may still refer to them.
    std::lock_guard lock(s_scanoutRegistryMutex);
    scanoutRegistry().erase(displayId);
    return true;
  }

  std::expected<bool, QString> intensityState(unsigned int displayId)
  {
    const auto table = scanoutTable();
    if (!table)
      return std::unexpected(table.error());
    const Table& api = **table;
    NvApi::NV_SCANOUT_INTENSITY_STATE_DATA state;
    state.version = NvApi::NV_SCANOUT_INTENSITY_STATE_VER1;
    const NvApi::Status status = NvApi::call(api.NvAPI_GPU_GetScanoutIntensityState, uint32_t(displayId), &state);
    if (status != NvApi::NVAPI_OK)
      return std::unexpected(NvApi::errorText(api, "NvAPI_GPU_GetScanoutIntensityState", status));
    // The value here is the state itself: false means that intensity is disabled, while a failed
    // query is the error. In pushIntensity() and clearIntensity() true only signals success.
    return state.bEnabled != 0;
  }
} // namespace Glimra::ScanoutBlend
