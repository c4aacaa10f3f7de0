// Wendrel/AssetBase.hpp - one local folder tree whose files are synchronised
// with peers.
//
// It keeps the file list (every file under the root with its time, size and
// MD5 digest, built by a background scan; digests are cached per user so a
// file is hashed again only when its modification time changed), the
// download list (files being received, with what their sender announced and
// the running digest of what arrived) and the remove queue (names left out
// of every scan).
//
// Names are relative to the root, begin with "/" and use "/" between
// folders. Every name that comes from outside passes `isSafeName`, and every
// path built from one is resolved by `resolve`, which refuses links and
// anything that is not a plain folder on the way, so no name reads, writes or
// deletes outside the root. A root that does not exist is refused: its lists
// stay empty and nothing is deleted.
#pragma once

#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <memory>

class QCryptographicHash;

namespace Wendrel
{
  class ConnectionThread;

  /// Receives the progress texts of a scan.
  class ProgressSender
  {
  public:
    virtual void transferInfo(const QString& text);

  protected:
    ~ProgressSender() = default;
  };

  class AssetBase
  {
  public:
    /// One record type for both lists (see the members' comments).
    struct FileInfo
    {
      /// File list: the file's last-modified time; download list: when the
      /// download was added.
      QDateTime time;
      /// The 16 raw digest bytes (announced ones in the download list).
      QByteArray md5;
      qint64 size = 0;
      /// Download list only: announced part count and parts appended.
      qint64 totalParts = 0;
      qint64 currentParts = 0;
      /// Download list only: the digest of the bytes received so far.
      std::shared_ptr<QCryptographicHash> hash;
      /// File list: when the entry was made; download list: the connect time
      /// of the connection that started the download.
      Torvik::TimeStamp stamp;
    };
    using FileList = QMap<QString, FileInfo>;

    explicit AssetBase(const QString& path);
    virtual ~AssetBase();

    /// The canonical root without a trailing "/"; empty when it does not exist.
    QString root() const;
    bool hasRoot() const;

    /// A full scan; `sender` may be null. Refused (empty) without a root.
    FileList buildFileList(ProgressSender* sender);
    /// The published file list.
    FileList fileList() const;
    /// Files hashed by the last scan that ran to its end.
    qint64 lastScanHashed() const;
    /// Waits for the scan begun at construction.
    bool waitForFirstScan(int milliseconds);
    /// The listed digest of a name in lower-case hexadecimal; empty when the
    /// name is not listed. Never waits for a running scan.
    QString md5(const QString& name) const;

    // The download list; operations on a name that is not in it do nothing
    // and report false, -1, an empty string or an invalid time.
    bool addFileToDownloadList(const QString& name, qint64 size, qint64 parts, const QString& md5,
                               Torvik::TimeStamp stamp);
    bool removeFileFromDownloadList(const QString& name, bool success);
    bool clearDownloadList(Torvik::TimeStamp stamp);
    bool isDownloading(const QString& name) const;
    int downloadCount() const;
    qint64 currentParts(const QString& name) const;
    qint64 totalParts(const QString& name) const;
    bool increasePartCount(const QString& name);
    void downloadListAddHashData(const QString& name, const QByteArray& data);
    QString downloadListMD5(const QString& name) const;
    QString downloadListPartMD5(const QString& name) const;
    QDateTime downloadListStartTime(const QString& name) const;

    void addFileToRemoveQueue(const QString& name, std::shared_ptr<ConnectionThread> connection);
    /// Deletes the file and the folders it leaves empty, never the root.
    /// A refused name deletes nothing (false).
    bool removeFileAndEmptyFolders(const QString& name);

    /// Ends a running scan without publishing it; later scans end at once.
    virtual void stop();

    /// A name that may come from a peer: "/" and at least one more
    /// character, no empty, "." or ".." segment, no ".." anywhere, none of
    /// \ : * ? " < > nor control characters, and not a part-file name.
    static bool isSafeName(const QString& name);
    /// The full path of a safe name, or empty when the name is refused or a
    /// link or a non-folder lies on its way below the root. With
    /// `createFolders` the missing folders are made one by one and the
    /// result's folder is checked to lie under the canonical root.
    QString resolve(const QString& name, bool createFolders) const;

    static constexpr const char* PART_SUFFIX = ".filesync.part";

  protected:
    /// Called on a background worker after the download list became empty
    /// and the rescan that follows has run.
    virtual void transferFinished();
    /// The tree walk of a scan; returns the bytes still to hash.
    qint64 buildFileList(const QString& folder, FileList& list, QList<QPair<QString, QFileInfo>>& toHash);
    /// Waits for the background rescans posted so far; derived classes that
    /// override `transferFinished` call it (after `stop`) in their destructor.
    void finishBackgroundWork();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
}
