/*
 * Builds a snapshot of the display topology by asking for buffer sizes, querying paths and modes,
 * and folding the paths into one output per adapter and source. Names and preferred modes are
 * fetched on the way through small request records, and a failing call abandons the whole read
 * with an exception. The finished list can be searched by display id, and two string helpers turn
 * system names into ids.
 */
#include <Glimra/display/DisplayConfigWin.hpp>

#include <QtCore/QRegularExpression>

#include <algorithm>
#include <stdexcept>

namespace Glimra
{
  namespace
  {
    namespace R = DisplayConfigRecords;

    // A wide-character field up to its terminating zero (or its end).
    template <size_t N>
    QString dcwString(const char16_t (&field)[N])
    {
      // The bound matters when the text fills the field and leaves no terminating zero.
      size_t n = 0;
      while (n < N && field[n] != 0)
        ++n;
      return QString::fromUtf16(field, int(n));
    }

    // Fills in the header and lets the call complete the rest of the record. Request must begin
    // with a member named header, and type must be the one that belongs to Request. An empty
    // function or a nonzero answer throws.
    template <typename Request>
    void dcwQuery(const R::Api& api, Request& request, uint32_t type, R::LUID adapter, uint32_t id)
    {
      request.header.type = type;
      request.header.size = sizeof(Request);
      request.header.adapterId = adapter;
      request.header.id = id;
      if (!api.DisplayConfigGetDeviceInfo || api.DisplayConfigGetDeviceInfo(&request.header) != 0)
        throw std::runtime_error("DisplayConfigGetDeviceInfo");
    }

    DisplayConfigWin::AdapterId dcwAdapter(R::LUID luid) { return {luid.LowPart, luid.HighPart}; }
  } // namespace

  DisplayConfigWin::DisplayConfigWin(DisplayConfigWin&& other) noexcept : outputs_(std::move(other.outputs_))
  {
    other.outputs_.clear();
  }

  DisplayConfigWin& DisplayConfigWin::operator=(DisplayConfigWin&& other) noexcept
  {
    if (this != &other)
    {
      outputs_ = std::move(other.outputs_);
      other.outputs_.clear();
    }
    return *this;
  }

  DisplayConfigWin DisplayConfigWin::currentConfig() { return currentConfig(R::platformApi()); }

  DisplayConfigWin DisplayConfigWin::currentConfig(const R::Api& api)
  {
    uint32_t pathCount = 0, modeCount = 0;
    if (!api.GetDisplayConfigBufferSizes || api.GetDisplayConfigBufferSizes(R::QDC_ALL_PATHS, &pathCount, &modeCount))
      throw std::runtime_error("GetDisplayConfigBufferSizes");
    DisplayConfigWin config;
    // No paths is a valid, empty topology, not an error.
    if (pathCount == 0)
      return config;
    // The vectors free both arrays also when an exception leaves.
    std::vector<R::DISPLAYCONFIG_PATH_INFO> paths(pathCount);
    std::vector<R::DISPLAYCONFIG_MODE_INFO> modes(modeCount);
    if (!api.QueryDisplayConfig ||
        api.QueryDisplayConfig(R::QDC_ALL_PATHS, &pathCount, paths.data(), &modeCount, modes.data(), nullptr))
      throw std::runtime_error("QueryDisplayConfig");
    // The call may answer fewer entries than it asked room for, never more.
    pathCount = std::min<uint32_t>(pathCount, uint32_t(paths.size()));
    // Clamping keeps the indexing below inside the vectors whatever count came back.
    modeCount = std::min<uint32_t>(modeCount, uint32_t(modes.size()));

    for (uint32_t p = 0; p < pathCount; ++p)
    {
      const R::DISPLAYCONFIG_PATH_INFO& path = paths[p];
      // A source whose paths all lead to unavailable targets therefore yields no output.
      if (path.targetInfo.targetAvailable == 0)
        continue;
      // Paths sharing a source land in the same output: source 0 to monitor A and source 0 to
      // monitor B give one output with two targets. The reference holds for this pass because
      // nothing else is appended to the list before the next one.
      Output& out = config.findOrCreate(dcwAdapter(path.sourceInfo.adapterId), path.sourceInfo.id);
      if (out.adapterDevicePath.isEmpty())
      {
        R::DISPLAYCONFIG_ADAPTER_NAME request;
        dcwQuery(api, request, R::DISPLAYCONFIG_DEVICE_INFO_GET_ADAPTER_NAME, path.targetInfo.adapterId, 0);
        out.adapterDevicePath = dcwString(request.adapterDevicePath);
      }
      if (out.gdiDeviceName.isEmpty())
      {
        R::DISPLAYCONFIG_SOURCE_DEVICE_NAME request;
        dcwQuery(api, request, R::DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, path.sourceInfo.adapterId,
                 path.sourceInfo.id);
        out.gdiDeviceName = dcwString(request.viewGdiDeviceName);
      }
      // A path without a mode carries index 0xffffffff, which fails this test and leaves the
      // rectangle as it was.
      if (path.sourceInfo.modeInfoIdx < modeCount)
      {
        const R::DISPLAYCONFIG_MODE_INFO& mode = modes[path.sourceInfo.modeInfoIdx];
        // Reading sourceMode is only meaningful for a source entry, so the type is checked first.
        if (mode.infoType != R::DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE)
          throw std::runtime_error("DISPLAYCONFIG_MODE_INFO was expected to be DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE");
        out.rect = QRect(mode.sourceMode.position.x, mode.sourceMode.position.y, int(mode.sourceMode.width),
                         int(mode.sourceMode.height));
      }
      R::DISPLAYCONFIG_TARGET_DEVICE_NAME targetName;
      dcwQuery(api, targetName, R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, path.targetInfo.adapterId,
               path.targetInfo.id);
      Target target{path.targetInfo, dcwString(targetName.monitorDevicePath),
                    dcwString(targetName.monitorFriendlyDeviceName)};
      const bool pathActive = (path.flags & R::DISPLAYCONFIG_PATH_ACTIVE) != 0;
      // The first active path with a target in use wins; later ones are ignored once a device path
      // is recorded.
      if (pathActive && (path.targetInfo.statusFlags & R::DISPLAYCONFIG_TARGET_IN_USE) &&
          out.activeTarget.devicePath.isEmpty())
        out.activeTarget = target;
      out.targets.push_back(std::move(target));
      if (pathActive)
        out.active = true;
      // A default QSize has width -1, so this asks target after target until one reports a
      // positive width.
      if (out.preferredSize.width() <= 0)
      {
        R::DISPLAYCONFIG_TARGET_PREFERRED_MODE preferred;
        dcwQuery(api, preferred, R::DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_PREFERRED_MODE, path.targetInfo.adapterId,
                 path.targetInfo.id);
        out.preferredSize = QSize(int(preferred.width), int(preferred.height));
        out.preferredSignal = preferred.targetMode.targetVideoSignalInfo;
      }
    }
    return config;
  }

  // Compares ids rather than full names, so "3" finds \\.\DISPLAY3. The pointer refers into the
  // list and is valid only while the list is not changed.
  const DisplayConfigWin::Output* DisplayConfigWin::find(const QString& id) const
  {
    for (const Output& out : outputs_)
      if (gdiDeviceToId(out.gdiDeviceName) == id)
        return &out;
    return nullptr;
  }

  DisplayConfigWin::Output& DisplayConfigWin::findOrCreate(AdapterId adapter, unsigned sourceId)
  {
    for (Output& out : outputs_)
      if (out.adapterId == adapter && out.sourceId == sourceId)
        return out;
    Output& out = outputs_.emplace_back();
    out.adapterId = adapter;
    out.sourceId = sourceId;
    return out;
  }

  QString DisplayConfigWin::gdiDeviceToId(const QString& gdiName)
  {
    static const QString prefix = QStringLiteral("\\\\.\\DISPLAY");
    if (gdiName.startsWith(prefix, Qt::CaseSensitive))
      return gdiName.mid(prefix.size());
    return gdiName;
  }

  QString DisplayConfigWin::cleanInstanceId(const QString& devicePath)
  {
    QString id = devicePath;
    if (id.startsWith(QStringLiteral("\\\\?\\"), Qt::CaseSensitive))
      id.remove(0, 4);
    // Has to come before the match, since the pattern expects a backslash in front of the brace.
    // For example, \\?\PCI#VEN_1234#5&6&0#{ab-12} becomes PCI\VEN_1234\5&6&0\{ab-12}, and removing
    // the tail leaves PCI\VEN_1234\5&6&0.
    id.replace(QLatin1Char('#'), QLatin1Char('\\'));
    static const QRegularExpression guid(QStringLiteral("\\\\\\{[a-z0-9-]+\\}$"));
    const QRegularExpressionMatch match = guid.match(id);
    if (match.hasMatch())
      id.remove(match.capturedStart(), match.capturedLength());
    // Upper-casing comes last because the pattern accepts only lower-case letters.
    return id.toUpper();
  }
} // namespace Glimra
