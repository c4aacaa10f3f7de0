// ServerProgramTestSupport.hpp - the engine server program in a child process,
// for tests that kill it and start it again over the same store.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QString>

#include <cstdint>
#include <string>

namespace TandelTest
{
  /// The server program on a settings file, in a child process that is
  /// killed when this object goes; what it prints goes to `logFile` (a pipe
  /// nobody reads would stall it).
  class ServerProgram
  {
  public:
    ServerProgram(const QString& program, const QString& settingsFile, const QString& logFile);
#ifdef ZORV_SERVER_PATH
    /// The engine server program of this build.
    ServerProgram(const QString& settingsFile, const QString& logFile)
      : ServerProgram(QStringLiteral(ZORV_SERVER_PATH), settingsFile, logFile)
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

  private:
    [[nodiscard]] QByteArray log() const;

    QString m_logFile;
    QProcess m_process;
  };
} // namespace TandelTest
