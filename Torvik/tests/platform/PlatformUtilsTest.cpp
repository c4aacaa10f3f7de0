// PlatformUtilsTest.cpp - the Linux folder map and the host queries.
#include <Torvik/platform/PlatformUtils.hpp>

#include "support/CfgTestSupport.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace PU = Torvik::PlatformUtils;

namespace
{
  // Child part: with ZORV_TEST_SETUPCONSOLE set, this program calls
  // setupConsole and ends with its result as the exit code. With the value
  // "devnull" all three standard streams go to /dev/null first.
  const bool s_consoleChild = [] {
    const char* mode = std::getenv("ZORV_TEST_SETUPCONSOLE");
    if (!mode)
      return false;
    if (std::strcmp(mode, "devnull") == 0)
    {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      for (int fd : {0, 1, 2})
        ::dup2(null, fd);
    }
    std::_Exit(static_cast<int>(PU::setupConsole()));
  }();

  // Every map variable unset, so that a test sets only what it means.
  std::map<std::string, QString> clearedMap()
  {
    return {{"ZORV_PROGRAM_DATA_DIR", QString()}, {"ZORV_LOCAL_APP_DATA_DIR", QString()},
            {"ZORV_USER_DATA_DIR", QString()},    {"ZORV_CACHE_DIR", QString()},
            {"ZORV_TEMP_DIR", QString()},         {"ZORV_EXECUTABLE_DIR", QString()}};
  }

  QString executableFile() { return QFile::symLinkTarget(QStringLiteral("/proc/self/exe")); }
}

// Each folder of the map comes from its ZORV_ variable when that is set,
// made when missing; without it, root gets /var folders and anyone else
// the XDG folders.
TEST(PlatformUtils, FolderMapOverrides)
{
  QTemporaryDir dir;
  struct Row
  {
    const char* variable;
    QString (*query)();
    QString expected;
  };
  const Row rows[] = {
    {"ZORV_PROGRAM_DATA_DIR", &PU::windowsProgramDataPath, dir.filePath(QStringLiteral("programdata"))},
    {"ZORV_LOCAL_APP_DATA_DIR", &PU::localAppPath, dir.filePath(QStringLiteral("local"))},
    {"ZORV_CACHE_DIR", &PU::cachePath, dir.filePath(QStringLiteral("cache"))},
    {"ZORV_TEMP_DIR", &PU::tempPath, dir.filePath(QStringLiteral("tmp"))},
    {"ZORV_EXECUTABLE_DIR", &PU::getExecutablePath, dir.filePath(QStringLiteral("bin"))},
  };
  for (const Row& row : rows)
  {
    SCOPED_TRACE(row.variable);
    CfgTest::ScopedEnv env(clearedMap());
    env.set(row.variable, row.expected + QStringLiteral("/./"));
    EXPECT_EQ(row.query(), row.expected);
    if (std::string(row.variable) != "ZORV_EXECUTABLE_DIR")
    {
      EXPECT_TRUE(QFileInfo(row.expected).isDir());
    }
  }

  CfgTest::ScopedEnv env(clearedMap());
  env.set("ZORV_USER_DATA_DIR", dir.filePath(QStringLiteral("roaming")));
  EXPECT_EQ(PU::getModuleUserDataPath("Gestra", false), dir.filePath(QStringLiteral("roaming/Gestra")));
  EXPECT_EQ(PU::getModuleUserDataPath("Gestra", true), dir.filePath(QStringLiteral("roaming/Gestra")));
  EXPECT_EQ(PU::getModuleUserDataPath(nullptr, false), dir.filePath(QStringLiteral("roaming/")));
  EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("roaming/Gestra"))));
  EXPECT_FALSE(PU::localAppPath().contains(QLatin1Char('\\')));
}

TEST(PlatformUtils, FolderMapDefaults)
{
  QTemporaryDir dir;
  CfgTest::ScopedEnv env(clearedMap());
  env.set("HOME", dir.filePath(QStringLiteral("home")));
  env.set("XDG_DATA_HOME", dir.filePath(QStringLiteral("xdg-data")));
  env.set("XDG_CONFIG_HOME", QStringLiteral("relative/ignored"));
  env.set("XDG_CACHE_HOME", QString());
  env.set("TMPDIR", dir.filePath(QStringLiteral("tmpdir")));

  EXPECT_EQ(PU::getUserHomePath(), dir.filePath(QStringLiteral("home")));
  EXPECT_EQ(PU::tempPath(), dir.filePath(QStringLiteral("tmpdir")));
  EXPECT_EQ(PU::getExecutablePath(), QFileInfo(executableFile()).absolutePath());
  if (::geteuid() == 0)
  {
    // These exist on every Linux system; nothing is created.
    EXPECT_EQ(PU::windowsProgramDataPath(), QStringLiteral("/var/lib"));
    EXPECT_EQ(PU::localAppPath(), QStringLiteral("/var/lib"));
    EXPECT_EQ(PU::getModuleUserDataPath("m", false), QStringLiteral("/var/lib/m"));
    EXPECT_EQ(PU::cachePath(), QStringLiteral("/var/cache"));
  }
  else
  {
    EXPECT_EQ(PU::windowsProgramDataPath(), dir.filePath(QStringLiteral("xdg-data")));
    EXPECT_EQ(PU::localAppPath(), dir.filePath(QStringLiteral("xdg-data")));
    EXPECT_EQ(PU::getModuleUserDataPath("m", false), dir.filePath(QStringLiteral("home/.config/m")));
    EXPECT_EQ(PU::cachePath(), dir.filePath(QStringLiteral("home/.cache")));
    EXPECT_EQ(QFileInfo(dir.filePath(QStringLiteral("home/.cache"))).permissions() & QFileDevice::ReadOther, 0);
  }
}

TEST(PlatformUtils, ExecutableAndLibraries)
{
  const QString exe = executableFile();
  EXPECT_EQ(PU::getExecutablePath(), QFileInfo(exe).absolutePath());
  EXPECT_TRUE(QFileInfo(PU::getExecutablePath()).isDir());

  const QString library = PU::libraryFilePath();
  EXPECT_TRUE(QFileInfo(library).isFile()) << library.toStdString();
  EXPECT_EQ(QFileInfo(library).fileName(), QStringLiteral("libTorvik.so"));
  EXPECT_EQ(QFileInfo(PU::getLibraryPath(QStringLiteral("libTorvik.so"))).canonicalFilePath(),
            QFileInfo(library).canonicalFilePath());
  EXPECT_EQ(PU::getLibraryPathNative(QStringLiteral("libTorvik.so")),
            PU::getLibraryPath(QStringLiteral("libTorvik.so")));
  EXPECT_TRUE(QFileInfo(PU::getLibraryPath(QStringLiteral("libQt5Core.so.5"))).isFile());

  CfgTest::LogCapture log;
  EXPECT_EQ(PU::getLibraryPath(QStringLiteral("libzorv-not-loaded.so")), QString());
  EXPECT_EQ(log.errors(), QStringList{QStringLiteral("getLibraryPath # failed for 'libzorv-not-loaded.so'")});

  const QStringList arguments = PU::getCommandLine();
  ASSERT_FALSE(arguments.isEmpty());
  EXPECT_EQ(QFileInfo(arguments.first()).fileName(), QFileInfo(exe).fileName());
  EXPECT_EQ(PU::getProcessId(), static_cast<int>(::getpid()));
}

// A loaded library whose path is far longer than 260 characters is found
// with its whole path, by full path and by file name.
TEST(PlatformUtils, LibraryWithLongPath)
{
  QTemporaryDir dir;
  QString folder = dir.path();
  while (folder.size() < 400)
    folder += QStringLiteral("/a-rather-long-folder-name-for-a-library");
  ASSERT_TRUE(QDir().mkpath(folder));
  static int run = 0;
  const QString name = QStringLiteral("libzorv-long-path-%1.so").arg(++run);
  const QString copy = folder + QLatin1Char('/') + name;
  // A copy of a small system library that Qt already loaded (a second copy
  // of one of ours would duplicate its globals).
  ASSERT_TRUE(QFile::copy(QFileInfo(PU::getLibraryPath(QStringLiteral("libz.so.1"))).canonicalFilePath(), copy));

  void* handle = PU::openPlugin(QFile::encodeName(copy).constData());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(PU::getLibraryPath(name), copy);
  EXPECT_EQ(PU::getLibraryPath(copy), copy);
  ::dlclose(handle);
  EXPECT_EQ(PU::openPlugin("libzorv-no-such-plugin.so"), nullptr);
}

TEST(PlatformUtils, Memory)
{
  const PU::MemInfo info = PU::memInfo();
  EXPECT_GT(info.totalPhysicalKb, 0u);
  EXPECT_GT(info.availablePhysicalKb, 0u);
  EXPECT_LE(info.availablePhysicalKb, info.totalPhysicalKb);

  const uint64_t before = PU::processMemoryUsage();
  EXPECT_GT(before, 0u);
  std::vector<char> block(64 << 20);
  std::memset(block.data(), 1, block.size());
  EXPECT_GE(PU::processMemoryUsage(), before + (32u << 20));
}

// Affinity is set on the calling thread: bit n for CPU n, numbers modulo 64.
TEST(PlatformUtils, CpuAffinity)
{
  std::thread worker([] {
    cpu_set_t allowed;
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(allowed), &allowed), 0);
    int cpu = 0;
    while (cpu < 64 && !CPU_ISSET(cpu, &allowed))
      ++cpu;
    ASSERT_LT(cpu, 64);

    PU::setCpuAffinity({cpu, cpu + 64});
    cpu_set_t now;
    ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(now), &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &now));

    CfgTest::LogCapture log;
    PU::setCpuAffinity({});
    EXPECT_EQ(log.errors(), QStringList{QStringLiteral("setCpuAffinity # pthread_setaffinity_np: Invalid argument")});
  });
  worker.join();
}

TEST(PlatformUtils, Environment)
{
  CfgTest::ScopedEnv env;
  env.set("ZORV_TEST_SETENV", QString());
  PU::setEnv(QStringLiteral("ZORV_TEST_SETENV"), QStringLiteral("wert ü"));
  EXPECT_EQ(QString::fromUtf8(qgetenv("ZORV_TEST_SETENV")), QStringLiteral("wert ü"));

  CfgTest::LogCapture log;
  PU::setEnv(QStringLiteral("A=B"), QStringLiteral("x"));
  EXPECT_EQ(log.errors(),
            QStringList{QStringLiteral("PlatformUtils::setEnv # Failed to set environment variable A=B: error 22")});
}

TEST(PlatformUtils, HardLinks)
{
  QTemporaryDir dir;
  const QString target = dir.filePath(QStringLiteral("target"));
  QFile(target).open(QIODevice::WriteOnly);
  EXPECT_EQ(PU::numberOfHardLinks(target), 1);
  EXPECT_TRUE(PU::createHardLink(target, dir.filePath(QStringLiteral("link"))));
  EXPECT_EQ(PU::numberOfHardLinks(target), 2);

  CfgTest::LogCapture log;
  EXPECT_FALSE(PU::createHardLink(target, dir.filePath(QStringLiteral("link"))));
  EXPECT_EQ(PU::numberOfHardLinks(dir.filePath(QStringLiteral("missing"))), -1);
  EXPECT_EQ(log.errors().size(), 2);
}

TEST(PlatformUtils, FileLockHolders)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("held"));
  EXPECT_TRUE(PU::fileLockHolders(path).isEmpty());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  EXPECT_TRUE(PU::fileLockHolders(path).contains(
    QStringLiteral("%1 (pid %2)").arg(QFileInfo(executableFile()).fileName().left(15)).arg(::getpid())));
  file.close();
  EXPECT_TRUE(PU::fileLockHolders(path).isEmpty());
}

// Nothing on this platform can open a firewall port: the call says so.
TEST(PlatformUtils, UnsupportedOperationsSaySo)
{
  CfgTest::LogCapture log;
  PU::openFirewallPortTCP(9000, QStringLiteral("zorv"));
  ASSERT_EQ(log.warnings().size(), 1);
  EXPECT_TRUE(log.warnings().first().startsWith(QStringLiteral("PlatformUtils::openFirewallPortTCP # Not supported")));
  EXPECT_TRUE(log.warnings().first().contains(QStringLiteral("'zorv' for TCP port 9000 was not created")));

  EXPECT_THROW(PU::shutdown(), QString);
  EXPECT_THROW(PU::reboot(), QString);
}

TEST(PlatformUtils, TerminateProcessByName)
{
  QTemporaryDir dir;
  const QString name = QStringLiteral("zs%1").arg(::getpid());
  const QString program = dir.filePath(name);
  ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), program));
  const QByteArray programName = QFile::encodeName(program);
  char arg0[] = "sleeper";
  char arg1[] = "120";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, programName.constData(), nullptr, nullptr, argv, environ), 0);

  // The child may not have executed its program yet; ask until it has.
  CfgTest::LogCapture log;
  int status = 0;
  pid_t ended = 0;
  for (int attempt = 0; attempt < 600 && ended == 0; ++attempt)
  {
    PU::terminateProcessByName(name);
    for (int wait = 0; wait < 10 && ended == 0; ++wait)
    {
      ended = ::waitpid(pid, &status, WNOHANG);
      if (ended == 0)
        ::usleep(10000);
    }
  }
  ASSERT_EQ(ended, pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  log.clear();
  PU::terminateProcessByName(QStringLiteral("zorv-no-such-process"));
  EXPECT_EQ(log.warnings().size(), 1);
}

TEST(PlatformUtils, ServiceLogFiles)
{
  QTemporaryDir dir;
  CfgTest::ScopedEnv env(clearedMap());
  env.set("ZORV_PROGRAM_DATA_DIR", dir.filePath(QStringLiteral("pd")));
  env.set("ZORV_TEMP_DIR", dir.filePath(QStringLiteral("tmp")));
  const QString logs = dir.filePath(QStringLiteral("pd/Gestra/Logs"));

  EXPECT_EQ(PU::newWindowsServiceLogFile(QStringLiteral("svc"), QStringLiteral("a"), 13),
            logs + QStringLiteral("/svc-a-3.log"));
  EXPECT_EQ(PU::newWindowsServiceLogFile(QStringLiteral("svc"), QStringLiteral("a"), -1),
            logs + QStringLiteral("/svc-a.log"));
  EXPECT_TRUE(QFileInfo(logs).isDir());
  EXPECT_EQ(PU::findWindowsServiceLogFile(QStringLiteral("svc"), QStringLiteral("a")), QString());

  const QDateTime now = QDateTime::currentDateTimeUtc();
  const std::pair<const char*, int> files[] = {
    {"svc-a-1.log", -100}, {"svc-a-2.log", -300}, {"svc-a-3.log", -200}, {"svc-b-9.log", -900}};
  for (const auto& [file, age] : files)
  {
    QFile f(logs + QLatin1Char('/') + QLatin1String(file));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_TRUE(f.setFileTime(now.addSecs(age), QFileDevice::FileModificationTime));
  }
  EXPECT_EQ(PU::findWindowsServiceLogFile(QStringLiteral("svc"), QStringLiteral("a")),
            logs + QStringLiteral("/svc-a-2.log"));

  // The temporary folder is the second place to look, and the fallback
  // when the log folder cannot be made.
  QDir(logs).removeRecursively();
  QFile(dir.filePath(QStringLiteral("tmp/svc-a.log"))).open(QIODevice::WriteOnly);
  EXPECT_EQ(PU::findWindowsServiceLogFile(QStringLiteral("svc"), QStringLiteral("a")),
            dir.filePath(QStringLiteral("tmp/svc-a.log")));
  QDir(dir.filePath(QStringLiteral("pd/Gestra"))).removeRecursively();
  QFile(dir.filePath(QStringLiteral("pd/Gestra"))).open(QIODevice::WriteOnly);
  EXPECT_EQ(PU::newWindowsServiceLogFile(QStringLiteral("svc"), QStringLiteral("a"), 0),
            dir.filePath(QStringLiteral("tmp/svc-a-0.log")));
}

TEST(PlatformUtils, SetupConsole)
{
  {
    CfgTest::ChildProcess piped(CfgTest::Env{{"ZORV_TEST_SETUPCONSOLE", "piped"}});
    ASSERT_TRUE(piped.started());
    EXPECT_EQ(piped.wait(), PU::Redirected);
  }
  {
    CfgTest::ChildProcess devnull(CfgTest::Env{{"ZORV_TEST_SETUPCONSOLE", "devnull"}});
    ASSERT_TRUE(devnull.started());
    EXPECT_EQ(devnull.wait(), PU::NoConsole);
  }
}
