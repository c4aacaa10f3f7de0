// ZorvTessaryServerCtl/ServiceController.cpp - options and actions of
// zorv-tessary-server-ctl.
#include <ZorvTessaryServerCtl/ServiceController.hpp>

#include <ZorvTessaryServerCtl/SystemdService.hpp>
#include <ZorvTessaryServerCtl/TessaryServerFacade.hpp>

#include <ZorvTessaryServerLib/TessaryServer.hpp>

#include <Attrix/AttributeT.hpp>
#include <Attrix/CmdParser.hpp>
#include <Attrix/Node.hpp>

#include <Torvik/crash/CrashHandler.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/log/TraceFilter.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace TessaryServer
{
  namespace
  {
    // Turns the command line into one action on the server's systemd service: install it, remove
    // it, print its unit or run the server under a supervisor. The raw arguments are scanned
    // before Qt starts, because the stop signals and standard output must be arranged before
    // threads and log lines exist; the full parse comes later and picks the action. The unit text,
    // file handling and systemctl calls come from the Systemd functions. When running, the main
    // thread waits for a signal or for the facade's thread to end, then turns the facade's final
    // state into an exit code.
    constexpr int s_exitUsage = 1;
    constexpr int s_exitInstallFailed = 2;
    constexpr int s_exitUninstallFailed = 3;
    constexpr int s_exitHostFailed = 4;
    constexpr int s_exitGaveUp = 5;
    constexpr int s_exitThreadLeftRunning = 6;

    /// A positive number of milliseconds from the environment, else `fallback`.
    int envMs(const char* name, int fallback)
    {
      bool ok = false;
      const int value = qEnvironmentVariableIntValue(name, &ok);
      // With a fallback of 5000, "250" gives 250, while "0", "-5", "abc" and an unset variable
      // give 5000.
      return ok && value > 0 ? value : fallback;
    }

    /// Moves standard output aside: returns a close-on-exec descriptor of
    /// the original standard output and makes descriptor 1 a copy of
    /// standard error. -1 (and nothing changed) when that fails.
    int takeStandardOutput()
    {
      // Text still buffered belongs to the original output; flushed after the swap it would end up
      // on standard error.
      std::fflush(stdout);
      // The 3 is the lowest descriptor the copy may get, so it cannot land on 0, 1 or 2 even if
      // one of them is closed.
      const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      if (saved < 0)
        return -1;
      if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
      {
        ::close(saved);
        return -1;
      }
      return saved;
    }

    /// Writes all of `bytes` to `fd`; false on any failure.
    bool writeAll(int fd, const QByteArray& bytes)
    {
      // Text already buffered goes out first, because the write below bypasses stdio and would
      // overtake it when both use the same descriptor.
      std::fflush(stdout);
      qsizetype done = 0;
      while (done < bytes.size())
      {
        // The call may take fewer bytes than offered: if 600 of 1000 are taken, the next round
        // starts at offset 600 with 400 left.
        const ssize_t written = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (written < 0 && errno == EINTR)
          continue;
        // A result of zero counts as a failure too, since repeating it could loop forever.
        if (written <= 0)
          return false;
        done += written;
      }
      return true;
    }

    // The usage text goes through the log rather than directly to standard output. It does not
    // list --run, which is the option the unit's ExecStart line passes.
    void showHelp(const QString& program)
    {
      Torvik::Trace::info("Usage: %s <command>", program.toUtf8().constData());
      Torvik::Trace::info("\t--install");
      Torvik::Trace::info("\t\t--username <user> # the service runs as root when it is empty");
      Torvik::Trace::info("\t\t--unit-path <folder> # default \"/etc/systemd/system\"");
      Torvik::Trace::info("\t--uninstall");
      Torvik::Trace::info("\t\t--unit-path <folder>");
      Torvik::Trace::info("\t--print-unit");
      Torvik::Trace::info("\t--minidump-path <path>");
      Torvik::Trace::info("\t--minidump-upload-url <url>");
      Torvik::Trace::info("\t--help");
    }

    /// The environment the service needs to find the same configuration
    /// file as this process (the program-data folder when it is moved).
    QStringList serviceEnvironment()
    {
      QStringList environment;
      // A variable set to nothing is treated like an unset one and adds no Environment= line.
      const QByteArray programData = qgetenv("ZORV_PROGRAM_DATA_DIR");
      if (!programData.isEmpty())
        environment << QStringLiteral("ZORV_PROGRAM_DATA_DIR=") + QString::fromLocal8Bit(programData);
      return environment;
    }

    // Checks the input before touching the disk, then protects the configuration file, writes the
    // unit and finally lets systemd reload and enable it. Enabling arranges the start at boot; the
    // service is not started here. If a systemctl call fails, the unit already written stays in
    // place.
    int install(const QString& program, const QString& user, const QString& password, const QString& folder)
    {
      if (!password.isEmpty())
      {
        Torvik::Trace::error("--password is not used: a systemd service runs as a system user without a password");
        return s_exitInstallFailed;
      }
      // An empty name is accepted and means root.
      if (!user.isEmpty() && !Systemd::isValidUserName(user))
      {
        Torvik::Trace::error("Not a user name for a systemd service: \"%s\"", user.toUtf8().constData());
        return s_exitInstallFailed;
      }
      const QStringList environment = serviceEnvironment();
      // The quoting in unitText does not escape line breaks, and a line break in a path would end
      // the ExecStart or Environment line and begin a new directive. The list is joined with an
      // empty separator, so the join itself adds no control character.
      if (Systemd::hasControlCharacters(program) || Systemd::hasControlCharacters(environment.join(QString())))
      {
        Torvik::Trace::error("The program path or the environment holds a control character; no unit is written");
        return s_exitInstallFailed;
      }
      Torvik::Trace::info("Installing service at %s", program.toUtf8().constData());
      const QString config = TessaryServer::defaultConfigFilename();
      // The result is ignored on purpose of order only: a configuration file that is missing or
      // cannot be protected leaves a warning in the log, and the installation goes on.
      Systemd::secureConfigFile(config, user);
      QString error;
      if (!Systemd::writeUnit(folder, Systemd::unitText(program, user, environment), &error))
      {
        Torvik::Trace::error("Failed to write the unit %s: %s",
                             QDir(folder).filePath(Systemd::unitName()).toUtf8().constData(),
                             error.toUtf8().constData());
        return s_exitInstallFailed;
      }
      Torvik::Trace::info("Service unit written to %s",
                          QDir(folder).filePath(Systemd::unitName()).toUtf8().constData());
      // Canonical paths resolve links and dots, so "/etc/systemd/system/." compares equal to the
      // default folder. The folder exists by now because writeUnit creates it; a missing one would
      // give an empty path.
      const bool inSearchPath = QDir(folder).canonicalPath() == QDir(Systemd::defaultUnitFolder()).canonicalPath();
      // Writing the unit is all that can be done for another folder or where systemd does not run,
      // as in many containers, so this still counts as success.
      if (!Systemd::systemdRuns() || !inSearchPath)
      {
        Torvik::Trace::info("Service not enabled: %s",
                            !inSearchPath ? "the unit is not in the folder systemd reads" : "systemd does not run");
        return 0;
      }
      // The reload comes first so that systemd knows the new unit when it is enabled. If it fails,
      // enable is not tried and the error text is that of the reload.
      if (!Systemd::systemctl({QStringLiteral("daemon-reload")}, &error) ||
          !Systemd::systemctl({QStringLiteral("enable"), Systemd::unitName()}, &error))
      {
        Torvik::Trace::error("Failed to enable the service: %s", error.toUtf8().constData());
        return s_exitInstallFailed;
      }
      Torvik::Trace::info("Service installed successfully");
      return 0;
    }

    // Disables the unit while its file is still there, removes the file, then reloads systemd so
    // that it drops the unit. Only a failed removal changes the exit code; a missing unit is such
    // a failure, while failed systemctl calls are just logged as warnings. A service that is
    // running is not stopped.
    int uninstall(const QString& folder)
    {
      const bool inSearchPath = QDir(folder).canonicalPath() == QDir(Systemd::defaultUnitFolder()).canonicalPath();
      // False for a custom folder or without systemd; then the file is removed and systemctl is
      // not called at all.
      const bool managed = inSearchPath && Systemd::systemdRuns();
      QString error;
      if (managed && QFileInfo::exists(QDir(folder).filePath(Systemd::unitName())) &&
          !Systemd::systemctl({QStringLiteral("disable"), Systemd::unitName()}, &error))
        Torvik::Trace::warning("Failed to disable the service: %s", error.toUtf8().constData());
      if (!Systemd::removeUnit(folder, &error))
      {
        Torvik::Trace::error("Failed to remove the service unit: %s", error.toUtf8().constData());
        return s_exitUninstallFailed;
      }
      if (managed && !Systemd::systemctl({QStringLiteral("daemon-reload")}, &error))
        Torvik::Trace::warning("systemctl daemon-reload failed: %s", error.toUtf8().constData());
      Torvik::Trace::info("Service deleted successfully");
      return 0;
    }

    /// The service itself: the supervisor runs the server until SIGTERM (or
    /// SIGINT, SIGHUP) or until it gives up.
    int runService(const sigset_t& stopSignals)
    {
      Torvik::Trace::info("Service start.");
      const QString config = TessaryServer::defaultConfigFilename();
      // The service manager must be reachable before anything starts.
      if (Systemd::notify(QStringLiteral("STATUS=Starting")) < 0)
      {
        Torvik::Trace::error("The service manager's notification socket cannot be reached; the service does not "
                             "start");
        return s_exitHostFailed;
      }
      // Repeats the protection at each start with the service's own user, which covers a file
      // created or replaced since the installation. A failure only logs a warning.
      Systemd::secureConfigFileForCurrentUser(config);

      TessaryServerFacade facade{QFileInfo(config)};
      // Null when no extra filter is needed, hence the checks before it is added or removed. It is
      // added before the facade starts, so errors from the server's start pass through it.
      const std::shared_ptr<Torvik::Trace::Filter> journal = Systemd::makeJournalFilter();
      if (journal)
        Torvik::Trace::addFilter(journal);
      // Both times are set before start(), so the supervisor's thread has them from its first
      // round.
      facade.setRestartIntervalMs(envMs("ZORV_TESSARY_RESTART_INTERVAL_MS", 5000));
      facade.setStopWaitMs(envMs("ZORV_TESSARY_STOP_WAIT_MS", 30000));
      facade.setRestartListener([] { Systemd::notify(QStringLiteral("STATUS=Restarting Zorv Tessary server...")); });

      facade.start(QThread::InheritPriority);
      // The unit is of Type=notify, so systemd regards the service as started only after READY=1.
      // It is sent once the supervisor's thread has been started, without waiting for the server
      // inside it.
      Systemd::notify(QStringLiteral("READY=1\nSTATUS=Running"));

      bool stopRequested = false;
      while (!facade.isFinished())
      {
        // The wait ends after 100 ms without a signal, so the loop condition is checked about ten
        // times a second and a supervisor that ends by itself is noticed; a signal ends the wait
        // at once.
        timespec timeout = {0, 100 * 1000 * 1000};
        // This depends on the signals being blocked in serviceControllerMain; unblocked, a SIGTERM
        // would end the process by default before the facade could stop its server.
        const int signal = ::sigtimedwait(&stopSignals, nullptr, &timeout);
        if (signal > 0)
        {
          stopRequested = true;
          break;
        }
      }
      if (stopRequested)
      {
        // Tells systemd about the stop before the wait begins, as that wait can last many seconds.
        Systemd::notify(QStringLiteral("STOPPING=1\nSTATUS=Stopping"));
        facade.requestStop();
        // The supervisor waits for its server thread itself; its own wait
        // is reported first.
        const unsigned long wait = static_cast<unsigned long>(facade.stopWaitMs()) + 5000;
        // With the default of 30000 the wait is 35000 ms, inside the unit's TimeoutStopSec=45.
        // Raising ZORV_TESSARY_STOP_WAIT_MS to 60000 would make it 65000 ms, and systemd would
        // kill the process first; the two values must be changed together.
        if (facade.wait(wait))
          Torvik::Trace::info("Zorv Tessary facade thread finished.");
        else
        {
          Torvik::Trace::error("Waiting for the Zorv Tessary facade thread to finish timed out.");
          // _exit skips the usual flushing of stdio buffers, so the last log lines are written out
          // by hand.
          std::fflush(nullptr);
          // The supervisor or its server still runs; destroying either would
          // end the process badly, so it ends here.
          ::_exit(s_exitThreadLeftRunning);
        }
      }
      else
        facade.wait();

      // Tested after both ways out of the loop and before gaveUp(), because returning normally
      // would destroy the facade while its server thread still runs.
      if (facade.serverThreadAbandoned())
      {
        Torvik::Trace::error("Service stop: a server thread is still running.");
        Systemd::notify(QStringLiteral("STATUS=A server thread did not end"));
        std::fflush(nullptr);
        ::_exit(s_exitThreadLeftRunning);
      }
      if (facade.gaveUp())
      {
        // The exit code that follows is not zero, so the unit's Restart=on-failure tries again
        // within its start limit.
        Systemd::notify(QStringLiteral("STOPPING=1\nSTATUS=The server could not be started; see the log"));
        Torvik::Trace::error("Service stop: the server could not be kept running.");
        // The filter goes last, so the error logged just above still passes through it.
        if (journal)
          Torvik::Trace::removeFilter(journal);
        return s_exitGaveUp;
      }
      Torvik::Trace::info("Service stop.");
      if (journal)
        Torvik::Trace::removeFilter(journal);
      // Zero counts as a clean end for systemd, so Restart=on-failure does not start the service
      // again.
      return 0;
    }
  } // namespace

  int serviceControllerMain(int argc, char** argv)
  {
    // The stop signals are taken by sigtimedwait in the service; they are
    // blocked before any thread starts, so every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    bool runs = false;
    bool printsUnit = false;
    bool otherCommand = false;
    for (int i = 1; i < argc; ++i)
    {
      // This scan only prepares the process and matches whole arguments; which action runs is
      // decided by the parsed options further down.
      const QByteArray argument(argv[i]);
      runs = runs || argument == "--run";
      printsUnit = printsUnit || argument == "--print-unit";
      otherCommand = otherCommand || argument == "--install" || argument == "--uninstall";
    }
    // Blocked for --run alone, so Ctrl+C still ends the other commands, and the systemctl
    // processes they start do not inherit a blocked mask.
    if (runs && ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
    {
      std::fprintf(stderr, "zorv-tessary-server-ctl: cannot take the stop signals\n");
      return s_exitHostFailed;
    }
    // "--print-unit" is meant for "> unit": the unit alone goes to standard
    // output. Everything else that would be written there (the log lines,
    // the crash handler's start, Qt's messages, child processes) goes to
    // standard error, which takes descriptor 1 until the unit is printed.
    const int unitOutput = printsUnit && !runs && !otherCommand ? takeStandardOutput() : -1;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zorv-tessary-server"));

    // Each attribute attaches itself to this node under its option name with a default value, so
    // all of them must be declared before the parse fills them in.
    Attrix::Node options;
    Attrix::AttributeT<bool> installOption(&options, "install", false);
    Attrix::AttributeT<QString> username(&options, "username", QString());
    Attrix::AttributeT<QString> password(&options, "password", QString());
    Attrix::AttributeT<bool> uninstallOption(&options, "uninstall", false);
    Attrix::AttributeT<bool> help(&options, "help", false);
    Attrix::AttributeT<QString> minidumpPath(&options, "minidump-path", Torvik::CrashHandler::defaultMinidumpPath());
    Attrix::AttributeT<QString> minidumpUploadUrl(&options, "minidump-upload-url", QString());
    Attrix::AttributeT<bool> run(&options, "run", false);
    Attrix::AttributeT<bool> printUnit(&options, "print-unit", false);
    Attrix::AttributeT<QString> unitPath(&options, "unit-path", Systemd::defaultUnitFolder());

    Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::ReplayQueuedMessages) |
                              Torvik::Trace::DefaultFilters | Torvik::Trace::QtMessageHandler);
    Attrix::CmdParser::parse(QCoreApplication::arguments().mid(1), options);

    // Comes after the parse because the minidump folder and upload address can be set by options.
    Torvik::CrashHandler::init(QStringLiteral("zorv-tessary-server"), minidumpUploadUrl.value(), minidumpPath.value());
    Torvik::CrashHandler::setAnnotation("zorv-tessary-version", TessaryServer::versionString());

    // The absolute path of the running program becomes the ExecStart of the unit, so moving the
    // program later requires a new installation.
    const QString program = QCoreApplication::applicationFilePath();
    // The order of these tests settles mixed commands: --install wins over --uninstall, and both
    // win over --run and --print-unit.
    if (installOption.value())
      return install(program, username.value(), password.value(), unitPath.value());
    if (uninstallOption.value())
      return uninstall(unitPath.value());
    if (run.value())
    {
      const int code = runService(stopSignals);
      // Reached only when runService returns; its _exit paths skip this as they skip all other
      // cleanup.
      Torvik::BGThread::shutdownIoThreadPool();
      return code;
    }
    if (printUnit.value())
    {
      // A refused name prints nothing, so a redirected file does not receive a unit with an
      // unusable User= line.
      if (!username.value().isEmpty() && !Systemd::isValidUserName(username.value()))
      {
        Torvik::Trace::error("Not a user name for a systemd service: \"%s\"", username.value().toUtf8().constData());
        return s_exitInstallFailed;
      }
      const QByteArray text = Systemd::unitText(program, username.value(), serviceEnvironment()).toUtf8();
      // If standard output could not be moved aside, descriptor 1 is still the original one and is
      // used directly.
      if (!writeAll(unitOutput >= 0 ? unitOutput : STDOUT_FILENO, text))
      {
        Torvik::Trace::error("ServiceController::printUnit # Failed to write the unit to standard output");
        return s_exitUsage;
      }
      return 0;
    }
    showHelp(program);
    // Both cases show the same text; --help is a success, while a call without a command returns
    // 1.
    return help.value() ? 0 : s_exitUsage;
  }
} // namespace TessaryServer
