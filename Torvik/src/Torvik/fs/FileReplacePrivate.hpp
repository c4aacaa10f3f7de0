// Torvik/fs/FileReplacePrivate.hpp - whole-file writes that never half-succeed.
//
// Not API: shared by the INI writer and the file utilities of this library.
//
// `replaceFile` writes the data to a new temporary file beside the target,
// checks every write, flushes it to disk and closes it, and only then renames
// it over the target, so readers see either the old or the new contents and a
// failed write leaves the old file as it was. `writeInPlace` is the last
// resort for a target whose folder is not writable although the file is;
// the checked whole-file writer of FileUtils never uses it.
//
// Temporary files are named "<target>.brimwork_tmp.<8 letters or digits>"
// (`isTemporaryName`), so that a store can find what a killed process left.
#pragma once

#include <QtCore/QString>

#include <cstddef>
#include <expected>
#include <functional>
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
    /// The errno of the failed step.
    int error = 0;
  };

  /// The steps a fault can be injected into.
  enum class Step
  {
    /// Creating the temporary file.
    Create,
    /// Each write into the temporary file.
    Write,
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
  std::expected<void, Failure> replaceFile(const QString& path, const QByteArray& data, NewFileAccess access);
  /// The same, with the contents given as pieces written one after another
  /// (no copy into one buffer).
  std::expected<void, Failure> replaceFile(const QString& path, std::span<const Piece> pieces, NewFileAccess access);

  /// Writes all `size` bytes to `fd`, resuming after interruptions and short
  /// writes. On the first failure returns false with errno set (EIO when the
  /// system wrote nothing without saying why).
  bool writeAll(int fd, const char* data, size_t size);

  /// Truncates the existing file `path` and writes `data` into it, checking
  /// every write and flushing to disk. A failure after the truncation leaves
  /// the file incomplete; the error says so.
  std::expected<void, QString> writeInPlace(const QString& path, const QByteArray& data);

  /// True for a file name (without folder) that `replaceFile` gives its
  /// temporary files.
  bool isTemporaryName(const QString& fileName);

  /// For tests: `fault` is asked before each step of every `replaceFile`
  /// with the target's path; a non-zero errno makes that step fail with it
  /// (ENOSPC for a full disk), as if the system had refused. Null (the
  /// default) injects nothing. Thread-safe.
  void setFaultForTests(std::function<int(Step step, const QString& target)> fault);
}
