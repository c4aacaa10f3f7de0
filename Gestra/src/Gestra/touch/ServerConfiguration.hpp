// Gestra/touch/ServerConfiguration.hpp - where a network bridge server listens.
#pragma once

#include <QtCore/QString>

namespace Gestra
{
  struct ServerConfiguration
  {
    QString host;
    /// 0 or less: no server is started.
    int port = 0;
    /// Send time-out of the server's sockets in milliseconds.
    int writeTimeoutMs = 20000;
  };
} // namespace Gestra
