// Tandel/backup/ServerBackup.cpp - writing a backup folder, and restoring one
// as a whole or not at all.
#include <Tandel/backup/ServerBackup.hpp>

#include <Tandel/assets/AssetStorage.hpp>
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
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QSet>
#include <QtNetwork/QHostInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tandel
{
  class ServerBackup::D
  {
  public:
    Settings settings;
    QString applicationName;
    QString applicationVersion;
  };

  namespace
  {
    /// Set once the first failed hard link was logged; later ones are quiet.
    std::atomic<bool> s_hardLinkFailureLogged{false};

    QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

    QFileInfoList folderEntries(const QString& folder)
    {
      return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    double megabytes(int64_t bytes) { return double(bytes) / 1048576.0; }

    /// link(2): a second name for the same file (QFile::link makes symbolic
    /// links). Logs the first failure of the process.
    bool hardLink(const QString& source, const QString& target)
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
    void linkOrCopy(const QString& source, const QString& target, ServerBackup::SyncStats* stats)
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
    void copyCounted(const QString& source, const QString& target, ServerBackup::SyncStats& stats)
    {
      ServerBackup::copy(source, target);
      ++stats.copiedFiles;
      stats.copiedBytes += QFileInfo(source).size();
    }

    /// The first bytes of every SQLite database file.
    const QByteArray SqliteHeader = QByteArrayLiteral("SQLite format 3\0");
    /// The database file and the journal files SQLite keeps beside it.
    const QStringList SqliteFileSuffixes = {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"),
                                            QStringLiteral("-journal")};

    QByteArray readHead(const QString& file, qint64 bytes)
    {
      QFile in(file);
      return in.open(QIODevice::ReadOnly) ? in.read(bytes) : QByteArray();
    }

    QString absolutePath(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

    /// The absolute, link-free form of a path that may not exist yet: the
    /// nearest existing ancestor resolved, the rest appended.
    QString resolvedPath(const QString& path)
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

    bool isSameOrInside(const QString& inner, const QString& outer)
    {
      return inner == outer || inner.startsWith(outer == QStringLiteral("/") ? outer : outer + QLatin1Char('/'));
    }

    /// Every file with an asset-store name under the asset folder, relative
    /// to it: the folders of the top level (the quarantine excepted) and the
    /// top level itself. Links are never followed.
    QStringList storeFiles(const QString& assetDir)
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
    QStringList regularFiles(const QString& folder)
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

    /// The renames of a restore and their undoing. Staged files and folders
    /// lie beside their targets (the same file system), so every step is a
    /// rename that can be taken back.
    class RestoreSwap
    {
    public:
      ~RestoreSwap()
      {
        for (const QString& folder : m_scratch)
          QDir(folder).removeRecursively();
      }

      /// A fresh scratch folder beside `target`, removed at the end.
      QString scratchBeside(const QString& target, const char* role)
      {
        const QFileInfo info(QDir::cleanPath(QFileInfo(target).absoluteFilePath()));
        const QString folder = info.absolutePath() + QStringLiteral("/.%1.restore-%2-%3")
                                                       .arg(info.fileName())
                                                       .arg(QCoreApplication::applicationPid())
                                                       .arg(QLatin1String(role));
        QDir(folder).removeRecursively();
        if (!QDir().mkpath(folder))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(folder);
        m_scratch << folder;
        return folder;
      }

      /// Makes the folder and its missing parents, remembering which it made.
      void makeFolder(const QString& folder)
      {
        QStringList missing;
        for (QString at = folder; !QFileInfo::exists(at); at = QFileInfo(at).absolutePath())
          missing.prepend(at);
        for (const QString& path : missing)
        {
          if (!QDir().mkdir(path))
            throw QStringLiteral("Failed to create target directory \"%1\"").arg(path);
          m_madeFolders << path;
        }
      }

      void move(const QString& from, const QString& to)
      {
        makeFolder(QFileInfo(to).absolutePath());
        if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
          throw QStringLiteral("Failed to move %1 to %2: the target exists").arg(from, to);
        if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
          throw QStringLiteral("Failed to move %1 to %2: %3").arg(from, to, systemError(errno));
        m_moves.append({from, to});
      }

      /// Puts every moved entry back and removes the folders it made.
      void rollBack()
      {
        for (auto it = m_moves.crbegin(); it != m_moves.crend(); ++it)
        {
          if (::rename(QFile::encodeName(it->second).constData(), QFile::encodeName(it->first).constData()) != 0)
            Torvik::Trace::error("Restore: could not move %s back to %s: %s", it->second.toUtf8().constData(),
                                 it->first.toUtf8().constData(), systemError(errno).toUtf8().constData());
        }
        m_moves.clear();
        for (auto it = m_madeFolders.crbegin(); it != m_madeFolders.crend(); ++it)
          QDir().rmdir(*it);
        m_madeFolders.clear();
      }

    private:
      QList<std::pair<QString, QString>> m_moves;
      QStringList m_madeFolders;
      QStringList m_scratch;
    };
  } // namespace

  void ServerBackup::SyncStats::print() const
  {
    Torvik::Trace::info("Copied %d files (%.1f MB)", copiedFiles, megabytes(copiedBytes));
    Torvik::Trace::info("Created %d hard-links (saved %.1f MB)", hardLinks, megabytes(linkedBytes));
  }

  ServerBackup::ServerBackup(const Settings& settings, const QString& applicationName,
                             const QString& applicationVersion)
    : m_d(std::make_unique<D>(D{settings, applicationName, applicationVersion}))
  {
    setupWideshareSearchPath();
  }

  ServerBackup::ServerBackup(const ServerBackup& other) : m_d(std::make_unique<D>(*other.m_d)) {}

  ServerBackup& ServerBackup::operator=(const ServerBackup& other)
  {
    if (this != &other)
      *m_d = *other.m_d;
    return *this;
  }

  ServerBackup::~ServerBackup() = default;

  QString ServerBackup::assetDirname(const QString& path) { return path + QStringLiteral("/assets"); }

  QString ServerBackup::tessaryFolderDirname(const QString& path) { return path + QStringLiteral("/Tessary-folder"); }

  QString ServerBackup::metadataFile(const QString& path) const
  {
    return QStringLiteral("%1/%2-backup-metadata.json").arg(path, m_d->applicationName);
  }

  QString ServerBackup::instanceLockPath(const Settings& settings)
  {
    // Without a configuration file (a server made in the program) the
    // program's root folder names the installation instead.
    const QString named = settings.filePath().isEmpty() ? settings.root() : settings.filePath();
    const QByteArray digest =
      QCryptographicHash::hash(QFileInfo(named).absoluteFilePath().toUtf8(), QCryptographicHash::Sha224).toHex();
    return QDir::tempPath() + QStringLiteral("/.zorv-tessary-") + QString::fromLatin1(digest) + QStringLiteral(".lock");
  }

  QString ServerBackup::generateBackupPath() const
  {
    const QString root = m_d->settings.backupRoot();
    if (root.isEmpty())
      return QString();
    const QDateTime now = QDateTime::currentDateTime();
    const QDate date = now.date();
    return QStringLiteral("%7/%1_%2_%3_%4_%5_%6_backup")
      .arg(now.toSecsSinceEpoch())
      .arg(date.year())
      .arg(date.month(), 2, 10, QLatin1Char('0'))
      .arg(date.day(), 2, 10, QLatin1Char('0'))
      .arg(m_d->applicationVersion, m_d->applicationName, root);
  }

  void ServerBackup::clearPath(const QString& path, bool deleteContents)
  {
    for (const QFileInfo& entry : folderEntries(path))
    {
      if (!deleteContents)
        throw QStringLiteral("Target directory \"%1\" is not empty").arg(path);
      const bool removed = entry.isDir() && !entry.isSymLink() ? QDir(entry.absoluteFilePath()).removeRecursively()
                                                               : QFile::remove(entry.absoluteFilePath());
      if (!removed)
        throw QStringLiteral("Failed to remove \"%1\"").arg(entry.absoluteFilePath());
    }
    // A backup holds the account hashes and every document: the folders it
    // makes are for the owner only.
    if (!Torvik::FileUtils::makeOwnerOnlyPath(path))
      throw QStringLiteral("Could not create target directory \"%1\"").arg(path);
  }

  void ServerBackup::copy(const QString& source, const QString& target)
  {
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
      throw QStringLiteral("Failed to copy %1 to %2: %3").arg(source, target, systemError(errno));
    struct stat status = {};
    if (::fstat(in, &status) != 0)
    {
      const int error = errno;
      ::close(in);
      throw QStringLiteral("Failed to copy %1 to %2: %3").arg(source, target, systemError(error));
    }
    // O_EXCL: an existing target (or a link planted in its place) is never written.
    const int out = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0)
    {
      const int error = errno;
      ::close(in);
      throw QStringLiteral("Failed to copy %1 to %2: %3").arg(source, target, systemError(error));
    }
    // A clone shares the blocks copy-on-write where the file system can;
    // either way the target is a file of its own, which a later change of
    // the source never reaches.
    const bool cloned = ::ioctl(out, FICLONE, in) == 0;
    char buffer[1 << 16];
    while (!cloned)
    {
      const ssize_t got = ::read(in, buffer, sizeof buffer);
      if (got == 0)
        break;
      if (got < 0 && errno == EINTR)
        continue;
      bool failed = got < 0;
      for (ssize_t done = 0; !failed && done < got;)
      {
        const ssize_t put = ::write(out, buffer + done, size_t(got - done));
        if (put < 0 && errno == EINTR)
          continue;
        failed = put <= 0;
        done += put > 0 ? put : 0;
      }
      if (failed)
      {
        const int error = errno;
        ::close(in);
        ::close(out);
        ::unlink(QFile::encodeName(target).constData());
        throw QStringLiteral("Failed to copy %1 to %2: %3").arg(source, target, systemError(error));
      }
    }
    // The mode bits and the access and modification times go over. Linux
    // has no call that sets a file's creation (birth) or change time: the
    // copy gets the time of the copy for both.
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    QString failure;
    if (::fchmod(out, status.st_mode & 07777) != 0 || ::futimens(out, times) != 0)
      failure = systemError(errno);
    ::close(in);
    if (::close(out) != 0 && failure.isEmpty())
      failure = systemError(errno);
    if (!failure.isEmpty())
      Torvik::Trace::warning("File %s was copied successfully, but adjusting the file timestamp failed: %s",
                             source.toUtf8().constData(), failure.toUtf8().constData());
  }

  void ServerBackup::syncDirectoryRecursively(const QString& source, const QString& target,
                                              Torvik::FlagsT<SyncFlag> flags, SyncStats* stats)
  {
    if (!QDir().mkpath(target))
      throw QStringLiteral("Failed to create target directory \"%1\"").arg(target);
    for (const QFileInfo& entry : folderEntries(source))
    {
      const QString to = target + QLatin1Char('/') + entry.fileName();
      if (entry.isSymLink())
      {
        // A link could point anywhere; it is neither followed nor copied.
        Torvik::Trace::warning("Skipping the symbolic link %s", entry.absoluteFilePath().toUtf8().constData());
        continue;
      }
      if (entry.isDir())
      {
        if (!QFileInfo::exists(to) && !QDir().mkdir(to))
          throw QStringLiteral("Failed to create target directory \"%1\"").arg(to);
        syncDirectoryRecursively(entry.absoluteFilePath(), to, flags, stats);
        continue;
      }
      if (flags.testFlag(Overwrite))
        (void)QFile::remove(to);
      if (flags.testFlag(HardLink))
      {
        linkOrCopy(entry.absoluteFilePath(), to, stats);
        continue;
      }
      copy(entry.absoluteFilePath(), to);
      if (stats)
      {
        ++stats->copiedFiles;
        stats->copiedBytes += entry.size();
      }
    }
  }

  void ServerBackup::checkAssetDirIsReadable(const QString& dir)
  {
    const QFileInfo info(dir);
    if (!info.exists() || !info.isDir())
      throw QStringLiteral("Asset directory \"%1\" does not exist or cannot be read").arg(dir);
    if (!info.isReadable())
      throw QStringLiteral("Asset directory \"%1\" is not readable").arg(dir);
  }

  void ServerBackup::syncAssets(const QString& assetDir, const QString& target, const QSet<QByteArray>& hashes) const
  {
    Torvik::Trace::info("Syncing %d asset files from \"%s\" to \"%s\"", int(hashes.size()),
                        assetDir.toUtf8().constData(), target.toUtf8().constData());
    SyncStats stats;
    for (const QByteArray& hash : hashes)
    {
      const QString relative = AssetStorage::relativeFilePath(hash, QString());
      const QString folderName = relative.section(QLatin1Char('/'), 0, 0);
      const QString hex = relative.section(QLatin1Char('/'), 1);
      QFileInfo found;
      for (const QFileInfo& entry : QDir(assetDir + QLatin1Char('/') + folderName)
                                      .entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks))
      {
        if (entry.fileName().startsWith(hex, Qt::CaseInsensitive) && AssetStorage::isStoreFileName(entry.fileName()))
        {
          found = entry;
          break;
        }
      }
      if (found.filePath().isEmpty())
      {
        Torvik::Trace::warning("Asset \"%s\" not found or not ready", shortHexHash(hash).constData());
        continue;
      }
      const QString folder = target + QLatin1Char('/') + folderName;
      if (!QDir().mkpath(folder))
        throw QStringLiteral("Failed to create target directory \"%1\"").arg(folder);
      copyCounted(found.absoluteFilePath(), folder + QLatin1Char('/') + found.fileName(), stats);
    }
    stats.print();
  }

  void ServerBackup::validateDbConfig(const QString& dbType) const
  {
    const Settings& settings = m_d->settings;
    const bool sql = settings.isSqlEnabled();
    const bool json = settings.isJsonStorageEnabled();
    if (sql && json)
      throw QStringLiteral("Invalid server configuration, both SQL and JSON storage are enabled");
    if (!sql && !json)
      throw QStringLiteral("Invalid server configuration, DB backend is not configured");
    if (json && settings.jsonStorageRootDir().isEmpty())
      throw QStringLiteral("Server JSON storage configuration is missing the storage dir");
    if (dbType == QStringLiteral("json") && !json)
      throw QStringLiteral("The backup format (JSON) is not compatible with the active configuration");
    if (dbType == QStringLiteral("pg_dump") && !sql)
      throw QStringLiteral("The backup format (PSQL) is not compatible with the active configuration");
  }

  QString ServerBackup::validateMetadata(const QString& path) const
  {
    const QString name = metadataFile(path);
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
      throw QStringLiteral("Failed to open %1 for reading: %2").arg(name, file.errorString());
    // Scanned first: Qt's parser keeps memory on keys that repeat.
    QString parseError;
    const QJsonDocument document = Torvik::JsonPreScan::parse(file.readAll(), &parseError);
    if (document.isNull())
      throw QStringLiteral("Failed to parse %1: %2").arg(name, parseError);
    const QJsonObject object = document.object();

    const QJsonValue app = object.value(QStringLiteral("app"));
    if (!app.isString() || app.toString() != m_d->applicationName)
      throw QStringLiteral("This backup is not for this application. Expected: \"%1\", got: \"%2\"")
        .arg(m_d->applicationName, app.isString() ? app.toString() : QString());

    const QJsonValue version = object.value(QStringLiteral("version"));
    if (version.toInt(0) != 1 || !version.isDouble())
    {
      const QString stored = version.isDouble()   ? QString::number(version.toDouble())
                             : version.isString() ? version.toString()
                                                  : QString();
      throw QStringLiteral("Expected backup file format %1, got \"%2\"").arg(1).arg(stored);
    }

    const QString stored = object.value(QStringLiteral("app-version")).toString().section(QLatin1Char('-'), 0, 0);
    const QString own = m_d->applicationVersion.section(QLatin1Char('-'), 0, 0);
    if (Torvik::VersionString(own) < Torvik::VersionString(stored))
      throw QStringLiteral("The backup is not compatible with this version of the application");

    const QString dbType = object.value(QStringLiteral("db-type")).toString();
    if (dbType == QStringLiteral("pg_dump"))
    {
      const QString dump = QFileInfo(ServerBackupPSQL::sqlFilename(path)).absoluteFilePath();
      if (!QFileInfo::exists(dump))
        throw QStringLiteral("DB dump file \"%1\" is missing").arg(dump);
    }
    else if (dbType == QStringLiteral("json"))
    {
      const QString documents = QFileInfo(ServerBackupJSON::documentsDirname(path)).absoluteFilePath();
      if (!QFileInfo(documents).isDir())
        throw QStringLiteral("DB directory \"%1\" is missing").arg(documents);
    }
    else if (!dbType.isEmpty() && dbType != QStringLiteral("none"))
    {
      throw QStringLiteral("Unsupported db-type \"%1\"").arg(dbType);
    }
    return dbType;
  }

  void ServerBackup::writeMetadata(const QString& path, const QString& dbType) const
  {
    QJsonObject object;
    object.insert(QStringLiteral("app"), m_d->applicationName);
    object.insert(QStringLiteral("app-version"), m_d->applicationVersion);
    object.insert(QStringLiteral("created"),
                  QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    object.insert(QStringLiteral("db-type"), dbType);
    object.insert(QStringLiteral("hostname"), QHostInfo::localHostName());
    object.insert(QStringLiteral("version"), 1);
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
    const QString name = metadataFile(path);
    QSaveFile file(name);
    if (!file.open(QIODevice::WriteOnly))
      throw QStringLiteral("Failed to open %1 for writing: %2").arg(name, file.errorString());
    (void)file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(text) != text.size() || !file.commit())
      throw QStringLiteral("Failed to write to %1: %2").arg(name, file.errorString());
  }

  void ServerBackup::checkSeparateFromInstallation(const QString& path, const QString& tessaryFolder) const
  {
    const Settings& settings = m_d->settings;
    const QString backup = resolvedPath(path);
    QStringList installation;
    installation << settings.assetDir();
    if (settings.isJsonStorageEnabled())
      installation << settings.jsonStorageRootDir();
    installation << tessaryFolder;
    for (const QString& folder : std::as_const(installation))
    {
      if (folder.isEmpty())
        continue;
      const QString resolved = resolvedPath(folder);
      if (isSameOrInside(backup, resolved) || isSameOrInside(resolved, backup))
        throw QStringLiteral("The backup folder \"%1\" must lie apart from \"%2\"").arg(path, folder);
    }
  }

  void ServerBackup::createBackup(const QString& givenPath, Torvik::FlagsT<BackupFlag> flags,
                                  const QString& tessaryFolder) const
  {
    const Settings& settings = m_d->settings;
    Torvik::Trace::info("Creating a backup to %s", givenPath.toUtf8().constData());
    if (givenPath.isEmpty())
      throw QStringLiteral("Backup path is empty");
    // A relative folder is taken against the working directory, once.
    const QString path = absolutePath(givenPath);
    const QString assetDir = settings.assetDir();
    validateDbConfig(QString());
    checkSeparateFromInstallation(path, flags.testFlag(SkipTessaryFolder) ? QString() : tessaryFolder);
    const bool json = settings.isJsonStorageEnabled();
    QString dbType = QStringLiteral("none");

    QSet<QByteArray> assets;
    if (!flags.testFlag(SkipAssets))
    {
      assets = json ? ServerBackupJSON::usedAssets(settings.jsonStorageRootDir(), settings.documentTypeDirectories())
                    : ServerBackupPSQL(settings).usedCompleteAssets();
    }
    if (!assets.isEmpty())
      checkAssetDirIsReadable(assetDir);

    clearPath(path, flags.testFlag(DeleteTarget));

    if (!flags.testFlag(SkipDb))
    {
      if (json)
      {
        const ServerBackupJSON store(settings);
        store.dumpDocuments(ServerBackupJSON::documentsDirname(path));
        // The accounts, tokens, permissions and audit log of this mode.
        if (!store.dumpUserDatabase(ServerBackupJSON::userDatabaseFilename(path)))
          Torvik::Trace::info("No user database in \"%s\" yet; none backed up",
                              settings.jsonStorageRootDir().toUtf8().constData());
        dbType = QStringLiteral("json");
      }
      else
      {
        ServerBackupPSQL(settings).dumpDb(ServerBackupPSQL::sqlFilename(path));
        dbType = QStringLiteral("pg_dump");
      }
    }
    if (!assets.isEmpty())
      syncAssets(assetDir, assetDirname(path), assets);
    if (!flags.testFlag(SkipTessaryFolder) && !tessaryFolder.isEmpty())
    {
      const QString target = tessaryFolderDirname(path);
      Torvik::Trace::info("Syncing Tessary-folder from \"%s\" to \"%s\"", tessaryFolder.toUtf8().constData(),
                          target.toUtf8().constData());
      SyncStats stats;
      syncDirectoryRecursively(tessaryFolder, target, {}, &stats);
      stats.print();
    }
    writeMetadata(path, dbType);
    Torvik::Trace::info("Tessary backup done");
  }

  void ServerBackup::restoreBackup(const QString& givenPath, const QString& tessaryFolderTarget) const
  {
    const Settings& settings = m_d->settings;
    Torvik::Trace::info("Restoring a backup from %s", givenPath.toUtf8().constData());
    // A relative folder is taken against the working directory, once: the
    // file lists below are relative to the backup's folders.
    const QString path = givenPath.isEmpty() ? givenPath : absolutePath(givenPath);

    // Everything that can refuse the restore runs before anything changes.
    const QString dbType = validateMetadata(path);
    checkSeparateFromInstallation(path, tessaryFolderTarget);
    const QString lockPath = instanceLockPath(settings);
    Torvik::LockFile instanceLock(lockPath, false);
    if (!instanceLock.isLocked())
      throw QStringLiteral("Could not take the server's instance lock \"%1\": is the server running?").arg(lockPath);

    const ServerBackupPSQL psql(settings);
    const QString dump = QFileInfo(ServerBackupPSQL::sqlFilename(path)).absoluteFilePath();
    const QString documents = ServerBackupJSON::documentsDirname(path);
    if (dbType == QStringLiteral("pg_dump"))
    {
      psql.validateDbDump(QFileInfo(dump));
      validateDbConfig(dbType);
      psql.checkLogin();
    }
    else if (dbType == QStringLiteral("json"))
    {
      validateDbConfig(dbType);
    }

    RestoreSwap swap;
    try
    {
      // Stage: copies of the backup's files beside their targets (never
      // links, so the backup stays as it is). Nothing of the installation
      // changes yet.
      const QString backupAssets = assetDirname(path);
      const QString assetDir = settings.assetDir();
      QString stagedAssets;
      if (QFileInfo(backupAssets).isDir())
      {
        if (assetDir.isEmpty())
          throw QStringLiteral("Asset directory \"%1\" does not exist or cannot be read").arg(assetDir);
        swap.makeFolder(assetDir);
        stagedAssets = swap.scratchBeside(assetDir, "new");
        Torvik::Trace::info("Syncing assets from \"%s\" to \"%s\"",
                            QFileInfo(backupAssets).absoluteFilePath().toUtf8().constData(),
                            assetDir.toUtf8().constData());
        SyncStats stats;
        // Only names of the asset store are taken from the backup.
        for (const QString& relative : regularFiles(backupAssets))
        {
          if (!AssetStorage::isStoreFileName(QFileInfo(relative).fileName()))
            continue;
          const QString to = stagedAssets + QLatin1Char('/') + relative;
          if (!QDir().mkpath(QFileInfo(to).absolutePath()))
            throw QStringLiteral("Failed to create target directory \"%1\"").arg(QFileInfo(to).absolutePath());
          copyCounted(backupAssets + QLatin1Char('/') + relative, to, stats);
        }
        stats.print();
      }
      const QString jsonRoot = settings.jsonStorageRootDir();
      QString stagedDocuments;
      QString stagedUsers;
      if (dbType == QStringLiteral("json"))
      {
        swap.makeFolder(jsonRoot);
        stagedDocuments = swap.scratchBeside(jsonRoot, "new");
        syncDirectoryRecursively(documents, stagedDocuments, {}, nullptr);
        const QString backupUsers = ServerBackupJSON::userDatabaseFilename(path);
        const QFileInfo backupUsersInfo(backupUsers);
        if (backupUsersInfo.isSymLink() || (backupUsersInfo.exists() && !backupUsersInfo.isFile()))
          throw QStringLiteral("The backup's user database \"%1\" is not a regular file").arg(backupUsers);
        if (backupUsersInfo.exists())
        {
          stagedUsers = ServerBackupJSON::userDatabaseFilename(swap.scratchBeside(jsonRoot, "users-new"));
          copy(backupUsers, stagedUsers);
          if (!QFile::setPermissions(stagedUsers, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            throw QStringLiteral("Failed to make \"%1\" owner-only").arg(stagedUsers);
          if (readHead(stagedUsers, SqliteHeader.size()) != SqliteHeader)
            throw QStringLiteral("The backup's user database \"%1\" is not an SQLite database").arg(backupUsers);
        }
        else
        {
          Torvik::Trace::info("The backup holds no user database; the installation's stays");
        }
      }
      const QString backupProduct = tessaryFolderDirname(path);
      QString stagedProduct;
      if (!tessaryFolderTarget.isEmpty() && QFileInfo(backupProduct).isDir())
      {
        swap.makeFolder(tessaryFolderTarget);
        stagedProduct = swap.scratchBeside(tessaryFolderTarget, "new");
        Torvik::Trace::info("Syncing Tessary-folder from \"%s\" to \"%s\"",
                            QFileInfo(backupProduct).absoluteFilePath().toUtf8().constData(),
                            tessaryFolderTarget.toUtf8().constData());
        SyncStats stats;
        syncDirectoryRecursively(backupProduct, stagedProduct, {}, &stats);
        stats.print();
      }

      // Swap: the replaced entries go aside, the staged ones take their place.
      if (!stagedAssets.isEmpty())
      {
        const QString aside = swap.scratchBeside(assetDir, "old");
        for (const QString& relative : storeFiles(assetDir))
          swap.move(assetDir + QLatin1Char('/') + relative, aside + QLatin1Char('/') + relative);
        for (const QString& relative : regularFiles(stagedAssets))
          swap.move(stagedAssets + QLatin1Char('/') + relative, assetDir + QLatin1Char('/') + relative);
      }
      if (!stagedProduct.isEmpty())
      {
        const QString aside = swap.scratchBeside(tessaryFolderTarget, "old");
        for (const QString& relative : regularFiles(stagedProduct))
        {
          const QString to = tessaryFolderTarget + QLatin1Char('/') + relative;
          if (QFileInfo::exists(to) || QFileInfo(to).isSymLink())
            swap.move(to, aside + QLatin1Char('/') + relative);
          swap.move(stagedProduct + QLatin1Char('/') + relative, to);
        }
      }
      if (!stagedDocuments.isEmpty())
      {
        const QString aside = swap.scratchBeside(jsonRoot, "old");
        for (const QString& folder : ServerBackupJSON::documentFolders(jsonRoot))
          swap.move(folder, aside + QLatin1Char('/') + QFileInfo(folder).fileName());
        for (const QFileInfo& entry : folderEntries(stagedDocuments))
          swap.move(entry.absoluteFilePath(), jsonRoot + QLatin1Char('/') + entry.fileName());
        Torvik::Trace::info("Loaded JSON documents from \"%s\"", documents.toUtf8().constData());
      }
      if (!stagedUsers.isEmpty())
      {
        // The installation's database goes aside with its journal files: a
        // log left beside the backup's database would be replayed into it.
        const QString aside = swap.scratchBeside(jsonRoot, "users-old");
        const QString live = ServerBackupJSON::userDatabaseFilename(jsonRoot);
        for (const QString& suffix : SqliteFileSuffixes)
        {
          if (QFileInfo::exists(live + suffix) || QFileInfo(live + suffix).isSymLink())
            swap.move(live + suffix, ServerBackupJSON::userDatabaseFilename(aside) + suffix);
        }
        swap.move(stagedUsers, live);
        Torvik::Trace::info("Restored the user database from \"%s\"",
                            ServerBackupJSON::userDatabaseFilename(path).toUtf8().constData());
      }
      // Last, the one step that can fail for reasons of its own content: the
      // replay runs in one transaction, so a failure leaves the database as
      // it was, and the renames above are taken back.
      if (dbType == QStringLiteral("pg_dump"))
      {
        psql.loadDb(dump);
        psql.verifyDb();
        Torvik::Trace::info("Applied server SQL data from \"%s\"", dump.toUtf8().constData());
      }
    }
    catch (...)
    {
      swap.rollBack();
      throw;
    }
    Torvik::Trace::info("Zorv Tessary backup restore done");
  }
} // namespace Tandel
