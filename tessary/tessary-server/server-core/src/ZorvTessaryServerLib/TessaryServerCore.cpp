// ZorvTessaryServerLib/TessaryServerCore.cpp - data-model preparation, start and
// stop of the engine server.
#include <ZorvTessaryServerLib/TessaryServerCore.hpp>

#include <ZorvTessaryServerLib/FrontendAvailability.hpp>
#include <ZorvTessaryServerLib/ProductVersion.hpp>

#include <Fabrel/canvas/ColorPresetDefaults.hpp>
#include <Fabrel/migrations/MigrationLists.hpp>
#include <Fabrel/operators/ServerRegistration.hpp>

#include <Tandel/base/EngineUtils.hpp>
#include <Tandel/base/MainThreadExecutor.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Torvik/formats/Color.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/TCPServerSocket.hpp>
#include <Torvik/platform/VersionString.hpp>
#include <Torvik/sync/Mutex.hpp>

#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtGui/QColor>

#include <atomic>
#include <chrono>
#include <future>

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

    /// Blocks until the database thread has run every task queued before.
    void drainDatabaseThread(const std::shared_ptr<Tandel::SqlConnection>& connection)
    {
      auto done = std::make_shared<std::promise<void>>();
      std::future<void> ran = done->get_future();
      connection->add([mark = DrainMark(std::move(done))] {});
      ran.wait();
    }
  } // namespace

  class TessaryServerCore::D
  {
  public:
    Tandel::Settings settings;
    std::shared_ptr<Tandel::TandelServer> engine;
  };

  TessaryServerCore::TessaryServerCore() : m_d(std::make_unique<D>()) {}

  TessaryServerCore::~TessaryServerCore()
  {
    if (m_d->engine)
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
    if (!frontEndsAvailable(m_d->settings))
    {
      Torvik::Trace::error("Tessary server failed to start");
      return false;
    }

    ensureTandelServer();
    step("TandelServer::create returned (schema migrations checked)");
    const std::shared_ptr<Tandel::TandelServer> engine = m_d->engine;
    engine->overrideServerVersion(Torvik::VersionString(QString::fromLatin1(productVersion())));
    connect(engine.get(), &Tandel::TandelServer::databaseConnectionFailure, this,
            &TessaryServerCore::databaseConnectionFailure, Qt::UniqueConnection);
    connect(engine.get(), &Tandel::TandelServer::settingsUpdated, this, &TessaryServerCore::reconfigureHttpFrontend,
            Qt::UniqueConnection);

    if (!engine->start())
    {
      Torvik::Trace::error("Tessary server failed to start");
      return false;
    }
    step("TandelServer::start returned (DB connected, schemas verified)");
    step("start complete (no reverse proxy configured)");
    return true;
  }

  void TessaryServerCore::stop()
  {
    Torvik::Trace::info("Shutting down Zorv Tessary server");
    const std::shared_ptr<Tandel::TandelServer> engine = std::move(m_d->engine);
    if (!engine)
      return;
    // Whatever the front ends, the database thread and the engine's
    // main-thread executor run their queued work before the engine stops,
    // so that nothing a client was promised is dropped with them.
    if (const std::shared_ptr<Tandel::SqlConnection> connection = engine->sqlConnection())
      drainDatabaseThread(connection);
    if (const auto executor = std::dynamic_pointer_cast<Tandel::MainThreadExecutor>(engine->mainThreadExecutor()))
      executor->drain();
    disconnect(engine.get(), nullptr, this, nullptr);
    engine->stop();
  }

  void TessaryServerCore::clearDb() { Tandel::TandelServer::clearDb(m_d->settings); }

  Tandel::Settings& TessaryServerCore::settings() { return m_d->settings; }

  const Tandel::Settings& TessaryServerCore::settings() const { return m_d->settings; }

  std::shared_ptr<Tandel::TandelServer> TessaryServerCore::tandelServer() const { return m_d->engine; }

  void TessaryServerCore::reconfigureHttpFrontend()
  {
    if (!m_d->engine)
    {
      Torvik::Trace::error("TessaryServerCore::reconfigureHttpFrontend # TandelServer is null");
      return;
    }
    m_d->settings = m_d->engine->settings();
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
