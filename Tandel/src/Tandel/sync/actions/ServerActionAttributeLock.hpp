// Tandel/sync/actions/ServerActionAttributeLock.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesAttribute.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 104: a client takes the edit lock of an attribute.
  class ServerActionAttributeLock : public ActionT<MessageAttributeLock, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
