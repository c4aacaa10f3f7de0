// Torvik/io/FileUtils.cpp - static helpers on file names, paths and whole files.
#include <Torvik/io/FileUtils.hpp>

#include <Torvik/fs/FileReplacePrivate.hpp>
#include <Torvik/fs/FileWriter.hpp>
#include <Torvik/fs/ResolvePath.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/time/TimeStamp.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace Torvik
{
  namespace
  {
    // Splits paths on "/" purely as text, then builds suffix tests, clean names and search-list
    // lookups on those pieces; the remaining helpers ask or change the file system. Suffix checks
    // run from filename through suffix and suffixLowerCase to suffixIn, so a change to one of them
    // reaches the image and video tests as well. Failure comes back as false, 0, null or an empty
    // result. A file test describes only the moment of the call, and callers that act on it later
    // must still handle an open that fails.
    uint32_t clampedSize(long long size)
    {
      if (size <= 0)
        return 0;
      // Capped because the cast would wrap: a file of 5368709120 bytes would come out as
      // 1073741824.
      if (size > static_cast<long long>(std::numeric_limits<uint32_t>::max()))
        return std::numeric_limits<uint32_t>::max();
      return static_cast<uint32_t>(size);
    }

    bool suffixIn(const QString& path, std::initializer_list<const char*> suffixes)
    {
      // Only the path is lower-cased, so the list entries must be lower case, without a dot in
      // them.
      const QString lower = FileUtils::suffixLowerCase(path);
      for (const char* s : suffixes)
      {
        if (lower == QLatin1String(s))
          return true;
      }
      return false;
    }

    // Something of that name is there, a dangling symbolic link included.
    bool nameTaken(const QString& path)
    {
      // exists() follows a link and is false when its target is gone, while isSymLink() looks at
      // the link itself; both are needed.
      const QFileInfo info(path);
      return info.exists() || info.isSymLink();
    }
  }

  // Without a slash lastIndexOf gives -1, so mid(0) returns the whole text. A trailing slash gives
  // an empty name: "a/b/" yields "".
  QString FileUtils::filename(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

  QString FileUtils::path(const QString& path)
  {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
      return QStringLiteral(".");
    if (slash == 0)
      return QStringLiteral("/");
    return path.left(slash);
  }

  QString FileUtils::suffix(const QString& path)
  {
    const QString name = filename(path);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A leading dot counts too: ".profile" has the suffix "profile", and "name." has an empty one.
    return dot < 0 ? QString() : name.mid(dot + 1);
  }

  QString FileUtils::suffixLowerCase(const QString& path) { return suffix(path).toLower(); }

  bool FileUtils::suffixMatch(const QString& path, const QString& suffix)
  {
    return suffixLowerCase(path) == suffix.toLower();
  }

  QString FileUtils::baseFilename(const QString& path)
  {
    const QString name = filename(path);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    // Cuts at the first dot while suffix starts after the last, so the two need not add up to the
    // name: "a.tar.gz" gives "a" and "gz".
    return dot < 0 ? name : name.left(dot);
  }

  QString FileUtils::baseFilenameWithPath(const QString& path)
  {
    return FileUtils::path(path) + QLatin1Char('/') + baseFilename(path);
  }

  QString FileUtils::directorySeparator() { return QStringLiteral("/"); }

  // findFile and findOverWritable split on a literal ';', so a new separator has to be changed
  // there too.
  QString FileUtils::pathSeparator() { return QStringLiteral(";"); }

  bool FileUtils::looksLikeImage(const QString& path)
  {
    return suffixIn(path, {"png", "jpg", "jpeg", "bmp", "svg", "tiff", "dds"});
  }

  bool FileUtils::looksLikeVideo(const QString& path) { return suffixIn(path, {"avi", "qt", "mov", "mp4"}); }

  QString FileUtils::cleanFilename(const QString& name, const QString& replacement, int maxLength)
  {
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
      return replacement;
    // Control characters 0x01 to 0x19 (not up to 0x1f), and what Windows and
    // shells refuse or read as separators.
    thread_local const QRegularExpression forbidden(QStringLiteral("[\\x{01}-\\x{19}*?<>|\":/\\\\]+"));
    QString cleaned = name;
    cleaned.replace(forbidden, replacement);
    // Cut after the replacement, so a long replacement text cannot push the result past the limit.
    return cleaned.left(maxLength);
  }

  QString FileUtils::makeFilenameUnique(const QString& path)
  {
    const QString name = filename(path);
    QString suffix = FileUtils::suffix(path);
    if (name.endsWith(QLatin1String(".tar.gz")))
      suffix = QStringLiteral("tar.gz");
    else if (name.endsWith(QLatin1String(".zorv-tessary-canvas.zip")))
      suffix = QStringLiteral("zorv-tessary-canvas.zip");

    // The extra 1 drops the dot before the suffix: "a.tar.gz" has 8 characters, 8 - 6 - 1 leaves
    // "a".
    QString base = suffix.isEmpty() ? name : name.left(name.size() - suffix.size() - 1);
    // Only the base is cleaned; the suffix is kept as given. A name such as ".tar.gz" leaves an
    // empty base, which becomes "-".
    base = cleanFilename(base.simplified(), QStringLiteral("-"), 256);
    const QString extension = suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix;
    const QString folder = FileUtils::path(path);

    QString candidate = folder + QLatin1Char('/') + base + extension;
    // With "/tmp/a.tar.gz" taken, the next tries are "/tmp/a (1).tar.gz" and "/tmp/a (2).tar.gz".
    // The number is filled in before the names, so a "%1" inside a file name is not taken for a
    // placeholder. Nothing is created here, so the name is not reserved.
    for (int attempt = 1; nameTaken(candidate); ++attempt)
      candidate = QStringLiteral("%2/%3 (%1)%4").arg(attempt).arg(folder, base, extension);
    return candidate;
  }

  QString FileUtils::resolvePath(const QString& path) { return Torvik::resolvePath(path); }

  QString FileUtils::findFile(const QString& filename, const QString& paths)
  {
    QStringList folders = paths.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // The first of equal folders stays in place, so the search order is unchanged.
    folders.removeDuplicates();
    for (const QString& folder : folders)
    {
      const QString candidate = folder + QLatin1Char('/') + filename;
      if (fileReadable(candidate))
        return candidate;
    }
    return QString();
  }

  QString FileUtils::findOverWritable(const QString& filename, const QString& paths)
  {
    for (const QString& folder : paths.split(QLatin1Char(';'), Qt::SkipEmptyParts))
    {
      const QString candidate = folder + QLatin1Char('/') + filename;
      if (fileAppendable(candidate))
        return candidate;
    }
    // A result is no proof of a match here, unlike in findFile, which returns an empty string when
    // nothing fits.
    return filename;
  }

  bool FileUtils::fileReadable(const QString& path)
  {
    const QFileInfo info(path);
    return info.exists() && !info.isDir() && info.isReadable();
  }

  bool FileUtils::fileAppendable(const QString& path)
  {
    // Must come before the open, because opening for append would create a missing file.
    if (!fileReadable(path))
      return false;
    QFile file(path);
    return file.open(QIODevice::Append);
  }

  bool FileUtils::isWritable(const QString& path) { return QFileInfo(path).isWritable(); }

  TimeStamp FileUtils::lastModified(const QString& path)
  {
    const QFileInfo info(path);
    if (!info.exists())
    {
      Trace::error("FileUtils::lastModified # file (%s) does not exist", path.toUtf8().constData());
      return TimeStamp(0);
    }
    QDateTime latest = info.lastModified();
    const QDateTime created = info.birthTime();
    // The creation time is invalid where the file system does not record it. It can be the later
    // one when a copy keeps the modification time of its source.
    if (created.isValid() && (!latest.isValid() || created > latest))
      latest = created;
    return TimeStamp(latest);
  }

  QByteArray FileUtils::loadTextFile(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return QByteArray();
    // The bytes are not decoded, and an empty file gives the same result as a failed open.
    return file.readAll();
  }

  uint32_t FileUtils::getFileLen(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return 0;
    return clampedSize(file.size());
  }

  uint32_t FileUtils::getFileLen(std::ifstream& stream)
  {
    // A stream already read to its end has eofbit set, so it is not good() and gives 0.
    if (!stream.good())
      return 0;
    const std::streampos position = stream.tellg();
    stream.seekg(0, std::ios::end);
    const std::streampos end = stream.tellg();
    stream.seekg(position);
    // A failed tellg() gives -1, which clampedSize turns into 0.
    return clampedSize(static_cast<long long>(end));
  }

  bool FileUtils::makeOwnerOnlyPath(const QString& path)
  {
    if (path.isEmpty())
      return false;
    QStringList missing;
    // Climbs until a folder exists, putting parents first: with only "/a" present, "/a/b/c" gives
    // "/a/b", then "/a/b/c". mkdir makes one level at a time and needs that order.
    for (QString at = QDir::cleanPath(QFileInfo(path).absoluteFilePath()); !QFileInfo::exists(at);
         at = QFileInfo(at).absolutePath())
    {
      if (QFileInfo(at).isSymLink())
        return false; // a dangling link: nothing is made through it
      missing.prepend(at);
    }
    for (const QString& folder : std::as_const(missing))
    {
      // EEXIST: made at the same time by another thread or process.
      if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && errno != EEXIST)
      {
        // Saved first, since building the message may change errno.
        const int error = errno;
        Trace::error("FileUtils::makeOwnerOnlyPath # Could not create %s: %s", folder.toUtf8().constData(),
                     std::strerror(error));
        return false;
      }
    }
    // EEXIST may also mean that a plain file has the name, so the final state decides.
    return QFileInfo(path).isDir();
  }

  // The caller owns the stream and must close it. An existing file is emptied by the open.
  FILE* FileUtils::createFilePath(const QString& path)
  {
    if (path.isEmpty())
      return nullptr;
    // The result is not checked: if the folder is still missing, fopen fails and the caller gets
    // null.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // "e": close-on-exec, so child programs do not inherit the stream.
    return std::fopen(QFile::encodeName(path).constData(), "we");
  }

  void FileUtils::indent(FILE* file, int n)
  {
    if (!file)
      return;
    // Zero or a negative count writes nothing.
    for (int i = 0; i < n; ++i)
      std::fputs(". ", file);
  }

  bool FileUtils::writeTextFile(const char* filename, const char* contents)
  {
    if (!filename || !contents)
      return false;
    FileWriter writer(QStringLiteral("FileUtils::writeTextFile"));
    // The name arrives in the file system's encoding, hence decodeName rather than a plain UTF-8
    // conversion.
    const QString path = QFile::decodeName(filename);
    const QByteArray data(contents, static_cast<qsizetype>(std::strlen(contents)));

    const auto replaced = FileReplace::replaceFile(path, data, FileReplace::NewFileAccess::Default);
    if (replaced)
      return true;
    if (replaced.error().temporaryCreated)
    {
      // The temporary file was there but did not reach the target: the old
      // file is left as it was, and overwriting it would not fare better.
      Trace::error("FileUtils::writeTextFile # Failed to write to %s: %s", filename,
                   replaced.error().reason.toUtf8().constData());
      return false;
    }

    // Not even the temporary file could be made (a full disk, no inodes
    // left, a folder that takes no new file). The live file is never
    // truncated and rewritten instead: a failure half-way would leave it cut
    // short, so the old contents stay whole and the write fails.
    Trace::warning("FileUtils::writeTextFile # Failed to write to %s: %s",
                   (QByteArray(filename) + ".brimwork_tmp").constData(), replaced.error().reason.toUtf8().constData());
    Trace::error("FileUtils::writeTextFile # Failed to write to %s: %s (the file is left as it was)", filename,
                 replaced.error().reason.toUtf8().constData());
    return false;
  }

  bool FileUtils::removeFile(const char* path)
  {
    FileWriter writer(QStringLiteral("FileUtils::removeFile"));
    // The null test must come first, as std::remove needs a valid string. On POSIX it also removes
    // an empty folder.
    return path && std::remove(path) == 0;
  }

  bool FileUtils::renameFile(const char* from, const char* to)
  {
    FileWriter writer(QStringLiteral("FileUtils::renameFile"));
    if (!from || !to)
      return false;
    // The callers were written for a rename that never replaces a file.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
      return true;
    // Only an unsupported flag or system call goes on to the fallback; an existing target (EEXIST)
    // ends here.
    if (errno != EINVAL && errno != ENOSYS)
      return false;
    // A file system without RENAME_NOREPLACE.
    if (::access(to, F_OK) == 0 || errno != ENOENT)
      return false;
    // Reached only when access() reported ENOENT for the target, because std::rename would replace
    // an existing file.
    return std::rename(from, to) == 0;
  }
}
