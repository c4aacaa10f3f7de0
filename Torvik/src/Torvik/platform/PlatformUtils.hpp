// Torvik/platform/PlatformUtils.hpp - the host's folders and queries.
//
// Stateless free functions that every library asks where the machine-wide
// data folder, the user's folders, the executable and a loaded library lie,
// how much memory there is, and that do a few things on the host. Failures
// answer an empty string, 0, -1 or false after a log message, except
// `shutdown` and `reboot`, which throw.
//
// On Linux the folders come from one folder map (the README's "Folders"
// section, also at the top of PlatformUtilsPosix.cpp): each is
// overridable from the environment (ZORV_PROGRAM_DATA_DIR and friends), a
// process run as root gets /var/lib-style folders, any other user the XDG
// folders. Paths use forward slashes; callers join components with "/".
#pragma once

#include <QtCore/qcontainerfwd.h>

#include <cstdint>

class QString;
class QStringList;

namespace Torvik::PlatformUtils
{
  struct MemInfo
  {
    /// Installed physical memory in KiB; 0 when the query failed.
    uint64_t totalPhysicalKb = 0;
    /// Physical memory available now in KiB; 0 when the query failed.
    uint64_t availablePhysicalKb = 0;
  };

  enum ConsoleType
  {
    /// At least one standard stream goes to a file, a pipe or a socket;
    /// nothing was changed.
    Redirected = 0,
    /// The standard streams are on the parent's terminal.
    AttachedToParent = 1,
    /// No stream is redirected and there is no terminal.
    NoConsole = 2,
  };

  /// The machine-wide program-data folder (ZORV_PROGRAM_DATA_DIR; /var/lib for
  /// root; the XDG data folder otherwise), created when missing.
  QString windowsProgramDataPath();
  /// The user's home folder ($HOME, else the password database).
  QString getUserHomePath();
  /// The user's local application-data folder (ZORV_LOCAL_APP_DATA_DIR;
  /// /var/lib for root; the XDG data folder otherwise), created when missing.
  QString localAppPath();
  /// The user's roaming application-data folder (ZORV_USER_DATA_DIR; /var/lib
  /// for root; the XDG configuration folder otherwise), "/" and `module`; a
  /// null module gives the folder and the "/" alone. The sub-folder is not
  /// created. `flag` changes nothing.
  QString getModuleUserDataPath(const char* module, bool flag);
  /// Qt's writable documents location.
  QString getUserDocumentsPath();
  /// The per-user cache folder (ZORV_CACHE_DIR; /var/cache for root; the XDG
  /// cache folder otherwise), created when missing.
  QString cachePath();
  /// The temporary folder (ZORV_TEMP_DIR, else TMPDIR, else /tmp).
  QString tempPath();
  /// The folder of the running executable (ZORV_EXECUTABLE_DIR overrides it).
  QString getExecutablePath();
  /// The full file name of this runtime library.
  QString libraryFilePath();
  /// The full file name of an already loaded library given by its file name
  /// (or its full path); empty when it is not loaded. Nothing is loaded.
  QString getLibraryPath(const QString& libraryFileName);
  /// Same as `getLibraryPath`.
  QString getLibraryPathNative(const QString& libraryFileName);
  /// The process's command-line arguments.
  QStringList getCommandLine();
  int getProcessId();
  MemInfo memInfo();
  /// The resident set size of this process in bytes; 0 when unknown.
  uint64_t processMemoryUsage();
  /// Pins the calling thread to the given CPUs (numbers taken modulo 64). An
  /// empty list asks for no CPU at all, which the system refuses (logged).
  void setCpuAffinity(const QList<int>& cpus);
  /// Sets a variable of the process environment (logged on failure).
  void setEnv(const QString& name, const QString& value);
  /// Loads a library; its handle, or null (nothing logged).
  void* openPlugin(const char* libraryFileName);
  /// Makes `linkName` a hard link to `target`; false (logged) on failure.
  bool createHardLink(const QString& target, const QString& linkName);
  /// The number of hard links of the file; -1 (logged) on failure.
  int numberOfHardLinks(const QString& fileName);
  /// The processes of this machine that have the file open, as
  /// "name (pid N)", in the order of their process ids. Processes that this
  /// user may not inspect are not seen.
  QStringList fileLockHolders(const QString& fileName);
  /// Firewall rules have no meaning on this platform: logs that the rule was
  /// not created.
  void openFirewallPortTCP(int port, const QString& ruleName);
  /// Asks every process of this user whose name is `processName` to end
  /// (SIGTERM); logs a warning when none could be asked.
  void terminateProcessByName(const QString& processName);
  /// The name for a new service log file in the program-data folder's
  /// "Gestra/Logs" (or the temporary folder when that cannot be made):
  /// "name-instance.log" for a negative index, else "name-instance-N.log"
  /// with N the index modulo 10. No file is created.
  QString newWindowsServiceLogFile(const QString& name, const QString& instance, int index);
  /// The least recently modified readable "name-instance*.log" in the
  /// service log folder, else in the temporary folder; empty when none.
  QString findWindowsServiceLogFile(const QString& name, const QString& instance);
  /// Whether the standard streams are redirected or on the parent's terminal.
  /// A Linux process shares its parent's terminal already; nothing is reopened.
  ConsoleType setupConsole();
  /// Not available to this library on this platform: throws a QString that
  /// says so. Never returns true.
  bool shutdown();
  /// Not available to this library on this platform: throws a QString that
  /// says so. Never returns true.
  bool reboot();
}
