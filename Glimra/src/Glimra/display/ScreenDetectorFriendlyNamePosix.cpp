// Glimra/display/ScreenDetectorFriendlyNamePosix.cpp - monitor names where
// displays are DRM connectors: the product name of the connector's EDID
// under <sysfs root>/class/drm/<connector>/edid.
#include <Glimra/display/Edid.hpp>
#include <Glimra/display/ScreenDetector.hpp>

#include <Torvik/platform/DeviceUtils.hpp>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

namespace Glimra
{
  QString ScreenDetector::monitorFriendlyNameFromGDIName(QString gdiName)
  {
    // A connector name is one path component of letters, digits and
    // hyphens, so no caller's text can lead the read elsewhere.
    static const QRegularExpression connectorName(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9-]*$"));
    static const QRegularExpression cardPrefix(QStringLiteral("^card[0-9]+-"));
    if (!connectorName.match(gdiName).hasMatch())
      return QString();
    if (!cardPrefix.match(gdiName).hasMatch())
      gdiName.prepend(QStringLiteral("card0-"));
    QFile file(Torvik::DeviceUtils::sysfsRoot() + QStringLiteral("/class/drm/") + gdiName + QStringLiteral("/edid"));
    if (!file.open(QIODevice::ReadOnly))
      return QString();
    // Only the base block is read, whatever size the file claims.
    return Edid::productName(file.read(Edid::baseBlockSize));
  }
} // namespace Glimra
