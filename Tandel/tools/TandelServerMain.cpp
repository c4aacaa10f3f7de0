// The engine server program: reads a settings file, starts the server and
// runs until SIGINT or SIGTERM, then stops it in order.
//
//     zorv-server <settings file>
//     zorv-server --backup | --restore <settings file> ... (see BackupCommands.hpp)
//
// Without a file name it runs on the settings' defaults. Exit codes: 0 after
// a signal, 1 when the start failed, 2 for an unreadable settings file, 100
// when the database connection was lost while running (a supervisor restarts
// the server; nothing was acknowledged after the loss).
#include <Tandel/backup/BackupCommands.hpp>
#include <Tandel/base/Settings.hpp>
#include <Tandel/server/DatabaseFailureExit.hpp>
#include <Tandel/server/TandelServer.hpp>
#include <Torvik/executors/BGThread.hpp>
#include <Torvik/log/Trace.hpp>
#include <Torvik/net/EpollEventDispatcher.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
  int s_signalPipe[2] = {-1, -1};

  void onSignal(int)
  {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(s_signalPipe[1], &byte, 1);
  }
}

int main(int argc, char** argv)
{
  // Everything the server writes (its database of accounts, documents,
  // assets, backups) is for its own user only, whatever umask the shell or
  // the service manager passed on.
  ::umask(077);
  QCoreApplication::setEventDispatcher(new Torvik::EpollEventDispatcher);
  QCoreApplication app(argc, argv);
  Torvik::Trace::initialize(Torvik::FlagsT<Torvik::Trace::InitFlags>(Torvik::Trace::DefaultFilters));
  // The one-shot commands run without the engine server.
  if (Tandel::isBackupCommand(app.arguments()))
    return Tandel::runBackupCommand(app.arguments());

  // Every client holds a descriptor: the soft limit goes up to the hard one.
  Tandel::TandelServer::raiseDescriptorLimit();

  Tandel::Settings settings;
  if (argc > 1)
  {
    std::optional<Tandel::Settings> loaded = Tandel::Settings::load(QString::fromLocal8Bit(argv[1]));
    if (!loaded)
    {
      std::fprintf(stderr, "zorv-server: cannot read the settings file %s\n", argv[1]);
      return 2;
    }
    settings = *loaded;
  }

  std::shared_ptr<Torvik::BGThread> scheduler = Torvik::BGThread::instance();
  scheduler->run(std::max(2, settings.bgThreadCount()));

  if (::pipe(s_signalPipe) != 0)
  {
    std::perror("zorv-server: pipe");
    return 1;
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  QSocketNotifier stopNotifier(s_signalPipe[0], QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, []() { QCoreApplication::quit(); });

  std::shared_ptr<Tandel::TandelServer> server = Tandel::TandelServer::create(settings, {});
  if (!server->start())
  {
    std::fprintf(stderr, "zorv-server: the server did not start (see the log above)\n");
    scheduler->shutdown();
    return 1;
  }
  std::fprintf(stderr, "zorv-server: listening on %s port %u\n", settings.tcpAddress().toUtf8().constData(),
               unsigned(server->listeningPort()));
  // A database lost while running ends the process with exit code 100.
  Tandel::DatabaseFailureExit::install(*server);
  const int result = app.exec();
  server->stop();
  server.reset();
  scheduler->shutdown();
  // The file-work threads may still run the asset store's start-up pass;
  // they end here, before the process takes down what they use.
  Torvik::BGThread::shutdownIoThreadPool();
  return result;
}
