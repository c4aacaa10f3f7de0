// Glimra/display/DisplayConfigWin.hpp - a snapshot of the display topology:
// the display sources of the desktop per graphics adapter, their desktop
// rectangles, the monitors (targets) each can drive and the device paths
// and friendly names, read through the display-configuration calls. A plain
// value; no shared state.
#pragma once

#include <Glimra/display/DisplayConfigRecords.hpp>

#include <QtCore/QRect>
#include <QtCore/QSize>
#include <QtCore/QString>

#include <vector>

namespace Glimra
{
  class DisplayConfigWin
  {
  public:
    struct AdapterId
    {
      uint32_t lowPart = 0;
      int32_t highPart = 0;
      bool operator==(const AdapterId&) const = default;
    };

    struct Target
    {
      DisplayConfigRecords::DISPLAYCONFIG_PATH_TARGET_INFO info;
      QString devicePath;
      QString friendlyName;
    };

    struct Output
    {
      QRect rect;
      AdapterId adapterId;
      uint32_t sourceId = 0;
      QString adapterDevicePath;
      QString gdiDeviceName;
      bool active = false;
      Target activeTarget;
      QSize preferredSize;
      DisplayConfigRecords::DISPLAYCONFIG_VIDEO_SIGNAL_INFO preferredSignal;
      std::vector<Target> targets;
    };

    DisplayConfigWin() = default;
    DisplayConfigWin(const DisplayConfigWin&) = default;
    DisplayConfigWin(DisplayConfigWin&& other) noexcept;
    DisplayConfigWin& operator=(const DisplayConfigWin&) = default;
    DisplayConfigWin& operator=(DisplayConfigWin&& other) noexcept;
    ~DisplayConfigWin() = default;

    /// The current topology through the platform's calls; throws
    /// std::runtime_error naming the failing step.
    static DisplayConfigWin currentConfig();
    /// The same through the calls of `api`.
    static DisplayConfigWin currentConfig(const DisplayConfigRecords::Api& api);

    const std::vector<Output>& outputs() const { return outputs_; }
    /// The first output whose display id equals `id`; null when none.
    const Output* find(const QString& id) const;
    /// The output of that adapter and source, appended when there is none.
    /// References into the list are invalidated by a later append.
    Output& findOrCreate(AdapterId adapter, unsigned sourceId);

    /// "\\.\DISPLAY3" gives "3"; other names come back unchanged.
    static QString gdiDeviceToId(const QString& gdiName);
    /// The device-instance id of an adapter device interface path.
    static QString cleanInstanceId(const QString& devicePath);

  private:
    std::vector<Output> outputs_;
  };
} // namespace Glimra
