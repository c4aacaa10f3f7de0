// Tandel/sync/actions/ServerActionNodeRegistration.hpp - registers the node actions (20 to
// 24, 26, 27) with the node-sync action factory.
#pragma once

namespace Tandel
{
  class ServerNodeSyncActionFactory;

  void registerServerNodeActions(ServerNodeSyncActionFactory& factory);
} // namespace Tandel
