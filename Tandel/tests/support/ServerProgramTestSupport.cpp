// ServerProgramTestSupport.cpp - starting, watching and killing the server
// program.
#include "support/ServerProgramTestSupport.hpp"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include <sys/resource.h>
#include <unistd.h>

namespace TandelTest
{
  /// A QProcess that sets the child's descriptor limit before the program
  /// runs.
  class ServerProgram::Process : public QProcess
  {
  public:
    explicit Process(std::optional<FileLimit> fileLimit) : m_fileLimit(fileLimit) {}

  protected:
    void setupChildProcess() override
    {
      if (!m_fileLimit)
        return;
      const rlimit limit{rlim_t(m_fileLimit->soft), rlim_t(m_fileLimit->hard)};
      // Between fork and exec: only async-signal-safe calls. A limit that
      // cannot be set ends the child, so no test runs on the wrong one.
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(126);
    }

  private:
    std::optional<FileLimit> m_fileLimit;
  };

  ServerProgram::ServerProgram(const QString& program, const QString& settingsFile, const QString& logFile,
                               std::optional<FileLimit> fileLimit)
    : m_logFile(logFile), m_process(std::make_unique<Process>(fileLimit))
  {
    m_process->setProgram(program);
    m_process->setArguments({settingsFile});
    // Both in append mode: two separate positions in one file would let a
    // late log line overwrite the program's "listening on" line.
    m_process->setStandardOutputFile(logFile, QIODevice::Append);
    m_process->setStandardErrorFile(logFile, QIODevice::Append);
    m_process->start();
  }

  ServerProgram::~ServerProgram() { kill(); }

  uint16_t ServerProgram::waitListening(int timeoutMs)
  {
    static const QRegularExpression listening(QStringLiteral("listening on \\S+ port (\\d+)"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs)
    {
      const auto match = listening.match(QString::fromUtf8(log()));
      if (match.hasMatch())
        return uint16_t(match.captured(1).toUInt());
      if (m_process->state() == QProcess::NotRunning)
        return 0;
      m_process->waitForFinished(20);
    }
    return 0;
  }

  void ServerProgram::kill()
  {
    if (m_process->state() == QProcess::NotRunning)
      return;
    m_process->kill();
    m_process->waitForFinished(10000);
  }

  qint64 ServerProgram::pid() const { return m_process->state() == QProcess::NotRunning ? 0 : m_process->processId(); }

  std::string ServerProgram::tail() const { return log().right(4000).toStdString(); }

  QByteArray ServerProgram::log() const
  {
    QFile file(m_logFile);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
} // namespace TandelTest
