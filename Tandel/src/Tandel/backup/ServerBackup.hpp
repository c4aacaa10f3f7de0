// Tandel/backup/ServerBackup.hpp - backups of one server installation and
// their restore.
//
// A backup folder holds the stored data (a PostgreSQL dump, or copies of the
// JSON store's document folders and of its user database), copies of the
// asset files the stored documents use, optionally a product folder, and a
// metadata file written last. Nothing in it is a link to the installation's
// files, so neither changes the other afterwards. A restore
// checks everything that can refuse it first, takes the server's
// single-instance lock, stages the backup's files beside their targets,
// replays the database dump in one transaction that moves the old schema
// aside (the point from which the restore goes forward), and then swaps the
// staged files in by renames. A journal beside the asset folder records each
// phase and step before it runs: when a step fails, what was swapped is put
// back; when the process dies, the next start (or restore) carries a restore
// past that point through and takes an earlier one back. So the installation
// is either wholly restored or as it was. Only the document folders and the user
// database of the JSON store and the asset store's own files are ever
// replaced; a backup without a user database leaves the installation's. A
// relative backup folder is taken against the working directory.
//
// Every failure throws the message text itself (a QString).
#pragma once

#include <Torvik/base/FlagsT.hpp>

#include <cstdint>
#include <memory>

class QByteArray;
class QString;
template <typename T>
class QSet;

namespace Tandel
{
  class Settings;

  class ServerBackup
  {
  public:
    enum BackupFlag : unsigned
    {
      SkipDb = 1,
      SkipAssets = 2,
      DeleteTarget = 4,
      SkipTessaryFolder = 8,
    };
    enum SyncFlag : unsigned
    {
      HardLink = 1,
      Overwrite = 2,
    };
    struct SyncStats
    {
      int32_t copiedFiles = 0;
      int64_t copiedBytes = 0;
      int32_t hardLinks = 0;
      int64_t linkedBytes = 0;
      /// Logs "Copied %d files (%.1f MB)" and "Created %d hard-links (saved %.1f MB)".
      void print() const;
    };

    ServerBackup(const Settings& settings, const QString& applicationName, const QString& applicationVersion);
    ServerBackup(const ServerBackup& other);
    ServerBackup& operator=(const ServerBackup& other);
    ~ServerBackup();

    void createBackup(const QString& path, Torvik::FlagsT<BackupFlag> flags, const QString& tessaryFolder) const;
    void restoreBackup(const QString& path, const QString& tessaryFolderTarget) const;
    /// "<backup root>/<seconds>_<yyyy>_<MM>_<dd>_<version>_<name>_backup";
    /// empty without a backup root.
    [[nodiscard]] QString generateBackupPath() const;
    /// "<backup folder>/<application name>-backup-metadata.json".
    [[nodiscard]] QString metadataFile(const QString& path) const;

    static QString assetDirname(const QString& path);
    static QString tessaryFolderDirname(const QString& path);
    /// The server's single-instance lock file for the configuration file of
    /// `settings`: the system temporary folder, "/.zorv-tessary-", the
    /// SHA-224 of the file's absolute path in hex, ".lock".
    static QString instanceLockPath(const Settings& settings);
    /// The journal of a running or interrupted restore: beside the asset
    /// folder, ".<asset folder name>.restore-journal.json".
    static QString restoreJournalPath(const Settings& settings);
    /// Finishes a restore that was interrupted (killed, or its machine
    /// stopped): one whose database replay was committed, or whose file
    /// switch began, is carried through; an earlier one is taken back. Its
    /// scratch folders, the replaced data and the journal are removed. Does
    /// nothing without a journal. The server calls it at start, a restore
    /// before it begins. Throws the message when it cannot finish (the
    /// installation must then not be used) or while a restore runs.
    static void finishInterruptedRestore(const Settings& settings);
    /// Empties the folder (with `deleteContents`) or refuses a folder that is
    /// not empty, then makes sure it exists.
    static void clearPath(const QString& path, bool deleteContents);
    /// Copies a file's content, mode bits and access and modification times;
    /// never overwrites.
    static void copy(const QString& source, const QString& target);
    static void syncDirectoryRecursively(const QString& source, const QString& target, Torvik::FlagsT<SyncFlag> flags,
                                         SyncStats* stats = nullptr);

  private:
    static void checkAssetDirIsReadable(const QString& dir);
    void syncAssets(const QString& assetDir, const QString& target, const QSet<QByteArray>& hashes) const;
    void validateDbConfig(const QString& dbType) const;
    [[nodiscard]] QString validateMetadata(const QString& path) const;
    void writeMetadata(const QString& path, const QString& dbType) const;
    /// Refuses a backup folder that is, holds or lies inside a folder of the
    /// installation (assets, JSON root, product folder).
    void checkSeparateFromInstallation(const QString& path, const QString& tessaryFolder) const;

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
