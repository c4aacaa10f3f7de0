// ZorvTessaryServerCtl/ServiceController.hpp - the program
// zorv-tessary-server-ctl: installs, removes and runs the server's systemd
// service.
//
// Exit codes: 0 done; 1 no command (usage shown); 2 the installation failed
// (also for "--password", which a systemd service has no use for, and an
// unusable "--username"); 3 the removal failed (no unit); 4 the service host
// could not start (the service manager's socket cannot be reached, or the
// signals cannot be taken); 5 the restart supervisor gave up (the server
// could not be initialised or started, or its configuration is invalid);
// 6 a server thread did not end in time after a stop and was left running.
#pragma once

namespace TessaryServer
{
  /// The whole program; a QCoreApplication must not exist yet.
  int serviceControllerMain(int argc, char** argv);
} // namespace TessaryServer
