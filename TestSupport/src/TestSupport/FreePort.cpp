// TestSupport/FreePort.cpp - a free loopback port below the system's
// ephemeral range.
#include <TestSupport/FreePort.hpp>

#include <QtCore/QFile>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpServer>

#include <random>
#include <stdexcept>

namespace TestSupport
{
  namespace
  {
    // The ports picked here: below the database test clusters' ports
    // (scripts/pg-test-cluster.sh, from 20000) and below the ephemeral range.
    constexpr int FreePortFirst = 10000;
    constexpr int FreePortEnd = 20000;

    /// The lowest port of the range the system hands out on its own (port 0
    /// listeners and the local end of every outgoing connection).
    int ephemeralLow()
    {
      QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
      if (!range.open(QIODevice::ReadOnly))
        return 32768;
      bool ok = false;
      const int low = range.readAll().simplified().split(' ').value(0).toInt(&ok);
      return ok ? low : 32768;
    }
  } // namespace

  uint16_t freePort()
  {
    // A port the system picks for a listener is one it hands out again to
    // any other program's listener or outgoing connection, and the tests
    // run many of both at once: between this answer and the test's server
    // binding it, it can be gone. Ports below the ephemeral range are taken
    // only by asking for them by number, so the pick is one of those, tried
    // with a listener first.
    if (ephemeralLow() >= FreePortEnd)
    {
      static thread_local std::mt19937 random{std::random_device{}()};
      std::uniform_int_distribution<int> pick(FreePortFirst, FreePortEnd - 1);
      for (int attempt = 0; attempt < 50; ++attempt)
      {
        const auto port = static_cast<uint16_t>(pick(random));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
          return port;
      }
    }
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
      throw std::runtime_error("freePort # cannot listen on 127.0.0.1: " + probe.errorString().toStdString());
    return probe.serverPort();
  }
} // namespace TestSupport
