// Callory/core/UploadFiles.cpp - the check of a front-end upload's path.
#include <Callory/core/UploadFiles.hpp>

#include <Callory/core/TraceText.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Callory
{
  namespace UploadFilesDetail
  {
    /// Closes a descriptor at the end of its scope.
    class UploadDescriptor
    {
    public:
      explicit UploadDescriptor(int fd) : m_fd(fd) {}
      ~UploadDescriptor()
      {
        if (m_fd >= 0)
          ::close(m_fd);
      }
      UploadDescriptor(const UploadDescriptor&) = delete;
      UploadDescriptor& operator=(const UploadDescriptor&) = delete;
      [[nodiscard]] int fd() const { return m_fd; }
      /// Hands the descriptor on: it is no longer closed here.
      int release()
      {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
      }

    private:
      int m_fd;
    };

    void refuseUpload(const QString& path, const char* reason)
    {
      Torvik::Trace::trace("Callory", Torvik::Trace::WARNING, "Callory::isUploadFile # %s is no upload: %s",
                           traceText(path).constData(), reason);
    }

    /// The temporary folder as the front end names it: TMPDIR (absolute,
    /// cleaned) or /tmp.
    QString uploadTemporaryFolder()
    {
      QString folder = QDir::cleanPath(QDir(QDir::tempPath()).absolutePath());
      if (!folder.endsWith(QLatin1Char('/')))
        folder += QLatin1Char('/');
      return folder;
    }

    /// Whether the path has a "." or ".." component or an empty one (a
    /// doubled or trailing slash) after its leading slash.
    bool hasIndirectComponent(const QString& path)
    {
      const QStringList parts = path.mid(1).split(QLatin1Char('/'));
      for (const QString& part : parts)
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
          return true;
      return false;
    }
  } // namespace UploadFilesDetail

  using UploadFilesDetail::hasIndirectComponent;
  using UploadFilesDetail::uploadTemporaryFolder;

  bool namesUploadFile(const QString& path)
  {
    if (!path.startsWith(QLatin1Char('/')) || hasIndirectComponent(path))
      return false;
    const QString temporary = uploadTemporaryFolder();
    if (!path.startsWith(temporary))
      return false;
    const QStringList rest = path.mid(temporary.size()).split(QLatin1Char('/'));
    return rest.size() == 2 && rest[0].startsWith(QLatin1String(UploadFolderPrefix)) &&
           rest[1] == QLatin1String("upload");
  }

  bool isUploadFile(const QString& path) { return openUploadFile(path) != nullptr; }

  std::shared_ptr<QFile> openUploadFile(const QString& path)
  {
    using UploadFilesDetail::UploadDescriptor;
    const auto refuseUpload = [](const QString& refused, const char* reason) {
      UploadFilesDetail::refuseUpload(refused, reason);
      return std::shared_ptr<QFile>();
    };
    if (!path.startsWith(QLatin1Char('/')))
      return refuseUpload(path, "not an absolute path");
    if (hasIndirectComponent(path))
      return refuseUpload(path, "the path has an empty, \".\" or \"..\" component");
    const QString temporary = uploadTemporaryFolder();
    if (!path.startsWith(temporary))
      return refuseUpload(path, "not in the temporary folder");
    const QStringList rest = path.mid(temporary.size()).split(QLatin1Char('/'));
    if (rest.size() != 2)
      return refuseUpload(path, "not a file of a folder directly in the temporary folder");
    if (!rest[0].startsWith(QLatin1String(UploadFolderPrefix)))
      return refuseUpload(path, "the folder's name does not begin \"zorv-restapi-frontend-\"");
    if (rest[1] != QLatin1String("upload"))
      return refuseUpload(path, "the file is not named \"upload\"");

    const uid_t self = ::geteuid();
    const QByteArray folderPath = QFile::encodeName(temporary + rest[0]);
    struct stat folderInfo{};
    if (::lstat(folderPath.constData(), &folderInfo) != 0)
      return refuseUpload(path, "the folder does not exist");
    if (!S_ISDIR(folderInfo.st_mode))
      return refuseUpload(path, "the folder is not a real folder");
    if (folderInfo.st_uid != self)
      return refuseUpload(path, "the folder belongs to another user");
    if ((folderInfo.st_mode & 07777) != 0700)
      return refuseUpload(path, "the folder's mode is not 0700");

    // The file is opened inside the folder that was just checked, never
    // through a link, and checked on its descriptor: a folder or file
    // swapped in after the checks above is caught here.
    const UploadDescriptor folder(
      ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat openedFolder{};
    if (folder.fd() < 0 || ::fstat(folder.fd(), &openedFolder) != 0)
      return refuseUpload(path, "the folder cannot be opened");
    if (openedFolder.st_dev != folderInfo.st_dev || openedFolder.st_ino != folderInfo.st_ino ||
        openedFolder.st_uid != self || (openedFolder.st_mode & 07777) != 0700)
      return refuseUpload(path, "the folder changed while it was checked");
    UploadDescriptor file(::openat(folder.fd(), "upload", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat fileInfo{};
    if (file.fd() < 0 || ::fstat(file.fd(), &fileInfo) != 0)
      return refuseUpload(path, "the file cannot be opened (a link is not followed)");
    if (!S_ISREG(fileInfo.st_mode))
      return refuseUpload(path, "the file is not a regular file");
    if (fileInfo.st_uid != self)
      return refuseUpload(path, "the file belongs to another user");
    if (fileInfo.st_nlink != 1)
      return refuseUpload(path, "the file has more than one link");

    // Whoever reads the upload reads this descriptor: the file checked here
    // is the file read, whatever the name points to later.
    auto opened = std::make_shared<QFile>(path);
    if (!opened->open(file.fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle))
      return refuseUpload(path, "the file cannot be opened");
    (void)file.release();
    return opened;
  }
} // namespace Callory
