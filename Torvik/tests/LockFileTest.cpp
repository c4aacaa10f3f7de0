// LockFileTest.cpp - the lock file between objects and between processes.
#include <Torvik/LockFile.hpp>

#include "CfgTestSupport.hpp"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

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
  std::atomic<bool> gotIt {false};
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
