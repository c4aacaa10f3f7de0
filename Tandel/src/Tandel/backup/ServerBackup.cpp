// Tandel/backup/ServerBackup.cpp - writing a backup folder, and restoring one
// as a whole or not at all.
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

    QString scratchName(const QString& target, const char* role)
    {
      const QFileInfo info(QDir::cleanPath(QFileInfo(target).absoluteFilePath()));
      return info.absolutePath() + QStringLiteral("/.%1.restore-%2-%3")
                                     .arg(info.fileName())
                                     .arg(QCoreApplication::applicationPid())
                                     .arg(QLatin1String(role));
    }

    bool entryExists(const QString& path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

    /// Makes the folder and its missing parents; the ones it made are added
    /// to `made`.
    void makeFolder(const QString& folder, QStringList& made)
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
    QByteArray s_partlyPause;

    void moveEntry(const QString& from, const QString& to)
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
    void syncFileSystemOf(const QString& path)
    {
      const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0)
        return;
      (void)::syncfs(fd);
      ::close(fd);
    }

    /// One replaced part of the installation: the live `target`, the
    /// `staged` copy from the backup that replaces it, and the `aside`
    /// folder the replaced entries go to. For the user database, `target`
    /// and `staged` are files and `aside` a folder.
    struct RestorePart
    {
      QString target;
      QString staged;
      QString aside;

      [[nodiscard]] bool present() const { return !staged.isEmpty(); }

      QJsonObject toJson() const
      {
        return QJsonObject{
          {QStringLiteral("target"), target}, {QStringLiteral("staged"), staged}, {QStringLiteral("aside"), aside}};
      }

      static RestorePart fromJson(const QJsonValue& value)
      {
        const QJsonObject object = value.toObject();
        return RestorePart{object.value(QStringLiteral("target")).toString(),
                           object.value(QStringLiteral("staged")).toString(),
                           object.value(QStringLiteral("aside")).toString()};
      }
    };

    /// The phases of a restore as its journal records them.
    const QString PhaseStaging = QStringLiteral("staging");
    const QString PhaseSwitching = QStringLiteral("switching");
    const QString PhaseUndoing = QStringLiteral("undoing");
    const QString PhaseCleanup = QStringLiteral("cleanup");

    /// The steps of the switch, in order. Each is a set of renames that can
    /// run again after an interruption (what was moved is skipped), and each
    /// has a way back that can run again too; the journal records the step
    /// that runs.
    enum SwitchStep
    {
      AssetsAside,
      AssetsIn,
      ProductSwap,
      DocumentsAside,
      DocumentsIn,
      UsersAside,
      UsersIn,
      SwitchStepCount
    };

    const char* stepName(int step)
    {
      static const char* const names[SwitchStepCount] = {"assets-aside", "assets-in",   "product", "documents-aside",
                                                         "documents-in", "users-aside", "users-in"};
      return step >= 0 && step < SwitchStepCount ? names[step] : "none";
    }

    /// What the next start needs to finish or take back an interrupted
    /// restore, kept in a file beside the asset folder that is written
    /// through the checked writer before each phase and step.
    class RestoreJournal
    {
    public:
      QString path;
      QString phase = PhaseStaging;
      int step = 0;
      QString dbType;
      /// PostgreSQL: the schema the old one goes aside to, and whether the
      /// installation had one.
      QString asideSchema;
      bool hadSchema = false;
      RestorePart assets;
      RestorePart product;
      RestorePart documents;
      RestorePart users;
      /// The product folder's files (relative) that the backup replaces.
      QStringList productFiles;
      /// Folders the restore made for its targets, removed when it is taken
      /// back (when empty).
      QStringList madeFolders;

      void save() const
      {
        QJsonObject object{{QStringLiteral("phase"), phase},
                           {QStringLiteral("step"), step},
                           {QStringLiteral("db-type"), dbType},
                           {QStringLiteral("aside-schema"), asideSchema},
                           {QStringLiteral("had-schema"), hadSchema},
                           {QStringLiteral("assets"), assets.toJson()},
                           {QStringLiteral("product"), product.toJson()},
                           {QStringLiteral("documents"), documents.toJson()},
                           {QStringLiteral("users"), users.toJson()},
                           {QStringLiteral("product-files"), QJsonArray::fromStringList(productFiles)},
                           {QStringLiteral("made-folders"), QJsonArray::fromStringList(madeFolders)},
                           {QStringLiteral("pid"), qint64(QCoreApplication::applicationPid())}};
        const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Indented);
        if (!Torvik::FileUtils::writeTextFile(QFile::encodeName(path).constData(), text.constData()))
          throw QStringLiteral("Failed to write the restore journal \"%1\"").arg(path);
      }

      /// The journal at `path`; nothing when there is none. A journal that
      /// cannot be read refuses: the installation may be half restored.
      static std::optional<RestoreJournal> load(const QString& path)
      {
        if (!entryExists(path))
          return std::nullopt;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
          throw QStringLiteral("Failed to open the restore journal %1: %2").arg(path, file.errorString());
        // A journal is a few hundred bytes; anything far larger is no journal.
        if (file.size() > (4 << 20))
          throw QStringLiteral("The restore journal %1 is too large").arg(path);
        QString parseError;
        const QJsonDocument document = Torvik::JsonPreScan::parse(file.readAll(), &parseError);
        if (!document.isObject())
          throw QStringLiteral("Failed to parse the restore journal %1: %2").arg(path, parseError);
        const QJsonObject object = document.object();
        RestoreJournal journal;
        journal.path = path;
        journal.phase = object.value(QStringLiteral("phase")).toString();
        journal.step = object.value(QStringLiteral("step")).toInt(-1);
        journal.dbType = object.value(QStringLiteral("db-type")).toString();
        journal.asideSchema = object.value(QStringLiteral("aside-schema")).toString();
        journal.hadSchema = object.value(QStringLiteral("had-schema")).toBool();
        journal.assets = RestorePart::fromJson(object.value(QStringLiteral("assets")));
        journal.product = RestorePart::fromJson(object.value(QStringLiteral("product")));
        journal.documents = RestorePart::fromJson(object.value(QStringLiteral("documents")));
        journal.users = RestorePart::fromJson(object.value(QStringLiteral("users")));
        for (const QJsonValue& value : object.value(QStringLiteral("product-files")).toArray())
          journal.productFiles << value.toString();
        for (const QJsonValue& value : object.value(QStringLiteral("made-folders")).toArray())
          journal.madeFolders << value.toString();
        const QStringList phases{PhaseStaging, PhaseSwitching, PhaseUndoing, PhaseCleanup};
        if (!phases.contains(journal.phase) || journal.step < 0 || journal.step > SwitchStepCount)
          throw QStringLiteral("The restore journal %1 names no known phase or step").arg(path);
        for (const QString& relative : std::as_const(journal.productFiles))
        {
          if (relative.isEmpty() || QDir::isAbsolutePath(relative) || QDir::cleanPath(relative).startsWith(".."))
            throw QStringLiteral("The restore journal %1 names a file outside the product folder").arg(path);
        }
        return journal;
      }

      void remove() const
      {
        if (!QFile::remove(path) && entryExists(path))
          throw QStringLiteral("Failed to remove the restore journal \"%1\"").arg(path);
        syncFileSystemOf(QFileInfo(path).absolutePath());
      }

      /// Runs one step of the switch.
      void forward(int which) const
      {
        s_partlyPause = QByteArray(stepName(which)) + "-partly";
        switch (which)
        {
        case AssetsAside:
          if (assets.present())
          {
            for (const QString& relative : storeFiles(assets.target))
              moveEntry(assets.target + QLatin1Char('/') + relative, assets.aside + QLatin1Char('/') + relative);
          }
          break;
        case AssetsIn:
          if (assets.present())
          {
            for (const QString& relative : regularFiles(assets.staged))
              moveEntry(assets.staged + QLatin1Char('/') + relative, assets.target + QLatin1Char('/') + relative);
          }
          break;
        case ProductSwap:
          if (product.present())
          {
            for (const QString& relative : productFiles)
            {
              const QString staged = product.staged + QLatin1Char('/') + relative;
              if (!entryExists(staged))
                continue;
              const QString live = product.target + QLatin1Char('/') + relative;
              moveEntry(live, product.aside + QLatin1Char('/') + relative);
              moveEntry(staged, live);
            }
          }
          break;
        case DocumentsAside:
          if (documents.present())
          {
            for (const QString& folder : ServerBackupJSON::documentFolders(documents.target))
              moveEntry(folder, documents.aside + QLatin1Char('/') + QFileInfo(folder).fileName());
          }
          break;
        case DocumentsIn:
          if (documents.present())
          {
            for (const QFileInfo& entry : folderEntries(documents.staged))
              moveEntry(entry.absoluteFilePath(), documents.target + QLatin1Char('/') + entry.fileName());
          }
          break;
        case UsersAside:
          // The installation's database goes aside with its journal files: a
          // log left beside the backup's database would be replayed into it.
          if (users.present())
          {
            for (const QString& suffix : SqliteFileSuffixes)
              moveEntry(users.target + suffix, ServerBackupJSON::userDatabaseFilename(users.aside) + suffix);
          }
          break;
        case UsersIn:
          if (users.present())
            moveEntry(users.staged, users.target);
          break;
        default:
          break;
        }
        s_partlyPause.clear();
        restoreTestPause(stepName(which));
      }

      /// Takes one step of the switch back, wholly or the part of it that
      /// ran; nothing for a step that did not run.
      void backward(int which) const
      {
        switch (which)
        {
        case AssetsAside:
          if (assets.present())
          {
            for (const QString& relative : regularFiles(assets.aside))
              moveEntry(assets.aside + QLatin1Char('/') + relative, assets.target + QLatin1Char('/') + relative);
          }
          break;
        case AssetsIn:
          // Every store file in the folder now came from the backup: the
          // installation's own went aside before.
          if (assets.present())
          {
            for (const QString& relative : storeFiles(assets.target))
              moveEntry(assets.target + QLatin1Char('/') + relative, assets.staged + QLatin1Char('/') + relative);
          }
          break;
        case ProductSwap:
          if (product.present())
          {
            for (const QString& relative : productFiles)
            {
              const QString live = product.target + QLatin1Char('/') + relative;
              const QString staged = product.staged + QLatin1Char('/') + relative;
              if (!entryExists(staged))
                moveEntry(live, staged);
              moveEntry(product.aside + QLatin1Char('/') + relative, live);
            }
          }
          break;
        case DocumentsAside:
          if (documents.present())
          {
            for (const QFileInfo& entry : folderEntries(documents.aside))
              moveEntry(entry.absoluteFilePath(), documents.target + QLatin1Char('/') + entry.fileName());
          }
          break;
        case DocumentsIn:
          if (documents.present())
          {
            for (const QString& folder : ServerBackupJSON::documentFolders(documents.target))
              moveEntry(folder, documents.staged + QLatin1Char('/') + QFileInfo(folder).fileName());
          }
          break;
        case UsersAside:
          if (users.present())
          {
            for (const QString& suffix : SqliteFileSuffixes)
              moveEntry(ServerBackupJSON::userDatabaseFilename(users.aside) + suffix, users.target + suffix);
          }
          break;
        case UsersIn:
          if (users.present() && !entryExists(users.staged))
            moveEntry(users.target, users.staged);
          break;
        default:
          break;
        }
      }

      [[nodiscard]] QStringList scratchFolders() const
      {
        QStringList folders;
        for (const RestorePart* part : {&assets, &product, &documents})
        {
          if (part->present())
            folders << part->staged << part->aside;
        }
        if (users.present())
          folders << QFileInfo(users.staged).absolutePath() << users.aside;
        return folders;
      }

      void removeScratch() const
      {
        for (const QString& folder : scratchFolders())
        {
          if (entryExists(folder) && !QDir(folder).removeRecursively())
            throw QStringLiteral("Failed to remove \"%1\"").arg(folder);
        }
      }
    };
  } // namespace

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

  namespace
  {
    /// The restore lock: held by a restore from start to end, and by the
    /// finishing of an interrupted one.
    /// It lies in the system temporary folder, as the instance lock does,
    /// named by the SHA-224 of the journal's path: the journal's folder may
    /// not exist yet.
    QString restoreLockPath(const Settings& settings)
    {
      const QByteArray hash =
        QCryptographicHash::hash(ServerBackup::restoreJournalPath(settings).toUtf8(), QCryptographicHash::Sha224);
      return QDir::tempPath() + QStringLiteral("/.zorv-tessary-restore-") + QString::fromLatin1(hash.toHex()) +
             QStringLiteral(".lock");
    }

    /// Puts the database back when the replay was committed.
    void undoDatabase(const Settings& settings, const RestoreJournal& journal)
    {
      if (journal.dbType != QStringLiteral("pg_dump") || journal.asideSchema.isEmpty())
        return;
      const ServerBackupPSQL psql(settings);
      if (psql.replayCommitted(journal.asideSchema))
        psql.undoReplay(journal.asideSchema, journal.hadSchema);
    }

    /// Takes back a restore that did not reach its switch, or whose switch
    /// failed: every step from the journal's down to the first, then the
    /// database, then the scratch folders and the journal.
    void rollBack(const Settings& settings, RestoreJournal& journal)
    {
      if (journal.phase == PhaseSwitching || journal.phase == PhaseUndoing)
      {
        journal.phase = PhaseUndoing;
        for (int step = std::min(journal.step, int(SwitchStepCount) - 1); step >= 0; --step)
        {
          journal.step = step;
          journal.save();
          journal.backward(step);
        }
        syncFileSystemOf(QFileInfo(journal.path).absolutePath());
      }
      undoDatabase(settings, journal);
      journal.removeScratch();
      journal.remove();
      // The folders the restore made, once empty (the journal's own too).
      for (auto it = journal.madeFolders.crbegin(); it != journal.madeFolders.crend(); ++it)
        QDir().rmdir(*it);
      Torvik::Trace::info("ServerBackup::rollBack # The installation is as it was before the restore");
    }

    /// Runs the switch from the journal's step on, then the clean-up: the
    /// replaced data (the aside folders and schema) goes, and the journal.
    void rollForward(const Settings& settings, RestoreJournal& journal)
    {
      if (journal.phase != PhaseCleanup)
      {
        journal.phase = PhaseSwitching;
        for (int step = journal.step; step < SwitchStepCount; ++step)
        {
          journal.step = step;
          journal.save();
          journal.forward(step);
          syncFileSystemOf(QFileInfo(journal.path).absolutePath());
        }
        journal.phase = PhaseCleanup;
        journal.step = SwitchStepCount;
        journal.save();
      }
      restoreTestPause("cleanup");
      // The restore is whole from here on; what is left is the replaced
      // data. When it cannot go now, the journal stays and the next start
      // removes it.
      try
      {
        if (journal.dbType == QStringLiteral("pg_dump") && !journal.asideSchema.isEmpty())
          ServerBackupPSQL(settings).dropSchema(journal.asideSchema);
        journal.removeScratch();
        journal.remove();
      }
      catch (const QString& message)
      {
        Torvik::Trace::warning("ServerBackup::rollForward # The restore is complete, but removing the replaced "
                               "data failed: %s; the next start tries again",
                               message.toUtf8().constData());
      }
    }

    /// Finishes the restore that `journal` records: forward when it reached
    /// its switch (for PostgreSQL: when the replay was committed), else back.
    void finishJournal(const Settings& settings, RestoreJournal& journal)
    {
      Torvik::Trace::warning("ServerBackup::finishInterruptedRestore # A restore was interrupted in its %s phase "
                             "(step %s); finishing it",
                             journal.phase.toUtf8().constData(), stepName(journal.step));
      bool forward = journal.phase == PhaseSwitching || journal.phase == PhaseCleanup;
      if (journal.phase == PhaseStaging && journal.dbType == QStringLiteral("pg_dump") &&
          !journal.asideSchema.isEmpty())
      {
        // The replay is the last step of the staging: once it was committed,
        // everything else was staged too.
        forward = ServerBackupPSQL(settings).replayCommitted(journal.asideSchema);
        if (forward)
        {
          journal.phase = PhaseSwitching;
          journal.step = 0;
        }
      }
      if (forward)
      {
        rollForward(settings, journal);
        Torvik::Trace::info("ServerBackup::finishInterruptedRestore # The interrupted restore is complete");
      }
      else
      {
        rollBack(settings, journal);
      }
    }
  } // namespace

  QString ServerBackup::restoreJournalPath(const Settings& settings)
  {
    const QFileInfo info(QDir::cleanPath(QFileInfo(settings.assetDir()).absoluteFilePath()));
    return info.absolutePath() + QStringLiteral("/.%1.restore-journal.json").arg(info.fileName());
  }

  void ServerBackup::finishInterruptedRestore(const Settings& settings)
  {
    const QString journalPath = restoreJournalPath(settings);
    if (!entryExists(journalPath))
      return;
    const QString lockPath = restoreLockPath(settings);
    Torvik::LockFile restoreLock(lockPath, false);
    if (!restoreLock.isLocked())
      throw QStringLiteral("A restore is running (it holds \"%1\")").arg(lockPath);
    std::optional<RestoreJournal> journal = RestoreJournal::load(journalPath);
    if (journal)
      finishJournal(settings, *journal);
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
    const QString journalLockPath = restoreLockPath(settings);
    Torvik::LockFile restoreLock(journalLockPath, false);
    if (!restoreLock.isLocked())
      throw QStringLiteral("A restore is running (it holds \"%1\")").arg(journalLockPath);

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
    const QString backupUsers = ServerBackupJSON::userDatabaseFilename(path);
    const QFileInfo backupUsersInfo(backupUsers);
    if (dbType == QStringLiteral("json") &&
        (backupUsersInfo.isSymLink() || (backupUsersInfo.exists() && !backupUsersInfo.isFile())))
      throw QStringLiteral("The backup's user database \"%1\" is not a regular file").arg(backupUsers);

    // An earlier restore that was interrupted is finished (or taken back)
    // first: this one starts from a whole installation.
    if (std::optional<RestoreJournal> earlier = RestoreJournal::load(restoreJournalPath(settings)))
      finishJournal(settings, *earlier);

    // The plan goes into the journal before anything is made, so that the
    // next start finds every scratch folder this restore may leave.
    RestoreJournal journal;
    journal.path = restoreJournalPath(settings);
    journal.dbType = dbType;
    makeFolder(QFileInfo(journal.path).absolutePath(), journal.madeFolders);
    const QString backupAssets = assetDirname(path);
    const QString assetDir = settings.assetDir();
    if (QFileInfo(backupAssets).isDir())
    {
      if (assetDir.isEmpty())
        throw QStringLiteral("Asset directory \"%1\" does not exist or cannot be read").arg(assetDir);
      journal.assets = RestorePart{assetDir, scratchName(assetDir, "new"), scratchName(assetDir, "old")};
    }
    const QString jsonRoot = settings.jsonStorageRootDir();
    if (dbType == QStringLiteral("json"))
    {
      journal.documents = RestorePart{jsonRoot, scratchName(jsonRoot, "new"), scratchName(jsonRoot, "old")};
      if (backupUsersInfo.exists())
        journal.users = RestorePart{ServerBackupJSON::userDatabaseFilename(jsonRoot),
                                    ServerBackupJSON::userDatabaseFilename(scratchName(jsonRoot, "users-new")),
                                    scratchName(jsonRoot, "users-old")};
      else
        Torvik::Trace::info("The backup holds no user database; the installation's stays");
    }
    const QString backupProduct = tessaryFolderDirname(path);
    if (!tessaryFolderTarget.isEmpty() && QFileInfo(backupProduct).isDir())
    {
      journal.product = RestorePart{tessaryFolderTarget, scratchName(tessaryFolderTarget, "new"),
                                    scratchName(tessaryFolderTarget, "old")};
      journal.productFiles = regularFiles(backupProduct);
    }
    if (dbType == QStringLiteral("pg_dump"))
      journal.asideSchema = psql.asideSchemaName();
    journal.save();

    try
    {
      // Stage: copies of the backup's files beside their targets (never
      // links, so the backup stays as it is). Nothing of the installation
      // changes yet.
      for (const QString& folder : journal.scratchFolders())
      {
        if (entryExists(folder) && !QDir(folder).removeRecursively())
          throw QStringLiteral("Failed to remove \"%1\"").arg(folder);
      }
      if (journal.assets.present())
      {
        makeFolder(assetDir, journal.madeFolders);
        journal.save();
        if (!QDir().mkpath(journal.assets.staged))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(journal.assets.staged);
        Torvik::Trace::info("Syncing assets from \"%s\" to \"%s\"",
                            QFileInfo(backupAssets).absoluteFilePath().toUtf8().constData(),
                            assetDir.toUtf8().constData());
        SyncStats stats;
        // Only files of the asset store's layout are taken from the backup.
        for (const QString& relative : storeFiles(backupAssets))
        {
          const QString to = journal.assets.staged + QLatin1Char('/') + relative;
          if (!QDir().mkpath(QFileInfo(to).absolutePath()))
            throw QStringLiteral("Failed to create target directory \"%1\"").arg(QFileInfo(to).absolutePath());
          copyCounted(backupAssets + QLatin1Char('/') + relative, to, stats);
        }
        stats.print();
      }
      if (journal.documents.present())
      {
        makeFolder(jsonRoot, journal.madeFolders);
        journal.save();
        if (!QDir().mkpath(journal.documents.staged))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(journal.documents.staged);
        // Only document folders are taken from the backup's documents.
        for (const QString& folder : ServerBackupJSON::documentFolders(documents))
          syncDirectoryRecursively(folder, journal.documents.staged + QLatin1Char('/') + QFileInfo(folder).fileName(),
                                   {}, nullptr);
      }
      if (journal.users.present())
      {
        const QString stagedUsers = journal.users.staged;
        if (!QDir().mkpath(QFileInfo(stagedUsers).absolutePath()))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(QFileInfo(stagedUsers).absolutePath());
        copy(backupUsers, stagedUsers);
        if (!QFile::setPermissions(stagedUsers, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
          throw QStringLiteral("Failed to make \"%1\" owner-only").arg(stagedUsers);
        if (readHead(stagedUsers, SqliteHeader.size()) != SqliteHeader)
          throw QStringLiteral("The backup's user database \"%1\" is not an SQLite database").arg(backupUsers);
      }
      if (journal.product.present())
      {
        makeFolder(tessaryFolderTarget, journal.madeFolders);
        journal.save();
        Torvik::Trace::info("Syncing Tessary-folder from \"%s\" to \"%s\"",
                            QFileInfo(backupProduct).absoluteFilePath().toUtf8().constData(),
                            tessaryFolderTarget.toUtf8().constData());
        SyncStats stats;
        syncDirectoryRecursively(backupProduct, journal.product.staged, {}, &stats);
        stats.print();
      }
      for (const RestorePart* part : {&journal.assets, &journal.product, &journal.documents, &journal.users})
      {
        if (part->present() && !QDir().mkpath(part->aside))
          throw QStringLiteral("Could not create target directory \"%1\"").arg(part->aside);
      }
      restoreTestPause("staged");

      // The database last: the commit of its replay is the point from which
      // the restore goes forward. It renames the old schema aside in the same
      // transaction, so that the old data stays until the files are switched.
      if (dbType == QStringLiteral("pg_dump"))
      {
        journal.hadSchema = psql.hasSchema();
        journal.save();
        psql.replayBeside(dump, journal.asideSchema);
        psql.verifyDb();
        Torvik::Trace::info("Applied server SQL data from \"%s\"", dump.toUtf8().constData());
      }
    }
    catch (...)
    {
      // Nothing of the installation was switched; a committed replay is
      // taken back.
      try
      {
        rollBack(settings, journal);
      }
      catch (const QString& message)
      {
        Torvik::Trace::error("ServerBackup::restoreBackup # Taking the restore back failed: %s; the next start "
                             "tries again",
                             message.toUtf8().constData());
      }
      throw;
    }

    // The switch: renames only, each step recorded before it runs.
    journal.phase = PhaseSwitching;
    journal.step = 0;
    journal.save();
    try
    {
      rollForward(settings, journal);
    }
    catch (...)
    {
      // A rename refused: the switched steps are taken back, the database
      // too.
      try
      {
        rollBack(settings, journal);
      }
      catch (const QString& message)
      {
        Torvik::Trace::error("ServerBackup::restoreBackup # Taking the restore back failed: %s; the next start "
                             "tries again",
                             message.toUtf8().constData());
      }
      throw;
    }
    if (journal.documents.present())
      Torvik::Trace::info("Loaded JSON documents from \"%s\"", documents.toUtf8().constData());
    if (journal.users.present())
      Torvik::Trace::info("Restored the user database from \"%s\"", backupUsers.toUtf8().constData());
    Torvik::Trace::info("Zorv Tessary backup restore done");
  }
} // namespace Tandel
