// ServerProgramTestSupport.hpp - the engine server program in a child process,
// for tests that kill it and start it again over the same store.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace TandelTest
{
  /// The server program on a settings file, in a child process that is
  /// killed when this object goes; what it prints goes to `logFile` (a pipe
  /// nobody reads would stall it).
  class ServerProgram
  {
  public:
    /// The child's descriptor limit (RLIMIT_NOFILE), set between fork and
    /// exec.
    struct FileLimit
    {
      uint64_t soft = 0;
      uint64_t hard = 0;
    };

    ServerProgram(const QString& program, const QString& settingsFile, const QString& logFile,
                  std::optional<FileLimit> fileLimit = std::nullopt);
#ifdef ZORV_SERVER_PATH
    /// The engine server program of this build.
    explicit ServerProgram(const QString& settingsFile, const QString& logFile,
                           std::optional<FileLimit> fileLimit = std::nullopt)
      : ServerProgram(QStringLiteral(ZORV_SERVER_PATH), settingsFile, logFile, fileLimit)
    {
    }
#endif
    ~ServerProgram();
    ServerProgram(const ServerProgram&) = delete;
    ServerProgram& operator=(const ServerProgram&) = delete;

    /// The port of the program's "listening on ... port N" line, which it
    /// prints once its listener is open; 0 when the program ended first or
    /// did not get there within `timeoutMs`.
    uint16_t waitListening(int timeoutMs = 20000);
    /// Kills the program (SIGKILL) and waits until it is gone.
    void kill();
    /// The last part of what the program printed, for failure messages.
    [[nodiscard]] std::string tail() const;
    /// Everything the program printed so far.
    [[nodiscard]] QByteArray log() const;
    /// The child's process id (0 when it is not running).
    [[nodiscard]] qint64 pid() const;

  private:
    class Process;

    QString m_logFile;
    std::unique_ptr<Process> m_process;
  };
} // namespace TandelTest
