// ZorvTessaryServerCtl/TessaryServerFacade.cpp - the restart supervisor's loop.
#include <ZorvTessaryServerCtl/TessaryServerFacade.hpp>

#include <ZorvTessaryServerLib/TessaryServer.hpp>
#include <ZorvTessaryServerLib/TessaryServerThread.hpp>

#include <Torvik/log/Trace.hpp>
#include <Torvik/time/Sleep.hpp>

#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace TessaryServer
{
  namespace
  {
    /// The exit code of a server thread whose `init` or `start` failed:
    /// restarting would fail the same way.
    constexpr int s_noRestartExitCode = 1;

    /// Server threads that did not end when asked: they stay here, never
    /// destroyed, until the process ends.
    void keepRunningThread(TessaryServerThread* thread)
    {
      // Never destroyed either: the list outlives the static destructors at
      // exit, so the threads stay reachable (and are not reported as lost).
      static std::mutex mutex;
      static auto* kept = new std::vector<TessaryServerThread*>;
      std::lock_guard lock(mutex);
      kept->push_back(thread);
    }
  } // namespace

  class TessaryServerFacade::D
  {
  public:
    explicit D(const QFileInfo& file) : configFile(file) {}

    QFileInfo configFile;
    int restartIntervalMs = 5000;
    int stopWaitMs = 30000;
    ServerThreadFactory factory;
    std::function<void()> restartListener;

    /// Guards `stop`, `wakeUp` and `current`; the supervisor sleeps on `wake`.
    // Standard locks, which the thread checker sees (Qt's own it does not).
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool wakeUp = false;
    /// Replaced and deleted only by the supervisor's thread, under the mutex;
    /// the slots (on the server thread) read its exit code under the mutex.
    TessaryServerThread* current = nullptr;

    std::atomic<bool> gaveUp{false};
    std::atomic<bool> abandoned{false};
    std::atomic<int> starts{0};
  };

  TessaryServerFacade::TessaryServerFacade(const QFileInfo& configFile, Logging logging)
    : m_d(std::make_unique<D>(configFile))
  {
    if (logging == Logging::ToLogFile)
      TessaryServer::initLogging(configFile, QStringLiteral("zorv-tessary-server"), false);
  }

  TessaryServerFacade::~TessaryServerFacade()
  {
    if (isRunning())
    {
      requestStop();
      wait();
    }
    std::unique_lock lock(m_d->mutex);
    delete m_d->current;
    m_d->current = nullptr;
  }

  void TessaryServerFacade::setRestartIntervalMs(int ms) { m_d->restartIntervalMs = ms; }

  void TessaryServerFacade::setStopWaitMs(int ms) { m_d->stopWaitMs = ms; }

  int TessaryServerFacade::stopWaitMs() const { return m_d->stopWaitMs; }

  void TessaryServerFacade::setServerThreadFactory(ServerThreadFactory factory) { m_d->factory = std::move(factory); }

  void TessaryServerFacade::setRestartListener(std::function<void()> listener)
  {
    m_d->restartListener = std::move(listener);
  }

  void TessaryServerFacade::requestStop()
  {
    std::unique_lock lock(m_d->mutex);
    m_d->stop = true;
    m_d->wake.notify_all();
  }

  bool TessaryServerFacade::gaveUp() const { return m_d->gaveUp.load(); }

  bool TessaryServerFacade::serverThreadAbandoned() const { return m_d->abandoned.load(); }

  int TessaryServerFacade::startCount() const { return m_d->starts.load(); }

  void TessaryServerFacade::notifyRestart()
  {
    std::unique_lock lock(m_d->mutex);
    // The failed thread's end and its failure signals may all arrive; the
    // fatal error is reported once.
    if (m_d->current && m_d->current->exitCode() == s_noRestartExitCode && !m_d->gaveUp)
    {
      Torvik::Trace::error("Tessary server facade detected a fatal error. Will not attempt to restart the server.");
      m_d->stop = true;
      m_d->gaveUp = true;
    }
    m_d->wakeUp = true;
    m_d->wake.notify_all();
  }

  void TessaryServerFacade::notifyFatal()
  {
    Torvik::Trace::error("Zorv Tessary server configuration is invalid (see the error above). Will not attempt to "
                         "restart the server; fix the configuration and restart the service.");
    std::unique_lock lock(m_d->mutex);
    m_d->stop = true;
    m_d->gaveUp = true;
    m_d->wake.notify_all();
  }

  void TessaryServerFacade::run()
  {
    auto startServerThread = [this] {
      TessaryServerThread* thread =
        m_d->factory ? m_d->factory(m_d->configFile) : new TessaryServerThread(m_d->configFile);
      {
        std::unique_lock lock(m_d->mutex);
        delete m_d->current;
        m_d->current = thread;
      }
      connect(thread, &TessaryServerThread::databaseConnectionFailure, this, &TessaryServerFacade::notifyRestart,
              Qt::DirectConnection);
      connect(thread, &TessaryServerThread::httpFrontendFailure, this, &TessaryServerFacade::notifyRestart,
              Qt::DirectConnection);
      connect(thread, &TessaryServerThread::reverseProxyFailure, this, &TessaryServerFacade::notifyRestart,
              Qt::DirectConnection);
      connect(thread, &TessaryServerThread::reverseProxyConfigurationError, this, &TessaryServerFacade::notifyFatal,
              Qt::DirectConnection);
      connect(thread, &QThread::finished, this, &TessaryServerFacade::notifyRestart, Qt::DirectConnection);
      ++m_d->starts;
      thread->start(QThread::InheritPriority);
    };

    auto stopServerThread = [this] {
      TessaryServerThread* thread = nullptr;
      {
        std::unique_lock lock(m_d->mutex);
        thread = m_d->current;
      }
      if (!thread)
        return;
      thread->exit(0);
      if (thread->wait(static_cast<unsigned long>(m_d->stopWaitMs)))
      {
        Torvik::Trace::info("Zorv Tessary server thread finished.");
        std::unique_lock lock(m_d->mutex);
        delete m_d->current;
        m_d->current = nullptr;
        return;
      }
      Torvik::Trace::error("Waiting for Zorv Tessary server thread to finish timed out.");
      // The thread still runs, so its object must live on: it is cut off
      // from this supervisor (it may still end and signal later) and kept
      // until the process ends. Its server still holds the configuration's
      // lock, so no new server could start; the supervisor ends.
      Torvik::Trace::error("The Zorv Tessary server thread is still running; it is left to the end of the process "
                           "and the server is not restarted.");
      disconnect(thread, nullptr, this, nullptr);
      keepRunningThread(thread);
      std::unique_lock lock(m_d->mutex);
      m_d->current = nullptr;
      m_d->stop = true;
      m_d->abandoned = true;
    };

    QElapsedTimer sinceStart;
    startServerThread();
    sinceStart.start();
    for (;;)
    {
      {
        std::unique_lock lock(m_d->mutex);
        while (!m_d->wakeUp && !m_d->stop)
          m_d->wake.wait(lock);
        m_d->wakeUp = false;
        if (m_d->stop)
          break;
      }
      const qint64 passed = sinceStart.elapsed();
      if (passed < m_d->restartIntervalMs)
        Torvik::Sleep::sleepMs(static_cast<uint32_t>(m_d->restartIntervalMs - passed));
      Torvik::Trace::info("Restarting Zorv Tessary server...");
      if (m_d->restartListener)
        m_d->restartListener();
      sinceStart.restart();
      stopServerThread();
      {
        std::unique_lock lock(m_d->mutex);
        m_d->wakeUp = false;
        if (m_d->abandoned)
          break;
      }
      startServerThread();
    }
    stopServerThread();
  }
} // namespace TessaryServer
