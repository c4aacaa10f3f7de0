// Tandel/sync/actions/ServerActionDocumentEnd.hpp - the server action of one node-sync message.
#pragma once

#include <Tandel/messages/EngineMessagesDocumentStream.hpp>
#include <Tandel/sync/ServerNodeSyncAction.hpp>

namespace Tandel
{
  /// 222: the client's end marker; the server echoes it once the actions
  /// before it have run.
  class ServerActionDocumentEnd : public ActionT<MessageDocumentEnd, ServerNodeSyncAction>
  {
  public:
    void performDocumentSync(ServerDocumentConnection& sender) override;
    [[nodiscard]] bool allowedOutsideTransaction() const override { return true; }
  };
} // namespace Tandel
