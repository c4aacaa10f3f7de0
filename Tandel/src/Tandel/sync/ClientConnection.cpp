#include <Tandel/sync/ClientConnection.hpp>

namespace Tandel
{
  ClientConnection::ClientConnection() = default;
  ClientConnection::~ClientConnection() = default;
} // namespace Tandel
