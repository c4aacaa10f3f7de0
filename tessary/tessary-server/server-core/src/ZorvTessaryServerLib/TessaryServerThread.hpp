// ZorvTessaryServerLib/TessaryServerThread.hpp - one server object run inside a
// thread of its own, for a host whose main thread is busy elsewhere.
//
// The thread makes the server on itself, runs `init`, `start`, its event loop
// and `stop`, and records an exit code. The owner connects the signals, calls
// `start()`, ends the server with `quit()` or `exit(code)` and waits for the
// thread; the server object and all it makes belong to this thread.
#pragma once

#include <QtCore/QFileInfo>
#include <QtCore/QThread>

#include <atomic>

namespace TessaryServer
{
  class TessaryServerThread : public QThread
  {
    Q_OBJECT

  public:
    /// A thread (not started) for one configuration file.
    explicit TessaryServerThread(const QFileInfo& configFile);
    /// The thread must have ended.
    ~TessaryServerThread() override;

    /// 0 before the run; after it 1 when `init` or `start` failed, otherwise
    /// the code with which the event loop ended.
    [[nodiscard]] int exitCode() const;

  signals:
    /// Forwarded from the hosted core, on the thread that emitted them.
    void databaseConnectionFailure();
    void httpFrontendFailure();
    void reverseProxyFailure();
    void reverseProxyConfigurationError();

  protected:
    void run() override;

  private:
    QFileInfo m_configFile;
    /// Written by the thread before it ends, read by the owner after the wait.
    std::atomic<int> m_exitCode{0};
  };
} // namespace TessaryServer
