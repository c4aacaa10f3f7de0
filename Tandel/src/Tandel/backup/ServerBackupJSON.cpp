// Tandel/backup/ServerBackupJSON.cpp - document folders of the file store in
// and out of a backup.
#include <Tandel/backup/ServerBackupJSON.hpp>

#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/JSONStorageJournal.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>
#include <Tandel/storage/JSONStoreSnapshotLock.hpp>

#include <Torvik/fs/LockFile.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace Tandel
{
  class ServerBackupJSON::D
  {
  public:
    explicit D(const Settings& settings) : settings(settings) {}
    Settings settings;
  };

  namespace
  {
    const QString InfoFile = QStringLiteral("document-info.json");
    const QString NodesFile = QStringLiteral("document-nodes.json");

    QFileInfoList jsonFolderEntries(const QString& folder)
    {
      return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    /// A second name for the file, else (no links on this file system) a
    /// copy; false when the file does not exist.
    bool linkOrCopyIfPresent(const QString& source, const QString& target)
    {
      if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
      if (errno == ENOENT)
        return false;
      ServerBackup::copy(source, target);
      return true;
    }

    void jsonCopyCounted(const QString& source, const QString& target, ServerBackup::SyncStats& stats)
    {
      ServerBackup::copy(source, target);
      ++stats.copiedFiles;
      stats.copiedBytes += QFileInfo(source).size();
    }
  } // namespace

  ServerBackupJSON::ServerBackupJSON(const Settings& settings) : m_d(std::make_unique<D>(settings)) {}

  ServerBackupJSON::ServerBackupJSON(const ServerBackupJSON& other) : m_d(std::make_unique<D>(other.m_d->settings)) {}

  ServerBackupJSON::~ServerBackupJSON() = default;

  QString ServerBackupJSON::documentsDirname(const QString& backupFolder)
  {
    return backupFolder + QStringLiteral("/documents");
  }

  QString ServerBackupJSON::userDatabaseFilename(const QString& folder) { return folder + QStringLiteral("/users.db"); }

  QStringList ServerBackupJSON::documentFolders(const QString& storageRoot)
  {
    QStringList folders;
    if (storageRoot.isEmpty())
      return folders;
    for (const QFileInfo& entry : jsonFolderEntries(storageRoot))
    {
      if (!entry.isDir() || entry.isSymLink())
        continue;
      const QDir folder(entry.absoluteFilePath());
      if (folder.exists(InfoFile) || folder.exists(NodesFile) ||
          JSONStorageDocument::isCanonicalId(entry.fileName().toUtf8()))
        folders << entry.absoluteFilePath();
    }
    return folders;
  }

  QSet<QByteArray> ServerBackupJSON::usedAssets(const QString& storageRoot, const QStringList& typeFolders)
  {
    ServerDocumentTypes types;
    for (const QString& folder : typeFolders)
    {
      if (!types.loadDocumentTypes(folder))
        throw std::runtime_error("Failed to load document types");
    }
    QSet<QByteArray> hashes;
    for (const QFileInfo& entry : jsonFolderEntries(storageRoot))
    {
      if (!entry.isDir() || entry.isSymLink())
        continue;
      JSONStorageDocument document;
      document.setDirName(entry.absoluteFilePath());
      if (!document.loadMetadataFromFile(true))
      {
        Torvik::Trace::error("Failed to open document %s", entry.absoluteFilePath().toUtf8().constData());
        document.markClean();
        continue;
      }
      document.setNodeTypes(types.documentType(document.documentType()));
      hashes.unite(document.nodeAssets());
      // Only read here: the document must never write itself back.
      document.markClean();
    }
    return hashes;
  }

  void ServerBackupJSON::dumpDocuments(const QString& target) const
  {
    const QString root = m_d->settings.jsonStorageRootDir();
    removeStaleSnapshots(root);
    // The snapshot lies beside the root, on its file system, so that its
    // entries can be second names of the live files.
    const QString snapshot = snapshotFolder(root, QCoreApplication::applicationPid());
    struct SnapshotRemover
    {
      QString folder;
      ~SnapshotRemover() { QDir(folder).removeRecursively(); }
    } remover{snapshot};
    QDir(snapshot).removeRecursively();
    if (!QDir().mkpath(snapshot))
      throw QStringLiteral("Failed to create %1").arg(snapshot);

    // One point in time for all documents: while the store's snapshot lock
    // is held no save round runs, and each document's two files get a second
    // name (a copy where the file system has no links). Saves replace the
    // files by rename, so the second names keep this state while the copy
    // into the backup runs without the lock.
    // The snapshot is flat ("<document>.<file name>"): one link per file and
    // no folder per document while saves wait.
    auto frozenFile = [&snapshot](const QString& document, const QString& name) {
      return snapshot + QLatin1Char('/') + document + QLatin1Char('.') + name;
    };
    QStringList taken;
    // The end of the journal's records at the snapshot, by document: saves
    // write later records in place, into the room of zero bytes after the
    // records (the second name shares the file), so only this much of it
    // belongs to the snapshot.
    QHash<QString, qint64> journalBytes;
    QHash<QString, qint64> nextJournalBytes;
    const QString journalName = QFileInfo(JSONStorageJournal::path(QStringLiteral("."))).fileName();
    const QString nextJournalName = QFileInfo(JSONStorageJournal::nextPath(QStringLiteral("."))).fileName();
    {
      const JSONStoreSnapshotLock storeLock(root, JSONStoreSnapshotLock::Exclusive);
      if (!storeLock.isLocked())
        throw QStringLiteral("Failed to lock %1").arg(JSONStoreSnapshotLock::lockFilePath(root));
      const auto started = std::chrono::steady_clock::now();
      const QStringList names =
        QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
      for (const QString& name : names)
      {
        const QString folder = root + QLatin1Char('/') + name;
        // The document's own lock is what its migration holds while it
        // rewrites the two files.
        Torvik::LockFile lock(folder + QStringLiteral("/lock"), true);
        if (!lock.isLocked())
          throw QStringLiteral("Failed to lock %1/lock").arg(folder);
        // A folder without both files is no complete document: skipped.
        if (!linkOrCopyIfPresent(folder + QLatin1Char('/') + InfoFile, frozenFile(name, InfoFile)))
          continue;
        // The node file alone is an older state when a journal lies beside
        // it: the journals are part of the document. They are taken before
        // the node file, the second before the first, as every reader opens
        // them: a rewrite of the node file that runs beside the save rounds
        // may end meanwhile (the new node file in place, then the second
        // journal renamed over the first), and each order of those steps
        // leaves links that replay to the same state.
        if (linkOrCopyIfPresent(folder + QLatin1Char('/') + nextJournalName, frozenFile(name, nextJournalName)))
          nextJournalBytes.insert(name, JSONStorageJournal::recordsEnd(frozenFile(name, nextJournalName), false));
        if (linkOrCopyIfPresent(folder + QLatin1Char('/') + journalName, frozenFile(name, journalName)))
          journalBytes.insert(name, JSONStorageJournal::recordsEnd(frozenFile(name, journalName), false));
        if (!linkOrCopyIfPresent(folder + QLatin1Char('/') + NodesFile, frozenFile(name, NodesFile)))
        {
          for (const QString& file : {InfoFile, nextJournalName, journalName})
            QFile::remove(frozenFile(name, file));
          nextJournalBytes.remove(name);
          journalBytes.remove(name);
          continue;
        }
        taken << name;
      }
      const auto frozenFor =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      Torvik::Trace::info("ServerBackupJSON::dumpDocuments # Took a snapshot of %d documents; saves waited up to "
                          "%lld ms",
                          int(taken.size()), (long long)frozenFor);
    }

    ServerBackup::SyncStats stats;
    for (const QString& name : std::as_const(taken))
    {
      const QString documentTarget = target + QLatin1Char('/') + name;
      if (!QDir().mkpath(documentTarget))
        throw QStringLiteral("Failed to create %1").arg(documentTarget);
      jsonCopyCounted(frozenFile(name, InfoFile), documentTarget + QLatin1Char('/') + InfoFile, stats);
      jsonCopyCounted(frozenFile(name, NodesFile), documentTarget + QLatin1Char('/') + NodesFile, stats);
      const auto journal = journalBytes.constFind(name);
      const auto nextJournal = nextJournalBytes.constFind(name);
      if (journal != journalBytes.constEnd() || nextJournal != nextJournalBytes.constEnd())
      {
        // The backup holds the replayed state as a plain node file.
        bool copied = true;
        if (journal != journalBytes.constEnd())
        {
          const QString journalTarget = JSONStorageJournal::path(documentTarget);
          jsonCopyCounted(frozenFile(name, journalName), journalTarget, stats);
          copied = QFile::resize(journalTarget, journal.value());
        }
        if (copied && nextJournal != nextJournalBytes.constEnd())
        {
          const QString nextTarget = JSONStorageJournal::nextPath(documentTarget);
          jsonCopyCounted(frozenFile(name, nextJournalName), nextTarget, stats);
          copied = QFile::resize(nextTarget, nextJournal.value());
        }
        if (!copied || !JSONStorageJournal::fold(documentTarget))
          throw QStringLiteral("Failed to apply the journal of %1 to its copy in %2").arg(name, documentTarget);
      }
      const QFileInfo downloads(root + QLatin1Char('/') + name + QStringLiteral("/downloads"));
      if (downloads.isDir() && !downloads.isSymLink())
        ServerBackup::syncDirectoryRecursively(downloads.absoluteFilePath(),
                                               documentTarget + QStringLiteral("/downloads"), {}, &stats);
    }
    Torvik::Trace::info("Finished exporting documents from \"%s\" to to \"%s\"",
                        QFileInfo(root).absoluteFilePath().toUtf8().constData(), target.toUtf8().constData());
    Torvik::Trace::info("Copied %d files (%.1f MB)", stats.copiedFiles, double(stats.copiedBytes) / 1048576.0);
  }

  QString ServerBackupJSON::snapshotFolder(const QString& storageRoot, int64_t pid)
  {
    const QFileInfo info(QDir::cleanPath(QFileInfo(storageRoot).absoluteFilePath()));
    return info.absolutePath() + QStringLiteral("/.%1.backup-%2-snapshot").arg(info.fileName()).arg(pid);
  }

  void ServerBackupJSON::removeStaleSnapshots(const QString& storageRoot)
  {
    const QFileInfo info(QDir::cleanPath(QFileInfo(storageRoot).absoluteFilePath()));
    const QString prefix = QStringLiteral(".%1.backup-").arg(info.fileName());
    const QString suffix = QStringLiteral("-snapshot");
    for (const QFileInfo& entry : jsonFolderEntries(info.absolutePath()))
    {
      const QString name = entry.fileName();
      if (!entry.isDir() || entry.isSymLink() || !name.startsWith(prefix) || !name.endsWith(suffix))
        continue;
      bool ok = false;
      const qint64 pid = name.mid(prefix.size(), name.size() - prefix.size() - suffix.size()).toLongLong(&ok);
      // A snapshot of a backup that still runs stays; one whose process is
      // gone holds only second names of old document files.
      if (!ok || pid <= 0 || (::kill(pid_t(pid), 0) == 0 || errno != ESRCH))
        continue;
      Torvik::Trace::info("ServerBackupJSON::removeStaleSnapshots # Removing the snapshot %s of an ended backup",
                          entry.absoluteFilePath().toUtf8().constData());
      QDir(entry.absoluteFilePath()).removeRecursively();
    }
  }

  bool ServerBackupJSON::dumpUserDatabase(const QString& target) const
  {
    const QString source = userDatabaseFilename(m_d->settings.jsonStorageRootDir());
    const QFileInfo sourceInfo(source);
    if (sourceInfo.isSymLink())
      throw QStringLiteral("The user database \"%1\" is a symbolic link").arg(source);
    if (!sourceInfo.exists())
      return false;
    // The copy holds the password and token hashes: it is made owner-only
    // before SQLite writes into it (an empty file is a valid target).
    const int fd = ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      throw QStringLiteral("Failed to create %1: %2").arg(target, QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);

    const QString connection =
      QStringLiteral("ServerBackupJSON-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces));
    QString failure;
    {
      QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
      db.setDatabaseName(source);
      // Read-only: the backup never writes to the live database, nor
      // checkpoints or removes its write-ahead log. A running server may hold
      // a lock for a moment.
      db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=30000"));
      if (!db.open())
      {
        failure = db.lastError().text();
      }
      else
      {
        // VACUUM INTO reads the whole database in one read transaction: the
        // copy is one committed state, whatever the server writes meanwhile.
        QSqlQuery query(db);
        const QString quoted = QString(target).replace(QLatin1Char('\''), QStringLiteral("''"));
        if (!query.exec(QStringLiteral("VACUUM INTO '%1'").arg(quoted)))
          failure = query.lastError().text();
        query.finish();
        db.close();
      }
    }
    QSqlDatabase::removeDatabase(connection);
    if (!failure.isEmpty())
    {
      QFile::remove(target);
      throw QStringLiteral("Failed to copy the user database %1 to %2: %3").arg(source, target, failure);
    }
    Torvik::Trace::info("Copied the user database \"%s\" to \"%s\"", source.toUtf8().constData(),
                        target.toUtf8().constData());
    return true;
  }

  void ServerBackupJSON::cleanDocuments() const
  {
    const QString root = m_d->settings.jsonStorageRootDir();
    if (root.isEmpty())
      throw QStringLiteral("Empty JSON storage root");
    for (const QString& folder : documentFolders(root))
    {
      if (!QDir(folder).removeRecursively())
        throw QStringLiteral("Failed to remove \"%1\"").arg(folder);
    }
    if (!QDir().mkpath(root))
      throw QStringLiteral("Could not create target directory \"%1\"").arg(root);
  }

  int ServerBackupJSON::loadDocuments(const QString& source, const QString& target)
  {
    if (!QDir().mkpath(target))
      throw QStringLiteral("Could not create target directory \"%1\"").arg(target);
    int copied = 0;
    for (const QString& folder : documentFolders(source))
    {
      ServerBackup::syncDirectoryRecursively(folder, target + QLatin1Char('/') + QFileInfo(folder).fileName(), {},
                                             nullptr);
      ++copied;
    }
    return copied;
  }
} // namespace Tandel
