// Tandel/backup/ServerBackupPrivate.hpp - what the backup and the restore
// sources of ServerBackup share: the private class and the file helpers.
//
// Not API: included only by ServerBackup.cpp and ServerBackupRestore.cpp,
// which are compiled alone (cmake/unity-alone.txt), so that the helpers'
// names meet no other source's.
#pragma once

#include <Tandel/backup/ServerBackup.hpp>

#include <Tandel/assets/AssetStorage.hpp>
#include <Tandel/backup/RestoreTestPause.hpp>
#include <Tandel/backup/ServerBackupJSON.hpp>
#include <Tandel/backup/ServerBackupPSQL.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/Settings.hpp>

#include <Torvik/fs/LockFile.hpp>
#include <Torvik/io/FileUtils.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/platform/VersionString.hpp>
#include <Torvik/text/JsonPreScan.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>
#include <QtNetwork/QHostInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <optional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>


namespace Tandel
{
  class ServerBackup::D
  {
  public:
    Settings settings;
    QString applicationName;
    QString applicationVersion;
  };

  namespace ServerBackupDetail
  {
    /// Set once the first failed hard link was logged; later ones are quiet.
    inline std::atomic<bool> s_hardLinkFailureLogged{false};

    inline QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

    inline QFileInfoList folderEntries(const QString& folder)
    {
      return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    inline double megabytes(int64_t bytes) { return double(bytes) / 1048576.0; }

    /// link(2): a second name for the same file (QFile::link makes symbolic
    /// links). Logs the first failure of the process.
    inline bool hardLink(const QString& source, const QString& target)
    {
      if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
      const int error = errno;
      if (!s_hardLinkFailureLogged.exchange(true))
      {
        Torvik::Trace::warning("Failed to create hard-link from %s to %s: %s", source.toUtf8().constData(),
                               target.toUtf8().constData(), systemError(error).toUtf8().constData());
        Torvik::Trace::warning("Copying the file instead. Subsequent hard-linking errors won't be logged");
      }
      return false;
    }

    /// Links, else copies, counting into `stats`.
    inline void linkOrCopy(const QString& source, const QString& target, ServerBackup::SyncStats* stats)
    {
      const int64_t size = QFileInfo(source).size();
      if (hardLink(source, target))
      {
        if (stats)
        {
          ++stats->hardLinks;
          stats->linkedBytes += size;
        }
        return;
      }
      ServerBackup::copy(source, target);
      if (stats)
      {
        ++stats->copiedFiles;
        stats->copiedBytes += size;
      }
    }

    /// Copies (or clones), counting into `stats`: a backup and the
    /// installation never share a file, so neither changes the other.
    inline void copyCounted(const QString& source, const QString& target, ServerBackup::SyncStats& stats)
    {
      ServerBackup::copy(source, target);
      ++stats.copiedFiles;
      stats.copiedBytes += QFileInfo(source).size();
    }

    /// The first bytes of every SQLite database file.
    inline const QByteArray SqliteHeader = QByteArrayLiteral("SQLite format 3\0");
    /// The database file and the journal files SQLite keeps beside it.
    inline const QStringList SqliteFileSuffixes = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                                   QStringLiteral("-journal")};

    inline QByteArray readHead(const QString& file, qint64 bytes)
    {
      QFile in(file);
      return in.open(QIODevice::ReadOnly) ? in.read(bytes) : QByteArray();
    }

    inline QString absolutePath(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

    /// The absolute, link-free form of a path that may not exist yet: the
    /// nearest existing ancestor resolved, the rest appended.
    inline QString resolvedPath(const QString& path)
    {
      QString existing = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
      QStringList rest;
      while (!QFileInfo::exists(existing) && existing != QStringLiteral("/"))
      {
        rest.prepend(QFileInfo(existing).fileName());
        existing = QFileInfo(existing).absolutePath();
      }
      QString resolved = QFileInfo(existing).canonicalFilePath();
      if (resolved.isEmpty())
        resolved = existing;
      for (const QString& part : rest)
        resolved = QDir::cleanPath(resolved + QLatin1Char('/') + part);
      return resolved;
    }

    inline bool isSameOrInside(const QString& inner, const QString& outer)
    {
      return inner == outer || inner.startsWith(outer == QStringLiteral("/") ? outer : outer + QLatin1Char('/'));
    }

    /// Every file with an asset-store name under the asset folder, relative
    /// to it: the folders of the top level (the quarantine excepted) and the
    /// top level itself. Links are never followed.
    inline QStringList storeFiles(const QString& assetDir)
    {
      QStringList files;
      const QDir root(assetDir);
      const QString quarantine = AssetStorage::quarantineFolderName();
      for (const QFileInfo& entry : folderEntries(assetDir))
      {
        if (entry.isSymLink())
          continue;
        if (entry.isDir())
        {
          if (entry.fileName() == quarantine)
            continue;
          QDirIterator it(entry.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                          QDirIterator::Subdirectories);
          while (it.hasNext())
          {
            it.next();
            if (AssetStorage::isStoreFileName(it.fileName()))
              files << root.relativeFilePath(it.filePath());
          }
        }
        else if (entry.isFile() && AssetStorage::isStoreFileName(entry.fileName()))
        {
          files << entry.fileName();
        }
      }
      return files;
    }

    /// The regular files below a folder, relative to it; links are skipped
    /// (a link could lead anywhere).
    inline QStringList regularFiles(const QString& folder)
    {
      QStringList files;
      const QDir root(folder);
      QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                      QDirIterator::Subdirectories);
      while (it.hasNext())
      {
        it.next();
        files << root.relativeFilePath(it.filePath());
      }
      return files;
    }

    inline QString scratchName(const QString& target, const char* role)
    {
      const QFileInfo info(QDir::cleanPath(QFileInfo(target).absoluteFilePath()));
      return info.absolutePath() + QStringLiteral("/.%1.restore-%2-%3")
                                     .arg(info.fileName())
                                     .arg(QCoreApplication::applicationPid())
                                     .arg(QLatin1String(role));
    }

    inline bool entryExists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

    /// Makes the folder and its missing parents; the ones it made are added
    /// to `made`.
    inline void makeFolder(const QString& folder, QStringList& made)
    {
      QStringList missing;
      for (QString at = folder; !QFileInfo::exists(at); at = QFileInfo(at).absolutePath())
        missing.prepend(at);
      for (const QString& path : missing)
      {
        if (!QDir().mkdir(path))
          throw QStringLiteral("Failed to create target directory \"%1\"").arg(path);
        made << path;
      }
    }

    /// Moves an entry by rename; an entry that is gone already (moved by an
    /// earlier run of the same step) is left. A target that exists refuses.
    /// The pause point of the kill tests that the next rename passes: the
    /// first rename of a switch step, so a test can kill it half done.
    inline QByteArray s_partlyPause;

    inline void moveEntry(const QString& from, const QString& to)
    {
      if (!entryExists(from))
        return;
      if (!QDir().mkpath(QFileInfo(to).absolutePath()))
        throw QStringLiteral("Failed to create target directory \"%1\"").arg(QFileInfo(to).absolutePath());
      if (entryExists(to))
        throw QStringLiteral("Failed to move %1 to %2: the target exists").arg(from, to);
      if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        throw QStringLiteral("Failed to move %1 to %2: %3").arg(from, to, systemError(errno));
      if (!s_partlyPause.isEmpty())
        restoreTestPause(std::exchange(s_partlyPause, QByteArray()).constData());
    }

    /// Brings the renames of a step to the disk before the journal names the
    /// next one.
    inline void syncFileSystemOf(const QString& path)
    {
      const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0)
        return;
      (void)::syncfs(fd);
      ::close(fd);
    }

  } // namespace ServerBackupDetail
} // namespace Tandel
