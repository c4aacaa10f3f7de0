// ZorvTessaryServerLib/TessaryServerCore.hpp - the centre of the server: the
// engine server under the data model, started and stopped in order.
//
// The core prepares the data model once per process (the canvas server
// operators with the configured colour presets, the search path of the
// installed resources), names the document types that SQL stores, gives the
// engine server the migration lists of the configured storage and reports a
// lost database as a signal; what to do about it is the host program's call.
//
// The REST API and the reverse proxy of the network front end are not part
// of this build: a configuration that enables either ("rest-api/enabled",
// "reverse-proxy/enabled", both on by default) is refused by `start` with an
// error naming the key. Their settings texts are built already
// (`restapiSettings`, `reverseProxySettings`).
//
// Everything here runs on the thread that created the core.
#pragma once

#include <Torvik/formats/ColorPMA.hpp>

#include <QtCore/QObject>

#include <memory>
#include <vector>

class QString;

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
    /// An empty core with default settings; nothing is started.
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
    /// Creates (unless present) and starts the engine server; false (logged)
    /// when the configuration asks for a front end this build lacks or the
    /// engine does not start. Logs each step as "[STARTUP <seconds>s] <text>".
    virtual bool start();
    /// Drains the database thread and the engine's main-thread executor, then
    /// stops and releases the engine server. Safe after a failed or missing
    /// `start`, and more than once.
    virtual void stop();
    /// Deletes the stored documents, assets and mipmap cache of the configured
    /// storage; throws std::runtime_error "Could not connect to database" when
    /// SQL storage is enabled and the database cannot be reached.
    void clearDb();

    [[nodiscard]] Tandel::Settings& settings();
    [[nodiscard]] const Tandel::Settings& settings() const;
    /// Null before `start` and after `stop`.
    [[nodiscard]] std::shared_ptr<Tandel::TandelServer> tandelServer() const;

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
    /// The HTTP front end ended with an error (never in this build).
    void httpFrontendFailure();
    /// The reverse proxy ended with an error (never in this build).
    void reverseProxyFailure();
    /// The reverse proxy could not use its configuration (never in this build).
    void reverseProxyConfigurationError();

  public slots:
    /// Takes over the engine server's settings after a settings update; the
    /// REST front end that would receive them is not part of this build.
    void reconfigureHttpFrontend();

  protected:
    /// The JSON settings text of the REST front end (indented, sorted keys).
    [[nodiscard]] QString restapiSettings() const;
    /// The JSON settings text of the reverse proxy (indented, sorted keys).
    [[nodiscard]] QString reverseProxySettings();
    /// Native listener and REST front end on 127.0.0.1 and two free ports,
    /// in the core's settings only.
    void configureForReverseProxy();

    /// Creates the engine server from the settings and the data model's
    /// migration lists unless the core holds one already.
    void ensureTandelServer();

  private:
    class D;
    std::unique_ptr<D> m_d;
  };
} // namespace TessaryServer
