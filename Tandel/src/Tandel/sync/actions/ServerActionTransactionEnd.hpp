// Tandel/sync/actions/ServerActionTransactionEnd.hpp - a client ends its transaction.
#pragma once

#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// Validated end when the message asks for a reply or the document checks
  /// permissions per node, plain end otherwise. An end while no transaction
  /// is open is ignored.
  class ServerActionTransactionEnd : public ActionT<MessageTransactionEnd, ServerNodeSyncAction>
  {
  public:
    void performTransactionAdd(ServerDocumentConnection& connection, ServerTransaction& transaction) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
