// Tandel/sync/actions/ServerActionAttributeUnlock.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 105: a client releases the edit lock of an attribute.
  class ServerActionAttributeUnlock : public ActionT<MessageAttributeUnlock, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
