// ZorvTessaryServerLib/TessaryServerCore.cpp - data-model preparation, start and
// stop of the engine server, the REST object and the reverse proxy.
#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <ZorvTessaryServerLib/ProductVersion.hpp>

#include <Callory/core/Callory.hpp>
#include <Callory/core/EntryPoints.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Tandel/accounts/EmailSender.hpp>
#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/PasswordExecutor.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Torvik/executors/BGThread.hpp>
#include <Torvik/formats/Color.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/platform/VersionString.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QStringList>
#include <QtCore/QThread>
#include <QtCore/QVariant>
#include <QtGui/QColor>

#include <interop/NetworkFrontend.h>

#include <atomic>
#include <chrono>
#include <future>
#include <utility>

namespace TessaryServer
{
  namespace
  {
    /// Set once the data model is prepared in this process; written under
    /// `Torvik::s_onceMutex`, read before taking it.
    std::atomic<bool> s_dataModelPrepared{false};

    void prepareDataModelOnce(const Tandel::Settings& settings)
    {
      if (s_dataModelPrepared.load(std::memory_order_acquire))
        return;
      Torvik::Guard guard(Torvik::s_onceMutex);
      if (s_dataModelPrepared.load(std::memory_order_relaxed))
        return;
      Tandel::setupWideshareSearchPath();
      Fabrel::registerTessaryServerOperators(settings.autoPinWidgetAfter(),
                                             TessaryServerCore::readColorPresetDefaults(settings));
      s_dataModelPrepared.store(true, std::memory_order_release);
    }

    /// Sets a promise when it is destroyed, whether its task ran or the
    /// executor dropped it unrun, so that a wait on it always ends.
    struct DrainMark
    {
      explicit DrainMark(std::shared_ptr<std::promise<void>> done) : done(std::move(done)) {}
      DrainMark(DrainMark&&) = default;
      ~DrainMark()
      {
        if (done)
          done->set_value();
      }
      std::shared_ptr<std::promise<void>> done;
    };

    /// Blocks until the database thread has run every task queued before;
    /// true when the mark it queued for that ran there. A lost connection
    /// runs nothing more, but its thread may still be dropping the tasks it
    /// had queued, whose broken promises hand their failures on: that
    /// thread's end is waited for instead.
    bool drainDatabaseThread(const std::shared_ptr<Tandel::SqlConnection>& connection)
    {
      bool markRan = false;
      if (!connection->isConnectionLost())
      {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        connection->add([&markRan, mark = DrainMark(std::move(done))] { markRan = true; });
        ran.wait();
      }
      if (connection->isConnectionLost())
        connection->waitEnd(0);
      return markRan;
    }

    void proxyLog(Torvik::Trace::Severity severity, const char* text)
    {
      Torvik::Trace::trace("ReverseProxy", severity, "%s", text ? text : "");
    }
    void proxyLogDebug(const char* text) { proxyLog(Torvik::Trace::DEBUG, text); }
    void proxyLogInfo(const char* text) { proxyLog(Torvik::Trace::INFO, text); }
    void proxyLogError(const char* text) { proxyLog(Torvik::Trace::ERROR, text); }
    void proxyLogWarning(const char* text) { proxyLog(Torvik::Trace::WARNING, text); }
    int32_t proxyLevelLogged(int32_t level)
    {
      static const Torvik::Trace::TextReadChecks checks("ReverseProxy");
      return Callory::CalloryEntryPoints::isLogged(level, checks);
    }

    /// The reverse proxy keeps the address of its logger table for as long
    /// as it runs, and may still log while its run ends: the table lives as
    /// long as the library.
    GoClientLoggerIntf s_proxyLogger = {proxyLogDebug, proxyLogInfo, proxyLogError, proxyLogWarning};

    /// How long the start waits for the REST front end to listen before it
    /// opens the public port without it.
    constexpr std::chrono::milliseconds FrontendListenWait{10000};

    /// How often the proxy's stop is repeated while its thread still runs.
    constexpr unsigned long ProxyStopRepeatMs = 50;

    /// The retries of an internal listen that take the shared counter's next
    /// port; the one after them lets the kernel choose (the engine and the
    /// REST object each retry up to five times).
    constexpr int InternalPortCounterRetries = 3;
  } // namespace

  class TessaryServerCore::D
  {
  public:
    Tandel::Settings settings;
    std::shared_ptr<Tandel::TandelServer> engine;
    std::shared_ptr<Callory::Callory> restApi;
    /// Runs the blocking proxy call; its run is the default event loop.
    QThread proxyThread;
    /// Lives on the proxy thread from `startReverseProxy` until the deletion
    /// that `stopReverseProxy` queues; null when no proxy was started.
    QObject* proxyWorker = nullptr;
    /// Set by `stopReverseProxy` before it asks the proxy to end: a queued run
    /// that has not begun yet then never begins.
    std::atomic<bool> proxyStopRequested{false};
    /// The REST front end's internal port as it listens (0: none yet): kept
    /// over the engine's settings, which hold the port picked first.
    int restPortListened = 0;
  };

  TessaryServerCore::TessaryServerCore() : m_d(std::make_unique<D>())
  {
    m_d->proxyThread.setObjectName(QStringLiteral("ReverseProxy"));
  }

  TessaryServerCore::~TessaryServerCore()
  {
    if (m_d->engine || m_d->restApi || m_d->proxyThread.isRunning())
      TessaryServerCore::stop();
  }

  bool TessaryServerCore::init()
  {
    prepareDataModelOnce(m_d->settings);
    Fabrel::registerSqlDocumentTypes(m_d->settings);
    if (m_d->settings.isReverseProxyEnabled())
      configureForReverseProxy();
    return true;
  }

  void TessaryServerCore::ensureTandelServer()
  {
    if (m_d->engine)
      return;
    m_d->engine = Tandel::TandelServer::create(m_d->settings, Fabrel::tessaryServerMigrations(m_d->settings));
  }

  bool TessaryServerCore::start()
  {
    const auto entered = std::chrono::steady_clock::now();
    const auto step = [entered](const char* text) {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - entered;
      Torvik::Trace::info("[STARTUP %.3fs] %s", elapsed.count(), text);
    };
    step("TessaryServerCore::start entered");

    ensureTandelServer();
    step("TandelServer::create returned (schema migrations checked)");
    const std::shared_ptr<Tandel::TandelServer> engine = m_d->engine;
    engine->overrideServerVersion(Torvik::VersionString(QString::fromLatin1(productVersion())));
    connect(engine.get(), &Tandel::TandelServer::databaseConnectionFailure, this,
            &TessaryServerCore::databaseConnectionFailure, Qt::UniqueConnection);
    connect(engine.get(), &Tandel::TandelServer::settingsUpdated, this, &TessaryServerCore::reconfigureHttpFrontend,
            Qt::UniqueConnection);

    // The internal ports of the proxy's set-up were free when they were
    // picked; another process may take one before its listen, which then
    // takes the next free port instead, and the proxy is told that one.
    // The counter's ports can be lost again (a process that watches the
    // counter takes each as it is handed out), so the last try lets the
    // kernel choose, a port nobody can take first.
    const bool internalPorts = m_d->settings.isReverseProxyEnabled();
    const auto internalPortRetry = [] {
      return [tries = 0]() mutable {
        return tries++ < InternalPortCounterRetries ? Torvik::TCPServerSocket::randomOpenTCPPort() : 0;
      };
    };
    if (internalPorts)
      engine->setListenPortRetry(internalPortRetry());
    if (!engine->start())
    {
      Torvik::Trace::error("Tessary server failed to start");
      return false;
    }
    if (internalPorts)
      m_d->settings.setTcpPort(engine->listeningPort());
    step("TandelServer::start returned (DB connected, schemas verified)");

    if (m_d->settings.isRestApiEnabled())
    {
      m_d->restApi = std::make_shared<Callory::Callory>(*engine, restapiSettings());
      // Emitted on the REST object's front-end thread; queued to this one.
      connect(m_d->restApi.get(), &Callory::Callory::finished, this, &TessaryServerCore::httpFrontendFailure);
      if (internalPorts)
        m_d->restApi->setListenPortRetry(internalPortRetry());
      m_d->restApi->start();
      step("Callory start queued");
    }

    if (m_d->settings.isReverseProxyEnabled())
    {
      // After the REST slot's connection, so that a change reaches the REST
      // front end first.
      connect(engine.get(), &Tandel::TandelServer::settingsUpdated, this, &TessaryServerCore::reconfigureReverseProxy,
              Qt::UniqueConnection);
      // The public port forwards to the REST front end: it opens once the
      // front end accepts, so that no early client is answered "bad
      // gateway". A front end that failed is reported by its own signal.
      if (m_d->restApi)
      {
        if (m_d->restApi->waitUntilListening(FrontendListenWait))
        {
          m_d->settings.setRestapiPort(m_d->restApi->listeningPort());
          m_d->restPortListened = m_d->restApi->listeningPort();
          step("REST front end listening");
        }
        else
          Torvik::Trace::warning("TessaryServerCore::start # the REST front end does not listen; the reverse proxy "
                                 "starts without it");
      }
      startReverseProxy();
      step("reverse proxy started (server ready)");
      return true;
    }
    step("start complete (no reverse proxy configured)");
    return true;
  }

  bool TessaryServerCore::startReverseProxy()
  {
    auto* worker = new QObject;
    worker->moveToThread(&m_d->proxyThread);
    m_d->proxyWorker = worker;
    m_d->proxyStopRequested.store(false);
    m_d->proxyThread.start(QThread::InheritPriority);
    // Built here, on the core's thread: the proxy thread never reads the
    // core's settings, which the reconfigure slots overwrite.
    QMetaObject::invokeMethod(
      worker,
      [this, text = reverseProxySettings().toUtf8()] {
        if (m_d->proxyStopRequested.load())
          return;
        Torvik::Trace::info("We are about to start reverse proxy");
        // The proxy asks before it formats a line (its debug lines per
        // connection and request cost nothing while the log drops them).
        SetClientLoggerLevelCheck(&s_proxyLogger, &proxyLevelLogged);
        const int32_t result = StartReverseProxy(&s_proxyLogger, text.constData());
        if (result == 0)
          return;
        Torvik::Trace::error("Reverse proxy returned error %d", int(result));
        if (result == 2)
          emit reverseProxyConfigurationError();
        else
          emit reverseProxyFailure();
      },
      Qt::QueuedConnection);
    return true;
  }

  void TessaryServerCore::stopReverseProxy()
  {
    m_d->proxyStopRequested.store(true);
    StopReverseProxy();
    if (QObject* worker = std::exchange(m_d->proxyWorker, nullptr))
    {
      // Runs on the proxy thread once the proxy call has returned; a deferred
      // deletion also runs when the thread's loop ends first.
      worker->deleteLater();
    }
    m_d->proxyThread.quit();
    // The queued run may be past its check of the stop flag but not yet far
    // enough for the proxy to take a stop request (it takes one only once it
    // listens); a stop made in that gap would be lost and the thread would
    // never end. So the request is repeated until the thread has ended (a
    // request without a running proxy does nothing). No time limit.
    while (!m_d->proxyThread.wait(ProxyStopRepeatMs))
      StopReverseProxy();
  }

  void TessaryServerCore::stop()
  {
    Torvik::Trace::info("Shutting down Zorv Tessary server");
    if (m_d->settings.isReverseProxyEnabled() || m_d->proxyThread.isRunning())
    {
      const bool started = m_d->proxyWorker != nullptr;
      stopReverseProxy();
      if (started)
        Torvik::Trace::info("TessaryServerCore::stop # reverse proxy stopped");
    }
    const std::shared_ptr<Tandel::TandelServer> engine = std::move(m_d->engine);
    std::shared_ptr<Callory::Callory> restApi = std::move(m_d->restApi);
    if (restApi)
    {
      disconnect(restApi.get(), nullptr, this, nullptr);
      restApi->stop();
      Torvik::BGThread::instance()->shutdown();
      Torvik::Trace::info("TessaryServerCore::stop # REST API stopped");
    }
    if (!engine)
      return;
    // Whatever the front ends, the database thread, the password executor
    // and the engine's main-thread executor run their queued work before the
    // engine stops, so that nothing a client was promised is dropped with
    // them. The REST object lives through that drain: the continuations that
    // answer its requests (a failed account change under a database outage,
    // a reset token still being hashed, a mail under way) run while it is
    // there, and only then does it go; what its destruction queues is
    // drained after it. Work left on the password executor or the mail
    // sender would otherwise be dropped when the engine is destroyed, and
    // its broken promises would reach the REST object's continuations after
    // the REST object is gone. The executors are held for the drain only,
    // not into the engine's stop.
    {
      const std::shared_ptr<Tandel::MainThreadExecutor> mainExecutor =
        std::dynamic_pointer_cast<Tandel::MainThreadExecutor>(engine->mainThreadExecutor());
      const std::shared_ptr<Tandel::PasswordExecutor> passwords =
        std::dynamic_pointer_cast<Tandel::PasswordExecutor>(engine->passwordExecutor());
      const std::shared_ptr<Tandel::SqlConnection> connection = engine->sqlConnection();
      // What had run on the database thread and on the hashing threads by the
      // end of the last pass.
      uint64_t databaseRan = connection ? connection->finishedCount() : 0;
      uint64_t hashed = passwords ? passwords->finishedCount() : 0;
      // One pass: the database thread, then the hashing (which a database step
      // may have queued), then the main thread. True when any of them ran work
      // since the last pass (the database thread's mark aside): that work may
      // have queued more on the others.
      const auto drainOnce = [&] {
        bool busy = false;
        if (connection)
        {
          const uint64_t mark = drainDatabaseThread(connection) ? 1 : 0;
          const uint64_t now = connection->finishedCount();
          busy = now - databaseRan > mark;
          databaseRan = now;
        }
        if (passwords)
        {
          passwords->drain();
          const uint64_t now = passwords->finishedCount();
          busy = busy || now != hashed;
          hashed = now;
        }
        if (mainExecutor && mainExecutor->drain() > 0)
          busy = true;
        return busy;
      };
      // Passes until one finds nothing handed on; bounded, should something
      // keep queueing work for ever.
      const auto drain = [&drainOnce] {
        constexpr int MaxPasses = 1000;
        for (int pass = 1; drainOnce(); ++pass)
        {
          if (pass == MaxPasses)
          {
            Torvik::Trace::warning("TessaryServerCore::stop # work still arrives after %d drain passes", MaxPasses);
            return;
          }
        }
      };
      drain();
      // The mail a continuation waits for: a send in progress ends, the queued
      // ones fail now, and what they answer runs in the drain after, not when
      // the engine is destroyed.
      engine->emailSender().stop();
      drain();
      if (restApi)
      {
        restApi.reset();
        drain();
      }
    }
    Torvik::Trace::info("TessaryServerCore::stop # database thread and main-thread executor drained");
    disconnect(engine.get(), nullptr, this, nullptr);
    engine->stop();
  }

  void TessaryServerCore::clearDb() { Tandel::TandelServer::clearDb(m_d->settings); }

  Tandel::Settings& TessaryServerCore::settings() { return m_d->settings; }

  const Tandel::Settings& TessaryServerCore::settings() const { return m_d->settings; }

  std::shared_ptr<Tandel::TandelServer> TessaryServerCore::tandelServer() const { return m_d->engine; }

  std::shared_ptr<Callory::Callory> TessaryServerCore::restApi() const { return m_d->restApi; }

  bool TessaryServerCore::isServing() const
  {
    if (!m_d->engine)
      return false;
    if (m_d->settings.isReverseProxyEnabled())
      return m_d->proxyWorker && GetReverseProxyPublicPort() != 0;
    return m_d->engine->listeningPort() != 0;
  }

  void TessaryServerCore::runGC()
  {
    if (!m_d->restApi)
    {
      Torvik::Trace::error("TessaryServerCore::runGC # no REST API");
      return;
    }
    m_d->restApi->runGC();
  }

  void TessaryServerCore::reconfigureHttpFrontend()
  {
    if (!m_d->engine)
    {
      Torvik::Trace::error("TessaryServerCore::reconfigureHttpFrontend # TandelServer is null");
      return;
    }
    adoptEngineSettings();
    // Only while the REST object exists: the front end may take an update
    // only while it runs (without a running front end the call does nothing).
    if (m_d->restApi)
      UpdateHttpFrontendSettings(restapiSettings().toUtf8().constData());
  }

  void TessaryServerCore::reconfigureReverseProxy()
  {
    if (!m_d->engine)
    {
      Torvik::Trace::error("TessaryServerCore::reconfigureReverseProxy # TandelServer is null");
      return;
    }
    adoptEngineSettings();
    UpdateReverseProxySettings(reverseProxySettings().toUtf8().constData());
  }

  void TessaryServerCore::adoptEngineSettings()
  {
    m_d->settings = m_d->engine->settings();
    if (m_d->restPortListened > 0)
      m_d->settings.setRestapiPort(m_d->restPortListened);
  }

  void TessaryServerCore::configureForReverseProxy()
  {
    m_d->settings.setTcpAddress(QStringLiteral("127.0.0.1"));
    m_d->settings.setTcpPort(Torvik::TCPServerSocket::randomOpenTCPPort());
    m_d->settings.setRestApiAddress(QStringLiteral("127.0.0.1"));
    m_d->settings.setRestapiPort(Torvik::TCPServerSocket::randomOpenTCPPort());
  }

  std::vector<Torvik::ColorPMA> TessaryServerCore::parseColorPresets(const QString& text)
  {
    std::vector<Torvik::ColorPMA> colors;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
    {
      const QString trimmed = part.trimmed();
      // A blank between two commas is no colour anyone wrote.
      if (trimmed.isEmpty())
        continue;
      Torvik::Color color;
      if (!QColor(trimmed).isValid() || !color.set(trimmed.toUtf8()))
      {
        Torvik::Trace::warning("TessaryServer # ignoring invalid colour preset '%s'", trimmed.toUtf8().constData());
        continue;
      }
      colors.emplace_back(color);
    }
    return colors;
  }

  Fabrel::ColorPresetDefaults TessaryServerCore::readColorPresetDefaults(const Tandel::Settings& settings)
  {
    Fabrel::ColorPresetDefaults defaults;
    defaults.annotationPresets =
      parseColorPresets(settings.value(QStringLiteral("canvas/default-pen-color-presets"), QString()).toString());
    defaults.noteBackgroundPresets = parseColorPresets(
      settings.value(QStringLiteral("canvas/default-note-background-color-presets"), QString()).toString());
    return defaults;
  }
} // namespace TessaryServer
