// Fabrel/items/VersionGates.cpp - comparing server versions with the gates.
#include <Fabrel/items/VersionGates.hpp>

#include <Tandel/client/connection/ClientToServerConnection.hpp>
#include <Tandel/client/replica/DocumentConnection.hpp>

namespace Fabrel::VersionGates
{
  bool passes(const Torvik::VersionString& version, const char* gate)
  {
    return !(version < Torvik::VersionString(QString::fromLatin1(gate)));
  }

  std::optional<Torvik::VersionString> serverVersion(const Tandel::DocumentConnection& connection)
  {
    const std::shared_ptr<Tandel::ClientToServerConnection> client = connection.connection();
    if (!client)
      return std::nullopt;
    return client->serverVersion();
  }
} // namespace Fabrel::VersionGates
