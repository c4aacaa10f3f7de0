// Tandel/sync/actions/ServerActionNodeIntroduce.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 23: a client introduces a node under a parent it knows, or binds its id
  /// to a node of the same guid that it knows already.
  class ServerActionNodeIntroduce : public ActionT<MessageNodeIntroduce, ServerNodeSyncAction>
  {
  public:
    ServerActionNodeIntroduce();

    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void validateForward(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                         ServerTransactionState& state) override;
    /// Nothing: the validating client learns the node from the document.
    void forward(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                 ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
