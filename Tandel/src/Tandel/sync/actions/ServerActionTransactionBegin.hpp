// Tandel/sync/actions/ServerActionTransactionBegin.hpp - a client opens a transaction.
#pragma once

#include <Tandel/messages/EngineMessagesTransaction.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// With no transaction open (or while forwarded transactions wait for this
  /// client's verdict) it opens the connection's transaction; while one is
  /// open it is collected like any other action, so a validated end then
  /// fails on it.
  class ServerActionTransactionBegin : public ActionT<MessageTransactionBegin, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& connection) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
