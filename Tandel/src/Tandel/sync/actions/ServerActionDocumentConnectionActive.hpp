// Tandel/sync/actions/ServerActionDocumentConnectionActive.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 220: the node-sync messages that follow on the client's stream concern
  /// the document connection of this wire id. Runs on the node-sync handler.
  class ServerActionDocumentConnectionActive : public ActionT<MessageDocumentConnectionActive, ServerNodeSyncAction>
  {
  public:
    ServerActionDocumentConnectionActive();

    void performOnHandler(ServerNodeSyncHandler& handler) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
