// Tandel/sync/actions/ServerActionAttributeVectorElementInsert.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 108: a client inserts one element into a vector attribute.
  class ServerActionAttributeVectorElementInsert
    : public ActionT<MessageAttributeVectorElementInsert, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
