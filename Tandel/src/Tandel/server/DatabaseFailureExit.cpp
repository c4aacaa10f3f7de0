// Tandel/server/DatabaseFailureExit.cpp - how a server program ends when its
// database connection is lost while it runs.
#include <Tandel/server/DatabaseFailureExit.hpp>

#include <Tandel/server/TandelServer.hpp>

#include <Torvik/log/Trace.hpp>

#include <QtCore/QCoreApplication>

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

namespace Tandel
{
  void DatabaseFailureExit::install(TandelServer& server)
  {
    QObject::connect(&server, &TandelServer::databaseConnectionFailure, QCoreApplication::instance(), [] {
      // One flag serves the whole process, so a repeated signal starts no second countdown and
      // cannot call exit again.
      static bool ending = false;
      if (ending)
        return;
      ending = true;
      Torvik::Trace::error("DatabaseFailureExit::install # The database connection is lost: the server stops with "
                           "exit code %d",
                           exitCode());
      // Detached and independent of the event loop, so it still fires when the main thread hangs;
      // an orderly stop that returns from main sooner ends it with the process. `_exit` runs no
      // static destructors or atexit handlers, which could block too.
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(graceSeconds()));
        std::fprintf(stderr, "DatabaseFailureExit: the stop after the lost database did not finish; exiting\n");
        ::_exit(exitCode());
      }).detach();
      QCoreApplication::exit(exitCode());
    });
  }
} // namespace Tandel
