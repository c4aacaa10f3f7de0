// Tandel/sync/actions/ServerActionAttributeRegistration.hpp - registers the attribute,
// vector and stream actions (100, 101, 103 to 106, 108 to 111, 220, 222)
// with the node-sync action factory.
#pragma once

namespace Tandel
{
  class ServerNodeSyncActionFactory;

  void registerServerAttributeActions(ServerNodeSyncActionFactory& factory);
} // namespace Tandel
