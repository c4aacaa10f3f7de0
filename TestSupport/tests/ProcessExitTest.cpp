// Tests of the wait for a child's end: a child whose exit the event loop
// took already counts as ended, a running child is waited for, and one that
// outlives the bound is reported as running.
#include <TestSupport/ProcessExit.hpp>
#include <TestSupport/WaitUntil.hpp>

#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

// The event loop takes the exit of "true"; the wait still answers that it
// ended, with its status and code intact.
TEST(ProcessExit, ExitTakenByTheEventLoopCounts)
{
  QProcess process;
  process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")});
  ASSERT_TRUE(process.waitForStarted());
  ASSERT_TRUE(TestSupport::waitUntil([&] { return process.state() == QProcess::NotRunning; }));
  EXPECT_TRUE(TestSupport::waitForExit(process, 1000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 3);
}

// A child that ends during the wait is waited for; one that does not end
// within the bound is reported as still running.
TEST(ProcessExit, RunningChildIsWaitedForWithinTheBound)
{
  QProcess quick;
  quick.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 0.2; exit 0")});
  ASSERT_TRUE(quick.waitForStarted());
  EXPECT_TRUE(TestSupport::waitForExit(quick, 30000));
  EXPECT_EQ(quick.exitCode(), 0);

  QProcess slow;
  slow.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("sleep 30")});
  ASSERT_TRUE(slow.waitForStarted());
  EXPECT_FALSE(TestSupport::waitForExit(slow, 100));
  EXPECT_EQ(slow.state(), QProcess::Running);
  slow.kill();
  EXPECT_TRUE(TestSupport::waitForExit(slow, 30000));
}
