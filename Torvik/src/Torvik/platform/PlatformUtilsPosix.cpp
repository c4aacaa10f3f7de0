// Torvik/platform/PlatformUtilsPosix.cpp - host folders and queries on Linux.
//
// The folder map (also in the README's "Folders" section):
//   program data      ZORV_PROGRAM_DATA_DIR    root: /var/lib    else $XDG_DATA_HOME   (~/.local/share)
//   local app data    ZORV_LOCAL_APP_DATA_DIR  root: /var/lib    else $XDG_DATA_HOME   (~/.local/share)
//   roaming app data  ZORV_USER_DATA_DIR       root: /var/lib    else $XDG_CONFIG_HOME (~/.config)
//   cache             ZORV_CACHE_DIR           root: /var/cache  else $XDG_CACHE_HOME  (~/.cache)
//   temporary         ZORV_TEMP_DIR            else $TMPDIR, else /tmp
//   executable        ZORV_EXECUTABLE_DIR      else the folder of /proc/self/exe
// "root" means an effective user id of 0: the server run as a system service.
// Like the shell's known folders, a missing folder is created on request.
//
// What has no meaning here is reported, never pretended: firewall rules are
// logged as not created, shutdown and reboot throw.
#include <Torvik/platform/PlatformUtils.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/text/StringUtils.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace Torvik::PlatformUtils
{
  namespace
  {
    bool isRoot() { return ::geteuid() == 0; }

    QByteArray utf8(const QString& text) { return text.toUtf8(); }

    // The value of an environment variable as an absolute, clean path; empty
    // when it is unset or empty.
    QString pathFromEnv(const char* name)
    {
      const QByteArray value = qgetenv(name);
      if (value.isEmpty())
        return QString();
      return QDir::cleanPath(QFileInfo(QFile::decodeName(value)).absoluteFilePath());
    }

    // An XDG base folder: the variable when it holds an absolute path (the
    // XDG rules say to ignore relative ones), else the default under home.
    QString xdgFolder(const char* variable, const char* homeRelative)
    {
      const QString value = QFile::decodeName(qgetenv(variable));
      if (QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
      return getUserHomePath() + QLatin1Char('/') + QLatin1String(homeRelative);
    }

    // Makes a missing folder; user base folders are made owner-only, as the
    // XDG rules ask. Returns the folder, or empty after logging `who`.
    QString ensureFolder(const QString& folder, bool ownerOnly, const char* who)
    {
      if (QFileInfo(folder).isDir())
        return folder;
      if (!QDir().mkpath(folder))
      {
        Trace::error("PlatformUtils::%s # Failed to create the folder %s", who, utf8(folder).constData());
        return QString();
      }
      if (ownerOnly)
        ::chmod(QFile::encodeName(folder).constData(), 0700);
      return folder;
    }

    // One entry of the folder map.
    QString mappedFolder(const char* overrideVariable, const char* rootFolder, const char* xdgVariable,
                         const char* xdgDefault, const char* who)
    {
      const QString overridden = pathFromEnv(overrideVariable);
      if (!overridden.isEmpty())
        return ensureFolder(overridden, false, who);
      if (isRoot())
        return ensureFolder(QString::fromLatin1(rootFolder), false, who);
      return ensureFolder(xdgFolder(xdgVariable, xdgDefault), true, who);
    }

    QString executableFile()
    {
      char buffer[4096];
      const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
      if (length <= 0)
        return QString();
      return QFile::decodeName(QByteArray(buffer, static_cast<int>(length)));
    }

    // The contents of a small /proc file; empty when it cannot be read.
    QByteArray readProcFile(const QString& path)
    {
      QFile file(path);
      if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
      return file.readAll();
    }

    // The value in kB of one "Name:   1234 kB" line of /proc/meminfo.
    bool meminfoValue(const QByteArray& meminfo, const char* name, uint64_t& value)
    {
      const QByteArray key = QByteArray("\n") + name + ":";
      const qsizetype at = (QByteArray("\n") + meminfo).indexOf(key);
      if (at < 0)
        return false;
      const qsizetype start = at + key.size() - 1;
      const qsizetype end = meminfo.indexOf('\n', start);
      QByteArray field = meminfo.mid(start, end < 0 ? -1 : end - start).trimmed();
      if (field.endsWith(" kB"))
        field.chop(3);
      bool ok = false;
      value = field.trimmed().toULongLong(&ok);
      return ok;
    }

    // The file name of a loaded object that `name` names: the same full
    // path, or the same last component.
    struct FindLoaded
    {
      QByteArray wanted;
      QByteArray found;
    };

    int findLoadedCallback(dl_phdr_info* info, size_t, void* data)
    {
      auto* search = static_cast<FindLoaded*>(data);
      if (!info->dlpi_name || !*info->dlpi_name)
        return 0;
      const QByteArray path(info->dlpi_name);
      const qsizetype slash = path.lastIndexOf('/');
      const QByteArray base = slash < 0 ? path : path.mid(slash + 1);
      if (path == search->wanted || base == search->wanted)
      {
        search->found = path;
        return 1;
      }
      return 0;
    }

    [[noreturn]] void refuseMachineControl(const char* function, const char* action)
    {
      const QString message =
        QStringLiteral("PlatformUtils::%1 # Not supported on this platform: this library does not %2 the machine")
          .arg(QLatin1String(function), QLatin1String(action));
      Trace::error("%s", utf8(message).constData());
      throw message;
    }
  }

  QString windowsProgramDataPath()
  {
    return mappedFolder("ZORV_PROGRAM_DATA_DIR", "/var/lib", "XDG_DATA_HOME", ".local/share", "windowsProgramDataPath");
  }

  QString getUserHomePath()
  {
    const QString home = QFile::decodeName(qgetenv("HOME"));
    if (QDir::isAbsolutePath(home))
      return QDir::cleanPath(home);
    passwd entry = {};
    passwd* result = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof(buffer), &result) == 0 && result && result->pw_dir)
      return QFile::decodeName(result->pw_dir);
    Trace::error("PlatformUtils::getUserHomePath # Neither HOME nor the password database names a home folder");
    return QString();
  }

  QString localAppPath()
  {
    return mappedFolder("ZORV_LOCAL_APP_DATA_DIR", "/var/lib", "XDG_DATA_HOME", ".local/share", "localAppPath");
  }

  QString getModuleUserDataPath(const char* module, bool)
  {
    const QString folder =
      mappedFolder("ZORV_USER_DATA_DIR", "/var/lib", "XDG_CONFIG_HOME", ".config", "getModuleUserDataPath");
    if (folder.isEmpty())
      return QString();
    return folder + QLatin1Char('/') + (module ? QString::fromUtf8(module) : QString());
  }

  QString cachePath() { return mappedFolder("ZORV_CACHE_DIR", "/var/cache", "XDG_CACHE_HOME", ".cache", "cachePath"); }

  QString tempPath()
  {
    QString folder = pathFromEnv("ZORV_TEMP_DIR");
    if (folder.isEmpty())
      folder = pathFromEnv("TMPDIR");
    if (folder.isEmpty())
      folder = QStringLiteral("/tmp");
    return ensureFolder(folder, false, "tempPath");
  }

  QString getExecutablePath()
  {
    const QString overridden = pathFromEnv("ZORV_EXECUTABLE_DIR");
    if (!overridden.isEmpty())
      return overridden;
    const QString file = executableFile();
    if (file.isEmpty())
    {
      Trace::error("PlatformUtils::getExecutablePath # readlink(/proc/self/exe) failed: %s",
                   utf8(StringUtils::getLastErrorMessage()).constData());
      return QString();
    }
    return QFileInfo(file).absolutePath();
  }

  QString libraryFilePath()
  {
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void*>(&libraryFilePath), &info) == 0 || !info.dli_fname)
    {
      const char* reason = ::dlerror();
      Trace::error("Torvik::PlatformUtils::libraryFilePath # dladdr failed: %s", reason ? reason : "no object");
      return QString();
    }
    return QFileInfo(QFile::decodeName(info.dli_fname)).absoluteFilePath();
  }

  QString getLibraryPath(const QString& libraryFileName)
  {
    const QByteArray name = QFile::encodeName(libraryFileName);
    // Only a library that is loaded already: RTLD_NOLOAD loads nothing.
    void* handle = ::dlopen(name.constData(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle)
    {
      // The loader matches names it can search for; a last path component
      // that differs from the soname is found among the loaded objects.
      FindLoaded search{name, {}};
      ::dl_iterate_phdr(findLoadedCallback, &search);
      if (search.found.isEmpty())
      {
        Trace::error("getLibraryPath # failed for '%s'", utf8(libraryFileName).constData());
        return QString();
      }
      return QFileInfo(QFile::decodeName(search.found)).absoluteFilePath();
    }
    link_map* map = nullptr;
    const bool known = ::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name && *map->l_name;
    const QString path = known ? QFileInfo(QFile::decodeName(map->l_name)).absoluteFilePath() : QString();
    ::dlclose(handle);
    if (path.isEmpty())
      Trace::error("getLibraryPath # failed to get path for '%s'", utf8(libraryFileName).constData());
    return path;
  }

  QString getLibraryPathNative(const QString& libraryFileName) { return getLibraryPath(libraryFileName); }

  QStringList getCommandLine()
  {
    const QByteArray data = readProcFile(QStringLiteral("/proc/self/cmdline"));
    if (data.isEmpty())
      return QStringList{executableFile()};
    QStringList arguments;
    // Every argument ends with a NUL byte.
    for (const QByteArray& argument : data.left(data.size() - 1).split('\0'))
      arguments << QString::fromLocal8Bit(argument);
    return arguments;
  }

  int getProcessId() { return static_cast<int>(::getpid()); }

  MemInfo memInfo()
  {
    MemInfo info;
    const QByteArray meminfo = readProcFile(QStringLiteral("/proc/meminfo"));
    if (!meminfoValue(meminfo, "MemTotal", info.totalPhysicalKb) ||
        !meminfoValue(meminfo, "MemAvailable", info.availablePhysicalKb))
    {
      Trace::error("PlatformUtils::memInfo # Reading /proc/meminfo failed: %s",
                   meminfo.isEmpty() ? utf8(StringUtils::getLastErrorMessage()).constData() : "unknown format");
      return MemInfo();
    }
    return info;
  }

  uint64_t processMemoryUsage()
  {
    // statm: total program size, then the resident set, in pages.
    const QList<QByteArray> fields = readProcFile(QStringLiteral("/proc/self/statm")).split(' ');
    bool ok = false;
    const uint64_t pages = fields.size() > 1 ? fields[1].toULongLong(&ok) : 0;
    if (!ok)
    {
      Trace::error("PlatformUtils::processMemoryUsage # Reading /proc/self/statm failed");
      return 0;
    }
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  void setCpuAffinity(const QList<int>& cpus)
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
      CPU_SET(((cpu % 64) + 64) % 64, &set);
    const int rc = ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set);
    if (rc != 0)
    {
      errno = rc;
      Trace::error("setCpuAffinity # pthread_setaffinity_np: %s", utf8(StringUtils::getLastErrorMessage()).constData());
    }
  }

  void setEnv(const QString& name, const QString& value)
  {
    if (::setenv(utf8(name).constData(), utf8(value).constData(), 1) != 0)
    {
      Trace::error("PlatformUtils::setEnv # Failed to set environment variable %s: error %d", utf8(name).constData(),
                   errno);
    }
  }

  void* openPlugin(const char* libraryFileName) { return ::dlopen(libraryFileName, RTLD_NOW | RTLD_LOCAL); }

  bool createHardLink(const QString& target, const QString& linkName)
  {
    if (::link(QFile::encodeName(target).constData(), QFile::encodeName(linkName).constData()) == 0)
      return true;
    Trace::error("PlatformUtils::createHardLink # link(%s, %s) failed: %s", utf8(target).constData(),
                 utf8(linkName).constData(), utf8(StringUtils::getLastErrorMessage()).constData());
    return false;
  }

  int numberOfHardLinks(const QString& fileName)
  {
    struct stat st = {};
    if (::stat(QFile::encodeName(fileName).constData(), &st) == 0)
      return static_cast<int>(st.st_nlink);
    Trace::error("PlatformUtils::numberOfHardLinks # stat(%s) failed: %s", utf8(fileName).constData(),
                 utf8(StringUtils::getLastErrorMessage()).constData());
    return -1;
  }

  QStringList fileLockHolders(const QString& fileName)
  {
    // Linux keeps no list of a file's openers; the open descriptors of every
    // process that this user may inspect tell the same.
    struct stat wanted = {};
    if (::stat(QFile::encodeName(fileName).constData(), &wanted) != 0)
      return QStringList();

    QStringList holders;
    std::set<int> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
    {
      bool isPid = false;
      const int pid = entry.toInt(&isPid);
      if (isPid)
        pids.insert(pid);
    }
    for (int pid : pids)
    {
      const QString fdFolder = QStringLiteral("/proc/%1/fd").arg(pid);
      const QStringList fds = QDir(fdFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
      for (const QString& fd : fds)
      {
        struct stat st = {};
        if (::stat(QFile::encodeName(fdFolder + QLatin1Char('/') + fd).constData(), &st) != 0)
          continue;
        if (st.st_dev != wanted.st_dev || st.st_ino != wanted.st_ino)
          continue;
        const QString name = QString::fromLocal8Bit(readProcFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed());
        holders << QStringLiteral("%1 (pid %2)").arg(name).arg(pid);
        break;
      }
    }
    return holders;
  }

  void openFirewallPortTCP(int port, const QString& ruleName)
  {
    Trace::warning("PlatformUtils::openFirewallPortTCP # Not supported on this platform: the inbound rule '%s' for "
                   "TCP port %d was not created; open the port in the host's firewall if it has one",
                   utf8(ruleName).constData(), port);
  }

  void terminateProcessByName(const QString& processName)
  {
    // The processes of this user whose name (the executable's last path
    // component; the kernel's 15-byte name when the executable is unknown)
    // equals `processName`.
    const uid_t uid = ::getuid();
    const QByteArray wanted = QFile::encodeName(processName);
    int asked = 0;
    int failed = 0;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries)
    {
      bool isPid = false;
      const int pid = entry.toInt(&isPid);
      if (!isPid || pid == ::getpid())
        continue;
      struct stat st = {};
      if (::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &st) != 0 || st.st_uid != uid)
        continue;
      QByteArray name =
        QFile::encodeName(QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid))).fileName());
      if (name.isEmpty())
        name = readProcFile(QStringLiteral("/proc/%1/comm").arg(pid)).trimmed();
      if (name != wanted)
        continue;
      if (::kill(pid, SIGTERM) == 0)
        ++asked;
      else
        ++failed;
    }
    if (asked == 0 || failed > 0)
    {
      Trace::warning("terminateProcessByName # failed to terminate '%s' (%d asked to end, %d refused)",
                     wanted.constData(), asked, failed);
    }
  }

  ConsoleType setupConsole()
  {
    bool onTerminal = false;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO, STDIN_FILENO})
    {
      struct stat st = {};
      if (::fstat(fd, &st) != 0)
        continue;
      if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return Redirected;
      onTerminal = onTerminal || ::isatty(fd);
    }
    // A Linux process inherits its parent's terminal; there is nothing to
    // attach to or reopen.
    return onTerminal ? AttachedToParent : NoConsole;
  }

  bool shutdown() { refuseMachineControl("shutdown", "shut down"); }

  bool reboot() { refuseMachineControl("reboot", "reboot"); }
}
