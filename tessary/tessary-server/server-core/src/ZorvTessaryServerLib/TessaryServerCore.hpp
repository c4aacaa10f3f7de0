// ZorvTessaryServerLib/TessaryServerCore.hpp - the centre of the server: the
// engine server under the data model, the REST implementation and the
// reverse proxy, started in that order and stopped in reverse.
//
// The core prepares the data model once per process (the canvas server
// operators with the configured colour presets, the search path of the
// installed resources), names the document types that SQL stores, gives the
// engine server the migration lists of the configured storage, runs the REST
// object ("rest-api/enabled") and the reverse proxy of the public port
// ("reverse-proxy/enabled") on threads of their own, sends both of them new
// settings texts when the engine's settings change, and reports the four ways
// a running server fails for good as signals; what to do about them is the
// host program's call.
//
// Everything here runs on the thread that created the core, except where a
// signal says otherwise.
#pragma once

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QObject>

#include <memory>
#include <vector>

class QString;

namespace Callory
{
  class Callory;
}

namespace Fabrel
{
  struct ColorPresetDefaults;
}

namespace Tandel
{
  class Settings;
  class TandelServer;
} // namespace Tandel

namespace TessaryServer
{
  class TessaryServerCore : public QObject
  {
    Q_OBJECT

  public:
    /// An empty core with default settings and a stopped proxy thread.
    TessaryServerCore();
    /// Stops what still runs.
    ~TessaryServerCore() override;
    TessaryServerCore(const TessaryServerCore&) = delete;
    TessaryServerCore& operator=(const TessaryServerCore&) = delete;

    /// Prepares the data model (once per process, also across core objects),
    /// sets the SQL document types and, with the reverse proxy enabled, moves
    /// the native listener and the REST front end to loopback ports in the
    /// core's settings. Always true.
    virtual bool init();
    /// Creates (unless present) and starts the engine server, then, when
    /// enabled, the REST object and the reverse proxy; false (logged) only
    /// when the engine does not start. Logs each step as
    /// "[STARTUP <seconds>s] <text>". The front ends report their own
    /// failures later, through the signals.
    virtual bool start();
    /// Stops the reverse proxy and waits for its thread; with a REST object,
    /// stops it and the background scheduler; always drains the database
    /// thread and the engine's main-thread executor, then stops and releases
    /// the engine server. Safe after a failed or missing `start`, and more
    /// than once.
    virtual void stop();
    /// Deletes the stored documents, assets and mipmap cache of the configured
    /// storage; throws std::runtime_error "Could not connect to database" when
    /// SQL storage is enabled and the database cannot be reached.
    void clearDb();
    /// Frees every REST model that is not in use; without a REST object
    /// (REST API off, or outside `start` … `stop`) only logs an error.
    void runGC();
    /// Whether clients are served now: with the reverse proxy once its
    /// public port listens, without it once the engine listens. For the
    /// program's ready line.
    [[nodiscard]] bool isServing() const;

    [[nodiscard]] Tandel::Settings& settings();
    [[nodiscard]] const Tandel::Settings& settings() const;
    /// Null before `start` and after `stop`.
    [[nodiscard]] std::shared_ptr<Tandel::TandelServer> tandelServer() const;
    /// The REST object; null unless `start` made one and `stop` has not run.
    [[nodiscard]] std::shared_ptr<Callory::Callory> restApi() const;

    /// With TLS on and no certificate files configured: names the
    /// self-signed files after the external host in the settings and reuses
    /// them while they hold a valid certificate and an RSA key, else makes a
    /// new certificate. True when a usable pair exists afterwards.
    bool generateSelfSignedCertIfNeeded();

    /// The comma-separated colours of `text` (blanks around each trimmed,
    /// empty and blank parts dropped) with red, green and blue scaled by alpha, in
    /// order; a part that is no colour is skipped with a warning.
    [[nodiscard]] static std::vector<Torvik::ColorPMA> parseColorPresets(const QString& text);
    /// The pen and note-background presets configured in `settings`
    /// ("canvas/default-pen-color-presets",
    /// "canvas/default-note-background-color-presets"); empty lists when unset.
    [[nodiscard]] static Fabrel::ColorPresetDefaults readColorPresetDefaults(const Tandel::Settings& settings);

  signals:
    /// The engine lost its database connection (on the core's thread).
    void databaseConnectionFailure();
    /// The HTTP front end ended with an error code (on the core's thread).
    void httpFrontendFailure();
    /// The reverse proxy ended with an error other than 2 (on the proxy thread).
    void reverseProxyFailure();
    /// The reverse proxy could not use its settings text or its TLS
    /// configuration, code 2 (on the proxy thread).
    void reverseProxyConfigurationError();

  public slots:
    /// Takes over the engine server's settings after a settings update and,
    /// with a REST object, sends the new REST text to the HTTP front end.
    void reconfigureHttpFrontend();
    /// Takes over the engine server's settings after a settings update and
    /// sends the new proxy text to the reverse proxy.
    void reconfigureReverseProxy();

  protected:
    /// The JSON settings text of the REST front end (indented, sorted keys).
    [[nodiscard]] QString restapiSettings() const;
    /// The JSON settings text of the reverse proxy (indented, sorted keys).
    [[nodiscard]] QString reverseProxySettings();
    /// Native listener and REST front end on 127.0.0.1 and two free ports,
    /// in the core's settings only.
    void configureForReverseProxy();
    /// Starts the proxy thread and queues the blocking proxy run on it with
    /// the proxy text of now. Always true: the outcome comes as a signal.
    bool startReverseProxy();
    /// Ends the proxy run and waits for the proxy thread without a time limit.
    void stopReverseProxy();

    /// Creates the engine server from the settings and the data model's
    /// migration lists unless the core holds one already.
    void ensureTandelServer();

  private:
    /// Takes over the engine server's settings, keeping the internal port
    /// the REST front end listens on.
    void adoptEngineSettings();

    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace TessaryServer
