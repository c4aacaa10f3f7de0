// Torvik/platform/PlatformUtils.cpp - the host queries that need no system interface
// of their own: service log file names and the documents folder.
#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace Torvik::PlatformUtils
{
  namespace
  {
    QString serviceLogFolder() { return windowsProgramDataPath() + QStringLiteral("/Gestra/Logs"); }
  }

  QString getUserDocumentsPath() { return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation); }

  QString newWindowsServiceLogFile(const QString& name, const QString& instance, int index)
  {
    QString folder = serviceLogFolder();
    if (!QDir().mkpath(folder))
      folder = tempPath();
    if (index < 0)
      return QStringLiteral("%1/%2-%3.log").arg(folder, name, instance);
    return QStringLiteral("%1/%2-%3-%4.log").arg(folder, name, instance).arg(index % 10);
  }

  QString findWindowsServiceLogFile(const QString& name, const QString& instance)
  {
    const QStringList filter{QStringLiteral("%1-%2*.log").arg(name, instance)};
    for (const QString& folder : {serviceLogFolder(), tempPath()})
    {
      const QDir dir(folder);
      if (!dir.exists())
        continue;
      // Time order is newest first; reversed, the least recently modified
      // file comes first.
      const QFileInfoList files =
        dir.entryInfoList(filter, QDir::Files | QDir::Readable | QDir::Hidden, QDir::Time | QDir::Reversed);
      if (!files.isEmpty())
        return files.first().absoluteFilePath();
    }
    return QString();
  }
}
