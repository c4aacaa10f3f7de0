// Tandel/sync/actions/ServerActionAttributeVectorElementChange.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesVector.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 109: a client replaces one element of a vector attribute.
  class ServerActionAttributeVectorElementChange
    : public ActionT<MessageAttributeVectorElementChanged, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return false; }
  };
} // namespace Tandel
