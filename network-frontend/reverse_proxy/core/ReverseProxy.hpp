// reverse_proxy/core/ReverseProxy.hpp - the reverse proxy as the library's C
// exports call it.
//
// The exports (restapi_frontend/Main.cpp) wrap these: they copy the C texts,
// catch every exception and adapt the two lookups to the caller's buffers,
// so an implementation only answers the questions themselves.
#pragma once

#include <interop/ClientLogger.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace reverse_proxy
{
  struct OverlappedInfo
  {
    int32_t buffered = 0;
    uint32_t idealSendBacklog = 0;
  };

  /// Runs the proxy until it is stopped: 0 stopped, 1 already running, 2
  /// settings or TLS configuration unusable, 3 listening failed, 4
  /// accepting failed. `logger` stays valid after the call.
  int32_t startReverseProxy(const interop::ClientLogger& logger, std::string_view settings);
  void stopReverseProxy();
  void updateReverseProxySettings(std::string_view settings);
  /// The client address of the proxied native connection whose proxy-side
  /// port is `port`, or nullopt.
  std::optional<std::string> getRealIp(int32_t port);
  std::optional<OverlappedInfo> getOverlappedInfo(int32_t port);
  /// The buffer rules of GetReverseProxyRealIp for a looked-up address: 0
  /// without one (buffer and size left alone); 1 when it fits with its NUL
  /// (copied); else -1 with *size set to the bytes needed, NUL included.
  int32_t copyRealIp(const std::optional<std::string>& address, char* buffer, size_t* size);
  /// Reloads the certificates: false when no proxy runs or loading failed.
  bool loadTLSConfig();
}
