// TessaryServerProgramTestSupport.hpp - the server program zorv-tessary-server
// as a child process for the tests of the program (ServerProgram*Test.cpp):
// its environment, a configuration made from the shipped JSON example, one
// run of a command, a running server and its log, and a guest login over
// the native protocol (TessaryServerProgramTestSupport.cpp).
#pragma once

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <optional>

#include <sys/resource.h>
#include <unistd.h>

namespace TessaryProgramTest
{
  inline const QString ProgramPath = QStringLiteral(ZORV_TESSARY_SERVER_PATH);

  /// The children's environment: no crash handler, folders inside the test's
  /// own temporary folder.
  QProcessEnvironment childEnvironment(const QString& dir);

  struct Result
  {
    int exitCode = -1;
    QString out;
    QString err;
  };

  Result runProgram(const QStringList& arguments, const QProcessEnvironment& env, int timeoutMs = 120000);

  /// A configuration made from the shipped JSON example, with every folder
  /// and the port of this test.
  QString writeJsonConfig(const QString& dir, uint16_t port);

  /// Everything the program logged into its log folder.
  QString logText(const QString& dir);

  /// A child process whose descriptor limit (RLIMIT_NOFILE, soft and hard)
  /// is set between fork and exec when one is given.
  class LimitedProcess : public QProcess
  {
  public:
    std::optional<rlimit> fileLimit;

  protected:
    void setupChildProcess() override
    {
      // Only async-signal-safe calls here; a limit that cannot be set ends
      // the child, so no test runs on the wrong one.
      if (fileLimit && ::setrlimit(RLIMIT_NOFILE, &*fileLimit) != 0)
        ::_exit(126);
    }
  };

  /// A running server program; killed when the test ends early.
  class RunningServer
  {
  public:
    RunningServer(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                  std::optional<rlimit> fileLimit = std::nullopt);
    ~RunningServer();


    /// Waits until the log in `dir` says the start is complete (the
    /// listener opens before the storage is ready) and the port accepts
    /// connections; false when the program ended or the time ran out.
    bool waitStarted(const QString& dir, uint16_t port, int timeoutMs = 60000);

    /// The exit code, or nullopt when it did not end in time (or crashed).
    std::optional<int> waitExit(int timeoutMs = 60000);

    void signal(int number) const { ::kill(pid_t(process.processId()), number); }

    LimitedProcess process;
  };

  /// A guest login over the native protocol on 127.0.0.1.
  void expectGuestLogin(uint16_t port);

  class ServerProgramTest : public ::testing::Test
  {
  protected:
    void SetUp() override
    {
      ASSERT_TRUE(dir.isValid());
      env = childEnvironment(dir.path());
    }

    QTemporaryDir dir;
    QProcessEnvironment env;
  };
} // namespace TessaryProgramTest
