// ZorvTessaryServerLib/FrontendAvailability.cpp - front ends this build lacks.
#include <ZorvTessaryServerLib/FrontendAvailability.hpp>

#include <Tandel/base/Settings.hpp>

#include <Torvik/log/Trace.hpp>

namespace TessaryServer
{
  bool frontEndsAvailable(const Tandel::Settings& settings)
  {
    // Kept as a flag instead of returning at the first refusal, so that with both options on, one
    // start attempt logs both errors and the operator can correct them together. Neither check
    // changes the settings.
    bool available = true;
    if (settings.isRestApiEnabled())
    {
      Torvik::Trace::error("Configuration option 'rest-api/enabled' cannot be used: this server has no REST API. "
                           "Set it to false");
      available = false;
    }
    if (settings.isReverseProxyEnabled())
    {
      Torvik::Trace::error("Configuration option 'reverse-proxy/enabled' cannot be used: this server has no reverse "
                           "proxy. Set it to false");
      available = false;
    }
    return available;
  }
} // namespace TessaryServer
