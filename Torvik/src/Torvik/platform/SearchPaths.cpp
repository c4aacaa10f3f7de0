// Torvik/platform/SearchPaths.cpp - search-path prefixes registered at load time.
#include <Torvik/platform/SearchPaths.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/PlatformUtils.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

namespace Torvik
{
  void registerSearchPaths()
  {
    QDir::addSearchPath(QStringLiteral("home"), QDir::homePath());
    QDir::addSearchPath(QStringLiteral("user-config"), PlatformUtils::getModuleUserDataPath("Gestra", false));
    QDir::addSearchPath(QStringLiteral("system-config"),
                        PlatformUtils::windowsProgramDataPath() + QStringLiteral("/Vornell"));

    const QFileInfo plugins(PlatformUtils::getExecutablePath() + QStringLiteral("/../qt/plugins"));
    const QString folder = QDir::cleanPath(plugins.absoluteFilePath());
    const QByteArray absolute = folder.toUtf8();
    if (plugins.isDir())
    {
      QCoreApplication::addLibraryPath(folder);
      Trace::trace("Torvik", Trace::DEBUG, "Searching Qt plugins from %s", absolute.constData());
    }
    else
    {
      Trace::trace("Torvik", Trace::DEBUG, "Qt plugin folder %s does not exist.", absolute.constData());
    }
  }

  namespace
  {
    // Programs that link the library find the prefixes in place when their
    // own code starts.
    const bool s_searchPathsRegistered = (registerSearchPaths(), true);
  }
}
