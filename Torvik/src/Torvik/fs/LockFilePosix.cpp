// Torvik/fs/LockFilePosix.cpp - the lock file on Linux: an open-file-description
// lock (F_OFD_SETLK) on byte 0 of a file opened close-on-exec.
//
// An OFD lock belongs to the open file description, not to the process: two
// LockFile objects in one process exclude each other as two processes do,
// closing the descriptor releases it, and since the descriptor is opened
// with O_CLOEXEC no child program inherits the lock.
//
// The lock file lives in folders other users may write to, so the file is
// opened without following a symbolic link and created readable and
// writable by its owner only; a file that is not a plain file of this user
// with a single name (a symbolic or hard link planted by someone else, or
// another user's file) is refused rather than locked.
#include <Torvik/fs/LockFile.hpp>

#include <QtCore/QFile>
#include <QtCore/QString>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Torvik
{
  class LockFile::D
  {
  public:
    explicit D(const QString& path) : path(path) {}

    QString path;
    /// The open descriptor while the lock is held, -1 otherwise.
    int fd = -1;
  };

  LockFile::LockFile(const QString& path, bool blocking) : m_d(std::make_unique<D>(path)) { lock(blocking); }

  LockFile::~LockFile() { unlock(); }

  bool LockFile::lock(bool blocking)
  {
    if (m_d->fd >= 0)
      return true;

    const QByteArray name = QFile::encodeName(m_d->path);
    int fd = -1;
    do
    {
      fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
      return false;

    struct stat info = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1)
    {
      ::close(fd);
      return false;
    }

    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    int rc = -1;
    do
    {
      rc = ::fcntl(fd, blocking ? F_OFD_SETLKW : F_OFD_SETLK, &range);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
    {
      ::close(fd);
      return false;
    }
    m_d->fd = fd;
    return true;
  }

  bool LockFile::isLocked() const { return m_d->fd >= 0; }

  void LockFile::unlock()
  {
    if (m_d->fd < 0)
      return;
    ::close(m_d->fd);
    m_d->fd = -1;
  }
}
