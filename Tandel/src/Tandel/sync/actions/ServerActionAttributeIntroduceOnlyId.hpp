// Tandel/sync/actions/ServerActionAttributeIntroduceOnlyId.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 101: a client binds its id to an attribute of a node without a value (a
  /// new empty one when the node lacks it).
  class ServerActionAttributeIntroduceOnlyId : public ActionT<MessageAttributeIntroduceOnlyId, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
