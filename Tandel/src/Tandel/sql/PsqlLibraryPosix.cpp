// Tandel/sql/PsqlLibraryPosix.cpp - finding the PostgreSQL client library on Linux.
//
// The "QPSQL" driver links the client library by its shared-object name. An
// empty installation folder means the system's library, which the loader
// finds by itself; a configured folder's library is loaded first, so that the
// driver's dependency resolves to it.
#include <Tandel/sql/PsqlConnection.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtSql/QSqlDatabase>

#include <dlfcn.h>

namespace Tandel
{
  QString PsqlConnection::findLatestPSQLPath()
  {
    // Debian installs each server version under /usr/lib/postgresql/<version>.
    const QDir base(QStringLiteral("/usr/lib/postgresql"));
    QString bestVersion;
    QString result;
    for (const QString& version : base.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
      if (!bestVersion.isEmpty() && !(Torvik::VersionString(bestVersion) < Torvik::VersionString(version)))
        continue;
      bestVersion = version;
      result = base.absoluteFilePath(version);
    }
    return result;
  }

  bool PsqlConnection::addPostgreSQLLibraryToPath(const QString& installationFolder)
  {
    if (installationFolder.isEmpty())
    {
      if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
      {
        Torvik::Trace::error("Failed to detect PostgreSQL installation on this machine");
        return false;
      }
      return true;
    }
    const QFileInfo library(QStringLiteral("%1/lib/%2").arg(installationFolder, QStringLiteral("libpq.so.5")));
    if (!library.exists())
    {
      Torvik::Trace::error("Failed to verify PostgreSQL installation: %s does not exist",
                           library.absoluteFilePath().toUtf8().constData());
      return false;
    }
    if (!dlopen(QFile::encodeName(library.absoluteFilePath()).constData(), RTLD_NOW | RTLD_GLOBAL))
    {
      Torvik::Trace::error("Failed to load PostgreSQL client library %s: %s",
                           library.absoluteFilePath().toUtf8().constData(), dlerror());
      return false;
    }
    Torvik::Trace::info("Using PostgreSQL in %s", installationFolder.toUtf8().constData());
    return true;
  }
} // namespace Tandel
