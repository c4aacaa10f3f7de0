// Tandel/backup/ServerBackup.cpp - writing a backup folder.
#include <Tandel/backup/ServerBackup.hpp>

#include <Tandel/backup/ServerBackupPrivate.hpp>

namespace Tandel
{
  using namespace ServerBackupDetail;

  void restoreTestPause(const char* point)
  {
    const char* wanted = std::getenv("ZORV_TEST_RESTORE_PAUSE_AT");
    if (!wanted || std::strcmp(wanted, point) != 0)
      return;
    std::fprintf(stderr, "restore paused at %s\n", point);
    std::fflush(stderr);
    for (;;)
      ::pause();
  }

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
    // A restore that was interrupted left a half-switched installation: it
    // is finished (or taken back) before anything is read, so the backup
    // holds one whole installation. While a restore runs this refuses.
    finishInterruptedRestore(settings);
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
} // namespace Tandel
