// Tandel/storage/JSONStoreSnapshotLock.hpp - the lock that makes a backup of
// the file store one point in time across its documents.
//
// The store's worker holds it shared while a save round writes the changed
// documents; a backup holds it exclusively while it takes its snapshot (a
// second name for each document's two files: saves replace those files by
// rename and never change them in place, so the second name keeps the state
// it was taken at). A snapshot therefore never sees one document of a round
// written and another not yet, and a round waits only for the snapshot's
// links, never for the copy that follows. The lock is an flock(2) on
// "<root>/.snapshot-lock": it holds between the server and a backup process,
// and between two holders in one process; the system lets it go when the
// holder dies.
#pragma once

#include <Torvik/fs/FileIdentity.hpp>
#include <Torvik/log/Trace.hpp>

#include <QtCore/QFile>
#include <QtCore/QString>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace Tandel
{
  class JSONStoreSnapshotLockFile;

  class JSONStoreSnapshotLock
  {
  public:
    enum Mode
    {
      /// A save round: any number at once, none during a snapshot.
      Shared,
      /// A snapshot: waits for running rounds, keeps new ones waiting.
      Exclusive,
    };

    /// Takes the lock on the store under `rootDir`, waiting as long as a
    /// holder of the other kind has it. The lock file is made (mode 0600)
    /// when missing; a root that does not exist yet is not made.
    inline JSONStoreSnapshotLock(const QString& rootDir, Mode mode);
    /// Takes the lock shared through a lock file its holder keeps open (see
    /// JSONStoreSnapshotLockFile), and lets go of it, not of the file, at
    /// the end. One at a time per file: a second on the same open file would
    /// let go of the first one's lock.
    inline explicit JSONStoreSnapshotLock(JSONStoreSnapshotLockFile& kept);
    inline ~JSONStoreSnapshotLock();
    JSONStoreSnapshotLock(const JSONStoreSnapshotLock&) = delete;
    JSONStoreSnapshotLock& operator=(const JSONStoreSnapshotLock&) = delete;

    /// False when the lock file could not be opened or locked (the reason
    /// is logged): a writer then goes on without it, a snapshot refuses.
    [[nodiscard]] bool isLocked() const { return m_fd >= 0; }
    /// How long the constructor waited for the lock, in microseconds.
    [[nodiscard]] int64_t waitedMicroseconds() const { return m_waitedUs; }

    /// "<rootDir>/.snapshot-lock".
    static QString lockFilePath(const QString& rootDir) { return rootDir + QStringLiteral("/.snapshot-lock"); }

    /// Opens the lock file of the store under `rootDir` (made, mode 0600,
    /// when missing) as a plain file; -1 (logged) when it cannot.
    static inline int openLockFile(const QString& rootDir, struct stat& status);

  private:
    /// Takes the lock on `fd`, waiting as long as it takes; the wait is
    /// measured. False (logged) when it cannot be taken.
    inline bool take(int fd, Mode mode, const char* path);

    int m_fd = -1;
    int64_t m_waitedUs = 0;
    JSONStoreSnapshotLockFile* m_kept = nullptr;
  };

  /// The lock file of one store, kept open by the store's worker: each save
  /// round takes the lock shared and lets go of it (two calls) instead of
  /// opening and closing the file. Before each lock it checks that the name
  /// still names the open file (one lookup of its identity), and opens the
  /// file again when not, so a lock file made again meanwhile is the one
  /// locked. One thread only.
  class JSONStoreSnapshotLockFile
  {
  public:
    explicit JSONStoreSnapshotLockFile(QString rootDir)
      : m_rootDir(std::move(rootDir)), m_name(QFile::encodeName(JSONStoreSnapshotLock::lockFilePath(m_rootDir)))
    {
    }
    ~JSONStoreSnapshotLockFile() { close(); }
    JSONStoreSnapshotLockFile(const JSONStoreSnapshotLockFile&) = delete;
    JSONStoreSnapshotLockFile& operator=(const JSONStoreSnapshotLockFile&) = delete;

    /// The open lock file, opened again when its name names another file
    /// (or none); -1 (logged) when it cannot be opened.
    int descriptor()
    {
      if (m_fd >= 0)
      {
        if (!Torvik::namesFile(m_name.constData(), m_device, m_inode))
          close();
      }
      if (m_fd < 0)
      {
        struct stat status = {};
        m_fd = JSONStoreSnapshotLock::openLockFile(m_rootDir, status);
        m_device = status.st_dev;
        m_inode = status.st_ino;
      }
      return m_fd;
    }

    /// "<rootDir>/.snapshot-lock".
    [[nodiscard]] QString path() const { return JSONStoreSnapshotLock::lockFilePath(m_rootDir); }
    /// The same path in the file system's encoding, made once: each round
    /// looks the name up, and would otherwise build and encode it anew.
    [[nodiscard]] const QByteArray& encodedPath() const { return m_name; }

    /// Lets go of the lock this holder took on the file.
    void unlock()
    {
      if (m_fd >= 0)
        ::flock(m_fd, LOCK_UN);
    }

  private:
    void close()
    {
      if (m_fd >= 0)
        ::close(m_fd);
      m_fd = -1;
    }

    QString m_rootDir;
    QByteArray m_name;
    int m_fd = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
  };

  // Inline, as the store and the backup both take it (and a source file of
  // its own would regroup the library's unity units).
  inline int JSONStoreSnapshotLock::openLockFile(const QString& rootDir, struct stat& status)
  {
    const QByteArray path = QFile::encodeName(lockFilePath(rootDir));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
      Torvik::Trace::warning("JSONStoreSnapshotLock::JSONStoreSnapshotLock # Cannot open %s: %s", path.constData(),
                             std::strerror(errno));
      return -1;
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
      Torvik::Trace::warning("JSONStoreSnapshotLock::JSONStoreSnapshotLock # %s is not a plain file", path.constData());
      ::close(fd);
      return -1;
    }
    return fd;
  }

  inline bool JSONStoreSnapshotLock::take(int fd, Mode mode, const char* path)
  {
    const auto started = std::chrono::steady_clock::now();
    int result = 0;
    do
      result = ::flock(fd, mode == Exclusive ? LOCK_EX : LOCK_SH);
    while (result != 0 && errno == EINTR);
    m_waitedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if (result != 0)
    {
      Torvik::Trace::warning("JSONStoreSnapshotLock::JSONStoreSnapshotLock # Cannot lock %s: %s", path,
                             std::strerror(errno));
      return false;
    }
    return true;
  }

  inline JSONStoreSnapshotLock::JSONStoreSnapshotLock(const QString& rootDir, Mode mode)
  {
    struct stat status = {};
    const int fd = openLockFile(rootDir, status);
    if (fd < 0)
      return;
    if (!take(fd, mode, QFile::encodeName(lockFilePath(rootDir)).constData()))
    {
      ::close(fd);
      return;
    }
    m_fd = fd;
  }

  inline JSONStoreSnapshotLock::JSONStoreSnapshotLock(JSONStoreSnapshotLockFile& kept)
  {
    const int fd = kept.descriptor();
    if (fd < 0 || !take(fd, Shared, kept.encodedPath().constData()))
      return;
    m_fd = fd;
    m_kept = &kept;
  }

  inline JSONStoreSnapshotLock::~JSONStoreSnapshotLock()
  {
    if (m_fd < 0)
      return;
    // The kept file stays open for the next round; closing the only
    // descriptor of a file opened for this lock releases it.
    if (m_kept)
      m_kept->unlock();
    else
      ::close(m_fd);
  }

} // namespace Tandel
