// TestSupport/FreePort.cpp - a free loopback port, picked by the system.
#include <TestSupport/FreePort.hpp>

#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <stdexcept>

namespace TestSupport
{
  uint16_t freePort()
  {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
      throw std::runtime_error("freePort # cannot listen on 127.0.0.1: " + probe.errorString().toStdString());
    return probe.serverPort();
  }
} // namespace TestSupport
