// Torvik/fs/FileReplacePosix.cpp - whole-file replacement on Linux: a temporary
// file opened with O_EXCL, checked writes, fsync, close, rename.
#include <Torvik/fs/FileReplacePrivate.hpp>

#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
  // The largest piece handed to one write call (Linux moves at most about
  // 2 GiB per call anyway).
  constexpr size_t maxWrite = size_t(1) << 30;

  QString lastError(const char* step)
  {
    return QStringLiteral("%1: %2").arg(QLatin1String(step), Torvik::StringUtils::getLastErrorMessage());
  }

  // The file that writing to `path` should change: a symbolic link is
  // followed, so that a linked configuration file stays linked.
  QString resolvedTarget(const QString& path)
  {
    const QFileInfo info(path);
    if (info.isSymLink())
      return QFileInfo(info.symLinkTarget()).absoluteFilePath();
    return info.absoluteFilePath();
  }

  // Makes the rename durable; a failure here does not undo the write, so it
  // is not reported.
  void syncFolder(const QByteArray& folder)
  {
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return;
    ::fsync(fd);
    ::close(fd);
  }

  using Fault = std::function<int(Torvik::FileReplace::Step, const QString&)>;

  std::mutex s_faultMutex;
  std::shared_ptr<const Fault> s_fault;

  // The errno a test wants the step to fail with; 0 without a fault.
  int injectedFault(Torvik::FileReplace::Step step, const QString& target)
  {
    std::shared_ptr<const Fault> fault;
    {
      const std::lock_guard lock(s_faultMutex);
      fault = s_fault;
    }
    return fault ? (*fault)(step, target) : 0;
  }

  QByteArray randomSuffix()
  {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    QByteArray suffix(8, '\0');
    for (char& c : suffix)
      c = letters[QRandomGenerator::global()->bounded(static_cast<int>(sizeof(letters) - 1))];
    return suffix;
  }
}

namespace Torvik::FileReplace
{
  bool writeAll(int fd, const char* data, size_t size)
  {
    while (size > 0)
    {
      const ssize_t written = ::write(fd, data, std::min(size, maxWrite));
      if (written < 0)
      {
        if (errno == EINTR)
          continue;
        return false;
      }
      if (written == 0)
      {
        errno = EIO;
        return false;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }

  std::expected<void, Failure> replaceFile(const QString& path, const QByteArray& data, NewFileAccess access)
  {
    const Piece whole[] = {{data.constData(), static_cast<size_t>(data.size())}};
    return replaceFile(path, whole, access);
  }

  std::expected<void, Failure> replaceFile(const QString& path, std::span<const Piece> pieces, NewFileAccess access)
  {
    const QString target = resolvedTarget(path);
    const QByteArray targetName = QFile::encodeName(target);

    struct stat existing = {};
    const bool exists = ::stat(targetName.constData(), &existing) == 0;
    const mode_t newMode = access == NewFileAccess::OwnerOnly ? 0600 : 0666;

    // A fresh name each time: two writers of one file never share a
    // temporary file, and O_EXCL never follows a planted link.
    QByteArray tempName;
    int fd = -1;
    if (const int injected = injectedFault(Step::Create, target))
    {
      errno = injected;
      return std::unexpected(Failure{false, lastError("open"), injected});
    }
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
      tempName = targetName + ".brimwork_tmp." + randomSuffix();
      fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, newMode);
      if (fd < 0 && errno != EEXIST)
        break;
    }
    if (fd < 0)
    {
      const int error = errno;
      return std::unexpected(Failure{false, lastError("open"), error});
    }

    auto fail = [&](const char* step) {
      const int error = errno;
      Failure failure{true, lastError(step), error};
      if (fd >= 0)
        ::close(fd);
      ::unlink(tempName.constData());
      return std::unexpected(std::move(failure));
    };

    if (exists)
    {
      // The replacement keeps the old file's permissions and, where the
      // process may set it, its owner.
      if (::fchmod(fd, existing.st_mode & 07777) != 0)
        return fail("fchmod");
      if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
      {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0)
        {
          // Only a privileged process can hand a file to another owner; the
          // writer then owns the new file, with the old permissions.
        }
      }
    }
    for (const Piece& piece : pieces)
    {
      if (const int injected = injectedFault(Step::Write, target))
      {
        errno = injected;
        return fail("write");
      }
      if (!writeAll(fd, piece.data, piece.size))
        return fail("write");
    }
    if (::fsync(fd) != 0)
      return fail("fsync");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
      return fail("close");
    if (::rename(tempName.constData(), targetName.constData()) != 0)
      return fail("rename");

    syncFolder(QFile::encodeName(QFileInfo(target).absolutePath()));
    return {};
  }

  std::expected<void, QString> writeInPlace(const QString& path, const QByteArray& data)
  {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(lastError("open"));
    if (!writeAll(fd, data.constData(), static_cast<size_t>(data.size())))
    {
      QString reason = lastError("write") + QStringLiteral(" (the file is incomplete)");
      ::close(fd);
      return std::unexpected(std::move(reason));
    }
    if (::fsync(fd) != 0)
    {
      QString reason = lastError("fsync");
      ::close(fd);
      return std::unexpected(std::move(reason));
    }
    if (::close(fd) != 0)
      return std::unexpected(lastError("close"));
    return {};
  }

  bool isTemporaryName(const QString& fileName)
  {
    static const QRegularExpression pattern(QStringLiteral("^.+\\.brimwork_tmp\\.[A-Za-z0-9]{8}$"));
    return pattern.match(fileName).hasMatch();
  }

  void setFaultForTests(std::function<int(Step step, const QString& target)> fault)
  {
    std::shared_ptr<const Fault> installed = fault ? std::make_shared<const Fault>(std::move(fault)) : nullptr;
    const std::lock_guard lock(s_faultMutex);
    s_fault = std::move(installed);
  }
}
