/*
 * Binds each node-sync message type to the action class that handles it, so that the factory can
 * pick the class from the type of a message. It holds no state of its own; a node action class
 * that is not listed here is not made known to the factory by this function.
 */
#include <Tandel/sync/actions/ServerActionNodeRegistration.hpp>

#include <Tandel/sync/ServerNodeSyncActionFactory.hpp>
#include <Tandel/sync/actions/ServerActionNodeDeleteByGuid.hpp>
#include <Tandel/sync/actions/ServerActionNodeHostChange.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduce.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduceClientTransientNode.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduceDocumentTransientRoot.hpp>
#include <Tandel/sync/actions/ServerActionNodeIntroduceRoot.hpp>
#include <Tandel/sync/actions/ServerActionNodeRepeatHostQuery.hpp>

namespace Tandel
{
  void registerServerNodeActions(ServerNodeSyncActionFactory& factory)
  {
    // The four introduce actions share the payload MessageNodeIntroduce, so only the message type
    // tells them apart.
    factory.addFactory<ServerActionNodeIntroduceRoot>(MESSAGE_NODE_INTRODUCE_ROOT);
    factory.addFactory<ServerActionNodeIntroduceClientTransientNode>(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE);
    factory.addFactory<ServerActionNodeIntroduceDocumentTransientRoot>(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT);
    factory.addFactory<ServerActionNodeIntroduce>(MESSAGE_NODE_INTRODUCE);
    factory.addFactory<ServerActionNodeHostChange>(MESSAGE_NODE_HOST_CHANGE);
    factory.addFactory<ServerActionNodeDeleteByGuid>(MESSAGE_NODE_DELETE_BY_GUID);
    factory.addFactory<ServerActionNodeRepeatHostQuery>(MESSAGE_NODE_REPEAT_HOST_QUERY);
  }
} // namespace Tandel
