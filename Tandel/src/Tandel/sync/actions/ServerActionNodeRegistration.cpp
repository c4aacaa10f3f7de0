#include <Tandel/ServerActionNodeRegistration.hpp>

#include <Tandel/ServerActionNodeDeleteByGuid.hpp>
#include <Tandel/ServerActionNodeHostChange.hpp>
#include <Tandel/ServerActionNodeIntroduce.hpp>
#include <Tandel/ServerActionNodeIntroduceClientTransientNode.hpp>
#include <Tandel/ServerActionNodeIntroduceDocumentTransientRoot.hpp>
#include <Tandel/ServerActionNodeIntroduceRoot.hpp>
#include <Tandel/ServerActionNodeRepeatHostQuery.hpp>
#include <Tandel/ServerNodeSyncActionFactory.hpp>

namespace Tandel
{
  void registerServerNodeActions(ServerNodeSyncActionFactory& factory)
  {
    factory.addFactory<ServerActionNodeIntroduceRoot>(MESSAGE_NODE_INTRODUCE_ROOT);
    factory.addFactory<ServerActionNodeIntroduceClientTransientNode>(MESSAGE_NODE_INTRODUCE_CLIENT_TRANSIENT_NODE);
    factory.addFactory<ServerActionNodeIntroduceDocumentTransientRoot>(MESSAGE_NODE_INTRODUCE_DOCUMENT_TRANSIENT_ROOT);
    factory.addFactory<ServerActionNodeIntroduce>(MESSAGE_NODE_INTRODUCE);
    factory.addFactory<ServerActionNodeHostChange>(MESSAGE_NODE_HOST_CHANGE);
    factory.addFactory<ServerActionNodeDeleteByGuid>(MESSAGE_NODE_DELETE_BY_GUID);
    factory.addFactory<ServerActionNodeRepeatHostQuery>(MESSAGE_NODE_REPEAT_HOST_QUERY);
  }
} // namespace Tandel
