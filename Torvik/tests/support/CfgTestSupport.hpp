// CfgTestSupport.hpp - helpers of the configuration and file tests: the
// fixture folder, a log capture, a QCoreApplication for the SQL driver and
// child processes made by re-running this test program.
#pragma once

#include <TestSupport/LogCapture.hpp>
#include <Torvik/base/FlagsT.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

// Readable texts in gtest's failure messages (internal linkage: other test
// helpers may print QString their own way).
static inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace CfgTest
{
  /// The folder of the fixture files: ZORV_TEST_DATA (set by ctest), else
  /// the data folder beside this source file.
  inline QString testDataDir()
  {
    const QByteArray fromEnv = qgetenv("ZORV_TEST_DATA");
    if (!fromEnv.isEmpty())
      return QString::fromLocal8Bit(fromEnv);
    return QFileInfo(QStringLiteral(__FILE__)).absolutePath() + QStringLiteral("/data");
  }

  /// Records every log message while it lives, before every other filter and
  /// without hiding it. Logging is initialised first (replaying the queue,
  /// with the default filters), since messages are only queued before that.
  class LogCapture : public TestSupport::LogCapture
  {
  public:
    LogCapture()
      : TestSupport::LogCapture(Options{-1e9f, false, true,
                                        Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::ReplayQueuedMessages) |
                                          Torvik::Trace::DefaultFilters})
    {
    }

    QStringList errors() const { return texts(Torvik::Trace::ERROR); }
    QStringList warnings() const { return texts(Torvik::Trace::WARNING); }
  };

  /// Sets (or, with a null value, unsets) environment variables and puts the
  /// old values back when it goes.
  class ScopedEnv
  {
  public:
    ScopedEnv() = default;
    explicit ScopedEnv(const std::map<std::string, QString>& values)
    {
      for (const auto& [name, value] : values)
        set(name, value);
    }
    ~ScopedEnv()
    {
      for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it)
      {
        if (it->second)
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        else
          ::unsetenv(it->first.c_str());
      }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    void set(const std::string& name, const QString& value)
    {
      const char* old = std::getenv(name.c_str());
      m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value.isNull())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), QFile::encodeName(value).constData(), 1);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
  };

  /// Qt loads SQL drivers only while an application object exists. One is
  /// made on the main thread when no test program main made one; it is kept
  /// for the rest of the run.
  inline void ensureCoreApplication()
  {
    if (QCoreApplication::instance())
      return;
    static int argc = 1;
    static char name[] = "TorvikTests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
  }

  /// This test program run again as a child, with extra environment
  /// variables that make a static initialiser of a test file play a part
  /// instead of running tests. The child's standard output comes back
  /// through a pipe. The destructor kills a child that still runs.
  using Env = std::map<std::string, std::string>;

  class ChildProcess
  {
  public:
    explicit ChildProcess(const Env& extraEnv)
    {
      std::vector<std::string> envStrings;
      for (char** e = environ; *e; ++e)
      {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (!extraEnv.count(name))
          envStrings.push_back(entry);
      }
      for (const auto& [name, value] : extraEnv)
        envStrings.push_back(name + "=" + value);
      std::vector<char*> envp;
      for (std::string& s : envStrings)
        envp.push_back(s.data());
      envp.push_back(nullptr);

      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0)
        return;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      char exe[] = "/proc/self/exe";
      char* argv[] = {exe, nullptr};
      if (posix_spawn(&m_pid, exe, &actions, nullptr, argv, envp.data()) != 0)
        m_pid = -1;
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      m_out = fds[0];
    }

    ~ChildProcess()
    {
      if (m_pid > 0)
      {
        ::kill(m_pid, SIGKILL);
        wait();
      }
      if (m_out >= 0)
        ::close(m_out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    /// The next line the child writes (without its line feed); empty when the
    /// child closes its output or nothing comes within `timeout`.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (true)
      {
        const auto eol = m_buffer.find('\n');
        if (eol != std::string::npos)
        {
          std::string line = m_buffer.substr(0, eol);
          m_buffer.erase(0, eol + 1);
          return line;
        }
        const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
          return {};
        pollfd pfd{m_out, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
          continue;
        if (ready <= 0)
          return {};
        char chunk[256];
        const ssize_t n = ::read(m_out, chunk, sizeof(chunk));
        if (n <= 0)
          return {};
        m_buffer.append(chunk, static_cast<size_t>(n));
      }
    }

    /// Kills the child with SIGKILL and reaps it.
    void killHard()
    {
      if (m_pid <= 0)
        return;
      ::kill(m_pid, SIGKILL);
      wait();
    }

    /// Waits for the child's end; its exit code, or -1 when it did not exit
    /// normally (killed by a signal).
    int wait()
    {
      if (m_pid <= 0)
        return m_status;
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
      {
      }
      m_pid = -1;
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return m_status;
    }

  private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_buffer;
  };

  /// In a child: writes one line to standard output at once.
  inline void tellParent(const std::string& line)
  {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
  }
}
