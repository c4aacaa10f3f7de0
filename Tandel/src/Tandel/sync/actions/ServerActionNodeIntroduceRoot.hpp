// Tandel/sync/actions/ServerActionNodeIntroduceRoot.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 20: a client introduces the document's root, or binds its id to the
  /// existing root of the same guid.
  class ServerActionNodeIntroduceRoot : public ActionT<MessageNodeIntroduce, ServerNodeSyncAction>
  {
  public:
    ServerActionNodeIntroduceRoot();

    void performDocumentSync(ServerDocumentConnection& sender) override;
    void validate(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void performInTransaction(ServerDocumentConnection& sender, ServerTransactionState& state) override;
    void validateForward(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                         ServerTransactionState& state) override;
    /// Nothing: the validating client learns the root from the document.
    void forward(ServerDocumentConnection& sender, ServerDocumentConnection& validating,
                 ServerTransactionState& state) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
