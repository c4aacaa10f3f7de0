// ZorvTessaryServerLib/TessaryServer.cpp - the server object: lock, configuration
// load, logging and the main-thread timer. The configuration checks are in
// TessaryServerChecks.cpp.
#include <ZorvTessaryServerLib/TessaryServer.hpp>

#include <ZorvTessaryServerLib/ProductVersion.hpp>
#include <ZorvTessaryServerLib/SettingsFileCheck.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>

#include <Attrix/Node.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/fs/LockFile.hpp>
#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/platform/PlatformUtils.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDate>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

namespace TessaryServer
{
  namespace
  {
    // Runs one server from one configuration file, from taking its lock to the final draining of
    // queued work. The constructor takes the lock, init() loads and checks the settings, start()
    // makes the engine and turns on two timers, and stop() or the destructor takes these down
    // again. The settings live in the core base class, so what init() loads is what the checks,
    // the certificate step and the core later read. init() has to succeed before start(), because
    // the engine is created from those settings. Logging is set up by static functions that need
    // no server object.
    void initializeTrace()
    {
      Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(
        Torvik::Trace::ReplayQueuedMessages | Torvik::Trace::DefaultFilters | Torvik::Trace::QtMessageHandler));
    }
  } // namespace

  // Members are destroyed in reverse order of declaration: the timers go first, then the scheduler
  // reference, and the lock file after them. Keep the lock declared ahead of whatever must be gone
  // before another process may take it.
  class TessaryServer::D
  {
  public:
    explicit D(const QFileInfo& configFile)
      : configFile(configFile),
        lockFile(std::make_unique<Torvik::LockFile>(lockFilePath(configFile), false)),
        scheduler(Torvik::BGThread::instance())
    {
    }

    QFileInfo configFile;
    std::unique_ptr<Torvik::LockFile> lockFile;
    /// Keeps the process-wide background scheduler alive while the server exists.
    std::shared_ptr<Torvik::BGThread> scheduler;
    /// Gives the main-thread executor 50 ms of every 200 ms.
    QTimer mainThreadTimer;
    /// Runs the node after-update queue every 10 ms: the REST models and the
    /// server documents get their node events through it, whichever program
    /// hosts the server.
    QTimer nodeQueueTimer;
  };

  TessaryServer::TessaryServer(const QFileInfo& configFile) : m_d(std::make_unique<D>(configFile))
  {
    connect(
      &m_d->mainThreadTimer, &QTimer::timeout, this, [] { Temvo::mainThread()->run(0.05, 0.05); },
      Qt::DirectConnection);
    // The timers belong to the constructing thread, so a direct connection runs both callbacks
    // there, from its event loop. They do not fire while that thread is blocked.
    connect(&m_d->nodeQueueTimer, &QTimer::timeout, this, [] { Attrix::Node::processQueue(); }, Qt::DirectConnection);
  }

  TessaryServer::~TessaryServer()
  {
    // An earlier stop() has already moved the engine out of the core, so tandelServer() is then
    // null and the core is not stopped a second time. The lock is released afterwards, when m_d is
    // destroyed.
    m_d->mainThreadTimer.stop();
    m_d->nodeQueueTimer.stop();
    // The engine (and what it posted) goes before the lock does, so that a
    // second server on this file never meets a running one.
    if (tandelServer())
      TessaryServerCore::stop();
  }

  bool TessaryServer::isLocked() const { return m_d->lockFile->isLocked(); }

  bool TessaryServer::init()
  {
    const QString path = m_d->configFile.absoluteFilePath();
    const QByteArray pathText = path.toUtf8();
    Torvik::Trace::info("Zorv Tessary server %s", versionString().constData());
    Torvik::Trace::info("%s", Torvik::brimworkVersionString(Torvik::VERSION_FULL).toUtf8().constData());
    Torvik::Trace::info("Zorv Tessary server using configuration file %s", pathText.constData());

    const QFileInfo file(path);
    if (!file.exists())
    {
      Torvik::Trace::error("Configuration file does not exist");
      return false;
    }
    if (!file.isReadable())
    {
      Torvik::Trace::error("Configuration file is not readable");
      return false;
    }
    if (!file.isWritable())
      Torvik::Trace::warning("Configuration file is read-only");
    // The constructor made the attempt on the lock; here its outcome is read. This comes before
    // the load and the certificate step, so a second instance ends without creating certificate
    // files that the running one uses.
    if (!isLocked())
    {
      Torvik::Trace::error("Zorv Tessary wideshare server is already running");
      return false;
    }

    // Names and types first: a key the server does not read is only named,
    // a line or value it would misread ends the start.
    const SettingsFileCheck check = checkSettingsFile(path);
    for (const QString& warning : check.warnings)
      Torvik::Trace::warning("TessaryServer::init # %s", warning.toUtf8().constData());
    if (!check.errors.isEmpty())
    {
      for (const QString& error : check.errors)
        Torvik::Trace::error("TessaryServer::init # %s", error.toUtf8().constData());
      return false;
    }

    std::optional<Tandel::Settings> loaded = Tandel::Settings::load(path);
    if (!loaded)
    {
      Torvik::Trace::error("Failed to parse %s", pathText.constData());
      return false;
    }
    // settings() returns a reference to the core's own object, so this replaces the settings in
    // place. Everything below, including verifySettings() and the core's init(), depends on this
    // having happened.
    settings() = std::move(*loaded);

    const bool ssl = settings().isSslAccessEnabled();
    // Logged before a self-signed pair is prepared, because that step sets file names in the same
    // settings and the log would no longer show what the operator configured.
    if (ssl)
      logConfiguredCertificateSettings();
    // Both names must be empty. With just one of them set, no certificate is generated and
    // verifyCertFiles() refuses the configuration later.
    if (ssl && settings().sslCertificateFile().isEmpty() && settings().sslCertificateKeyFile().isEmpty())
    {
      // On a loopback address (the development default of scripts/run.sh)
      // the self-signed certificate is what is meant; for any other address
      // clients will refuse it unless told to trust it, which an operator
      // must act on.
      const QString host = settings().externalURL().host();
      // QHostAddress parses numeric addresses and does not look up names, so "localhost" needs its
      // own comparison.
      const bool loopback = host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
      // The ASCII form of an international name, as the generated certificate also gets it:
      // "bücher.example" becomes "xn--bcher-kva.example".
      const QByteArray hostText = QUrl::toAce(host);
      if (loopback)
        Torvik::Trace::info("TessaryServer::init # No certificate files are configured in %s: the server serves a "
                            "self-signed certificate for '%s'",
                            pathText.constData(), hostText.constData());
      else
        Torvik::Trace::warning(
          "SSL is enabled but both 'certificates/certificate-file' and 'certificates/certificate-key-file' are "
          "empty in %s, so the server will generate and serve a SELF-SIGNED certificate for '%s'. Any certificate "
          "installed on this machine is NOT in use. Clients will reject this certificate unless they have been told "
          "to trust it explicitly.",
          pathText.constData(), hostText.constData());
      if (!generateSelfSignedCertIfNeeded())
      {
        Torvik::Trace::error("Failed to generate self-signed SSL certificates");
        return false;
      }
    }
    if (!verifySettings())
    {
      Torvik::Trace::error("Zorv Tessary server failed to start with configuration file '%s'", pathText.constData());
      return false;
    }
    // Runs last because it registers operators and document types from the settings and, with the
    // reverse proxy enabled, replaces the internal addresses and ports in them.
    return TessaryServerCore::init();
  }

  bool TessaryServer::start()
  {
    // The engine is made here so that its version can be set before the core starts; the core's
    // start() calls the same function and finds the engine present.
    ensureTandelServer();
    tandelServer()->overrideServerVersion(Torvik::VersionString(QString::fromLatin1(tessaryVersion())));
    // The timers are not stopped when the core fails to start; stop() or the destructor does that.
    m_d->mainThreadTimer.start(200);
    m_d->nodeQueueTimer.start(10);
    return TessaryServerCore::start();
  }

  void TessaryServer::stop()
  {
    m_d->mainThreadTimer.stop();
    m_d->nodeQueueTimer.stop();
    TessaryServerCore::stop();
    // With its timer stopped, the executor gets no more turns from this object, so what is left is
    // run here in slices of up to one second until run() returns true. There is no overall limit:
    // work that keeps queueing more work keeps this loop going.
    while (!Temvo::mainThread()->run(1.0, 1.0))
    {
    }
  }

  QByteArray TessaryServer::versionString()
  {
    // The date and time are those at which this source file was compiled, so a build that leaves
    // it untouched keeps the old ones.
    return tessaryVersion() + " [" + tessaryGitHash() + "]," +
           QStringLiteral(" (build number %1, %2 %3)")
             .arg(Torvik::brimworkVersionString(Torvik::VERSION_BUILD_NUMBER), QLatin1String(__DATE__),
                  QLatin1String(__TIME__))
             .toUtf8();
  }

  QByteArray TessaryServer::tessaryVersion() { return QByteArray(productVersion()); }

  QByteArray TessaryServer::tessaryGitHash() { return QByteArray(productGitHash()); }

  QString TessaryServer::defaultConfigFilename()
  {
    return QStringLiteral("%1/Vornell/tessary/zorv-tessary-server.ini")
      .arg(Torvik::PlatformUtils::windowsProgramDataPath());
  }

  QString TessaryServer::lockFilePath(const QFileInfo& configFile)
  {
    // Hashing turns a path of any length, separators included, into a fixed-length file name. The
    // path is made absolute first, so "a.ini" given from its own folder and its full path share
    // one lock. Symbolic links are not resolved: a link and its target give two different locks.
    const QByteArray digest =
      QCryptographicHash::hash(configFile.absoluteFilePath().toUtf8(), QCryptographicHash::Sha224).toHex();
    return QDir::tempPath() + QStringLiteral("/.zorv-tessary-") + QString::fromLatin1(digest) + QStringLiteral(".lock");
  }

  QFileInfo TessaryServer::logFile(const QFileInfo& configFile, const QString& appName)
  {
    // The file is read directly, so a log path can be found before any server has loaded its
    // settings. A missing key gives the default folder, while a key set to nothing gives the empty
    // result that means no log file.
    const QSettings ini(configFile.absoluteFilePath(), QSettings::IniFormat);
    const QString defaultFolder = Tandel::TandelServer::defaultRootPath() + QStringLiteral("/logs");
    const QString folder = ini.value(QStringLiteral("system/log-path"), defaultFolder).toString();
    if (folder.isEmpty())
      return QFileInfo();
    // The date is taken once, at the call: "server" on 9 April 2031 gives "server-2031-04-09.log",
    // and a process running past midnight stays with that name.
    const QString name =
      QStringLiteral("%1-%2.log").arg(appName, QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
    // Both parts are passed to one arg() call, which substitutes them in a single pass, so a
    // folder name that itself contains "%2" is left intact.
    return QFileInfo(QStringLiteral("%1/%2").arg(folder, name));
  }

  bool TessaryServer::initLogging(const QFileInfo& configFile, const QString& appName, bool alsoToConsole)
  {
    const QFileInfo file = logFile(configFile, appName);
    if (file.fileName().isEmpty())
    {
      initializeTrace();
      return true;
    }
    const QString folder = file.absolutePath();
    // mkpath() also succeeds when the folder already exists, so false means it could not be made.
    if (!QDir().mkpath(folder))
    {
      Torvik::Trace::error("Failed to create log folder %s", folder.toUtf8().constData());
      initializeTrace();
      return false;
    }
    const QString path = file.absoluteFilePath();
    Torvik::Trace::info("Log is written to %s", path.toUtf8().constData());
    if (alsoToConsole)
    {
      // A separate filter is added for the file, and a StdFilter already installed keeps its own
      // output. In the other branch that existing filter is itself pointed at the file.
      auto filter = std::make_shared<Torvik::Trace::StdFilter>();
      filter->setTraceFile(path);
      Torvik::Trace::addFilter(filter);
    }
    else
    {
      std::shared_ptr<Torvik::Trace::StdFilter> filter = Torvik::Trace::findFilter<Torvik::Trace::StdFilter>();
      if (!filter)
      {
        filter = std::make_shared<Torvik::Trace::StdFilter>();
        Torvik::Trace::addFilter(filter);
      }
      filter->setTraceFile(path);
    }
    // Tracing is initialized after the file filter is in place because the flags ask for queued
    // messages to be replayed, and the filter has to be there to receive them.
    initializeTrace();
    return true;
  }
} // namespace TessaryServer
