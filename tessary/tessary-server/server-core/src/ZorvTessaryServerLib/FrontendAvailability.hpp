// ZorvTessaryServerLib/FrontendAvailability.hpp - the refusal of front ends that
// this build of the server does not contain (private to the library).
#pragma once

namespace Tandel
{
  class Settings;
}

namespace TessaryServer
{
  /// False when "rest-api/enabled" or "reverse-proxy/enabled" is on: this
  /// build has neither the REST API nor the reverse proxy. Logs one error per
  /// key that is on, naming it.
  bool frontEndsAvailable(const Tandel::Settings& settings);
} // namespace TessaryServer
