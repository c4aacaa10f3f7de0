// Tandel/sync/actions/ServerActionNodeHostChange.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 24: a client moves a node under another parent (or detaches it).
  class ServerActionNodeHostChange : public ActionT<MessageNodeHostChange, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
