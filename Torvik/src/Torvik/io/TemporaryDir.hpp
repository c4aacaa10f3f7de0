// Torvik/io/TemporaryDir.hpp - a scratch folder that lives as long as a scope.
#pragma once

#include <QtCore/QString>

namespace Torvik
{
  /// Creates a fresh folder under the temporary folder of the folder map
  /// (PlatformUtils::tempPath) when constructed and removes it with all its
  /// content when destroyed.
  ///
  /// The folder is made with mkdtemp: readable only by its owner and named
  /// "bw-temp-<pid>-<counter>-" plus six random characters, so that no other
  /// user of a shared temporary folder can guess the name and put a link or a
  /// folder of its own in its place first.
  class TemporaryDir
  {
  public:
    /// Creates the folder; on failure (the temporary folder is not writable,
    /// for one) the error is logged and `path` is empty.
    TemporaryDir();
    /// Removes the folder recursively; a failure is logged.
    ~TemporaryDir();

    TemporaryDir(const TemporaryDir&) = delete;
    TemporaryDir& operator=(const TemporaryDir&) = delete;

    /// The folder's absolute path with forward slashes; empty when none
    /// could be created.
    const QString& path() const { return m_path; }

  private:
    QString m_path;
  };
}
