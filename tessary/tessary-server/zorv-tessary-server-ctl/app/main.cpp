// main.cpp - zorv-tessary-server-ctl: the server's systemd service.
#include <ZorvTessaryServerCtl/ServiceController.hpp>

int main(int argc, char** argv) { return TessaryServer::serviceControllerMain(argc, argv); }
