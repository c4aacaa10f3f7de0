// TestSupport/SmallFileSystem.cpp - a tmpfs of a given size on a test folder.
#include <TestSupport/SmallFileSystem.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace TestSupport
{
  // Each early return leaves m_mounted false and sets m_reason; m_mounted turns true only after
  // mount succeeds, and fill and the destructor rely on it.
  SmallFileSystem::SmallFileSystem(const QString& folder, uint64_t bytes) : m_folder(QDir(folder).absolutePath())
  {
    if (::geteuid() != 0)
    {
      m_reason = QStringLiteral("mounting a small file system needs root");
      return;
    }
    if (!QDir().mkpath(m_folder))
    {
      m_reason = QStringLiteral("cannot make the folder %1").arg(m_folder);
      return;
    }
    const QByteArray options = "size=" + QByteArray::number(qulonglong(bytes)) + ",mode=0700";
    if (::mount("tmpfs", QFile::encodeName(m_folder).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) !=
        0)
    {
      m_reason = QStringLiteral("the system refused to mount a tmpfs on %1: %2")
                   .arg(m_folder, QString::fromLocal8Bit(std::strerror(errno)));
      return;
    }
    m_mounted = true;
  }

  SmallFileSystem::~SmallFileSystem()
  {
    // Without this check, a refused mount would lead to detaching whatever else is mounted on the
    // folder.
    if (m_mounted)
      ::umount2(QFile::encodeName(m_folder).constData(), MNT_DETACH);
  }

  // Counts in f_frsize units: 256 available blocks of 4096 bytes give 1048576. When nothing was
  // mounted, the figure is that of the file system holding the folder.
  uint64_t SmallFileSystem::freeBytes() const
  {
    struct statvfs info = {};
    if (::statvfs(QFile::encodeName(m_folder).constData(), &info) != 0)
      return 0;
    return uint64_t(info.f_bavail) * uint64_t(info.f_frsize);
  }

  bool SmallFileSystem::fill(uint64_t leave)
  {
    if (!m_mounted)
      return false;
    const QByteArray path = QFile::encodeName(m_folder + QStringLiteral("/filler"));
    // O_APPEND makes a repeated fill go on at the end of the existing filler.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    const std::vector<char> block(65536, 'f');
    // Bounded by the size of the file system; a short write ends it too.
    bool full = false;
    // At most 2^20 blocks of 64 KiB, 64 GiB in all; reaching that limit leaves full false.
    for (int i = 0; i < (1 << 20) && !full; ++i)
    {
      const ssize_t written = ::write(fd, block.data(), block.size());
      if (written < 0 && errno == EINTR)
        continue;
      // A failed write gives -1 and a partial one less than 65536, so both end the loop.
      full = written < ssize_t(block.size());
    }
    if (full && leave > 0)
    {
      struct stat info = {};
      // Cutting the tail frees the space: a 1048576-byte filler with leave 100000 shrinks to
      // 948576 bytes. When leave is at least the filler's size, it is emptied.
      if (::fstat(fd, &info) == 0)
        full = ::ftruncate(fd, info.st_size > off_t(leave) ? info.st_size - off_t(leave) : 0) == 0;
    }
    ::close(fd);
    return full;
  }
} // namespace TestSupport
