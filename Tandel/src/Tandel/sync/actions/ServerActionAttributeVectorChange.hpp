// Tandel/sync/actions/ServerActionAttributeVectorChange.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 110: a client replaces all elements of a vector attribute.
  class ServerActionAttributeVectorChange : public ActionT<MessageAttributeVectorChanged, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
