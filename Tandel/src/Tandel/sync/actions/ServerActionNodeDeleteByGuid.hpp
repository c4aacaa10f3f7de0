// Tandel/sync/actions/ServerActionNodeDeleteByGuid.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 26: a client deletes a node (with its subtree) by guid.
  class ServerActionNodeDeleteByGuid : public ActionT<MessageNodeDeleteByGuid, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
