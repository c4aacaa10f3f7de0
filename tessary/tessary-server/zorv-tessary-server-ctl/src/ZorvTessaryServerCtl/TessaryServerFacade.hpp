// ZorvTessaryServerCtl/TessaryServerFacade.hpp - the restart supervisor: a
// thread of its own that keeps one server thread running on the service's
// configuration file.
//
// It restarts the server thread when the server reports a failure or its
// thread ends, never sooner than the restart interval (5 s) after the last
// start, and gives up for good when the server could not be initialised or
// started (thread exit code 1) or its reverse-proxy configuration is invalid.
// A server thread that does not end within the stop wait (30 s) after it was
// asked to is kept alive (never destroyed while it runs) and the supervisor
// ends; the host then ends the process.
#pragma once

#include <QtCore/QThread>

#include <functional>
#include <memory>

class QFileInfo;

namespace TessaryServer
{
  class TessaryServerThread;

  class TessaryServerFacade : public QThread
  {
    Q_OBJECT

  public:
    /// Makes the server thread for one start; the supervisor owns it.
    using ServerThreadFactory = std::function<TessaryServerThread*(const QFileInfo& configFile)>;

    enum class Logging
    {
      /// The constructor starts file logging for the configuration file.
      ToLogFile,
      /// Logging stays as it is (for hosts that set it up themselves).
      Unchanged,
    };

    explicit TessaryServerFacade(const QFileInfo& configFile, Logging logging = Logging::ToLogFile);
    /// Stops a running supervisor (waiting without a time limit) and deletes
    /// the current server thread.
    ~TessaryServerFacade() override;

    /// Milliseconds from one start of a server thread to the next (5000).
    /// Set before the supervisor starts.
    void setRestartIntervalMs(int ms);
    /// Milliseconds to wait for a server thread that was asked to end (30000).
    void setStopWaitMs(int ms);
    [[nodiscard]] int stopWaitMs() const;
    /// Replaces the server threads it makes (tests).
    void setServerThreadFactory(ServerThreadFactory factory);
    /// Called on the supervisor's thread just before each restart.
    void setRestartListener(std::function<void()> listener);

    /// Sets the stop flag and wakes the supervisor.
    void requestStop();

    /// True once the supervisor ended on a fatal event (no restart allowed).
    [[nodiscard]] bool gaveUp() const;
    /// True once a server thread did not end within the stop wait; it is
    /// still running and is never destroyed.
    [[nodiscard]] bool serverThreadAbandoned() const;
    /// How many server threads were started.
    [[nodiscard]] int startCount() const;

  public slots:
    /// A failure or the end of the server thread: restart unless its exit
    /// code forbids it.
    void notifyRestart();
    /// An invalid configuration: no restart, the supervisor ends.
    void notifyFatal();

  protected:
    void run() override;

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace TessaryServer
