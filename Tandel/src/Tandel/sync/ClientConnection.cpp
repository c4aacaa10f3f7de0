/*
 * Defines the constructor and destructor out of line, and a null asset reader by default.
 */
#include <Tandel/sync/ClientConnection.hpp>

namespace Tandel
{
  ClientConnection::ClientConnection() = default;
  ClientConnection::~ClientConnection() = default;

  std::shared_ptr<AssetReader> ClientConnection::assetReader() { return nullptr; }
} // namespace Tandel
