// TessaryConnectServer.cpp - the entry point of zorv-tessary-server: options,
// the configuration file, the one-shot commands and the server run.
//
//     zorv-tessary-server [options]        (--help prints them)
//
// Exit codes: 0 for help, version, a completed command and a server run that
// ended by a signal (SIGTERM, SIGINT, SIGHUP) or a normal quit; 1 for bad
// arguments, a failed command, another instance holding the lock, a failed
// init or start, and a reverse proxy that cannot use its configuration; 100
// when the running server lost its database or a front end (its public or
// REST port taken among them). `stop` runs before every exit of a running
// server; a stop signal during the start (also while the database is still
// awaited) ends it with 0. A second signal while the server stops ends the
// process at once with 1. Once the log goes to its file, the first error of
// the run is also printed on standard error, so that a failed start says why
// on the console.
#include <Gestra/BrimworkRoot.hpp>
#include <ZorvTessaryServerCommands/BackupOptions.hpp>
#include <ZorvTessaryServerCommands/DatabaseSetup.hpp>
#include <ZorvTessaryServerCommands/HelpText.hpp>
#include <ZorvTessaryServerCommands/UserCommands.hpp>
#include <ZorvTessaryServerLib/TessaryServer.hpp>

#include <Tandel/base/Settings.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Tandel/sql/SqlConnection.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/CmdParser.hpp>
#include <Attrix/Node.hpp>
#include <Temvo/Executors.hpp>
#include <Temvo/LimitedTimeExecutor.hpp>
#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/SeverityFilter.hpp>
#include <Torvik/log/StdFilter.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>
#include <Torvik/log/TraceMessage.hpp>
#include <Torvik/memory/MemChecker.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>
#include <Torvik/platform/VersionString.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
  const QString ProgramName = QStringLiteral("zorv-tessary-server");
  constexpr int Indent = 2;
  constexpr int Column = 34;

  // Signals reach the event loop through a pipe: the handler only writes one
  // byte (async-signal-safe), a notifier on the main thread ends the loop.
  int s_signalPipe[2] = {-1, -1};
  // Lock-free, so the handler may touch it.
  std::atomic<int> s_signalCount{0};
  static_assert(std::atomic<int>::is_always_lock_free);

  void onStopSignal(int)
  {
    // A second signal while the server is still stopping ends the process
    // at once.
    if (s_signalCount.fetch_add(1) > 0)
      ::_exit(1);
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s_signalPipe[1], &byte, 1);
  }

  bool installStopSignals()
  {
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
      Torvik::Trace::error("TessaryConnectServer::installStopSignals # Could not create the signal pipe");
      return false;
    }
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
      ::sigaction(signal, &action, nullptr);
    return true;
  }

  /// Prints the first ERROR (or FATAL) message of the run on standard error
  /// as one line, "zorv-tessary-server: <text>": the log itself goes to its
  /// file, and the first error is the one that names the cause (the later
  /// ones report its consequences). The configuration file's warnings at
  /// start (a key the server does not read) are printed the same way.
  class FirstErrorToConsole : public Torvik::Trace::Filter
  {
  public:
    // Before the file filters, so that it sees every message; it never
    // consumes one.
    FirstErrorToConsole() : Torvik::Trace::Filter(-1000.0f) {}

    bool trace(Torvik::Trace::Message& message) override
    {
      // The configuration check's warnings (unknown keys) are for the
      // operator who starts the server, so they are printed as well.
      const bool configurationWarning =
        message.severity == Torvik::Trace::WARNING && message.text.startsWith(QLatin1String(ConfigurationWarningStart));
      // A failure inside a try (a port tried and passed over) is in the log,
      // but it is not what ended or held up the run.
      if (!configurationWarning && (message.severity < Torvik::Trace::ERROR || Torvik::Trace::isTrying()))
        return false;
      QString text = message.text.trimmed();
      // "Class::method # " is for the log's readers, not the console's.
      const qsizetype mark = text.indexOf(QLatin1String(" # "));
      if (mark > 0 && !text.left(mark).contains(QLatin1Char(' ')))
        text = text.mid(mark + 3);
      text.replace(QLatin1Char('\n'), QLatin1Char(' '));
      if (configurationWarning)
        printLine(text);
      else
        print(text);
      return false;
    }

    /// Prints `text` as the run's line when no line was printed yet.
    void print(const QString& text)
    {
      if (m_printed.exchange(true))
        return;
      {
        const std::lock_guard lock(m_mutex);
        m_text = text;
      }
      printLine(text);
    }

    /// Prints `text` unless it is the line printed already: the reason that
    /// ended the run, also when an earlier error was printed first.
    void printReason(const QString& text)
    {
      if (m_printed.exchange(true))
      {
        const std::lock_guard lock(m_mutex);
        if (m_text == text)
          return;
      }
      printLine(text);
    }

    BeforeText beforeText(Torvik::Trace::Severity severity, const char*) const override
    {
      return severity < Torvik::Trace::WARNING ? BeforeText::PassesUnread : BeforeText::ReadsText;
    }

  private:
    static constexpr const char* ConfigurationWarningStart = "TessaryServer::init # Configuration file ";

    static void printLine(const QString& text)
    {
      std::fprintf(stderr, "%s: %s\n", ProgramName.toUtf8().constData(), text.toUtf8().constData());
      std::fflush(stderr);
    }

    std::atomic<bool> m_printed{false};
    std::mutex m_mutex;
    QString m_text;
  };

  /// The program's options: one node whose attributes the parser fills.
  struct Options
  {
    explicit Options(bool crashReporterDefault)
      : help(&node, "help"),
        version(&node, "version"),
        reloadCerts(&node, "reload-certs"),
        clearDb(&node, "clear-db"),
        serverConfig(&node, "server-config"),
        verbose(&node, "verbose"),
        configureDb(&node, "configure-db"),
        listUsers(&node, "list-users"),
        createUser(&node, "create-user"),
        createAdmin(&node, "create-admin"),
        deleteUser(&node, "delete-user"),
        changeEmail(&node, "change-email"),
        changeName(&node, "change-name"),
        changePassword(&node, "change-password"),
        makeAdmin(&node, "make-admin"),
        makeNormalUser(&node, "make-normal-user"),
        blockUser(&node, "block-user"),
        unblockUser(&node, "unblock-user"),
        backup(node),
        verboseModules(&node, "verbose-modules"),
        printThreadId(&node, "print-thread-id"),
        crashReporter(&node, "crash-reporter", crashReporterDefault),
        minidumpPath(&node, "minidump-path", Torvik::CrashHandler::defaultMinidumpPath()),
        minidumpUploadUrl(&node, "minidump-upload-url")
    {
    }

    Attrix::Node node;
    Attrix::AttributeT<bool> help;
    Attrix::AttributeT<bool> version;
    Attrix::AttributeT<bool> reloadCerts;
    Attrix::AttributeT<bool> clearDb;
    Attrix::AttributeT<QString> serverConfig;
    Attrix::AttributeT<bool> verbose;
    Attrix::AttributeT<bool> configureDb;
    Attrix::AttributeT<bool> listUsers;
    Attrix::AttributeT<QString> createUser;
    Attrix::AttributeT<QString> createAdmin;
    Attrix::AttributeT<QString> deleteUser;
    Attrix::AttributeT<QString> changeEmail;
    Attrix::AttributeT<QString> changeName;
    Attrix::AttributeT<QString> changePassword;
    Attrix::AttributeT<QString> makeAdmin;
    Attrix::AttributeT<QString> makeNormalUser;
    Attrix::AttributeT<QString> blockUser;
    Attrix::AttributeT<QString> unblockUser;
    TessaryConnect::BackupOptions backup;
    Attrix::AttributeT<QString> verboseModules;
    Attrix::AttributeT<bool> printThreadId;
    Attrix::AttributeT<bool> crashReporter;
    Attrix::AttributeT<QString> minidumpPath;
    Attrix::AttributeT<QString> minidumpUploadUrl;
  };

  void printUsage(const QString& programPath)
  {
    QStringList lines;
    lines << QStringLiteral("Usage:") << QString() << QStringLiteral("  %1 [options]").arg(programPath) << QString()
          << QStringLiteral("Available options:") << QString();
    const auto add = [&lines](const QString& name, const QString& description) {
      lines += TessaryConnect::formatHelpLine(name, description, Indent, Column, 0);
    };
    add(QStringLiteral("--help"), QStringLiteral("Show this help."));
    add(QStringLiteral("--version"), QStringLiteral("Show version information."));
    add(QStringLiteral("--reload-certs"), QStringLiteral("Reload the server TLS certificates after renewal."));
    add(QStringLiteral("--clear-db"), QStringLiteral("Permanently delete everything in the Tessary database, "
                                                     "including all canvases, folders and users."));
    add(QStringLiteral("--server-config <filename>"), QStringLiteral("Set the server configuration file. Default: %1\n")
                                                        .arg(TessaryServer::TessaryServer::defaultConfigFilename()));
    add(QStringLiteral("--no-crash-reporter"),
        QStringLiteral("Disable the built-in crash reporting system and automatic crash dump upload."));
    add(QStringLiteral("--verbose"), QStringLiteral("Print out verbose debug information."));
    add(QStringLiteral("--configure-db"),
        QStringLiteral("Automatically set up the local Postgresql server and configure Tessary DB settings if "
                       "needed. If the 'postgres' DB user has a password, it will be asked interactively."));
    lines << QString() << QStringLiteral("Commands for managing users:") << QString();
    lines += TessaryConnect::wrapHelpText(
      QStringLiteral("  Some commands have optional [passwd] parameter that allows to specify the new password "
                     "from the command line. If this parameter is not given, a random password is generated "
                     "instead. Giving the password from command line is not secure on a shared system."),
      0);
    lines << QString();
    add(QStringLiteral("--list-users"), QStringLiteral("List all users on the server."));
    add(QStringLiteral("--create-user <email> [passwd]"), QStringLiteral("Create a new user."));
    add(QStringLiteral("--create-admin <email> [passwd]"), QStringLiteral("Create a new admin user."));
    add(QStringLiteral("--delete-user <email|id>"), QStringLiteral("Delete a user."));
    add(QStringLiteral("--change-email <email|id> <new email>"),
        QStringLiteral("Change a user login / email address."));
    add(QStringLiteral("--change-name <email|id> <name>"), QStringLiteral("Change a user name."));
    add(QStringLiteral("--change-password <email|id> [passwd]"),
        QStringLiteral("Change a password for an existing user."));
    add(QStringLiteral("--make-admin <email|id>"), QStringLiteral("Make an existing user an admin."));
    add(QStringLiteral("--make-normal-user <email|id>"), QStringLiteral("Make an existing admin a normal user."));
    add(QStringLiteral("--block-user <email|id>"), QStringLiteral("Block an existing user."));
    add(QStringLiteral("--unblock-user <email|id>"), QStringLiteral("Unblock an existing user."));
    lines << QString();
    lines += TessaryConnect::BackupOptions::helpLines();
    const QByteArray text = lines.join(QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

  std::shared_ptr<Torvik::Trace::SeverityFilter> severityFilter()
  {
    std::shared_ptr<Torvik::Trace::SeverityFilter> filter = Torvik::Trace::findFilter<Torvik::Trace::SeverityFilter>();
    if (!filter)
    {
      filter = std::make_shared<Torvik::Trace::SeverityFilter>();
      Torvik::Trace::addFilter(filter);
    }
    return filter;
  }

  /// Runs one command; its exception's text is the user-facing message.
  int runCommand(const std::function<void()>& command)
  {
    try
    {
      command();
      return 0;
    }
    catch (const std::exception& error)
    {
      Torvik::Trace::error("%s", error.what());
      return 1;
    }
  }

  /// The user commands and "--reload-certs": the first one given runs.
  std::optional<int> runAdminCommand(const Options& o, const QString& config, const QString& extra)
  {
    using namespace TessaryConnect;
    if (o.reloadCerts.value())
      return runCommand([&] { reloadCertsCommand(config); });
    if (o.listUsers.value())
      return runCommand([&] { listUsersCommand(config); });
    if (!o.createUser.value().isEmpty())
      return runCommand([&] { createUserCommand(config, o.createUser.value(), extra, false); });
    if (!o.createAdmin.value().isEmpty())
      return runCommand([&] { createUserCommand(config, o.createAdmin.value(), extra, true); });
    if (!o.deleteUser.value().isEmpty())
      return runCommand([&] { deleteUserCommand(config, o.deleteUser.value()); });
    if (!o.changeEmail.value().isEmpty())
      return runCommand([&] { changeEmailCommand(config, o.changeEmail.value(), extra); });
    if (!o.changeName.value().isEmpty())
      return runCommand([&] { changeNameCommand(config, o.changeName.value(), extra); });
    if (!o.changePassword.value().isEmpty())
      return runCommand([&] { changePasswordCommand(config, o.changePassword.value(), extra); });
    if (!o.makeAdmin.value().isEmpty())
      return runCommand([&] { setAdminCommand(config, o.makeAdmin.value(), true); });
    if (!o.makeNormalUser.value().isEmpty())
      return runCommand([&] { setAdminCommand(config, o.makeNormalUser.value(), false); });
    if (!o.blockUser.value().isEmpty())
      return runCommand([&] { setBlockedCommand(config, o.blockUser.value(), true); });
    if (!o.unblockUser.value().isEmpty())
      return runCommand([&] { setBlockedCommand(config, o.unblockUser.value(), false); });
    return std::nullopt;
  }

  /// The configuration of a backup or restore, loaded from the path as given.
  std::optional<Tandel::Settings> loadForBackup(const QFileInfo& configFile, const QString& configPath)
  {
    TessaryServer::TessaryServer::initLogging(configFile, ProgramName, true);
    const QByteArray pathText = configPath.toUtf8();
    Torvik::Trace::info("Loading configuration from \"%s\"", pathText.constData());
    std::optional<Tandel::Settings> settings = Tandel::Settings::load(configPath);
    if (!settings)
      Torvik::Trace::error("Failed to parse %s", pathText.constData());
    return settings;
  }

  /// Ends the event loop once, with the first code asked for; safe from any
  /// thread (the quit is a queued call into the main thread).
  class LoopEnd
  {
  public:
    void request(int code)
    {
      int none = -1;
      if (!m_code.compare_exchange_strong(none, code))
        return;
      QMetaObject::invokeMethod(
        QCoreApplication::instance(), [code] { QCoreApplication::exit(code); }, Qt::QueuedConnection);
    }

    /// The code asked for, or -1.
    [[nodiscard]] int requested() const { return m_code.load(); }

  private:
    std::atomic<int> m_code{-1};
  };

  /// The console's line once the server serves: where its clients reach it.
  void printReadyLine(const Tandel::Settings& settings)
  {
    QString where;
    if (settings.isReverseProxyEnabled())
    {
      const QString address = settings.reverseProxyAddress();
      const QString host =
        address.isEmpty() || address == QLatin1String("0.0.0.0") ? QStringLiteral("127.0.0.1") : address;
      const int port = settings.reverseProxyPort();
      const QString http = settings.isSslAccessEnabled() ? QStringLiteral("https") : QStringLiteral("http");
      where = QStringLiteral("%1:%2 (native clients, %3://%4:%2/api/v1)").arg(address).arg(port).arg(http, host);
    }
    else
    {
      where = QStringLiteral("%1:%2 (native clients)").arg(settings.tcpAddress()).arg(settings.tcpPort());
      if (settings.isRestApiEnabled())
        where += QStringLiteral(", REST API on %1:%2").arg(settings.restApiAddress()).arg(settings.restapiPort());
    }
    std::fprintf(stdout, "%s: serving on %s\n", ProgramName.toUtf8().constData(), where.toUtf8().constData());
    std::fflush(stdout);
  }

  int runServer(TessaryServer::TessaryServer& server, const QFileInfo& configFile, bool clearDb)
  {
    TessaryServer::TessaryServer::initLogging(configFile, ProgramName, false);
    const auto firstError = std::make_shared<FirstErrorToConsole>();
    Torvik::Trace::addFilter(firstError);
    // Every client holds a descriptor: the soft limit goes up to the hard one.
    Tandel::TandelServer::raiseDescriptorLimit();

    LoopEnd loopEnd;
    QObject::connect(
      &server, &TessaryServer::TessaryServerCore::databaseConnectionFailure, &server,
      [&loopEnd, &server, firstError] {
        // The console says why the run ends, in one sentence, also when a
        // failed statement of a user's request was its first error.
        if (const std::shared_ptr<Tandel::TandelServer> engine = server.tandelServer())
          if (const std::shared_ptr<Tandel::SqlConnection>& sql = engine->sqlConnection())
            if (const QString reason = sql->lostReason(); !reason.isEmpty())
              firstError->printReason(reason);
        loopEnd.request(100);
      },
      Qt::DirectConnection);
    QObject::connect(
      &server, &TessaryServer::TessaryServerCore::httpFrontendFailure, &server, [&loopEnd] { loopEnd.request(100); },
      Qt::DirectConnection);
    QObject::connect(
      &server, &TessaryServer::TessaryServerCore::reverseProxyFailure, &server, [&loopEnd] { loopEnd.request(100); },
      Qt::DirectConnection);
    QObject::connect(
      &server, &TessaryServer::TessaryServerCore::reverseProxyConfigurationError, &server,
      [&loopEnd] { loopEnd.request(1); }, Qt::DirectConnection);

    if (!server.init())
      return 1;
    if (clearDb)
      return runCommand([&server] { server.clearDb(); });

    // Installed before the start, so that a signal during the start ends
    // the loop as soon as it runs (and `stop` still runs).
    if (!installStopSignals())
      return 1;
    QSocketNotifier stopNotifier(s_signalPipe[0], QSocketNotifier::Read);
    // True while `start` runs: the event loop turns inside it while the
    // database is awaited, and a stop signal then ends that wait.
    bool starting = true;
    bool stopSignalled = false;
    QObject::connect(
      &stopNotifier, &QSocketNotifier::activated, &stopNotifier, [&loopEnd, &server, &starting, &stopSignalled] {
        char bytes[16];
        while (::read(s_signalPipe[0], bytes, sizeof bytes) > 0)
        {
        }
        Torvik::Trace::info("TessaryConnectServer::runServer # Stop signal received, stopping the server");
        stopSignalled = true;
        loopEnd.request(0);
        if (!starting)
          return;
        // The database thread stops retrying at once; the start then fails
        // and the stop runs.
        if (const std::shared_ptr<Tandel::TandelServer> engine = server.tandelServer())
        {
          if (const std::shared_ptr<Tandel::SqlConnection>& sql = engine->sqlConnection(); sql && !sql->hasConnection())
            sql->stopAsync();
        }
      });

    const bool started = server.start();
    starting = false;
    if (!started)
    {
      server.stop();
      return stopSignalled ? 0 : 1;
    }
    // The start turns the event loop while it waits for the database, and
    // a quit asked for then found no loop to end: it ends the run here.
    const int pending = loopEnd.requested();
    // The ready line once clients are served (with the proxy, once its
    // public port listens); never for a run that ends first.
    QTimer readiness;
    readiness.setInterval(20);
    QObject::connect(&readiness, &QTimer::timeout, &readiness, [&] {
      if (loopEnd.requested() >= 0)
        return readiness.stop();
      if (!server.isServing())
        return;
      readiness.stop();
      printReadyLine(server.settings());
    });
    if (pending < 0)
      readiness.start();
    const int code = pending >= 0 ? pending : QCoreApplication::exec();
    readiness.stop();
    server.stop();
    Temvo::mainThread()->shutdown();
    return code;
  }

  int runProgram(QCoreApplication& app)
  {
    const QStringList arguments = app.arguments();
    Options options(!qEnvironmentVariableIsSet("VOR_DISABLE_CRASH_REPORTER"));
    const QStringList leftOver = Attrix::CmdParser::parse(arguments.mid(1), options.node);

    // The extra argument: the new address or name, or the password.
    QString extra;
    qsizetype used = 0;
    if (!options.changeEmail.value().isEmpty() || !options.changeName.value().isEmpty())
    {
      if (leftOver.isEmpty())
      {
        Torvik::Trace::error("Missing an argument\n");
        return 1;
      }
      extra = leftOver.first();
      used = 1;
    }
    else if ((!options.createUser.value().isEmpty() || !options.createAdmin.value().isEmpty() ||
              !options.changePassword.value().isEmpty()) &&
             !leftOver.isEmpty())
    {
      extra = leftOver.first();
      used = 1;
    }
    if (leftOver.size() > used)
    {
      for (qsizetype i = used; i < leftOver.size(); ++i)
        std::printf("Invalid command line option: '%s'\n", leftOver[i].toLocal8Bit().constData());
      std::fflush(stdout);
      return 1;
    }

    if (options.help.value())
    {
      printUsage(arguments.value(0));
      return 0;
    }
    if (options.version.value())
    {
      std::printf("Zorv Tessary wideshare server %s [%s]\n", TessaryServer::TessaryServer::tessaryVersion().constData(),
                  TessaryServer::TessaryServer::tessaryGitHash().constData());
      std::printf("%s\n", Torvik::brimworkVersionString(Torvik::VERSION_FULL).toUtf8().constData());
      std::fflush(stdout);
      return 0;
    }

    if (options.verbose.value())
    {
      Torvik::Trace::info("Enabling verbose output");
      severityFilter()->setMinimumSeverityLevel(Torvik::Trace::DEBUG);
    }
    else if (!options.verboseModules.value().isEmpty())
    {
      const QStringList names = options.verboseModules.value().split(QLatin1Char(','), Qt::SkipEmptyParts);
      std::set<QByteArray> modules;
      for (const QString& name : names)
        modules.insert(name.toUtf8());
      severityFilter()->setVerboseModules(std::move(modules));
      Torvik::Trace::info("Verbose debug output enabled for modules: %s",
                          names.join(QStringLiteral(", ")).toUtf8().constData());
    }
    if (options.printThreadId.value())
    {
      std::shared_ptr<Torvik::Trace::StdFilter> filter = Torvik::Trace::findFilter<Torvik::Trace::StdFilter>();
      if (!filter)
      {
        filter = std::make_shared<Torvik::Trace::StdFilter>();
        Torvik::Trace::addFilter(filter);
      }
      filter->setPrintThreadId(true);
    }

    if (!options.backup.validate())
      return 1;

    if (options.crashReporter.value())
    {
      Torvik::CrashHandler::init(ProgramName, options.minidumpUploadUrl.value(), options.minidumpPath.value());
      Torvik::CrashHandler::setAnnotation("zorv-tessary-version", TessaryServer::TessaryServer::versionString());
    }

    QString configPath = options.serverConfig.value();
    if (configPath.isEmpty())
      configPath = QString::fromUtf8(qgetenv("ZORV_TESSARY_SERVER_CONFIG"));
    if (configPath.isEmpty())
      configPath = TessaryServer::TessaryServer::defaultConfigFilename();
    const QFileInfo configFile(configPath);
    const QString absoluteConfig = configFile.absoluteFilePath();

    if (std::optional<int> code = runAdminCommand(options, absoluteConfig, extra))
      return *code;

    if (options.backup.isBackup())
    {
      const std::optional<Tandel::Settings> settings = loadForBackup(configFile, configPath);
      if (!settings)
        return 1;
      return options.backup.createBackup(*settings, QString());
    }

    auto server = std::make_unique<TessaryServer::TessaryServer>(configFile);
    if (!server->isLocked())
    {
      const QByteArray lock = TessaryServer::TessaryServer::lockFilePath(configFile).toUtf8();
      const QByteArray config = absoluteConfig.toUtf8();
      Torvik::Trace::error("Zorv Tessary wideshare server is already running: another %s holds the lock file %s "
                           "of %s",
                           ProgramName.toUtf8().constData(), lock.constData(), config.constData());
      std::fprintf(stderr, "%s: already running: another %s serves %s (lock file %s)\n",
                   ProgramName.toUtf8().constData(), ProgramName.toUtf8().constData(), config.constData(),
                   lock.constData());
      return 1;
    }

    if (options.backup.isRestore())
    {
      // The backup job takes the instance lock itself, with a lock of its
      // own on the same file, which the lock this process holds would refuse.
      // The program's lock has told a second instance apart; it is let go
      // just before the job takes it again, and a server that starts in
      // between makes the job refuse.
      server.reset();
      const std::optional<Tandel::Settings> settings = loadForBackup(configFile, configPath);
      if (!settings)
        return 1;
      return options.backup.restoreBackup(*settings, QString());
    }

    if (options.configureDb.value())
    {
      return runCommand([&absoluteConfig] {
        if (!QFileInfo::exists(absoluteConfig))
          TessaryConnect::createTemplateConfigFile(absoluteConfig);
        TessaryConnect::configureDatabase(absoluteConfig);
      });
    }

    return runServer(*server, configFile, options.clearDb.value());
  }
} // namespace

int main(int argc, char** argv)
{
  // Everything the server writes (its database of accounts, documents,
  // assets, logs, backups) is for its own user only, whatever umask the
  // shell or the service manager passed on.
  ::umask(077);
  // The toolkit root first: its library has registered the "brimwork" data
  // folder and the root's Qt plug-in folder by now; the call makes sure of it.
  (void)Gestra::brimworkRoot();
  const std::shared_ptr<Torvik::MemChecker> memChecker = Torvik::MemChecker::instance();
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(
    Torvik::Trace::ReplayQueuedMessages | Torvik::Trace::DefaultFilters | Torvik::Trace::QtMessageHandler));
  qputenv("QT_LOGGING_RULES", "qt.network.ssl.warning=false");
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  const int code = runProgram(app);
  Torvik::BGThread::shutdownIoThreadPool();
  return code;
}
