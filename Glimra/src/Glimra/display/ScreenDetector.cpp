#include <Glimra/display/ScreenDetector.hpp>

#include <Glimra/display/DisplayConfigRecords.hpp>
#include <Glimra/display/GdiRecords.hpp>
#include <Glimra/display/NvApi.hpp>
#include <Glimra/display/ScreenDetectorAMD.hpp>

#include <Attrix/XMLArchive.hpp>

#include <QtCore/QMap>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>

#include <algorithm>
#include <bit>
#include <vector>

namespace Glimra
{
  namespace
  {
    template <size_t N>
    QString sdShort(const char (&text)[N])
    {
      return QString::fromUtf8(text, int(qstrnlen(text, N)));
    }

    template <size_t N>
    QString sdWide(const char16_t (&field)[N])
    {
      size_t n = 0;
      while (n < N && field[n] != 0)
        ++n;
      return QString::fromUtf16(field, int(n));
    }
  } // namespace

  ScreenDetector::ScreenDetector(ScreenDetector&& other) noexcept : results_(std::move(other.results_))
  {
    other.results_.clear();
  }

  ScreenDetector& ScreenDetector::operator=(ScreenDetector&& other) noexcept
  {
    if (this != &other)
    {
      results_ = std::move(other.results_);
      other.results_.clear();
    }
    return *this;
  }

  void ScreenDetector::scan(bool)
  {
    results_.clear();
    ScreenDetectorNV::detect(results_);
    ScreenDetectorAMD::detect(results_);
    if (results_.isEmpty())
      detectQtScreens(results_);
  }

  void ScreenDetector::detectQtScreens(QList<ScreenInfo>& screens)
  {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
      return; // no GUI application, no screens
    const QList<QScreen*> qtScreens = QGuiApplication::screens();
    for (int i = 0; i < qtScreens.size(); ++i)
    {
      const QRect g = qtScreens[i]->geometry();
      ScreenInfo info;
      info.gpu = Attrix::XMLArchive::cleanElementName(QStringLiteral("default"));
      info.connection = Attrix::XMLArchive::cleanElementName(QStringLiteral("screen%1").arg(i));
      info.keyIndex = 0;
      info.geometry = {g.x(), g.y(), g.x() + g.width(), g.y() + g.height()};
      info.number = i;
      info.rotation = 0;
      screens.append(info);
    }
  }

  QString ScreenDetector::monitorFriendlyNameFromGDIName(const QString& gdiName,
                                                         const DisplayConfigRecords::Api& config,
                                                         const GdiRecords::Api& gdi)
  {
    namespace R = DisplayConfigRecords;
    uint32_t pathCount = 0, modeCount = 0;
    if (config.GetDisplayConfigBufferSizes)
      config.GetDisplayConfigBufferSizes(R::QDC_ALL_PATHS, &pathCount, &modeCount);
    // The counts come from the system; a failed call leaves them at 0.
    std::vector<R::DISPLAYCONFIG_PATH_INFO> paths(pathCount);
    std::vector<R::DISPLAYCONFIG_MODE_INFO> modes(modeCount);
    if (pathCount > 0 && config.QueryDisplayConfig)
      config.QueryDisplayConfig(R::QDC_ALL_PATHS, &pathCount, paths.data(), &modeCount, modes.data(), nullptr);
    pathCount = std::min<uint32_t>(pathCount, uint32_t(paths.size()));
    QMap<QString, QString> names;
    for (uint32_t p = 0; p < pathCount && config.DisplayConfigGetDeviceInfo; ++p)
    {
      const R::DISPLAYCONFIG_PATH_INFO& path = paths[p];
      if (!(path.flags & R::DISPLAYCONFIG_PATH_ACTIVE))
        continue;
      R::DISPLAYCONFIG_SOURCE_DEVICE_NAME source;
      source.header = {R::DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, sizeof(source), path.sourceInfo.adapterId,
                       path.sourceInfo.id};
      config.DisplayConfigGetDeviceInfo(&source.header);
      R::DISPLAYCONFIG_TARGET_DEVICE_NAME target;
      target.header = {R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, sizeof(target), path.targetInfo.adapterId,
                       path.targetInfo.id};
      config.DisplayConfigGetDeviceInfo(&target.header);
      names[sdWide(source.viewGdiDeviceName)] = sdWide(target.monitorFriendlyDeviceName);
    }
    QString name = names.value(gdiName);
    if (name.isEmpty())
    {
      GdiRecords::DISPLAY_DEVICEA device;
      device.cb = sizeof(device);
      if (gdi.EnumDisplayDevicesA && gdi.EnumDisplayDevicesA(gdiName.toUtf8().constData(), 0, &device, 0))
        name = sdShort(device.DeviceString);
    }
    return name;
  }

  bool ScreenDetectorNV::detect(QList<ScreenInfo>& screens)
  {
    namespace N = NvApi;
    const std::shared_ptr<const N::Table> table = N::current();
    const N::Table& api = *table;
    if (N::call(api.NvAPI_Initialize) != N::NVAPI_OK)
      return false;
    const std::shared_ptr<const GdiRecords::Api> gdi = GdiRecords::current();
    N::PhysicalGpuHandle allGpus[N::NVAPI_MAX_PHYSICAL_GPUS] = {};
    uint32_t allCount = 0;
    N::call(api.NvAPI_EnumPhysicalGPUs, allGpus, &allCount);
    allCount = std::min<uint32_t>(allCount, N::NVAPI_MAX_PHYSICAL_GPUS);
    for (uint32_t index = 0;; ++index)
    {
      N::DisplayHandle display = nullptr;
      if (N::call(api.NvAPI_EnumNvidiaDisplayHandle, index, &display) != N::NVAPI_OK)
        break;
      N::PhysicalGpuHandle gpus[N::NVAPI_MAX_PHYSICAL_GPUS] = {};
      uint32_t gpuCount = 0;
      N::call(api.NvAPI_GetPhysicalGPUsFromDisplay, display, gpus, &gpuCount);
      gpuCount = std::min<uint32_t>(gpuCount, N::NVAPI_MAX_PHYSICAL_GPUS);
      QStringList gpuEntries;
      for (uint32_t g = 0; g < gpuCount; ++g)
        for (uint32_t n = 0; n < allCount; ++n)
          if (allGpus[n] == gpus[g])
          {
            gpuEntries << QStringLiteral("GPU-%1").arg(n);
            break;
          }
      N::ShortString gpuName = {};
      if (gpuCount > 0)
        N::call(api.NvAPI_GPU_GetFullName, gpus[0], gpuName);
      N::ShortString gdiName = {};
      N::call(api.NvAPI_GetAssociatedNvidiaDisplayName, display, gdiName);
      gdiName[sizeof(gdiName) - 1] = 0;
      gpuName[sizeof(gpuName) - 1] = 0;
      GdiRecords::DEVMODEA mode;
      mode.dmSize = sizeof(mode);
      if (gdi->EnumDisplaySettingsExA)
        gdi->EnumDisplaySettingsExA(gdiName, GdiRecords::ENUM_CURRENT_SETTINGS, &mode, 0);
      uint32_t outputMask = 0;
      N::call(api.NvAPI_GetAssociatedDisplayOutputId, display, &outputMask);
      const int output = outputMask ? std::countr_zero(outputMask) : 0;

      ScreenInfo info;
      info.name = ScreenDetector::monitorFriendlyNameFromGDIName(QString::fromUtf8(gdiName));
      info.gpu = Attrix::XMLArchive::cleanElementName(gpuEntries.join(QLatin1Char(':')));
      info.gpuName = QString::fromUtf8(gpuName);
      info.connection = Attrix::XMLArchive::cleanElementName(QStringLiteral("DFP-%1").arg(output));
      info.keyIndex = 0;
      info.geometry = {mode.dmPositionX, mode.dmPositionY, mode.dmPositionX + int32_t(mode.dmPelsWidth),
                       mode.dmPositionY + int32_t(mode.dmPelsHeight)};
      info.number = int32_t(screens.size()) + 1;
      switch (mode.dmDisplayOrientation)
      {
      case 1:
        info.rotation = 90000;
        break;
      case 2:
        info.rotation = 180000;
        break;
      case 3:
        info.rotation = 270000;
        break;
      default:
        info.rotation = 0;
      }
      screens.append(info);
    }
    N::call(api.NvAPI_Unload);
    return true;
  }
} // namespace Glimra
