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

namespace Tandel
{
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
    ~JSONStoreSnapshotLock()
    {
      // Closing the only descriptor of the open file releases the lock.
      if (m_fd >= 0)
        ::close(m_fd);
    }
    JSONStoreSnapshotLock(const JSONStoreSnapshotLock&) = delete;
    JSONStoreSnapshotLock& operator=(const JSONStoreSnapshotLock&) = delete;

    /// False when the lock file could not be opened or locked (the reason
    /// is logged): a writer then goes on without it, a snapshot refuses.
    [[nodiscard]] bool isLocked() const { return m_fd >= 0; }
    /// How long the constructor waited for the lock, in microseconds.
    [[nodiscard]] int64_t waitedMicroseconds() const { return m_waitedUs; }

    /// "<rootDir>/.snapshot-lock".
    static QString lockFilePath(const QString& rootDir) { return rootDir + QStringLiteral("/.snapshot-lock"); }

  private:
    int m_fd = -1;
    int64_t m_waitedUs = 0;
  };

  // Inline, as the store and the backup both take it (and a source file of
  // its own would regroup the library's unity units).
  inline JSONStoreSnapshotLock::JSONStoreSnapshotLock(const QString& rootDir, Mode mode)
  {
    const QByteArray path = QFile::encodeName(lockFilePath(rootDir));
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
      Torvik::Trace::warning("JSONStoreSnapshotLock::JSONStoreSnapshotLock # Cannot open %s: %s", path.constData(),
                             std::strerror(errno));
      return;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
    {
      Torvik::Trace::warning("JSONStoreSnapshotLock::JSONStoreSnapshotLock # %s is not a plain file", path.constData());
      ::close(fd);
      return;
    }
    const auto started = std::chrono::steady_clock::now();
    int result = 0;
    do
      result = ::flock(fd, mode == Exclusive ? LOCK_EX : LOCK_SH);
    while (result != 0 && errno == EINTR);
    m_waitedUs =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if (result != 0)
    {
      Torvik::Trace::warning("JSONStoreSnapshotLock::JSONStoreSnapshotLock # Cannot lock %s: %s", path.constData(),
                             std::strerror(errno));
      ::close(fd);
      return;
    }
    m_fd = fd;
  }

} // namespace Tandel
