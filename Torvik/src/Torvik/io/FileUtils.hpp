// Torvik/io/FileUtils.hpp - static helpers on file names, paths and whole files.
//
// Splitting a path into folder, name and suffix; making a name safe and
// unique; finding a file along a search list; resolving a prefixed resource
// path ("home:", "user-config:", ...); reading a whole file; writing a whole
// text file safely; removing and renaming files. Paths use "/".
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>

class QByteArray;
class QString;

namespace Torvik
{
  class TimeStamp;

  class FileUtils
  {
  public:
    FileUtils() = delete;

    /// The text after the last "/".
    static QString filename(const QString& path);
    /// The text before the last "/" (a root keeps its slash), or "." when
    /// there is none.
    static QString path(const QString& path);
    /// The text after the last dot of the file name; empty without a dot.
    static QString suffix(const QString& path);
    static QString suffixLowerCase(const QString& path);
    /// Whether the path's suffix equals `suffix`, both lower-cased.
    static bool suffixMatch(const QString& path, const QString& suffix);
    /// The file name up to its first dot.
    static QString baseFilename(const QString& path);
    /// `path(path)`, "/" and `baseFilename(path)`.
    static QString baseFilenameWithPath(const QString& path);
    /// The folder separator of this platform: "/".
    static QString directorySeparator();
    /// The separator of search lists: ";".
    static QString pathSeparator();
    /// png, jpg, jpeg, bmp, svg, tiff or dds, in any case.
    static bool looksLikeImage(const QString& path);
    /// avi, qt, mov or mp4, in any case.
    static bool looksLikeVideo(const QString& path);

    /// `name` with each run of control characters 0x01-0x19 and of
    /// * ? < > | " : / \ replaced by `replacement`, cut to `maxLength`
    /// characters; `replacement` alone for an empty name, "." or "..".
    static QString cleanFilename(const QString& name, const QString& replacement, int maxLength);
    /// A path for a new file that does not exist yet: `path` with its base
    /// name cleaned, or "base (N).suffix" with the first free N. The
    /// suffixes "tar.gz" and "zorv-tessary-canvas.zip" are kept whole.
    static QString makeFilenameUnique(const QString& path);
    /// Torvik::resolvePath (Torvik/fs/ResolvePath.hpp): an absolute path for
    /// `path`, with Qt's search-path prefixes ("prefix:rest") resolved.
    static QString resolvePath(const QString& path);
    /// The first readable folder/`filename` along the ";"-separated
    /// `paths` (empty parts and repeated folders skipped), or empty.
    static QString findFile(const QString& filename, const QString& paths);
    /// The first such file that can also be opened for appending, or
    /// `filename` unchanged.
    static QString findOverWritable(const QString& filename, const QString& paths);

    /// The file exists and is readable.
    static bool fileReadable(const QString& path);
    /// The file exists, is readable and can be opened for appending.
    static bool fileAppendable(const QString& path);
    /// The file system reports the file writable.
    static bool isWritable(const QString& path);
    /// The later of the file's modification and creation times; 0 (logged)
    /// when the file does not exist.
    static TimeStamp lastModified(const QString& path);
    /// The file's bytes; empty when it cannot be opened.
    static QByteArray loadTextFile(const QString& path);
    /// The file's size, at most 4294967295; 0 when it cannot be opened.
    static uint32_t getFileLen(const QString& path);
    /// The size of an open stream's file (the read position is kept); 0 when
    /// the stream is not in a good state.
    static uint32_t getFileLen(std::ifstream& stream);
    /// Creates the folder `path` with its missing parents, each new one with
    /// mode 0700 (only its owner may enter); folders that exist keep their
    /// mode. True when `path` is a folder afterwards.
    static bool makeOwnerOnlyPath(const QString& path);
    /// Creates the folder part of `path` and opens the file for writing as
    /// text (close-on-exec); null when it cannot be opened or `path` is empty.
    static FILE* createFilePath(const QString& path);
    /// Writes ". " `n` times.
    static void indent(FILE* file, int n);
    /// Replaces `filename` with `contents` (up to its NUL) through a temporary
    /// file beside it: the old file stays whole unless every write, the flush
    /// and the rename succeeded. When the temporary file cannot be made (a
    /// full disk, no inodes, a folder that takes no new file) the write fails
    /// and the file is left as it was; it is never rewritten in place. True
    /// only when the contents reached the file.
    static bool writeTextFile(const char* filename, const char* contents);
    /// Removes the file; true on success.
    static bool removeFile(const char* path);
    /// Renames `from` to `to`; fails, as on the other platforms of the
    /// system, when `to` exists.
    static bool renameFile(const char* from, const char* to);
  };
}
