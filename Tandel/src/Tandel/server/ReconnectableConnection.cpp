/*
 * Defines the interface's constructor and virtual destructor out of line.
 */
#include <Tandel/server/ReconnectableConnection.hpp>

namespace Tandel
{
  ReconnectableConnection::ReconnectableConnection() = default;
  ReconnectableConnection::~ReconnectableConnection() = default;
} // namespace Tandel
