// Tandel/backup/ServerBackupJSON.hpp - the file-store side of backup and
// restore: copies of the document folders under the JSON storage root and of
// its user database (the accounts, tokens, permissions and audit log), the
// asset hashes the stored documents reference, and their way back.
//
// Every failure throws the message text itself (a QString), except a failed
// load of the document types, which throws std::runtime_error.
#pragma once

#include <cstdint>
#include <memory>

class QByteArray;
class QString;
class QStringList;
template <typename T>
class QSet;

namespace Tandel
{
  class Settings;

  class ServerBackupJSON
  {
  public:
    explicit ServerBackupJSON(const Settings& settings);
    ServerBackupJSON(const ServerBackupJSON& other);
    ~ServerBackupJSON();

    /// The documents folder of a backup: folder + "/documents".
    static QString documentsDirname(const QString& backupFolder);
    /// The user database of a storage root or of a backup: folder + "/users.db".
    static QString userDatabaseFilename(const QString& folder);
    /// The absolute paths of the document folders directly under the root:
    /// real folders (no links) that hold "document-info.json" or
    /// "document-nodes.json" or are named by a document id. Nothing else in
    /// the root (the user database above all) is a document.
    static QStringList documentFolders(const QString& storageRoot);
    /// The raw public hashes of the assets referenced by the documents under
    /// the root, with the document types of `typeFolders`.
    static QSet<QByteArray> usedAssets(const QString& storageRoot, const QStringList& typeFolders);

    /// Copies each complete document folder (both files and its "downloads"
    /// tree) into `target`. The two files of all documents are taken at one
    /// point in time: under the store's snapshot lock (which keeps save rounds
    /// out) and each document's lock, they get second names in a snapshot
    /// folder beside the root, and are copied from there after the lock is
    /// let go. The snapshot is removed at the end; one that a killed backup
    /// left is removed by the next dump.
    void dumpDocuments(const QString& target) const;
    /// The snapshot folder of a dump by process `pid`: beside the root,
    /// ".<root name>.backup-<pid>-snapshot".
    static QString snapshotFolder(const QString& storageRoot, int64_t pid);
    /// Removes the snapshot folders of dumps whose process has ended.
    static void removeStaleSnapshots(const QString& storageRoot);
    /// Writes a consistent, owner-only copy of the storage root's user
    /// database to `target` (which must not exist), taken in one read
    /// transaction while the server may be using the database. Returns false,
    /// writing nothing, when the root has no user database yet.
    bool dumpUserDatabase(const QString& target) const;
    /// Removes the document folders of the storage root; every other entry
    /// (the user database) stays.
    void cleanDocuments() const;
    /// Copies the document folders of a backup's documents folder `source`
    /// into `target` (a restore's staged storage root), nothing else of it;
    /// never overwrites. The number of documents copied.
    static int loadDocuments(const QString& source, const QString& target);

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace Tandel
