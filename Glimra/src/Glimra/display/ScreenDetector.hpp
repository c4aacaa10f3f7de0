// Glimra/display/ScreenDetector.hpp - the list of physical displays: asks
// the NVIDIA driver interface, then the AMD display library, and falls
// back to the screens the GUI application reports when neither yields a
// display. One detector is used by one thread at a time.
#pragma once

#include <Glimra/display/ScreenInfo.hpp>

#include <QtCore/QList>
#include <QtCore/QString>

namespace Glimra
{
  namespace DisplayConfigRecords
  {
    struct Api;
  }
  namespace GdiRecords
  {
    struct Api;
  }

  class ScreenDetector
  {
  public:
    ScreenDetector() = default;
    ScreenDetector(const ScreenDetector&) = default;
    ScreenDetector(ScreenDetector&& other) noexcept;
    ScreenDetector& operator=(const ScreenDetector&) = default;
    ScreenDetector& operator=(ScreenDetector&& other) noexcept;
    ~ScreenDetector() = default;

    /// Replaces the results by a fresh detection; the argument is unused.
    void scan(bool = false);
    const QList<ScreenInfo>& results() const { return results_; }

    /// The friendly name of the monitor on a display. On this platform the
    /// name is a DRM connector ("card0-HDMI-A-1", or "HDMI-A-1" for card 0)
    /// and the name is the product name of the connector's EDID under
    /// <sysfs root>/class/drm (the root of Torvik::DeviceUtils); empty when
    /// there is none.
    static QString monitorFriendlyNameFromGDIName(QString gdiName);
    /// The same through the display-configuration calls: the friendly name
    /// of the last active path showing the GDI source, else the device
    /// string of the display device query, else empty.
    static QString monitorFriendlyNameFromGDIName(const QString& gdiName, const DisplayConfigRecords::Api& config,
                                                  const GdiRecords::Api& gdi);

    /// Appends one record per screen of the GUI application, numbered from 0.
    static void detectQtScreens(QList<ScreenInfo>& screens);

  private:
    QList<ScreenInfo> results_;
  };

  class ScreenDetectorNV
  {
  public:
    /// Appends the displays the driver interface reports, numbered from
    /// the list's size + 1; false when the interface does not initialise.
    static bool detect(QList<ScreenInfo>& screens);
  };
} // namespace Glimra
