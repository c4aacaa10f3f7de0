// CrashTraceTest.cpp - a test program that dies of a signal writes its
// stacks to standard error and still dies of that signal.
#include <QtCore/QProcess>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <csignal>

#ifndef ZORV_CRASH_TRACE_CHILD
#error "the build names the child program"
#endif

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool Sanitized = true;
#else
  constexpr bool Sanitized = false;
#endif

  struct ChildRun
  {
    bool finished = false;
    int signal = 0; // the signal the child died of; 0 when it exited
    QByteArray out;
    QByteArray err;
  };

  // The child runs under sh, which prints how it ended: QProcess reports a
  // death by signal only as a crash, without the signal.
  ChildRun runChild(const QString& what, const QStringList& environment = {})
  {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& entry : environment)
      env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("\"$0\" \"$1\"; echo \"status $?\""),
                                            QStringLiteral(ZORV_CRASH_TRACE_CHILD), what});
    ChildRun run;
    // gdb reads the child's line tables and attaches; that takes a few
    // seconds on a loaded machine.
    run.finished = child.waitForFinished(120000);
    run.out = child.readAllStandardOutput();
    run.err = child.readAllStandardError();
    const qsizetype at = run.out.lastIndexOf("status ");
    if (at >= 0)
    {
      const int code = run.out.mid(at + 7).trimmed().toInt();
      run.signal = code > 128 ? code - 128 : 0;
      run.out.truncate(at);
    }
    return run;
  }
} // namespace

TEST(CrashTrace, SegfaultShowsTheCrashingFunctionAndEveryThreadThenDies)
{
  if (Sanitized)
    GTEST_SKIP() << "the sanitizers report crashes with their own stacks";
  const ChildRun run = runChild(QStringLiteral("segv"));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.signal, SIGSEGV);
  const std::string err = run.err.toStdString();
  EXPECT_NE(err.find("*** fatal signal 11 (Segmentation fault)"), std::string::npos) << err;
  EXPECT_NE(err.find("*** the crashing thread:"), std::string::npos) << err;
  EXPECT_NE(err.find("*** end of the crash trace"), std::string::npos) << err;
  // gdb names the frames of both threads, where it may attach.
  if (err.find("ptrace: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "this machine lets no process attach to another";
  EXPECT_NE(err.find("crashTraceChildWritesThroughNull"), std::string::npos) << err;
  EXPECT_NE(err.find("crashTraceChildWaiter"), std::string::npos) << err;
}

TEST(CrashTrace, AbortIsTracedAndStillAborts)
{
  if (Sanitized)
    GTEST_SKIP() << "the sanitizers report crashes with their own stacks";
  const ChildRun run = runChild(QStringLiteral("abort"));
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(run.signal, SIGABRT);
  const std::string err = run.err.toStdString();
  EXPECT_NE(err.find("*** fatal signal 6 (Aborted)"), std::string::npos) << err;
  EXPECT_NE(err.find("*** end of the crash trace"), std::string::npos) << err;
}

TEST(CrashTrace, SwitchedOffOrNoCrashWritesNothing)
{
  if (Sanitized)
    GTEST_SKIP() << "the sanitizers report crashes with their own stacks";
  const ChildRun off = runChild(QStringLiteral("segv"), {QStringLiteral("ZORV_NO_CRASH_TRACE=1")});
  ASSERT_TRUE(off.finished);
  EXPECT_EQ(off.signal, SIGSEGV);
  EXPECT_EQ(off.err.indexOf("*** fatal signal"), -1) << off.err.constData();
  const ChildRun clean = runChild(QStringLiteral("exit"));
  ASSERT_TRUE(clean.finished);
  EXPECT_EQ(clean.signal, 0);
  EXPECT_EQ(clean.out, QByteArray("no crash\n"));
  EXPECT_TRUE(clean.err.isEmpty()) << clean.err.constData();
}
