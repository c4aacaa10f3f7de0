// Tandel/sync/actions/ServerActionTransactionResponse.hpp - the validating client's
// verdict on a transaction forwarded to it.
#pragma once

#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// Passes the verdict to the transaction's sender (binding the ids of the
  /// new items on acceptance) and forgets the forwarded record. Also taken
  /// when the validating connection has no transaction of its own open.
  class ServerActionTransactionResponse : public ActionT<MessageTransactionResponse, ServerNodeSyncAction>
  {
  public:
    void performTransactionAdd(ServerDocumentConnection& connection, ServerTransaction& transaction) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
