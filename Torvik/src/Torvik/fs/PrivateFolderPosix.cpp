/*
 * Creates the folder with a single mkdir and, only when the name is already taken, checks the
 * existing entry and narrows its mode.
 */
#include <Torvik/fs/PrivateFolder.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace Torvik::detail
{
  bool makePrivateFolder(const QString& path)
  {
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    const QString parent = QFileInfo(clean).path();
    if (parent != clean && !QFileInfo(parent).isDir() && !QDir().mkpath(parent))
      return false;
    const QByteArray native = QFile::encodeName(clean);
    if (::mkdir(native.constData(), 0700) == 0)
      return true;
    if (errno != EEXIST)
      return false;
    struct stat info{};
    // lstat describes a symbolic link itself, so a link to a folder fails S_ISDIR.
    if (::lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
      return false;
    // 0750 & 077 is 050, so chmod runs.
    return (info.st_mode & 077) == 0 || ::chmod(native.constData(), 0700) == 0;
  }
}
