// Tandel/sync/actions/ServerActionNodeIntroduceClientTransientNode.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 21: a client introduces its own transient node, which lives below the
  /// document's transient root for as long as the client has the document open.
  class ServerActionNodeIntroduceClientTransientNode : public ActionT<MessageNodeIntroduce, ServerNodeSyncAction>
  {
  public:
    ServerActionNodeIntroduceClientTransientNode();

    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
