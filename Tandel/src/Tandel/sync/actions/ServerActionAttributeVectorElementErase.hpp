// Tandel/sync/actions/ServerActionAttributeVectorElementErase.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 111: a client removes one element of a vector attribute.
  class ServerActionAttributeVectorElementErase
    : public ActionT<MessageAttributeVectorElementErased, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
