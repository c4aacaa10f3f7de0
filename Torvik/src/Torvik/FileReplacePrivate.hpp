// Torvik/FileReplacePrivate.hpp - whole-file writes that never half-succeed.
//
// Not API: shared by the INI writer and the file utilities of this library.
//
// `replaceFile` writes the data to a new temporary file beside the target,
// checks every write, flushes it to disk and closes it, and only then renames
// it over the target, so readers see either the old or the new contents and a
// failed write leaves the old file as it was. `writeInPlace` is the last
// resort for a target whose folder is not writable although the file is.
#pragma once

#include <QString>

#include <cstddef>
#include <expected>
#include <span>

class QByteArray;

namespace Torvik::FileReplace
{
  /// Permissions of a file that does not exist yet. A replaced file keeps the
  /// permissions it had.
  enum class NewFileAccess
  {
    /// 0600: the file may hold secrets (passwords in a configuration file).
    OwnerOnly,
    /// 0666 less the process's umask, as for any file the process creates.
    Default,
  };

  struct Failure
  {
    /// False when not even the temporary file could be created; the target
    /// was then not touched and the caller may try `writeInPlace`.
    bool temporaryCreated = false;
    /// The system's reason, for messages.
    QString reason;
  };

  /// One run of bytes of a file's contents.
  struct Piece
  {
    const char* data = nullptr;
    size_t size = 0;
  };

  /// Replaces `path` (or the file a symbolic link at `path` points to) with
  /// `data` through a temporary file in the same folder. The temporary file is
  /// removed again on every failure.
  std::expected<void, Failure> replaceFile(const QString& path, const QByteArray& data,
                                           NewFileAccess access);
  /// The same, with the contents given as pieces written one after another
  /// (no copy into one buffer).
  std::expected<void, Failure> replaceFile(const QString& path, std::span<const Piece> pieces,
                                           NewFileAccess access);

  /// Writes all `size` bytes to `fd`, resuming after interruptions and short
  /// writes. On the first failure returns false with errno set (EIO when the
  /// system wrote nothing without saying why).
  bool writeAll(int fd, const char* data, size_t size);

  /// Truncates the existing file `path` and writes `data` into it, checking
  /// every write and flushing to disk. A failure after the truncation leaves
  /// the file incomplete; the error says so.
  std::expected<void, QString> writeInPlace(const QString& path, const QByteArray& data);
}
