// Tandel/sync/actions/ServerActionNodeRepeatHostQuery.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesNode.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 27: a client asks under which parent each of a list of nodes hangs; the
  /// answer is a MESSAGE_NODE_REPEAT_HOST_REPLY, sent only when at least one
  /// guid names a node the client knows.
  class ServerActionNodeRepeatHostQuery : public ActionT<MessageNodeRepeatHostQuery, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
