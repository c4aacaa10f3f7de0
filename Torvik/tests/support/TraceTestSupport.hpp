// TraceTestSupport.hpp - shared helpers of the logging tests: capturing
// messages, reading files, and running a scenario in a fresh child process.
//
// Logging is process-wide state. Tests that need a process that never
// initialised logging (or a fresh thread-number counter, or a fresh Qt
// throttle) re-run this test binary with TORVIK_TRACE_CHILD set to the
// scenario's name and a filter that selects one disabled test, which runs the
// scenario; the parent then looks at the child's exit and its output.
#pragma once

#include <TestSupport/LogCapture.hpp>
#include <Torvik/log/LambdaFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace TraceTestSupport
{
  /// The scenario this process runs as a child, or empty.
  inline QByteArray childScenario() { return qgetenv("TORVIK_TRACE_CHILD"); }

  inline QByteArray readFile(const QString& path)
  {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
      return QByteArray();
    return file.readAll();
  }

  /// Lines without their line feeds; a last line without one is kept.
  inline QList<QByteArray> readLines(const QString& path)
  {
    QList<QByteArray> lines = readFile(path).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
      lines.removeLast();
    return lines;
  }

  struct ChildResult
  {
    bool exited = false;
    int exitCode = -1;
    bool signaled = false;
    int signal = 0;
    QByteArray out;
    QByteArray err;

    std::string describe() const
    {
      return "exited " + std::to_string(exited) + " code " + std::to_string(exitCode) + " signal " +
             std::to_string(signal) + "\n--- stdout:\n" + out.toStdString() + "\n--- stderr:\n" + err.toStdString();
    }
  };

  /// Runs `test` (a disabled test of this binary) in a child process with
  /// TORVIK_TRACE_CHILD=`scenario` and the given extra environment entries
  /// ("NAME=value"). Its standard output and error are collected in `dir`.
  inline ChildResult runChild(const char* test, const char* scenario, const QString& dir,
                              const QStringList& extraEnvironment = {})
  {
    const QByteArray outPath = QFile::encodeName(dir + "/child-stdout.txt");
    const QByteArray errPath = QFile::encodeName(dir + "/child-stderr.txt");
    const std::string filter = std::string("--gtest_filter=") + test;

    // Everything the child needs is prepared before fork: between fork and
    // exec only async-signal-safe calls are allowed.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry)
    {
      // The parent's sharding or filter settings must not hide the scenario.
      if (std::strncmp(*entry, "GTEST_", 6) != 0 && std::strncmp(*entry, "TORVIK_TRACE_", 13) != 0)
        environment.emplace_back(*entry);
    }
    environment.push_back(std::string("TORVIK_TRACE_CHILD=") + scenario);
    // Some scenarios abort on purpose, and their standard error is checked
    // byte for byte: the test programs' crash trace stays out of it.
    environment.emplace_back("ZORV_NO_CRASH_TRACE=1");
    for (const QString& entry : extraEnvironment)
      environment.push_back(entry.toStdString());
    std::vector<char*> envp;
    for (std::string& entry : environment)
      envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program = "TorvikTests";
    std::string alsoDisabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), const_cast<char*>(filter.c_str()), alsoDisabled.data(), nullptr};

    ChildResult result;
    const pid_t pid = fork();
    if (pid == 0)
    {
      const int out = open(outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = open(errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || err < 0)
        _exit(126);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      execve("/proc/self/exe", argv, envp.data());
      _exit(127);
    }
    if (pid < 0)
      return result;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    result.exited = WIFEXITED(status);
    result.exitCode = result.exited ? WEXITSTATUS(status) : -1;
    result.signaled = WIFSIGNALED(status);
    result.signal = result.signaled ? WTERMSIG(status) : 0;
    result.out = readFile(QFile::decodeName(outPath));
    result.err = readFile(QFile::decodeName(errPath));
    return result;
  }

  /// Starts logging in this process without any default filter, so that
  /// messages go straight to the filters the tests install.
  inline void initializeBare() { Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>()); }

  /// The shared log capture with the defaults of the logging tests: after
  /// the filters of priority below 10, and never starting logging itself
  /// (these tests look at what happens before logging starts).
  class Capture : public TestSupport::LogCapture
  {
  public:
    /// `consume`: hide the messages from filters of higher priority.
    explicit Capture(float priority = 10.0f, bool consume = true) : LogCapture(Options{priority, consume, false}) {}
  };
}
