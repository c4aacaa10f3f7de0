// LockFileTest.cpp - the lock file between objects and between processes.
#include <Torvik/fs/LockFile.hpp>

#include "support/CfgTestSupport.hpp"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Torvik::LockFile;

namespace
{
  // Child part: with ZORV_TEST_LOCKFILE set, this program takes the lock
  // without waiting, tells the parent "locked" or "refused", and then stays
  // alive until it is killed.
  const bool s_lockChild = [] {
    const char* path = std::getenv("ZORV_TEST_LOCKFILE");
    if (!path)
      return false;
    LockFile lock(QFile::decodeName(path), false);
    CfgTest::tellParent(lock.isLocked() ? "locked" : "refused");
    while (true)
      ::pause();
  }();

  std::map<std::string, std::string> childEnv(const QString& path)
  {
    return {{"ZORV_TEST_LOCKFILE", QFile::encodeName(path).toStdString()}};
  }
}

TEST(LockFile, TwoObjectsInOneProcess)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("lock"));
  auto first = std::make_unique<LockFile>(path, false);
  EXPECT_TRUE(first->isLocked());

  LockFile second(path, false);
  EXPECT_FALSE(second.isLocked());
  EXPECT_FALSE(second.lock(false));

  // Locking again keeps the lock it has.
  EXPECT_TRUE(first->lock(false));
  EXPECT_TRUE(first->isLocked());

  first.reset();
  EXPECT_TRUE(second.lock(false));
  EXPECT_TRUE(second.isLocked());

  second.unlock();
  EXPECT_FALSE(second.isLocked());
  second.unlock();
  EXPECT_TRUE(second.lock(false));
  EXPECT_TRUE(QFile::exists(path));
}

TEST(LockFile, ExistingContentIsLeftAlone)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("lock"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("pid 1234\n");
  file.close();

  {
    LockFile lock(path, true);
    EXPECT_TRUE(lock.isLocked());
  }
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), QByteArray("pid 1234\n"));
}

TEST(LockFile, MissingFolderFails)
{
  QTemporaryDir dir;
  LockFile lock(dir.filePath(QStringLiteral("no/such/folder/lock")), false);
  EXPECT_FALSE(lock.isLocked());
  EXPECT_FALSE(lock.lock(true));
}

// A second holder in another process is refused; once that process is
// killed with SIGKILL the lock is free at once, although the file stays.
TEST(LockFile, HolderInAnotherProcessAndItsDeath)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("server.lock"));
  CfgTest::ChildProcess child(childEnv(path));
  ASSERT_TRUE(child.started());
  ASSERT_EQ(child.readLine(), "locked");

  LockFile mine(path, false);
  EXPECT_FALSE(mine.isLocked());

  // A blocking lock waits for the holder's death.
  std::atomic<bool> gotIt{false};
  std::thread waiter([&] {
    LockFile blocking(path, true);
    gotIt = blocking.isLocked();
  });
  child.killHard();
  waiter.join();
  EXPECT_TRUE(gotIt);

  EXPECT_TRUE(QFile::exists(path));
  EXPECT_TRUE(mine.lock(false));
}

// The lock is not inherited: a child started while this process holds it
// is refused, and keeps nothing once this process lets go.
TEST(LockFile, ChildProcessesDoNotInheritTheLock)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("server.lock"));
  auto mine = std::make_unique<LockFile>(path, false);
  ASSERT_TRUE(mine->isLocked());

  CfgTest::ChildProcess child(childEnv(path));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.readLine(), "refused");

  mine.reset();
  LockFile again(path, false);
  EXPECT_TRUE(again.isLocked());
}

// A new lock file is readable and writable by its owner only, whatever the
// process's umask.
TEST(LockFile, NewFileIsPrivate)
{
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("server.lock"));
  const mode_t old = ::umask(0);
  LockFile lock(path, false);
  ::umask(old);
  ASSERT_TRUE(lock.isLocked());
  struct stat info = {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Names that someone else may have planted are refused and left untouched:
// a symbolic link (to an existing or a missing file), a second hard link, a
// folder, a named pipe and a file of another user.
TEST(LockFile, RefusesPlantedNames)
{
  struct Case
  {
    const char* what;
    std::function<void(const QByteArray& name, const QByteArray& other)> plant;
    /// Giving a file to another user needs root.
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
    {"symbolic link to a file",
     [](const QByteArray& name, const QByteArray& other) {
       QFile f(QFile::decodeName(other));
       ASSERT_TRUE(f.open(QIODevice::WriteOnly));
       f.write("victim");
       f.close();
       ASSERT_EQ(::symlink(other.constData(), name.constData()), 0);
     }},
    {"symbolic link to a missing file",
     [](const QByteArray& name, const QByteArray& other) {
       ASSERT_EQ(::symlink(other.constData(), name.constData()), 0);
     }},
    {"hard link",
     [](const QByteArray& name, const QByteArray& other) {
       QFile f(QFile::decodeName(other));
       ASSERT_TRUE(f.open(QIODevice::WriteOnly));
       f.write("victim");
       f.close();
       ASSERT_EQ(::link(other.constData(), name.constData()), 0);
     }},
    {"folder", [](const QByteArray& name, const QByteArray&) { ASSERT_EQ(::mkdir(name.constData(), 0700), 0); }},
    {"named pipe", [](const QByteArray& name, const QByteArray&) { ASSERT_EQ(::mkfifo(name.constData(), 0600), 0); }},
    {"file of another user",
     [](const QByteArray& name, const QByteArray&) {
       const int fd = ::open(name.constData(), O_CREAT | O_WRONLY, 0600);
       ASSERT_GE(fd, 0);
       ::close(fd);
       ASSERT_EQ(::chown(name.constData(), 65534, 65534), 0);
     },
     true},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0)
      continue;
    QTemporaryDir dir;
    const QByteArray name = QFile::encodeName(dir.filePath(QStringLiteral("server.lock")));
    const QByteArray other = QFile::encodeName(dir.filePath(QStringLiteral("other")));
    c.plant(name, other);
    struct stat before = {};
    ASSERT_EQ(::lstat(name.constData(), &before), 0);

    LockFile lock(QFile::decodeName(name), false);
    EXPECT_FALSE(lock.isLocked());
    EXPECT_FALSE(lock.lock(false));

    struct stat after = {};
    ASSERT_EQ(::lstat(name.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // A missing link target is not created.
    if (QByteArray(c.what) == "symbolic link to a missing file")
    {
      EXPECT_NE(::access(other.constData(), F_OK), 0);
    }
  }
}
