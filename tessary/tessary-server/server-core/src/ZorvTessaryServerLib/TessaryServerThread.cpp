// ZorvTessaryServerLib/TessaryServerThread.cpp - the server thread's body.
#include <ZorvTessaryServerLib/TessaryServerThread.hpp>

#include <ZorvTessaryServerLib/TessaryServer.hpp>

#include <memory>

namespace TessaryServer
{
  TessaryServerThread::TessaryServerThread(const QFileInfo& configFile) : m_configFile(configFile) {}

  TessaryServerThread::~TessaryServerThread() = default;

  int TessaryServerThread::exitCode() const { return m_exitCode.load(); }

  void TessaryServerThread::run()
  {
    // The constructor runs on the owner's thread, so the server is made here instead: it and the
    // objects it creates then belong to the thread whose event loop runs below.
    auto server = std::make_unique<TessaryServer>(m_configFile);
    // This thread object itself lives on the owner's thread, so an automatic connection would
    // queue each signal until the owner's event loop ran. Direct connections pass it on at once,
    // from whichever thread emitted it.
    connect(server.get(), &TessaryServerCore::databaseConnectionFailure, this,
            &TessaryServerThread::databaseConnectionFailure, Qt::DirectConnection);
    connect(server.get(), &TessaryServerCore::httpFrontendFailure, this, &TessaryServerThread::httpFrontendFailure,
            Qt::DirectConnection);
    connect(server.get(), &TessaryServerCore::reverseProxyFailure, this, &TessaryServerThread::reverseProxyFailure,
            Qt::DirectConnection);
    connect(server.get(), &TessaryServerCore::reverseProxyConfigurationError, this,
            &TessaryServerThread::reverseProxyConfigurationError, Qt::DirectConnection);
    if (!server->init())
      m_exitCode = 1;
    else if (server->start())
    {
      m_exitCode = exec();
      // Stopping happens on this thread too, after the event loop has ended and before the object
      // is destroyed.
      server->stop();
    }
    else
      m_exitCode = 1;
    // Destroying the server releases the lock file.
    server.reset();
  }
} // namespace TessaryServer
