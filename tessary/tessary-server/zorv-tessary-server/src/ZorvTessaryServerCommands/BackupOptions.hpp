// ZorvTessaryServerCommands/BackupOptions.hpp - the "--backup" and
// "--restore" options of the server program, their validation, the calls of
// the engine's backup job and their help lines.
//
//     --backup [--backup-path <path>] [--backup-skip db,assets] [--backup-delete]
//     --restore --backup-path <path>
//
// The skip list takes its tokens separated by commas (the option parser also
// splits a list value at ";"); every token must be "db" or "assets".
#pragma once

#include <memory>

class QString;
class QStringList;

namespace Attrix
{
  class Node;
}

namespace Tandel
{
  class Settings;
}

namespace TessaryConnect
{
  class BackupOptions
  {
  public:
    /// The application name the backup job writes into the backup's
    /// metadata file and the name of a generated backup folder.
    static constexpr char ApplicationName[] = "zorv-tessary";
    /// The version written beside it: the program's own product version, so
    /// that a restore compares a backup with the program that made it.
    [[nodiscard]] static QString applicationVersion();

    /// Creates the attributes "backup", "backup-path", "backup-skip",
    /// "backup-delete" and "restore" on the options node, which must outlive
    /// this object.
    explicit BackupOptions(Attrix::Node& options);
    ~BackupOptions();
    BackupOptions(const BackupOptions&) = delete;
    BackupOptions& operator=(const BackupOptions&) = delete;

    [[nodiscard]] bool isBackup() const;
    [[nodiscard]] bool isRestore() const;
    [[nodiscard]] QString backupPath() const;
    /// The skip tokens as given, commas split.
    [[nodiscard]] QStringList skipTokens() const;
    [[nodiscard]] bool isBackupDelete() const;

    /// True when the options may be used together; otherwise logs the first
    /// problem as an error and returns false.
    [[nodiscard]] bool validate() const;
    /// The exit code of "--backup": 0 when the backup was written or there
    /// was nothing to do (no folder given and no backup root), 1 when the
    /// backup job failed (logged).
    [[nodiscard]] int createBackup(const Tandel::Settings& configuration, const QString& productFolder) const;
    /// The exit code of "--restore": 0 restored, 1 failed (logged).
    [[nodiscard]] int restoreBackup(const Tandel::Settings& configuration, const QString& productFolder) const;

    /// The usage lines of these options for the console width.
    [[nodiscard]] static QStringList helpLines();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace TessaryConnect
