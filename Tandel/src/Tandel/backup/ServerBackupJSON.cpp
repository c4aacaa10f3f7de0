// Tandel/backup/ServerBackupJSON.cpp - document folders of the file store in
// and out of a backup.
#include <Tandel/backup/ServerBackupJSON.hpp>

#include <Tandel/backup/ServerBackup.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/documents/JSONStorageDocument.hpp>
#include <Tandel/documents/ServerDocumentTypes.hpp>

#include <Torvik/fs/LockFile.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <cerrno>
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

    QFileInfoList folderEntries(const QString& folder)
    {
      return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

    void copyCounted(const QString& source, const QString& target, ServerBackup::SyncStats& stats)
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
    for (const QFileInfo& entry : folderEntries(storageRoot))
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
    for (const QFileInfo& entry : folderEntries(storageRoot))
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
    ServerBackup::SyncStats stats;
    for (const QFileInfo& entry : folderEntries(root))
    {
      if (!entry.isDir() || entry.isSymLink())
        continue;
      const QString folder = entry.absoluteFilePath();
      const QString documentTarget = target + QLatin1Char('/') + entry.fileName();
      {
        // The lock of the document is what its writer holds while it
        // replaces the two files, so they are copied as one state.
        Torvik::LockFile lock(folder + QStringLiteral("/lock"), true);
        if (!lock.isLocked())
          throw QStringLiteral("Failed to lock %1/lock").arg(folder);
        const QDir source(folder);
        if (!source.exists(InfoFile) || !source.exists(NodesFile))
          continue;
        if (!QDir().mkpath(documentTarget))
          throw QStringLiteral("Failed to create %1").arg(documentTarget);
        copyCounted(source.filePath(InfoFile), documentTarget + QLatin1Char('/') + InfoFile, stats);
        copyCounted(source.filePath(NodesFile), documentTarget + QLatin1Char('/') + NodesFile, stats);
      }
      const QFileInfo downloads(folder + QStringLiteral("/downloads"));
      if (downloads.isDir() && !downloads.isSymLink())
        ServerBackup::syncDirectoryRecursively(downloads.absoluteFilePath(),
                                               documentTarget + QStringLiteral("/downloads"), {}, &stats);
    }
    Torvik::Trace::info("Finished exporting documents from \"%s\" to to \"%s\"",
                        QFileInfo(root).absoluteFilePath().toUtf8().constData(), target.toUtf8().constData());
    Torvik::Trace::info("Copied %d files (%.1f MB)", stats.copiedFiles, double(stats.copiedBytes) / 1048576.0);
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

  void ServerBackupJSON::loadDocuments(const QString& source) const
  {
    ServerBackup::syncDirectoryRecursively(source, m_d->settings.jsonStorageRootDir(), {}, nullptr);
  }
} // namespace Tandel
