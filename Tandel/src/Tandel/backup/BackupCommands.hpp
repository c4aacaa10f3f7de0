// Tandel/backup/BackupCommands.hpp - the server program's one-shot backup
// and restore commands.
//
//     zorv-server --backup <settings file> [<backup folder>] [--skip db,assets,tessary-folder] [--delete]
//     zorv-server --restore <settings file> <backup folder>
//
// A backup without a folder goes to the default folder under the backup
// root; without a root it does nothing. A restore holds the server's
// single-instance lock, so it is refused while the server runs.
#pragma once

class QStringList;

namespace Tandel
{
  /// True when the program's arguments (program name first) ask for one of
  /// the commands.
  bool isBackupCommand(const QStringList& arguments);
  /// Runs the command; the exit code: 0 done, 1 failed (the reason on
  /// standard error and in the log), 2 wrong arguments or settings file.
  int runBackupCommand(const QStringList& arguments);
} // namespace Tandel
