// Tandel/sync/actions/ServerActionAttributeVectorIntroduceFull.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 106: a client introduces a vector attribute of a node with all its
  /// elements.
  class ServerActionAttributeVectorIntroduceFull
    : public ActionT<MessageAttributeVectorIntroduceFull, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
