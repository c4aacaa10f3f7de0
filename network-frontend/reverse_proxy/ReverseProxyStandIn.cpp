// reverse_proxy/ReverseProxyStandIn.cpp - the stand-in of this library for
// the reverse proxy, which is not built yet.
//
// It answers truly that there is no proxy: a start is refused as a
// configuration error (2), so the server core does not retry it; no
// connection is ever proxied, so the lookups find nothing, and there are no
// certificates to reload.
#include <reverse_proxy/ReverseProxy.hpp>

namespace reverse_proxy
{
  int32_t startReverseProxy(const interop::ClientLogger& logger, std::string_view)
  {
    logger.error("reverse proxy not built");
    return 2;
  }

  void stopReverseProxy() {}

  void updateReverseProxySettings(std::string_view) {}

  std::optional<std::string> getRealIp(int32_t) { return std::nullopt; }

  std::optional<OverlappedInfo> getOverlappedInfo(int32_t) { return std::nullopt; }

  bool loadTLSConfig() { return false; }
}
